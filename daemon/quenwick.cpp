// The daemon ostrand: command line, supervisor, PID file, signals and the worker body.
#include "daemon/quenwick.h"

#include "appsrv/appsrv.h"
#include "config/config.h"
#include "control/srvCtrl.h"
#include "core/dbg.h"
#include "core/evloop.h"
#include "core/httpclient.h"
#include "core/module.h"
#include "core/mqttev.h"
#include "daemon/heapLog.h"
#include "gwbridge/gwbridge.h"
#include "nwksrv/nsConfig.h"
#include "nwksrv/nwksrv.h"
#include "store/store.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <malloc.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct QuenwickState {
    DbgModule *dbg;
    const char *configPath; // -C (after the readability fallback); null: build from UCI
    bool serverMode;
};

QuenwickState gQuenwick;
const char *gPidFile;       // -P
pid_t gPidFileOwner;        // the process that wrote it
bool gForeground;           // -f
bool gConsoleLog;           // -V
int gDebugLevel = DBG_INFO; // -d
pid_t gSupervisorPid;

// Written by signal handlers, read from normal context.
volatile sig_atomic_t gTermRequested;
volatile sig_atomic_t gTermSignal;
volatile sig_atomic_t gTermLogged;
volatile sig_atomic_t gWorkerPid;    // the supervisor's running worker, 0 in the worker
volatile sig_atomic_t gWorkerReaped; // the SIGCHLD handler collected the worker
volatile sig_atomic_t gWorkerReapStatus;
// Self-pipe: a termination signal that lands after the loop's last flag check but before it
// sleeps in poll() would otherwise wait out the whole poll timeout.
volatile sig_atomic_t gWakeWriteFd = -1;

// ---------------------------------------------------------------------------------------------
// Modules, in the order of their tables.
//   Init order: MQTT adapter, HTTP client pool, gateway bridge (told the mode); then in server
//   mode only: session store, network server, application server, control socket.
//   Teardown order: (server mode) control socket; gateway bridge; then in server mode: network
//   server, application server, session store; last the MQTT adapter (libmosquitto released).
struct ModuleStep {
    const char *name;
    bool serverOnly;
    void (*run)(bool serverMode);
};

const ModuleStep kModuleInit[] = {
    {"mqttEv", false, [](bool) { mqttEvInit(); }},
    {"httpClient", false, [](bool) { httpClientInit(); }},
    {"gwBridge", false, [](bool server) { gwBridgeInit(server); }},
    {"db", true, [](bool) { dbInit(); }},
    {"nwkSrv", true, [](bool) { nwkSrvInit(); }},
    {"appSrv", true,
     [](bool) {
         // The application server finds devices and gateways through the registries above it.
         const AppSrvLookups lookups = {nsMoteFindByEui, gwManagerFind};
         appSrvLookupsSet(&lookups);
         appSrvInit();
     }},
    {"srvCtrl", true, [](bool) { srvCtrlInit(); }},
    {nullptr, false, nullptr},
};

const ModuleStep kModuleTeardown[] = {
    // No request is taken while the servers behind the control socket go down.
    {"srvCtrl", true, [](bool) { srvCtrlTeardown(); }},
    {"gwBridge", false, [](bool) { gwBridgeTeardown(); }},
    {"nwkSrv", true, [](bool) { nwkSrvTeardown(); }},
    {"appSrv", true, [](bool) { appSrvTeardown(); }},
    {"db", true, [](bool) { dbClose(); }},
    // Every broker client is closed now, whichever of them ran: libmosquitto released once.
    {"mqttEv", false, [](bool) { mqttEvRelease(); }},
    {nullptr, false, nullptr},
};

void runSteps(const ModuleStep *steps, const char *what) {
    for (const ModuleStep *s = steps; s->name; ++s) {
        if (s->serverOnly && !gQuenwick.serverMode) {
            continue;
        }
        dbgPrint(gQuenwick.dbg, 2, "%s: %s %s", "quenwickEventInit", what, s->name);
        s->run(gQuenwick.serverMode);
    }
}

// Event tables: gateway bridge, network server, application server, module 5.
const struct {
    int module;
    int events;
} kEventTables[] = {
    {mdModuleID_GwBridge, gwBridgeEvent_Num},
    {mdModuleID_NwkSrv, nwkSrvEvent_Num},
    {mdModuleID_AppSrv, appSrvEvent_Num},
    {5, mdModule5Event_Num},
};

