// Dotted-path lookups: "package.section.option" with "@type[index]" sections.
#include "platform/uci/uciInternal.h"

#include <cstdlib>
#include <cstring>

namespace {

struct PathParts {
    std::string package;
    std::string section;
    std::string option;
};

// Succeeds only with exactly two dots and three non-empty parts, so no part can itself contain a
// dot. For "a.bc.d" the dots are at 1 and 4, giving a section of 4 - 1 - 1 = 2 characters.
bool splitPath(const char *path, PathParts &out) {
    if (!path) {
        return false;
    }
    std::string p = path;
    size_t d1 = p.find('.');
    if (d1 == std::string::npos) {
        return false;
    }
    size_t d2 = p.find('.', d1 + 1);
    if (d2 == std::string::npos || p.find('.', d2 + 1) != std::string::npos) {
        return false;
    }
    out.package = p.substr(0, d1);
    out.section = p.substr(d1 + 1, d2 - d1 - 1);
    out.option = p.substr(d2 + 1);
    return !out.package.empty() && !out.section.empty() && !out.option.empty();
}

// "name" or "@type[index]" (index may be negative; "@type" alone is the first).
QwUciSection *resolveSection(QwUciPackage *pkg, const std::string &sec) {
    // Reading the first character relies on splitPath having refused an empty section.
    if (sec[0] != '@') {
        return qwUciSectionFind(pkg, nullptr, sec.c_str());
    }
    size_t br = sec.find('[');
    // For "@rule[2]" the bracket is at 5, so 4 characters from position 1 give "rule".
    std::string type = sec.substr(1, br == std::string::npos ? std::string::npos : br - 1);
    int index = 0;
    if (br != std::string::npos) {
        // Requires at least one character between the brackets, so "@rule[]" is refused.
        if (sec.back() != ']' || sec.size() < br + 3) {
            return nullptr;
        }
        std::string num = sec.substr(br + 1, sec.size() - br - 2);
        char *end = nullptr;
        long v = std::strtol(num.c_str(), &end, 10);
        // Trailing non-digits are refused, and the range check comes before the narrowing to int;
        // strtol saturates on overflow, so huge numbers fail here too.
        if (*end != '\0' || v > 100000 || v < -100000) {
            return nullptr;
        }
        index = static_cast<int>(v);
    }
    return type.empty() ? nullptr : qwUciSectionOfType(pkg, type.c_str(), index);
}

} // namespace

extern "C" {

// Null stands alike for a malformed path, a failed load and a missing section or option. The
// caller releases the result with free().
char *qwUciPathGet(const char *path) {
    PathParts parts;
    if (!splitPath(path, parts)) {
        return nullptr;
    }
    QwUciPackage *pkg = qwUciLoad(parts.package.c_str());
    if (!pkg) {
        return nullptr;
    }
    char *copy = nullptr;
    if (QwUciSection *s = resolveSection(pkg, parts.section)) {
        if (const char *v = qwUciOptionGet(s, parts.option.c_str())) {
            // Duplicated before the unload below, so the result outlives the package.
            copy = strdup(v);
        }
    }
    qwUciUnload(pkg);
    return copy;
}

int qwUciPathSet(const char *path, const char *value) {
    PathParts parts;
    if (!value || !splitPath(path, parts)) {
        return -1;
    }
    QwUciPackage *pkg = qwUciLoad(parts.package.c_str());
    if (!pkg) {
        return -1;
    }
    int rc = -1;
    if (QwUciSection *s = resolveSection(pkg, parts.section)) {
        if (qwUciOptionSet(s, parts.option.c_str(), value) == 0) {
            // Reached only once the option was set; the save's result becomes the return value,
            // while every earlier failure leaves -1.
            rc = qwUciSave(pkg);
        }
    }
    qwUciUnload(pkg);
    return rc;
}

} // extern "C"
