/*
 * Filters log lines by a threshold kept per named module and sends them to a stream or the system
 * log. The shared state sits in gDbg and is set up on demand: defaultInit runs at the start of the
 * calls that need it, while dbgInit1 applies a caller's configuration and can come before or after
 * it. dbgLevelsParse changes thresholds by module name, and dbgPrint compares a message with its
 * module's threshold before formatting it. The allocation wrappers at the end exit the process
 * instead of returning a failure.
 */
#include "core/dbg.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/time.h>
#include <syslog.h>

// Each module is linked twice: bucketNext chains modules of equal hash for lookup, orderNext keeps
// creation order for walks over the whole set.
struct DbgModule {
    char *name;
    unsigned bucket;
    int level;
    DbgModule *bucketNext;
    DbgModule *orderNext;
};

namespace {

constexpr int kBuckets = 256;

struct DbgState {
    bool initialised;
    bool init1Done;
    int defaultLevel;
    FILE *out;
    bool outOwned;
    char prefix[64];
    DbgModule *buckets[kBuckets];
    DbgModule *first;
    DbgModule *last;
    DbgModule *dbgMod;
    DbgModule *unknownMod;
    bool useSyslog;
    DbgSyslogSink syslogSink;
};

DbgState gDbg;

const char *levelName(int level) {
    switch (level) {
    case -1:
        return "none";
    case 0:
        return "ERR";
    case 1:
        return "info";
    case 2:
        return "debug";
    case 3:
        return "dump";
    default:
        return nullptr;
    }
}

// Rotates an 8-bit value left by one before mixing in each byte, so the order of letters counts
// and the result fits the 256 buckets. "dbg" gives 0x64, then 0xc8 ^ 0x62 = 0xaa, then 0x55 ^ 0x67
// = 0x32.
unsigned nameHash(const char *name) {
    unsigned h = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; ++p) {
        h = ((h << 1) | (h >> 7)) & 0xff;
        h ^= *p;
    }
    return h & 0xff;
}

DbgModule *findModule(const char *name) {
    for (DbgModule *m = gDbg.buckets[nameHash(name)]; m; m = m->bucketNext) {
        if (std::strcmp(m->name, name) == 0) {
            return m;
        }
    }
    return nullptr;
}

// Does not look for an existing entry: the name must be absent, which findOrCreate checks first.
// The level is the default at this moment, and a later change of defaultLevel alone does not reach
// it.
DbgModule *createModule(const char *name) {
    auto *m = static_cast<DbgModule *>(safe_malloc(sizeof(DbgModule)));
    m->name = safe_strdup(name);
    m->bucket = nameHash(name);
    m->level = gDbg.defaultLevel;
    m->bucketNext = nullptr;
    m->orderNext = nullptr;
    DbgModule **pp = &gDbg.buckets[m->bucket];
    while (*pp) {
        pp = &(*pp)->bucketNext;
    }
    *pp = m;
    if (gDbg.last) {
        gDbg.last->orderNext = m;
    } else {
        gDbg.first = m;
    }
    gDbg.last = m;
    return m;
}

DbgModule *findOrCreate(const char *name) {
    DbgModule *m = findModule(name);
    return m ? m : createModule(name);
}

void redirectFromEnv() {
    const char *app = std::getenv("DBG_APPEND_FILE_PATH");
    const char *out = std::getenv("DBG_OUT_FILE_PATH");
    // The append path wins when both variables are set; an empty value counts as unset.
    if (app && *app) {
        if (dbgRedirectToFile(app, 1) == 0) {
            dbgPrint(gDbg.unknownMod, 1, "Debug output redirected to %s (%s)", app, "append");
        }
    } else if (out && *out) {
        if (dbgRedirectToFile(out, 0) == 0) {
            dbgPrint(gDbg.unknownMod, 1, "Debug output redirected to %s (%s)", out, "rewrite");
        }
    }
}

void defaultInit() {
    if (gDbg.initialised) {
        return;
    }
    // Set before anything else, since the parse, redirect and print calls below enter defaultInit
    // again and would recurse without end.
    gDbg.initialised = true;
    gDbg.defaultLevel = 1;
    gDbg.out = stderr;
    gDbg.outOwned = false;
    gDbg.prefix[0] = '\0';
    gDbg.unknownMod = createModule("unknown");
    const char *levels = std::getenv("DBG_LEVELS");
    if (levels) {
        dbgLevelsParse(levels);
    }
    redirectFromEnv();
    gDbg.dbgMod = findOrCreate("dbg");
    dbgPrint(gDbg.dbgMod, 2, "dbgInit done OK");
}

bool isVisible(unsigned char c) {
    return c > 0x20 && c < 0x7f;
}