// ---------------------------------------------------------------------------------------------

void usage() {
    std::fputs("Usage: ostrand [-dhv] [-C conf-file]\n"
               "       -d: Do NOT fork into the background: run in debug mode.\n"
               "       -C: Specify configuration file.\n"
               "       -h: Show usage.\n"
               "       -v: Show version information.\n",
               stderr);
    std::exit(1);
}

void parseCommandLine(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        bool takesValue = !std::strcmp(a, "-d") || !std::strcmp(a, "-C") || !std::strcmp(a, "-D") ||
                          !std::strcmp(a, "-P");
        if (takesValue && i + 1 >= argc) {
            usage();
        }
        if (!std::strcmp(a, "-d")) {
            gDebugLevel = std::atoi(argv[++i]);
        } else if (!std::strcmp(a, "-C")) {
            const char *path = argv[++i];
            gQuenwick.configPath = access(path, R_OK) == 0 ? path : "ostrand.json";
        } else if (!std::strcmp(a, "-D")) {
            moteDbPathSet(argv[++i]);
        } else if (!std::strcmp(a, "-P")) {
            gPidFile = argv[++i];
        } else if (!std::strcmp(a, "-f")) {
            gForeground = true;
        } else if (!std::strcmp(a, "-V")) {
            gConsoleLog = true;
        } else if (!std::strcmp(a, "-v")) {
            std::fputs("ostrand v1.0\n\n", stderr);
            std::exit(1);
        } else {
            usage(); // -h and anything unknown
        }
    }
    gQuenwick.serverMode = argc > 0 && argv[0] && std::strstr(argv[0], "quenwick") != nullptr;
}

bool pidFileExists() {
    struct stat st;
    if (gPidFile && lstat(gPidFile, &st) == 0) {
        dbgPrint(gQuenwick.dbg, 1, "PID file %s exist", gPidFile);
        return true;
    }
    return false;
}

void pidFileRemove();

void pidFileWrite() {
    if (!gPidFile) {
        return;
    }
    if (pidFileExists()) {
        std::exit(1);
    }
    int fd = open(gPidFile, O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0644);
    if (fd < 0) {
        dbgPrint(gQuenwick.dbg, 1, "Create PID file %s ERR", gPidFile);
        std::exit(1);
    }
    char text[24];
    int n = std::snprintf(text, sizeof text, "%d", static_cast<int>(getpid()));
    bool ok = write(fd, text, static_cast<size_t>(n)) == n;
    close(fd);
    if (!ok) {
        dbgPrint(gQuenwick.dbg, 1, "Create PID file %s ERR", gPidFile);
        unlink(gPidFile);
        std::exit(1);
    }
    // A fatal start-up exit (std::exit) takes the file with it too: left behind, it would
    // refuse the next start. Forked children exit without touching it.
    gPidFileOwner = getpid();
    std::atexit(pidFileRemove);
}

void pidFileRemove() {
    if (gPidFile && gPidFileOwner == getpid()) {
        unlink(gPidFile);
        gPidFileOwner = 0;
    }
}

// Async-signal-safe: only flags, kill() and waitpid(). The two log lines are written later
// from normal context (logTermination).
void terminationHandler(int sig) {
    if (!gTermRequested) {
        gTermSignal = sig;
    }
    gTermRequested = 1;
    evloopAbort();
    if (gWakeWriteFd >= 0) {
        int saved = errno;
        ssize_t n = write(gWakeWriteFd, "x", 1);
        (void)n;
        errno = saved;
    }
    // The supervisor hands the request to the running worker, which shuts down in order.
    pid_t worker = static_cast<pid_t>(gWorkerPid);
    if (worker > 0) {
        kill(worker, sig);
    }
}

void childHandler(int) {
    int savedErrno = errno;
    int status;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        if (gWorkerPid > 0 && pid == static_cast<pid_t>(gWorkerPid)) {
            gWorkerReapStatus = status;
            gWorkerReaped = 1;
        }
    }
    errno = savedErrno;
}

