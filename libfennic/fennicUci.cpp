// UCI access: our own handles over platform/uci, per-section getters and setters, and the
// dotted-path functions.
#include "libfennic/fennicInternal.h"
#include "platform/uci/uciInternal.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

// Gives callers opaque handles over the platform's UCI packages and sections, with typed getters
// and setters and one-shot functions for dotted paths. A context owns the packages loaded through
// it, and freeing it unloads them. Setters change the loaded package and need a separate save,
// while the path setter loads, changes, saves and unloads in one call. Both routes resolve section
// names and store values through the same two helpers, so they accept the same names.
struct fennic_uci_context {
    std::vector<QwUciPackage *> packages; // loaded through this context, unloaded with it
};

namespace {

// The public handle is the platform pointer under another type, so it is only cast back and never
// dereferenced as fennic_uci_package.
QwUciPackage *pkgOf(fennic_uci_package *p) {
    return reinterpret_cast<QwUciPackage *>(p);
}
QwUciSection *secOf(fennic_uci_section *s) {
    return reinterpret_cast<QwUciSection *>(s);
}

// "name" or "@type[index]" ("@type" alone is the first of the type; negative from the end).
QwUciSection *resolveSection(QwUciPackage *pkg, const std::string &sec) {
    if (sec.empty()) {
        return nullptr;
    }
    if (sec[0] != '@') {
        return qwUciSectionFind(pkg, nullptr, sec.c_str());
    }
    size_t br = sec.find('[');
    // For "@sx1301[1]" the bracket is at 7, so the type is the six characters from 1, "sx1301". An
    // empty type is refused at the end.
    std::string type = sec.substr(1, br == std::string::npos ? std::string::npos : br - 1);
    int index = 0;
    if (br != std::string::npos) {
        // The closing bracket must be the last character and at least one character must stand
        // between the brackets, so "@sx1301[]" is refused.
        if (sec.back() != ']' || sec.size() < br + 3) {
            return nullptr;
        }
        std::string num = sec.substr(br + 1, sec.size() - br - 2);
        char *end = nullptr;
        long v = std::strtol(num.c_str(), &end, 10);
        // Trailing text such as "1x" is refused. strtol clamps overflow to the limits of long,
        // which this range also rejects, and what remains fits an int.
        if (*end != '\0' || v > 100000 || v < -100000) {
            return nullptr;
        }
        index = static_cast<int>(v);
    }
    return type.empty() ? nullptr : qwUciSectionOfType(pkg, type.c_str(), index);
}

// package.section[.option]: false on any other shape.
bool splitPath(const char *path, std::string &pkg, std::string &sec, std::string &opt,
               bool &hasOption) {
    if (!path) {
        return false;
    }
    std::string p = path;
    size_t d1 = p.find('.');
    if (d1 == std::string::npos) {
        return false;
    }
    size_t d2 = p.find('.', d1 + 1);
    pkg = p.substr(0, d1);
    if (d2 == std::string::npos) {
        sec = p.substr(d1 + 1);
        opt.clear();
        hasOption = false;
    } else {
        if (p.find('.', d2 + 1) != std::string::npos) {
            return false;
        }
        sec = p.substr(d1 + 1, d2 - d1 - 1);
        opt = p.substr(d2 + 1);
        hasOption = true;
        if (opt.empty()) {
            return false;
        }
    }
    return !pkg.empty() && !sec.empty();
}

// Sets an option, or without one the section's type (a named section is created when
// missing). 0 or 2.
int setValue(QwUciPackage *pkg, const std::string &section, const char *option, const char *value) {
    if (!value) {
        return FENNIC_UCI_ERR_NOTFOUND;
    }
    QwUciSection *s = resolveSection(pkg, section);
    if (option) {
        // An option is never reason to create its section: a missing one is an error.
        if (!s || qwUciOptionSet(s, option, value) != 0) {
            return FENNIC_UCI_ERR_NOTFOUND;
        }
        return FENNIC_UCI_OK;
    }
    // The value becomes a section type here, so it has to pass the name check before it is stored.
    if (!qwuci::validName(value, true)) {
        return FENNIC_UCI_ERR_NOTFOUND;
    }
    if (s) {
        s->type = value;
        return FENNIC_UCI_OK;
    }
    // An "@type[index]" form has no name to create a section under, so it can only retype an
    // existing one.
    if (section[0] == '@' || !qwUciSectionAdd(pkg, value, section.c_str())) {
        return FENNIC_UCI_ERR_NOTFOUND;
    }
    return FENNIC_UCI_OK;
}

// Common lookup of the getters; a null section, as a failed find returns, simply reads as a
// missing option.
const char *plainOption(fennic_uci_section *s, const char *option) {
    if (!s || !option) {
        return nullptr;
    }
    return qwUciOptionGet(secOf(s), option);
}

} // namespace