// Reads a level value; true when valid.
bool parseLevel(const char *v, size_t n, int *level) {
    if (n == 0) {
        return false;
    }
    size_t i = 0;
    if (v[0] == '-') {
        i = 1;
    }
    if (i < n && std::isdigit(static_cast<unsigned char>(v[i]))) {
        long value = 0;
        for (size_t k = i; k < n; ++k) {
            if (!std::isdigit(static_cast<unsigned char>(v[k]))) {
                return false;
            }
            value = value * 10 + (v[k] - '0');
            // Checked after each digit, so neither the long nor the int result can overflow.
            if (value > 1000000) {
                return false;
            }
        }
        *level = static_cast<int>(i ? -value : value);
        return true;
    }
    // The position less one is the level: "debug" is at index 3 and gives 2. Lengths are compared
    // too because v is not terminated at n.
    static const char *const names[] = {"none", "ERR", "info", "debug", "dump"};
    for (int k = 0; k < 5; ++k) {
        if (std::strlen(names[k]) == n && strncasecmp(names[k], v, n) == 0) {
            *level = k - 1;
            return true;
        }
    }
    return false;
}

void writeSyslog(const char *ident, int priority, const char *message) {
    // Reopened for each message because the ident is the module's name.
    openlog(ident, LOG_CONS, LOG_DAEMON);
    // The "%s" keeps percent signs in the message from being read as conversions.
    syslog(priority, "%s", message);
    closelog();
}

} // namespace

void dbgInit1(const DbgConfig *cfg) {
    if (gDbg.init1Done) {
        return;
    }
    gDbg.init1Done = true;
    // Set before "unknown" is created so that it starts at the configured level. Modules
    // registered earlier keep theirs unless the level list changes them.
    gDbg.defaultLevel = cfg ? cfg->defaultLevel : 1;
    if (!gDbg.initialised) {
        // Only the bare state: the configured variables below replace the default ones.
        gDbg.initialised = true;
        gDbg.out = stderr;
        gDbg.unknownMod = createModule("unknown");
    }
    dbgPrefixSet(cfg ? cfg->prefix : nullptr);
    gDbg.defaultLevel = cfg ? cfg->defaultLevel : 1;
    const char *levels = (cfg && cfg->levelsVar) ? std::getenv(cfg->levelsVar) : nullptr;
    if (!levels) {
        levels = std::getenv("DBG_LEVELS");
    }
    if (levels) {
        dbgLevelsParse(levels);
    }
    redirectFromEnv();
    gDbg.dbgMod = findOrCreate("dbg");
    gDbg.unknownMod = findOrCreate("unknown");
    // A null cfg turns the system log off even if dbgSyslogEnable had turned it on.
    gDbg.useSyslog = cfg && cfg->useSyslog;
    dbgPrint(gDbg.dbgMod, 2, "dbgInit1 done OK");
}

DbgModule *dbgModuleRegister(const char *name) {
    defaultInit();
    if (!name) {
        return gDbg.unknownMod;
    }
    return findOrCreate(name);
}

int dbgModuleLevelGet(const DbgModule *mod) {
    return mod ? mod->level : gDbg.defaultLevel;
}
const char *dbgModuleNameGet(const DbgModule *mod) {
    return mod ? mod->name : "unknown";
}

void dbgSyslogSinkSet(DbgSyslogSink sink) {
    gDbg.syslogSink = sink;
}
void dbgSyslogEnable(int on) {
    defaultInit();
    gDbg.useSyslog = on != 0;
}

// Splits at commas and takes a name and a value from each item, with "=" or blanks between them.
// Items apply left to right: "all=0,bufwr=2" leaves bufwr at 2, while "bufwr=2,all=0" ends with it
// at 0. A name without a value is no error; a value without a name is one.
int dbgLevelsParse(const char *text) {
    defaultInit();
    if (!text) {
        return 0;
    }
    int errors = 0;
    const char *p = text;
    while (*p) {
        const char *end = std::strchr(p, ',');
        if (!end) {
            end = p + std::strlen(p);
        }
        const char *q = p;
        while (q < end && !isVisible(static_cast<unsigned char>(*q))) {
            ++q;
        }
        const char *name = q;
        while (q < end && *q != '=' && isVisible(static_cast<unsigned char>(*q))) {
            ++q;
        }
        size_t nameLen = static_cast<size_t>(q - name);
        while (q < end && (*q == '=' || !isVisible(static_cast<unsigned char>(*q)))) {
            ++q;
        }
        const char *value = q;
        while (q < end && isVisible(static_cast<unsigned char>(*q))) {
            ++q;
        }
        size_t valueLen = static_cast<size_t>(q - value);
        int level = 0;
        bool valid = parseLevel(value, valueLen, &level);
        if (nameLen > 0) {
            char nameBuf[128];
            size_t n = nameLen < sizeof nameBuf - 1 ? nameLen : sizeof nameBuf - 1;
            std::memcpy(nameBuf, name, n);
            nameBuf[n] = '\0';
            if (std::strcmp(nameBuf, "all") == 0) {
                if (valid) {
                    for (DbgModule *m = gDbg.first; m; m = m->orderNext) {
                        m->level = level;
                    }
                    gDbg.defaultLevel = level;
                } else if (valueLen > 0) {
                    ++errors;
                }
            } else {
                // The module may not have registered yet; creating it here keeps the level for
                // when it does.
                DbgModule *m = findOrCreate(nameBuf);
                if (valid) {
                    m->level = level;
                } else if (valueLen > 0) {
                    ++errors;
                }
            }
        } else if (valueLen > 0) {
            ++errors;
        }
        // Steps over the comma, but stays on the terminator so that the loop ends.
        p = *end ? end + 1 : end;
    }
    return errors;
}