void logTermination() {
    if (gTermRequested && !gTermLogged) {
        gTermLogged = 1;
        dbgPrint(gQuenwick.dbg, 1, "Handler for termination caught signal %d",
                 static_cast<int>(gTermSignal));
        dbgPrint(gQuenwick.dbg, 1, "Exiting...");
    }
}

void installSignals() {
    struct Entry {
        int sig;
        void (*handler)(int);
    };
    const Entry entries[] = {{SIGCHLD, childHandler},
                             {SIGPIPE, SIG_IGN},
                             {SIGTERM, terminationHandler},
                             {SIGQUIT, terminationHandler},
                             {SIGINT, terminationHandler}};
    for (const Entry &e : entries) {
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = e.handler;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        if (sigaction(e.sig, &sa, nullptr) != 0) {
            dbgPrint(gQuenwick.dbg, 1, "sigaction(): %s", std::strerror(errno));
            std::exit(1);
        }
    }
}

// A signal that arrives before the loop runs (evloopRun clears the abort flag on entry) is
// seen by this zero-delay timer and ends the loop at once.
EvloopTimeout gTermCheck;
void termCheckCb(void *) {
    if (gTermRequested) {
        evloopAbort();
    }
}

int gWakePipe[2] = {-1, -1};
EvloopReady gWakeEntry;
void wakeReadCb(void *) {
    char buf[64];
    while (read(gWakePipe[0], buf, sizeof buf) > 0) {
    }
    termCheckCb(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Supervisor.

int64_t monotonicMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void sleepMs(int ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr); // a signal ends the pause early; the caller checks the flags
}

constexpr int kRestartDelayMs = 10;
constexpr int kRestartDelayMaxMs = 5000;
constexpr int64_t kHealthyRunMs = 1000;

[[noreturn]] void runWorker(int delayMs) {
    gWorkerPid = 0;
    gWorkerReaped = 0;
    sleepMs(delayMs);
    if (gTermRequested) {
        logTermination();
        std::exit(0);
    }
    quenwickEventInit();
    std::exit(0);
}

// Waits for the worker to end. Returns its wait status; a worker already collected by the
// SIGCHLD handler (or lost) is taken as ended with the status recorded there (or exit 1).
int waitWorker(pid_t worker) {
    for (;;) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, 0);
        if (pid == worker) {
            return status;
        }
        if (pid > 0) {
            continue; // some other child
        }
        if (errno == EINTR && !gWorkerReaped) {
            continue;
        }
        // ECHILD: nothing left to wait for. Never spin: the worker is gone.
        if (gWorkerReaped) {
            return gWorkerReapStatus;
        }
        return 1 << 8; // as if it exited with status 1
    }
}

// Pause before the next worker: 10 ms, doubled for each further worker in a row that failed
// within a second of starting, at most 5 s.
int restartDelayMs(int quickFailures) {
    if (quickFailures <= 1) {
        return kRestartDelayMs;
    }
    int shift = quickFailures - 1 > 10 ? 10 : quickFailures - 1;
    int ms = kRestartDelayMs << shift;
    return ms > kRestartDelayMaxMs ? kRestartDelayMaxMs : ms;
}

void supervise() {
    int quickFailures = 0;
    for (;;) {
        if (gTermRequested) {
            break;
        }
        int delayMs = restartDelayMs(quickFailures);
        gWorkerReaped = 0;
        int64_t started = monotonicMs();
        std::fflush(nullptr); // buffered output must not be written twice
        pid_t worker = fork();
        if (worker < 0) {
            dbgPrint(gQuenwick.dbg, 0, "fork(): %s", std::strerror(errno));
            sleepMs(kRestartDelayMaxMs);
            continue;
        }
        if (worker == 0) {
            runWorker(delayMs);
        }
        gWorkerPid = worker;
        if (gTermRequested) { // a signal between the check above and the pid being known
            kill(worker, gTermSignal);
        }
        int status = waitWorker(worker);
        gWorkerPid = 0;
        logTermination();
        bool stop;
        if (WIFSIGNALED(status)) {
            int sig = WTERMSIG(status);
            dbgPrint(gQuenwick.dbg, 1, "child process %d exited  due to signal %d", worker, sig);
            stop = sig == SIGINT || sig == SIGKILL || sig == SIGTERM;
        } else {
            int code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
            dbgPrint(gQuenwick.dbg, 1, "child process %d exited with status %d", worker, code);
            stop = code == 0;
        }
        if (stop) {
            break;
        }
        if (monotonicMs() - started - delayMs < kHealthyRunMs) {
            ++quickFailures;
        } else {
            quickFailures = 1; // the first restart after a healthy run is quick again
        }
        if (quickFailures > 1) {
            dbgPrint(gQuenwick.dbg, 1, "%s: worker failed %d times in a row, next start in %d ms",
                     "supervise", quickFailures, restartDelayMs(quickFailures));
        }
    }
}

