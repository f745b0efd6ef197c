/* Reader and writer of OpenWrt UCI configuration files (package "name" is the file
 * <confdir>/name). C-callable so that the C library can use it too.
 *
 * File format read: "package", "config <type> [<name>]", "option <name> <value>",
 * "list <name> <value>" statements, one per line; words may be bare, 'single-quoted' (no
 * escapes inside) or "double-quoted" (backslash takes the next character literally), and
 * adjacent quoted parts join into one word; a backslash outside quotes takes the next character
 * literally (a backslash before a line end continues the line); "#" starts a comment where a
 * word would start. A quoted word may span lines. Lines that cannot be read (unknown keyword,
 * unterminated quote, option before any section, missing words) are skipped and recorded as
 * errors of the package; the rest of the file is still read.
 *
 * Handles are owned by the package: sections and values stay valid until the package is
 * unloaded or the section/option is deleted. Nothing here prints. */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QwUciPackage QwUciPackage;
typedef struct QwUciSection QwUciSection;

/* The directory that holds the package files: the last qwUciConfDirSet() value, else the
 * environment variable QW_UCI_CONFDIR when set and not empty, else "/etc/config". */
const char *qwUciConfDirGet(void);
/* Null or "" returns to the default. The text is copied. */
void qwUciConfDirSet(const char *dir);

/* Loads a package by name from the configuration directory. Null when the name is not a valid
 * package name (letters, digits, '_' and '-') or the file cannot be read. */
QwUciPackage *qwUciLoad(const char *name);
/* For a read-modify-write: takes the package's exclusive lock (waiting for other writers),
 * then loads it; a missing file gives an empty package. The lock is held until qwUciUnload, and
 * qwUciSave uses it, so no other writer can save in between. Null on an invalid name, a lock
 * that cannot be taken or a file that exists but cannot be read. */
QwUciPackage *qwUciLoadLocked(const char *name);
/* As qwUciLoadLocked, but never waits: with `busy` given, a lock held by another writer gives
 * null and *busy = 1 (otherwise *busy = 0). A null `busy` waits as qwUciLoadLocked. */
QwUciPackage *qwUciLoadLockedTry(const char *name, int *busy);
/* Parses a package from text (for tests and tools); never null. */
QwUciPackage *qwUciLoadText(const char *name, const char *text, size_t len);
/* An empty package of that name, to be filled and saved. Null on an invalid name. */
QwUciPackage *qwUciCreate(const char *name);
void qwUciUnload(QwUciPackage *pkg);

const char *qwUciPackageName(const QwUciPackage *pkg);
/* Lines that could not be read: count and "line N: reason" texts. */
int qwUciErrorCount(const QwUciPackage *pkg);
const char *qwUciErrorText(const QwUciPackage *pkg, int index);

/* Sections in file order. */
int qwUciSectionCount(const QwUciPackage *pkg);
QwUciSection *qwUciSectionAt(const QwUciPackage *pkg, int index);
/* First section whose type and name match; a null type or name matches any. Anonymous
 * sections only match a null name. */
QwUciSection *qwUciSectionFind(const QwUciPackage *pkg, const char *type, const char *name);
/* Nth section of a type (negative counts from the end, -1 is the last), or null. */
QwUciSection *qwUciSectionOfType(const QwUciPackage *pkg, const char *type, int index);
const char *qwUciSectionType(const QwUciSection *s);
/* "" for an anonymous section. */
const char *qwUciSectionName(const QwUciSection *s);

/* The value of a plain option; null when it is missing or a list. */
const char *qwUciOptionGet(const QwUciSection *s, const char *option);
/* Whether the option exists as a list. */
int qwUciOptionIsList(const QwUciSection *s, const char *option);
/* Elements of a list option (0 / null when it is missing or a plain option). */
int qwUciListCount(const QwUciSection *s, const char *option);
const char *qwUciListGet(const QwUciSection *s, const char *option, int index);
/* Options of a section in order: name, and whether it is a list. */
int qwUciOptionCount(const QwUciSection *s);
const char *qwUciOptionNameAt(const QwUciSection *s, int index, int *isList);

/* Changes, in memory until qwUciSave(). Names of types, sections and options must be letters,
 * digits, '_' (and '-' for types); values may hold any text but NUL. 0 or -1 (bad name or
 * argument). */
/* Appends a section; a null or empty name makes it anonymous. An existing section of the same
 * name is returned unchanged when its type matches, else null. */
QwUciSection *qwUciSectionAdd(QwUciPackage *pkg, const char *type, const char *name);
int qwUciSectionDelete(QwUciPackage *pkg, QwUciSection *s);
/* Creates or replaces the option as a plain value (a list of that name is replaced). */
int qwUciOptionSet(QwUciSection *s, const char *option, const char *value);
/* Appends to a list option (a plain option of that name becomes the list's first element). */
int qwUciListAdd(QwUciSection *s, const char *option, const char *value);
/* 0 when deleted, -1 when it did not exist. */
int qwUciOptionDelete(QwUciSection *s, const char *option);

/* Serialises the package in the file format; the caller frees the text with free(). */
char *qwUciExport(const QwUciPackage *pkg);
/* Writes the package to <confdir>/<name>: the text goes to a temporary file in the same
 * directory, which is synced and renamed over the old file while an exclusive lock on
 * <confdir>/.<name>.lock is held, so readers see the old or the new file and two writers
 * never interleave. Refuses (-1) a package that had unreadable lines, so that saving never
 * drops them silently. 0 or -1 (the reason is in qwUciLastError()). */
int qwUciSave(QwUciPackage *pkg);
/* Text of the last failure of qwUciSave/qwUciLoad in this process. */
const char *qwUciLastError(void);

/* Extended lookup "package.section.option", where section may be a name or "@type[index]"
 * (negative index from the end). Returns a malloc'd copy of a plain option's value (the caller
 * frees it), or null when the path does not resolve or names a list. */
char *qwUciPathGet(const char *path);
/* Sets a plain option by path and saves the package. The section must exist. 0, or -1 when
 * the path is bad or the section is missing or saving fails. */
int qwUciPathSet(const char *path, const char *value);

#ifdef __cplusplus
}
#endif