int dbgRedirectToFile(const char *path, int append) {
    defaultInit();
    FILE *f = path ? std::fopen(path, append ? "a" : "w") : nullptr;
    if (!f) {
        dbgPrint(gDbg.dbgMod ? gDbg.dbgMod : gDbg.unknownMod, 0,
                 "Debug output redirection to %s FAILED", path ? path : "(null)");
        return 1;
    }
    dbgRedirectStream(f, 1);
    return 0;
}

void dbgRedirectStream(FILE *stream, int owned) {
    defaultInit();
    if (!stream) {
        return;
    }
    DbgModule *m = gDbg.dbgMod ? gDbg.dbgMod : gDbg.unknownMod;
    dbgPrint(m, 1, "Debug output redirecting...");
    // Installing the current stream again must not close it. A stream that is not owned, such as
    // the initial stderr, stays open.
    if (gDbg.outOwned && gDbg.out && gDbg.out != stream) {
        std::fclose(gDbg.out);
    }
    gDbg.out = stream;
    gDbg.outOwned = owned != 0;
    dbgPrint(m, 1, "Debug output redirected");
}

void dbgPrefixSet(const char *prefix) {
    defaultInit();
    if (!prefix || !*prefix) {
        gDbg.prefix[0] = '\0';
        return;
    }
    std::snprintf(gDbg.prefix, sizeof gDbg.prefix, "%-4s", prefix);
}

void dbgPrint(DbgModule *mod, int level, const char *fmt, ...) {
    defaultInit();
    if (!mod) {
        mod = gDbg.unknownMod;
    }
    // The test for an empty format also keeps fmt[n - 1] below within the string.
    if (level > mod->level || !fmt || !*fmt) {
        return;
    }
    va_list ap;
    if (gDbg.useSyslog) {
        // The system log path cuts text at 2047 bytes and adds no stamp, prefix or level name;
        // level 0 becomes LOG_ERR, the others LOG_INFO.
        char msg[2048];
        va_start(ap, fmt);
        std::vsnprintf(msg, sizeof msg, fmt, ap);
        va_end(ap);
        int prio = level == 0 ? LOG_ERR : LOG_INFO;
        (gDbg.syslogSink ? gDbg.syslogSink : writeSyslog)(mod->name, prio, msg);
        return;
    }
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tmv;
    time_t secs = tv.tv_sec;
    localtime_r(&secs, &tmv);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%02u.%02u.%02u.%06ld ", static_cast<unsigned>(tmv.tm_hour),
                  static_cast<unsigned>(tmv.tm_min), static_cast<unsigned>(tmv.tm_sec),
                  static_cast<long>(tv.tv_usec));
    FILE *out = gDbg.out ? gDbg.out : stderr;
    const char *lname = levelName(level);
    if (lname) {
        std::fprintf(out, "%s%s %-8s %-5s: ", stamp, gDbg.prefix, mod->name, lname);
    } else {
        std::fprintf(out, "%s%s %-8s %-5d: ", stamp, gDbg.prefix, mod->name, level);
    }
    va_start(ap, fmt);
    std::vfprintf(out, fmt, ap);
    va_end(ap);
    size_t n = std::strlen(fmt);
    // Looks at the format, not the expanded text, so a newline that ends an argument does not
    // count.
    if (fmt[n - 1] != '\n') {
        std::fputc('\n', out);
    }
    std::fflush(out);
}

void *safe_malloc(size_t size) {
    // malloc(0) may return null, which the test below would take for a failure.
    void *p = std::malloc(size ? size : 1);
    if (!p) {
        // Written straight to stderr because dbgPrint can create a module and so call safe_malloc
        // again.
        std::fprintf(stderr, "Failed to safe_malloc %d bytes of memory: %s.  Bailing out",
                     static_cast<int>(size), std::strerror(errno));
        std::exit(1);
    }
    return p;
}

char *safe_strdup(const char *text) {
    if (!text) {
        std::fprintf(stderr, "safe_strdup called with NULL which would have crashed strdup. "
                             "Bailing out");
        std::exit(1);
    }
    char *p = strdup(text);
    if (!p) {
        std::fprintf(stderr, "Failed to duplicate a string: %s.  Bailing out",
                     std::strerror(errno));
        std::exit(1);
    }
    return p;
}

// Unlike free, treats null as a caller's mistake and ends the process.
void safe_free(void *block) {
    if (!block) {
        std::fprintf(stderr,
                     "safe_free called with NULL: double free or bad pointer.  Bailing out");
        std::exit(1);
    }
    std::free(block);
}