// Started with standard input, output or error closed (by a service manager or a shell's
// `0<&-`), the daemon's first socket would get one of these numbers, and descriptor 0 counts
// as "no socket" for some of its users. Each closed one is taken by /dev/null; open() returns
// the lowest free number, so going up from 0 fills exactly the gaps.
void openStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        if (open("/dev/null", O_RDWR) < 0) {
            return; // nothing to log to yet; the daemon runs on as before
        }
    }
}

} // namespace

bool quenwickServerMode() {
    return gQuenwick.serverMode;
}

void quenwickEventInit() {
    if (configDocumentLoad(gQuenwick.configPath) != 0) {
        dbgPrint(gQuenwick.dbg, 0, "Load Config ERR");
        std::exit(1);
    }
    for (const auto &t : kEventTables) {
        if (mdEventTableRegister(t.module, t.events) != 0) {
            dbgPrint(gQuenwick.dbg, 0, "%s: mdEventTableRegister error", "quenwickEventInit");
        }
    }
    runSteps(kModuleInit, "init");
    configDocumentRelease();
    // The parsed document (megabytes with thousands of devices) is freed in small pieces
    // that the allocator would otherwise keep for the life of the worker. glibc only: musl's
    // allocator (the router's) has no malloc_trim and returns freed memory by itself.
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
    mdListenInitRun();

    dbgPrint(gQuenwick.dbg, 2, "Entering evloopRun");
    evloopInit();
    evloopTimeoutInit(&gTermCheck, "quenwick.termCheck", termCheckCb, nullptr);
    evloopTimeoutRegister(&gTermCheck, 0, 0);
    heapLogStart(gQuenwick.dbg); // QW_HEAP_LOG_SECONDS: memory measurements only
    if (pipe2(gWakePipe, O_NONBLOCK | O_CLOEXEC) == 0) {
        evloopReadReadyCreate(&gWakeEntry, "quenwick.wake", gWakePipe[0], wakeReadCb, nullptr);
        evloopReadyRegister(&gWakeEntry);
        gWakeWriteFd = gWakePipe[1];
    }
    evloopRun();
    evloopTimeoutUnregister(&gTermCheck);
    if (gWakePipe[0] >= 0) {
        gWakeWriteFd = -1;
        evloopReadyUnregister(&gWakeEntry);
        close(gWakePipe[0]);
        close(gWakePipe[1]);
        gWakePipe[0] = gWakePipe[1] = -1;
    }
    logTermination();

    runSteps(kModuleTeardown, "teardown");
    dbgPrint(gQuenwick.dbg, 2, "Leaving quenwick executive program");
}

int main(int argc, char **argv) {
    openStandardDescriptors();
    parseCommandLine(argc, argv);

    DbgConfig cfg = {"QUENWICK", "QUENWICK_DBG_LEVELS", gConsoleLog ? 0 : 1, gDebugLevel};
    dbgInit1(&cfg);
    gQuenwick.dbg = dbgModuleRegister("quenwick");
    dbgPrint(gQuenwick.dbg, 2, "Entering main of ostrand executive program");
    dbgPrint(gQuenwick.dbg, 2, "%s: %s mode", "main", gQuenwick.serverMode ? "server" : "bridge");

    installSignals();

    if (gForeground) {
        pidFileWrite();
        quenwickEventInit();
        pidFileRemove();
        return 0;
    }

    // Refuse before detaching, so that the caller sees the failure.
    if (pidFileExists()) {
        return 1;
    }
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        dbgPrint(gQuenwick.dbg, 0, "fork(): %s", std::strerror(errno));
        return 1;
    }
    if (pid > 0) {
        std::_Exit(0);
    }
    setsid();
    pidFileWrite();
    gSupervisorPid = getpid();
    supervise();
    pidFileRemove();
    return 0;
}