// Returns a copy the caller releases with free, or null for a bad path, a path without an option,
// or a missing package, section or option.
char *fennicUciPathGet(const char *path) {
    std::string pkgName, sec, opt;
    bool hasOption = false;
    if (!splitPath(path, pkgName, sec, opt, hasOption) || !hasOption) {
        return nullptr;
    }
    QwUciPackage *pkg = qwUciLoad(pkgName.c_str());
    if (!pkg) {
        return nullptr;
    }
    char *copy = nullptr;
    if (QwUciSection *s = resolveSection(pkg, sec)) {
        if (const char *v = qwUciOptionGet(s, opt.c_str())) {
            // The copy is made before the package is unloaded, so the result does not depend on
            // the package's memory.
            copy = strdup(v);
        }
    }
    qwUciUnload(pkg);
    return copy;
}

int fennicUciPathSet(const char *path, const char *value) {
    std::string pkgName, sec, opt;
    bool hasOption = false;
    if (!value || !splitPath(path, pkgName, sec, opt, hasOption)) {
        return FENNIC_UCI_ERR_NOTFOUND;
    }
    // The lock is held from load to save, so a concurrent writer's change is never lost.
    QwUciPackage *pkg = qwUciLoadLocked(pkgName.c_str());
    if (!pkg) {
        return FENNIC_UCI_ERR_NOTFOUND;
    }
    int rc = setValue(pkg, sec, hasOption ? opt.c_str() : nullptr, value);
    // A failed change is not saved. The package is unloaded on every path after a successful load.
    if (rc == FENNIC_UCI_OK && qwUciSave(pkg) != 0) {
        rc = FENNIC_UCI_ERR_SAVE;
    }
    qwUciUnload(pkg);
    return rc;
}

