// Debug logging with per-module levels, and allocation wrappers that never fail.
#pragma once

#include <cstddef>
#include <cstdio>

// Levels: -1 "none", 0 "ERR", 1 "info", 2 "debug", 3 "dump". A message is written when its
// level is not above the module's threshold.
enum DbgLevel { DBG_NONE = -1, DBG_ERR = 0, DBG_INFO = 1, DBG_DEBUG = 2, DBG_DUMP = 3 };

struct DbgModule; // one per registered name, never freed

struct DbgConfig {
    const char *prefix;    // line prefix, e.g. "QUENWICK"
    const char *levelsVar; // environment variable holding the level list
    int useSyslog;         // non-zero: lines go to the system log
    int defaultLevel;      // threshold of modules registered from now on
};

// Initialises logging once; later calls do nothing.
void dbgInit1(const DbgConfig *cfg);
// Returns the handle of the named module, creating it with the default level on first use.
DbgModule *dbgModuleRegister(const char *name);
// Writes one line when `level` is not above the module's threshold. A null handle logs as
// "unknown"; a null or empty format writes nothing.
void dbgPrint(DbgModule *mod, int level, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
// Applies a list "name=value,...". Returns the number of items that failed.
int dbgLevelsParse(const char *text);
// Makes the file the output stream ("a" when append, else "w"). 0, or 1 when it cannot be opened.
int dbgRedirectToFile(const char *path, int append);
// Installs an open stream as output; `owned` streams are closed when replaced.
void dbgRedirectStream(FILE *stream, int owned);
// Replaces the line prefix; shorter than 4 characters is padded with blanks, empty means none.
void dbgPrefixSet(const char *prefix);

// Inspection, for tests and the control socket.
int dbgModuleLevelGet(const DbgModule *mod);
const char *dbgModuleNameGet(const DbgModule *mod);
// The system-log sink; tests replace it to see the priorities used. Null restores syslog.
using DbgSyslogSink = void (*)(const char *ident, int priority, const char *message);
void dbgSyslogSinkSet(DbgSyslogSink sink);
void dbgSyslogEnable(int on);

// Allocation wrappers: never return null; on failure print a message to stderr and exit(1).
void *safe_malloc(size_t size);
char *safe_strdup(const char *text);
void safe_free(void *block);
