/*
 * Gives tests a captured log, a scratch directory, loopback port numbers, whole-file reads and
 * writes, and a bounded run of the event loop. LogCapture and TempDir tie their cleanup to the
 * object's lifetime.
 */
#include "tests/support/testsupport.h"

#include "core/dbg.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace qwtest {

LogCapture::LogCapture(const char *levels) {
    file_ = std::tmpfile();
    dbgRedirectStream(file_, 0);
    if (levels) {
        dbgLevelsParse(levels);
    }
    // Discards whatever reached the file during the setup above.
    clear();
}

LogCapture::~LogCapture() {
    // The log must leave the file before it is closed. It goes back to stderr, not to an earlier
    // capture, so captures must not be nested.
    dbgRedirectStream(stderr, 0);
    std::fclose(file_);
}

std::string LogCapture::text() const {
    std::fflush(file_);
    long end = std::ftell(file_);
    std::string s(static_cast<size_t>(end), '\0');
    std::rewind(file_);
    size_t n = std::fread(s.data(), 1, s.size(), file_);
    s.resize(n);
    // Reading moved the position that writing shares. Going back to the end lets the next log line
    // append, and keeps the ftell() above equal to the length.
    std::fseek(file_, 0, SEEK_END);
    return s;
}

void LogCapture::clear() {
    // Bytes still buffered would otherwise reach the file after the cut.
    std::fflush(file_);
    if (ftruncate(fileno(file_), 0) == 0) {
        std::rewind(file_);
    }
}

TempDir::TempDir() {
    const char *base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qwtest.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data())) {
        // On failure path_ stays empty, and the destructor then runs no rm.
        path_ = buf.data();
    }
}

TempDir::~TempDir() {
    if (!path_.empty()) {
        std::string cmd = "rm -rf '" + path_ + "'";
        if (std::system(cmd.c_str()) != 0) {
            // nothing more to do in a destructor
        }
    }
}

static int freePort(int type) {
    int fd = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    // Stays -1 when no port could be had.
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    close(fd);
    return port;
}

int freeTcpPort() {
    return freePort(SOCK_STREAM);
}
int freeUdpPort() {
    return freePort(SOCK_DGRAM);
}

bool writeFile(const std::string &path, const std::string &text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    return static_cast<bool>(f);
}

std::string readFile(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Re-arms itself so that no pass sleeps longer than 10 ms while a test waits.
static void tickCb(void *ctx) {
    evloopTimeoutRegister(static_cast<EvloopTimeout *>(ctx), 0, 10000);
}

void armTick(EvloopTimeout *t) {
    evloopTimeoutInit(t, "test.tick", tickCb, t);
    evloopTimeoutRegister(t, 0, 10000);
}

bool runLoopFor(int ms) {
    // The predicate never holds, so the loop runs for the full time and the result is true
    // regardless.
    return runLoopUntil([] { return false; }, ms) || true;
}

} // namespace qwtest
