// Packages, sections and options in memory; loading from and saving to the config directory.
#include "platform/uci/uciInternal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Shared by the whole process, like gLastError below. The directory is looked up again at each
// load, lock and save, so changing it redirects later saves of packages that are already loaded.
std::string gConfDir; // set by qwUciConfDirSet; empty: environment or default
std::string gLastError;

// Linear search in insertion order; with a repeated name the first match wins. The result points
// into the section's option vector, so adding or deleting an option can invalidate it. The
// const_cast lets the const getters and the functions that change options share this one lookup.
QwUciOption *findOption(const QwUciSection *s, const char *name) {
    if (!s || !name) {
        return nullptr;
    }
    for (auto &o : const_cast<QwUciSection *>(s)->options) {
        if (o.name == name) {
            return &o;
        }
    }
    return nullptr;
}

// Closes its descriptor on every return path. A negative value is held without being closed, which
// qwUciSave uses when the package brings its own lock. Copying is disabled because two owners
// would close the same number twice.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// One write may take only part of the data: of 10000 bytes with 4096 accepted, p moves on by 4096
// and 5904 remain for the next round. An interrupted call is simply repeated.
bool writeAll(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Single quotes hold anything but a single quote, which is written as '\'' (close, escaped
// quote, reopen). Newlines stay inside the quotes, so a value can never start a statement.
void appendQuoted(std::string &out, const std::string &v) {
    out.push_back('\'');
    for (char c : v) {
        // Example: it's is written as 'it'\''s', three adjacent parts that read back as one word.
        if (c == '\'') {
            out += "'\\''";
        } else {
            out.push_back(c);
        }
    }
    out.push_back('\'');
}

// Names that need no quoting are written bare, as the files are usually written by hand.
void appendWord(std::string &out, const std::string &v);

} // namespace

namespace qwuci {

// Plain ASCII ranges keep the result independent of the locale. Neither '/' nor '.' passes, so a
// package name that was checked here cannot lead out of the configuration directory. Null and
// empty names are refused.
bool validName(const char *name, bool allowDash) {
    if (!name || !*name) {
        return false;
    }
    for (const char *p = name; *p; ++p) {
        char c = *p;
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || (allowDash && c == '-');
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Called on failures only; a success does not clear the text, so it means something only right
// after a call that reported failure.
void setLastError(const std::string &text) {
    gLastError = text;
}

} // namespace qwuci

namespace {
// An empty word fails validName and therefore comes out as '', which keeps its place on the line.
void appendWord(std::string &out, const std::string &v) {
    if (qwuci::validName(v.c_str(), true)) {
        out += v;
    } else {
        appendQuoted(out, v);
    }
}
} // namespace

extern "C" {

// The pointer may refer to gConfDir's own buffer or to the environment, so copy the text before
// changing either. The environment is read at each call, not cached.
const char *qwUciConfDirGet(void) {
    if (!gConfDir.empty()) {
        return gConfDir.c_str();
    }
    const char *env = std::getenv("QW_UCI_CONFDIR");
    if (env && *env) {
        return env;
    }
    return "/etc/config";
}

void qwUciConfDirSet(const char *dir) {
    gConfDir = dir ? dir : "";
}

const char *qwUciLastError(void) {
    return gLastError.c_str();
}

// The name is checked here because it later becomes a file name. The caller releases the package
// with qwUciUnload.
QwUciPackage *qwUciCreate(const char *name) {
    if (!qwuci::validName(name, true)) {
        qwuci::setLastError("invalid package name");
        return nullptr;
    }
    auto *pkg = new QwUciPackage;
    pkg->name = name;
    return pkg;
}

// The name is not checked here; qwUciSave refuses a package whose name is invalid. Unreadable
// lines do not make this fail, so callers that care must look at qwUciErrorCount.
QwUciPackage *qwUciLoadText(const char *name, const char *text, size_t len) {
    auto *pkg = new QwUciPackage;
    pkg->name = name ? name : "";
    if (text) {
        qwuci::parseText(pkg, text, len);
    }
    return pkg;
}

QwUciPackage *qwUciLoad(const char *name) {
    if (!qwuci::validName(name, true)) {
        qwuci::setLastError("invalid package name");
        return nullptr;
    }
    std::string path = std::string(qwUciConfDirGet()) + "/" + name;
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        qwuci::setLastError(path + ": " + std::strerror(errno));
        return nullptr;
    }
    struct stat st;
    // Opening a directory for reading succeeds, so the type has to be tested. Testing the open
    // descriptor rather than the path ensures that the file examined is the file read.
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        qwuci::setLastError(path + ": not a regular file");
        return nullptr;
    }
    std::string text;
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd.get(), buf, sizeof buf);
        // A read error discards what was collected so far; otherwise the first part of a file
        // could pass for the whole and be saved back.
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            qwuci::setLastError(path + ": " + std::strerror(errno));
            return nullptr;
        }
        if (n == 0) {
            break;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    return qwUciLoadText(name, text.data(), text.size());
}

} // extern "C"

