// Periodic backup: a consistent staging copy of the working database made on the event loop
// with SQLite's online backup, then a forked child that writes it to flash (".0" first).
#include "store/dbInternal.h"

#include "core/dbg.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

namespace {

void rearm() {
    if (gDb.backupPeriod > 0) {
        evloopTimeoutRegister(&gDb.backupTimer, gDb.backupPeriod, 0);
    }
}

// True while the last backup child runs; a child reaped elsewhere (the daemon's SIGCHLD
// handler) counts as finished.
bool childRunning() {
    if (gDb.backupChild <= 0) {
        return false;
    }
    int status;
    pid_t r = waitpid(gDb.backupChild, &status, WNOHANG);
    if (r == 0) {
        return true;
    }
    gDb.backupChild = 0;
    return false;
}

} // namespace

int dbStageCopy() {
    if (!gDb.db) {
        dbgPrint(dbLog(), DBG_ERR, "%s : database not open", "dbBackup");
        return -1;
    }
    const std::string &staging = gDb.stagingPath;
    // A staging file left half-written by a killed worker is no database to back up into.
    dbRemoveSideFiles(staging);
    unlink(staging.c_str());
    if (dbFileRestrict(staging.c_str()) != 0) {
        return -1;
    }
    sqlite3 *raw = nullptr;
    int rc = sqlite3_open_v2(staging.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    SqliteDb dst(raw);
    if (rc != SQLITE_OK) {
        dbgPrint(dbLog(), DBG_ERR, "%s : open %s ERR %s", "dbBackup", staging.c_str(),
                 raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
        return -1;
    }
    sqlite3_backup *backup = sqlite3_backup_init(dst.get(), "main", gDb.db.get(), "main");
    if (!backup) {
        dbgPrint(dbLog(), DBG_ERR, "%s : backup ERR %s", "dbBackup", sqlite3_errmsg(dst.get()));
        return -1;
    }
    rc = sqlite3_backup_step(backup, -1);
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) {
        dbgPrint(dbLog(), DBG_ERR, "%s : backup ERR %s", "dbBackup", sqlite3_errstr(rc));
        return -1;
    }
    // The copy took the working file's WAL mark; flash copies are plain single files.
    if (sqlite3_exec(dst.get(), "PRAGMA journal_mode=DELETE;", nullptr, nullptr, nullptr) !=
        SQLITE_OK) {
        dbgPrint(dbLog(), DBG_ERR, "%s : backup ERR %s", "dbBackup", sqlite3_errmsg(dst.get()));
        return -1;
    }
    return 0;
}

// The child only copies files and leaves with _exit: no SQLite call, no destructors, no
// buffered output of the parent written twice.
namespace {

// The child inherits the worker's sockets (gateway port, broker and HTTP connections, control
// socket). Should the worker die while the child copies, the next worker could not bind the
// gateway port, so the child lets go of every socket first; the syslog connection is closed
// through closelog so that a later log line opens it again rather than writing to a reused fd.
void closeInheritedSockets() {
    closelog();
    DIR *d = opendir("/proc/self/fd");
    if (!d) {
        return;
    }
    int own = dirfd(d);
    while (dirent *e = readdir(d)) {
        int fd = std::atoi(e->d_name);
        struct stat st;
        if (fd > 2 && fd != own && fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) {
            close(fd);
        }
    }
    closedir(d);
}

// On success the child writes one byte to `doneFd`: the parent learns of it even when the
// daemon's child handler reaped the child first.
[[noreturn]] void backupChild(const std::string &staging, const std::string &persistent,
                              int doneFd) {
    closeInheritedSockets();
    struct timespec pause = {0, 100 * 1000 * 1000};
    nanosleep(&pause, nullptr);
    std::string second = persistent + ".0";
    if (dbCopyAtomic(staging.c_str(), second.c_str()) != 0) {
        _exit(1);
    }
    if (dbCopyAtomic(staging.c_str(), persistent.c_str()) != 0) {
        _exit(1);
    }
    char ok = 1;
    if (doneFd >= 0 && write(doneFd, &ok, 1) != 1) {
        _exit(1);
    }
    _exit(0);
}

// The backup child's byte: the flash copy is complete, so the journal's records before it
// can go. End of file without it: the backup failed, the journal stays as it is.
void backupDone(void *) {
    char ok = 0;
    ssize_t n;
    do {
        n = read(gDb.backupDone.get(), &ok, 1);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EAGAIN) {
        return;
    }
    evloopReadyUnregister(&gDb.backupDoneWatch);
    gDb.backupDone.reset();
    if (n == 1 && ok == 1) {
        dbJournalCompact();
    }
}

} // namespace

void dbBackupTimerCb(void *) {
    if (childRunning()) {
        // The staging copy is still being read: this round is skipped.
        dbgPrint(dbLog(), DBG_INFO, "%s : previous backup still running", "dbBackupTimerCb");
        rearm();
        return;
    }
    if (dbStageCopy() != 0) {
        dbgPrint(dbLog(), DBG_ERR, "%s : dbBackup ERR", "dbBackupTimerCb");
        rearm();
        return;
    }
    dbJournalStaged();
    int done[2] = {-1, -1};
    if (pipe2(done, O_CLOEXEC | O_NONBLOCK) != 0) {
        done[0] = done[1] = -1; // the backup still runs; the journal is not compacted
    }
    evloopReadyUnregister(&gDb.backupDoneWatch);
    gDb.backupDone.reset(done[0]);
    UniqueFd writeEnd(done[1]);
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        dbgPrint(dbLog(), DBG_ERR, "%s Fork ERR %s", "dbBackup", std::strerror(errno));
        dbgPrint(dbLog(), DBG_ERR, "%s : dbBackup ERR", "dbBackupTimerCb");
        gDb.backupDone.reset();
        rearm();
        return;
    }
    if (pid == 0) {
        backupChild(gDb.stagingPath, gDb.persistentPath, writeEnd.get());
    }
    writeEnd.reset();
    if (gDb.backupDone.get() >= 0) {
        evloopReadReadyCreate(&gDb.backupDoneWatch, "backup done", gDb.backupDone.get(), backupDone,
                              nullptr);
        evloopReadyRegister(&gDb.backupDoneWatch);
    }
    gDb.backupChild = pid;
    dbgPrint(dbLog(), DBG_INFO, "DataBase Backup");
    rearm();
}

int dbBackupWait() {
    pid_t pid = gDb.backupChild;
    gDb.backupChild = 0;
    if (pid <= 0) {
        return 0;
    }
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, 0);
        if (r == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
        }
        if (r < 0 && errno == EINTR) {
            continue;
        }
        return 0; // collected by the daemon's child handler
    }
}

pid_t dbBackupChildGet() {
    return childRunning() ? gDb.backupChild : 0;
}
