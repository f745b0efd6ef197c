// File work of the session store: block copies, atomic replacement, usability checks.
#include "store/dbInternal.h"

#include "core/dbg.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Passed to open and again to fchmod, since open applies a mode only when it creates the file.
constexpr mode_t kDbFileMode = 0600; // the files hold session keys

// write may accept fewer bytes than asked, so this loops until the rest is out. On false, errno
// tells the reason.
bool writeAll(int fd, const char *buf, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, buf, len);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A zero return does not set errno, and the caller logs errno, so it gets a defined
            // value here.
            if (n == 0) {
                errno = EIO;
            }
            return false;
        }
        buf += n;
        len -= (size_t)n;
    }
    return true;
}

} // namespace

// Gives "." for "a.db", "/" for "/a.db" and "/data" for "/data/a.db".
std::string dbParentDir(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Syncing the directory makes a rename in it survive a power loss. This is best effort: a failure
// is not reported.
void dbSyncParentDir(const std::string &path) {
    UniqueFd fd(open(dbParentDir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) {
        fsync(fd.get());
    }
}

// Truncates the target before copying, so a failure leaves it incomplete; use dbCopyAtomic where
// the old contents matter. Source and target must be different files.
int dbCopy(const char *src, const char *dst) {
    UniqueFd in(open(src, O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) {
        dbgPrint(dbLog(), DBG_ERR, "%s : open src dbFile ERR %s", "dbCopy", std::strerror(errno));
        return -1;
    }
    UniqueFd out(open(dst, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kDbFileMode));
    if (out.get() < 0) {
        dbgPrint(dbLog(), DBG_ERR, "%s : Open dst DbFile ERR %s", "dbCopy", std::strerror(errno));
        return -1;
    }
    fchmod(out.get(), kDbFileMode); // an older file may have been wider
    char block[4096];
    int rc = 0;
    for (;;) {
        ssize_t n = read(in.get(), block, sizeof block);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            dbgPrint(dbLog(), DBG_ERR, "%s : Read src DbFile ERR %s", "dbCopy",
                     std::strerror(errno));
            // Leaves the loop rather than the function, so the sync and close below still run;
            // their rc == 0 tests keep a second error from being logged.
            rc = -1;
            break;
        }
        if (n == 0) {
            break;
        }
        if (!writeAll(out.get(), block, (size_t)n)) {
            dbgPrint(dbLog(), DBG_ERR, "%s : write dst DbFile ERR %s", "dbCopy",
                     std::strerror(errno));
            rc = -1;
            break;
        }
    }
    if (fsync(out.get()) != 0 && rc == 0) {
        dbgPrint(dbLog(), DBG_ERR, "%s : write dst DbFile ERR %s", "dbCopy", std::strerror(errno));
        rc = -1;
    }
    // Closing can still report a failed write, so its result counts as well.
    if (out.reset() != 0 && rc == 0) {
        dbgPrint(dbLog(), DBG_ERR, "%s : write dst DbFile ERR %s", "dbCopy", std::strerror(errno));
        rc = -1;
    }
    return rc;
}

int dbCopyAtomic(const char *src, const char *dst) {
    // The temporary file sits beside the target because rename is atomic only within one file
    // system. Its name is fixed, so two copies to the same target must not overlap; the backup
    // timer skips its round while a child is running.
    std::string tmp = std::string(dst) + ".tmp";
    if (dbCopy(src, tmp.c_str()) != 0) {
        unlink(tmp.c_str());
        return -1;
    }
    if (rename(tmp.c_str(), dst) != 0) {
        dbgPrint(dbLog(), DBG_ERR, "%s : rename %s ERR %s", "dbCopyAtomic", dst,
                 std::strerror(errno));
        unlink(tmp.c_str());
        return -1;
    }
    // Comes after the rename, since it is the new directory entry that has to reach the disk.
    dbSyncParentDir(dst);
    return 0;
}

bool dbFileUsable(const char *path) {
    struct stat st;
    // SQLite accepts a zero-length file as an empty database, so the size has to be tested here.
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
        return false;
    }
    sqlite3 *raw = nullptr;
    int rc = sqlite3_open_v2(path, &raw, SQLITE_OPEN_READONLY, nullptr);
    // Takes the handle before rc is checked, because SQLite usually returns one that needs closing
    // even when the open fails.
    SqliteDb db(raw);
    if (rc != SQLITE_OK) {
        return false;
    }
    sqlite3_stmt *rawStmt = nullptr;
    if (sqlite3_prepare_v2(db.get(), "PRAGMA quick_check;", -1, &rawStmt, nullptr) != SQLITE_OK) {
        return false;
    }
    // Declared after db and so destroyed before it: the statement is finalised before the
    // connection closes.
    SqliteStmt stmt(rawStmt);
    if (sqlite3_step(stmt.get()) != SQLITE_ROW) {
        return false;
    }
    const unsigned char *text = sqlite3_column_text(stmt.get(), 0);
    // quick_check returns a single row "ok" for a sound database; otherwise the first row
    // describes a problem.
    return text && std::strcmp((const char *)text, "ok") == 0;
}

// SQLite could apply a leftover journal or WAL to a new database of the same name. Call this only
// while no connection has the file open; side files that do not exist are ignored.
void dbRemoveSideFiles(const std::string &path) {
    for (const char *suffix : {"-journal", "-wal", "-shm"}) {
        unlink((path + suffix).c_str());
    }
}

int dbFileRestrict(const char *path) {
    // Creates the file if needed but does not truncate it. dbStageCopy relies on this, as it opens
    // the staging file without SQLite's create flag.
    UniqueFd fd(open(path, O_RDWR | O_CREAT | O_CLOEXEC, kDbFileMode));
    if (fd.get() < 0 || fchmod(fd.get(), kDbFileMode) != 0) {
        dbgPrint(dbLog(), DBG_ERR, "%s : %s ERR %s", "dbFileRestrict", path, std::strerror(errno));
        return -1;
    }
    return 0;
}