namespace {
// Opens and locks <confdir>/.<name>.lock; the descriptor, or -1. With `busy` the lock is only
// tried: a lock held elsewhere gives -1 and *busy = 1.
int lockPackage(const std::string &name, int *busy = nullptr) {
    // The lock sits on a separate file because saving renames a new file over the package, and a
    // lock on the old one would no longer keep out writers that open the new one. Package names
    // cannot contain a dot, so ".name.lock" never collides with a package.
    std::string lockPath = std::string(qwUciConfDirGet()) + "/." + name + ".lock";
    int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        qwuci::setLastError(lockPath + ": " + std::strerror(errno));
        return -1;
    }
    // flock belongs to this open of the file, so a second open conflicts even within the same
    // process. While a locked package is loaded, do not save another, unlocked handle of the same
    // name from the same thread: it would wait for itself.
    while (flock(fd, busy ? LOCK_EX | LOCK_NB : LOCK_EX) != 0) {
        if (busy && errno == EWOULDBLOCK) {
            *busy = 1;
            qwuci::setLastError(lockPath + ": held by another writer");
            close(fd);
            return -1;
        }
        if (errno != EINTR) {
            qwuci::setLastError(lockPath + ": lock: " + std::strerror(errno));
            close(fd);
            return -1;
        }
    }
    return fd;
}
} // namespace