extern "C" {

// Returns null when memory runs out instead of throwing, as callers reach it through a C
// interface.
fennic_uci_context *fennic_uci_alloc_context(void) {
    return new (std::nothrow) fennic_uci_context();
}

// Does not save: changes that were not passed to fennic_uci_save are not written. Package and
// section handles obtained through the context must not be used afterwards.
void fennic_uci_free_context(fennic_uci_context *ctx) {
    if (!ctx) {
        return;
    }
    for (QwUciPackage *p : ctx->packages) {
        qwUciUnload(p);
    }
    delete ctx;
}

// The package is loaded with the lock, like the path setter does, so that changes made before the
// save build on current data. The handle belongs to the context and ends with it or with
// fennic_uci_unload.
fennic_uci_package *fennic_uci_load(fennic_uci_context *ctx, const char *name) {
    if (!ctx || !name) {
        return nullptr;
    }
    QwUciPackage *pkg = qwUciLoadLocked(name);
    if (!pkg) {
        return nullptr;
    }
    ctx->packages.push_back(pkg);
    return reinterpret_cast<fennic_uci_package *>(pkg);
}

// Leaves the package loaded, so further changes and another save are possible.
int fennic_uci_save(fennic_uci_context *ctx, fennic_uci_package *pkg) {
    if (!ctx || !pkg) {
        return FENNIC_UCI_ERR_NOTFOUND;
    }
    return qwUciSave(pkgOf(pkg)) == 0 ? FENNIC_UCI_OK : FENNIC_UCI_ERR_SAVE;
}

void fennic_uci_unload(fennic_uci_context *ctx, fennic_uci_package *pkg) {
    if (!ctx || !pkg) {
        return;
    }
    // Only a package still listed in this context is unloaded, so a repeated call does nothing.
    // Taking it off the list keeps fennic_uci_free_context from unloading it again.
    auto it = std::find(ctx->packages.begin(), ctx->packages.end(), pkgOf(pkg));
    if (it != ctx->packages.end()) {
        ctx->packages.erase(it);
        qwUciUnload(pkgOf(pkg));
    }
}

// Accepts plain names and the "@type[index]" form alike; null means no such section.
fennic_uci_section *fennic_uci_find_section(fennic_uci_package *pkg, const char *name) {
    if (!pkg || !name) {
        return nullptr;
    }
    return reinterpret_cast<fennic_uci_section *>(resolveSection(pkgOf(pkg), name));
}

// Leaves out unchanged when the option is missing, unlike the int32 and bool getters, which write
// a fallback first. Text without a leading number reads as 0.
int UCI_GET_INT_VAL(fennic_uci_context *, fennic_uci_section *s, const char *option, int *out) {
    const char *v = plainOption(s, option);
    if (!v || !out) {
        return FENNIC_UCI_ERR_NOTFOUND;
    }
    *out = std::atoi(v);
    return FENNIC_UCI_OK;
}

int UCI_GET_STRING_VAL(fennic_uci_context *, fennic_uci_section *s, const char *option, char *out,
                       int *len) {
    if (!out || !option) {
        return FENNIC_UCI_ERR_NOTFOUND;
    }
    // Emptied before the lookup, so a missing option leaves an empty string, not old content.
    out[0] = '\0';
    const char *v = plainOption(s, option);
    if (!v) {
        return FENNIC_UCI_ERR_NOTFOUND;
    }
    size_t n = std::strlen(v);
    std::memcpy(out, v, n + 1); // unbounded by contract; UCI_GET_STRING_VAL_N is the bounded one
    if (len) {
        *len = static_cast<int>(n);
    }
    return FENNIC_UCI_OK;
}

int UCI_GET_STRING_VAL_N(fennic_uci_context *, fennic_uci_section *s, const char *option, char *out,
                         size_t size, int *len) {
    if (!out || !option || size == 0) {
        return FENNIC_UCI_ERR_NOTFOUND;
    }
    out[0] = '\0';
    const char *v = plainOption(s, option);
    if (!v) {
        return FENNIC_UCI_ERR_NOTFOUND;
    }
    size_t n = std::strlen(v);
    // The terminator needs a byte too: size 8 holds seven characters. A longer value is an error
    // with out left empty, never a cut-off text.
    if (n >= size) {
        return FENNIC_UCI_ERR_NOTFOUND;
    }
    std::memcpy(out, v, n + 1);
    if (len) {
        *len = static_cast<int>(n);
    }
    return FENNIC_UCI_OK;
}

// The default goes in first, so out is usable even when the result reports a missing option. The
// default covers absence only: a present value without a leading number reads as 0.
int UCI_GET_INT32_VAL_DEF(fennic_uci_context *, fennic_uci_section *s, const char *option,
                          int32_t *out, int32_t def) {
    if (!out) {
        return FENNIC_UCI_ERR_NOTFOUND;
    }
    *out = def;
    const char *v = plainOption(s, option);
    if (!v) {
        return FENNIC_UCI_ERR_NOTFOUND;
    }
    *out = static_cast<int32_t>(std::atol(v));
    return FENNIC_UCI_OK;
}

int UCI_GET_INT32_VAL(fennic_uci_context *ctx, fennic_uci_section *s, const char *option,
                      int32_t *out) {
    return UCI_GET_INT32_VAL_DEF(ctx, s, option, out, 0);
}

// Any non-zero number gives 1. A missing option gives 0 along with the error code, which tells it
// apart from a stored 0.
int UCI_GET_BOOL_VAL(fennic_uci_context *, fennic_uci_section *s, const char *option, int *out) {
    if (!out) {
        return FENNIC_UCI_ERR_NOTFOUND;
    }
    *out = 0;
    const char *v = plainOption(s, option);
    if (!v) {
        return FENNIC_UCI_ERR_NOTFOUND;
    }
    *out = std::atoi(v) != 0 ? 1 : 0;
    return FENNIC_UCI_OK;
}

// A null option sets the section's type instead, creating a named section if needed. The context
// is only checked for null; the change goes to pkg and needs fennic_uci_save to be stored.
int UCI_SET_STRING_VAL(fennic_uci_context *ctx, fennic_uci_package *pkg, const char *section,
                       const char *option, const char *value) {
    if (!ctx) {
        return FENNIC_UCI_ERR_CONTEXT;
    }
    if (!pkg || !value || !section || !section[0]) {
        return FENNIC_UCI_ERR_NOTFOUND;
    }
    return setValue(pkgOf(pkg), section, option, value);
}

// Stores the value as decimal text, which the int getters parse back.
int UCI_SET_INT32_VAL(fennic_uci_context *ctx, fennic_uci_package *pkg, const char *section,
                      const char *option, int32_t value) {
    char text[64];
    std::snprintf(text, sizeof text, "%ld", static_cast<long>(value));
    return UCI_SET_STRING_VAL(ctx, pkg, section, option, text);
}

// Looks only through packages loaded by this context, matched by name, and needs a later save to
// take effect. It returns OK in every case, so the result does not tell whether anything was
// deleted.
int UCI_DELETE_OPTION(fennic_uci_context *ctx, const char *package, const char *section,
                      const char *option) {
    if (!ctx || !package || !section || !option) {
        return FENNIC_UCI_OK;
    }
    for (QwUciPackage *p : ctx->packages) {
        if (std::strcmp(qwUciPackageName(p), package) == 0) {
            if (QwUciSection *s = resolveSection(p, section)) {
                qwUciOptionDelete(s, option);
            }
        }
    }
    return FENNIC_UCI_OK;
}

// The caller frees the returned string.
char *uci_get_config_option(const char *path) {
    return fennicUciPathGet(path);
}

// A path of two parts sets the section's type, one of three parts an option.
int uci_set_config_option(const char *path, const char *value) {
    return fennicUciPathSet(path, value);
}

} // extern "C"