extern "C" {

QwUciPackage *qwUciLoadLocked(const char *name) {
    return qwUciLoadLockedTry(name, nullptr);
}

QwUciPackage *qwUciLoadLockedTry(const char *name, int *busy) {
    if (busy) {
        *busy = 0;
    }
    if (!qwuci::validName(name, true)) {
        qwuci::setLastError("invalid package name");
        return nullptr;
    }
    // The lock comes before the existence test and the read, so the content loaded is what the
    // previous lock holder left behind.
    int fd = lockPackage(name, busy);
    if (fd < 0) {
        return nullptr;
    }
    std::string path = std::string(qwUciConfDirGet()) + "/" + name;
    QwUciPackage *pkg = nullptr;
    // Only a file that does not exist counts as empty. Other access failures go on to qwUciLoad,
    // which reports them, so an unreadable file is not mistaken for a new one.
    if (access(path.c_str(), F_OK) != 0 && errno == ENOENT) {
        pkg = qwUciCreate(name);
    } else {
        pkg = qwUciLoad(name);
    }
    if (!pkg) {
        close(fd);
        return nullptr;
    }
    // From here the package owns the descriptor, and qwUciUnload closes it.
    pkg->lockFd = fd;
    return pkg;
}

// Accepts null. Every section, option and value pointer obtained from the package is invalid
// afterwards, and unsaved changes are lost.
void qwUciUnload(QwUciPackage *pkg) {
    if (pkg && pkg->lockFd >= 0) {
        close(pkg->lockFd); // releases the lock
    }
    delete pkg;
}

const char *qwUciPackageName(const QwUciPackage *pkg) {
    return pkg ? pkg->name.c_str() : "";
}

int qwUciErrorCount(const QwUciPackage *pkg) {
    return pkg ? static_cast<int>(pkg->errors.size()) : 0;
}

const char *qwUciErrorText(const QwUciPackage *pkg, int index) {
    if (!pkg || index < 0 || index >= static_cast<int>(pkg->errors.size())) {
        return nullptr;
    }
    return pkg->errors[static_cast<size_t>(index)].c_str();
}

int qwUciSectionCount(const QwUciPackage *pkg) {
    return pkg ? static_cast<int>(pkg->sections.size()) : 0;
}

QwUciSection *qwUciSectionAt(const QwUciPackage *pkg, int index) {
    if (!pkg || index < 0 || index >= static_cast<int>(pkg->sections.size())) {
        return nullptr;
    }
    return pkg->sections[static_cast<size_t>(index)].get();
}

QwUciSection *qwUciSectionFind(const QwUciPackage *pkg, const char *type, const char *name) {
    if (!pkg) {
        return nullptr;
    }
    for (auto &s : pkg->sections) {
        if (type && s->type != type) {
            continue;
        }
        // The test for an empty name makes a search for "" find nothing instead of the first
        // anonymous section.
        if (name && (s->name.empty() || s->name != name)) {
            continue;
        }
        return s.get();
    }
    return nullptr;
}

QwUciSection *qwUciSectionOfType(const QwUciPackage *pkg, const char *type, int index) {
    if (!pkg || !type) {
        return nullptr;
    }
    std::vector<QwUciSection *> of;
    for (auto &s : pkg->sections) {
        if (s->type == type) {
            of.push_back(s.get());
        }
    }
    int n = static_cast<int>(of.size());
    // With three sections of the type, -1 becomes 2, the last one; -4 becomes -1 and is refused by
    // the range check below.
    if (index < 0) {
        index += n;
    }
    if (index < 0 || index >= n) {
        return nullptr;
    }
    return of[static_cast<size_t>(index)];
}

const char *qwUciSectionType(const QwUciSection *s) {
    return s ? s->type.c_str() : "";
}
const char *qwUciSectionName(const QwUciSection *s) {
    return s ? s->name.c_str() : "";
}

const char *qwUciOptionGet(const QwUciSection *s, const char *option) {
    QwUciOption *o = findOption(s, option);
    // The text belongs to the option and lasts only until that option is set again or deleted.
    if (!o || o->isList || o->values.size() != 1) {
        return nullptr;
    }
    return o->values[0].c_str();
}

int qwUciOptionIsList(const QwUciSection *s, const char *option) {
    QwUciOption *o = findOption(s, option);
    return o && o->isList;
}

int qwUciListCount(const QwUciSection *s, const char *option) {
    QwUciOption *o = findOption(s, option);
    return o && o->isList ? static_cast<int>(o->values.size()) : 0;
}

const char *qwUciListGet(const QwUciSection *s, const char *option, int index) {
    QwUciOption *o = findOption(s, option);
    if (!o || !o->isList || index < 0 || index >= static_cast<int>(o->values.size())) {
        return nullptr;
    }
    return o->values[static_cast<size_t>(index)].c_str();
}

int qwUciOptionCount(const QwUciSection *s) {
    return s ? static_cast<int>(s->options.size()) : 0;
}

const char *qwUciOptionNameAt(const QwUciSection *s, int index, int *isList) {
    if (!s || index < 0 || index >= static_cast<int>(s->options.size())) {
        return nullptr;
    }
    const QwUciOption &o = s->options[static_cast<size_t>(index)];
    if (isList) {
        *isList = o.isList;
    }
    return o.name.c_str();
}

QwUciSection *qwUciSectionAdd(QwUciPackage *pkg, const char *type, const char *name) {
    if (!pkg || !qwuci::validName(type, true)) {
        return nullptr;
    }
    bool anonymous = !name || !*name;
    if (!anonymous) {
        if (!qwuci::validName(name, false)) {
            return nullptr;
        }
        // Names are unique across all types in a package, so the search ignores the type; a name
        // already taken by another type is refused.
        if (QwUciSection *old = qwUciSectionFind(pkg, nullptr, name)) {
            return old->type == type ? old : nullptr;
        }
    }
    auto s = std::make_unique<QwUciSection>();
    s->type = type;
    if (!anonymous) {
        s->name = name;
    }
    // Sections are allocated one by one, so this pointer stays good when the vector of sections
    // grows.
    QwUciSection *raw = s.get();
    pkg->sections.push_back(std::move(s));
    return raw;
}

int qwUciSectionDelete(QwUciPackage *pkg, QwUciSection *s) {
    if (!pkg || !s) {
        return -1;
    }
    // Matches by address, so a section of another package is left alone and gives -1. Erasing
    // frees the section along with its options.
    for (auto it = pkg->sections.begin(); it != pkg->sections.end(); ++it) {
        if (it->get() == s) {
            pkg->sections.erase(it);
            return 0;
        }
    }
    return -1;
}

int qwUciOptionSet(QwUciSection *s, const char *option, const char *value) {
    if (!s || !value || !qwuci::validName(option, false)) {
        return -1;
    }
    // Changing the option in place keeps its position in the exported file. A list of three values
    // shrinks to the single new one.
    if (QwUciOption *o = findOption(s, option)) {
        o->isList = false;
        o->values.assign(1, value);
        return 0;
    }
    s->options.push_back(QwUciOption{option, false, {value}});
    return 0;
}

int qwUciListAdd(QwUciSection *s, const char *option, const char *value) {
    if (!s || !value || !qwuci::validName(option, false)) {
        return -1;
    }
    // A plain option holding "a" becomes the list "a", "b" when "b" is added. Duplicate values are
    // kept.
    if (QwUciOption *o = findOption(s, option)) {
        o->isList = true;
        o->values.emplace_back(value);
        return 0;
    }
    s->options.push_back(QwUciOption{option, true, {value}});
    return 0;
}

int qwUciOptionDelete(QwUciSection *s, const char *option) {
    if (!s || !option) {
        return -1;
    }
    for (auto it = s->options.begin(); it != s->options.end(); ++it) {
        if (it->name == option) {
            s->options.erase(it);
            return 0;
        }
    }
    return -1;
}

// Sections and options come out in their stored order, and each list element gets its own line.
// Comments and the original layout are not part of the output.
char *qwUciExport(const QwUciPackage *pkg) {
    std::string out;
    if (pkg) {
        for (const auto &s : pkg->sections) {
            out += "\nconfig ";
            appendWord(out, s->type);
            if (!s->name.empty()) {
                out.push_back(' ');
                appendQuoted(out, s->name);
            }
            out.push_back('\n');
            for (const auto &o : s->options) {
                for (const auto &v : o.values) {
                    out += o.isList ? "\tlist " : "\toption ";
                    appendWord(out, o.name);
                    out.push_back(' ');
                    appendQuoted(out, v);
                    out.push_back('\n');
                }
            }
        }
        out.push_back('\n');
    }
    // Allocated with malloc because C callers release it with free; null when memory runs out. The
    // extra byte holds the terminator.
    char *text = static_cast<char *>(std::malloc(out.size() + 1));
    if (text) {
        std::memcpy(text, out.c_str(), out.size() + 1);
    }
    return text;
}

int qwUciSave(QwUciPackage *pkg) {
    if (!pkg || !qwuci::validName(pkg->name.c_str(), true)) {
        qwuci::setLastError("invalid package");
        return -1;
    }
    if (!pkg->errors.empty()) {
        qwuci::setLastError(pkg->name + ": package has unreadable lines; not saved");
        return -1;
    }
    std::string dir = qwUciConfDirGet();
    std::string path = dir + "/" + pkg->name;
    // The package's own lock when it was loaded locked, else one for this save.
    int ownLock = -1;
    // A package loaded locked must not lock again, since a second open of the lock file would
    // block on the first.
    if (pkg->lockFd < 0) {
        ownLock = lockPackage(pkg->name);
        if (ownLock < 0) {
            return -1;
        }
    }
    // Holds -1, and so does nothing, when the package has its own lock. Otherwise the lock lasts
    // until return, past the rename.
    Fd lock(ownLock);
    // The temporary file shares the target's directory because rename replaces a file atomically
    // only within one file system. mkostemp overwrites the X's in place, hence the writable copy.
    std::string tmp = dir + "/." + pkg->name + ".XXXXXX";
    std::vector<char> tmpName(tmp.begin(), tmp.end());
    tmpName.push_back('\0');
    int tfd = mkostemp(tmpName.data(), O_CLOEXEC);
    if (tfd < 0) {
        qwuci::setLastError(tmp + ": " + std::strerror(errno));
        return -1;
    }
    Fd tmpFd(tfd);
    char *text = qwUciExport(pkg);
    bool ok = text && writeAll(tfd, text, std::strlen(text));
    std::free(text);
    // mkostemp creates the file readable by its owner only, so the mode is set explicitly: that of
    // the file being replaced, or 0644 for a new package.
    int mode = 0644;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
    }
    // Syncing before the rename keeps a crash from leaving the final name on a file whose data
    // never reached the disk.
    ok = ok && fchmod(tfd, static_cast<mode_t>(mode)) == 0 && fsync(tfd) == 0;
    // Until the rename succeeds the old file is untouched; on failure only the temporary file is
    // removed.
    if (!ok || rename(tmpName.data(), path.c_str()) != 0) {
        qwuci::setLastError(path + ": write: " + std::strerror(errno));
        unlink(tmpName.data());
        return -1;
    }
    return 0;
}

} // extern "C"
