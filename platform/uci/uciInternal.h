// Records behind the C handles of the UCI layer.
#pragma once

#include "platform/uci/uci.h"

#include <memory>
#include <string>
#include <vector>

struct QwUciOption {
    std::string name;
    bool isList;
    std::vector<std::string> values; // one for a plain option
};

struct QwUciSection {
    std::string type;
    std::string name; // empty: anonymous
    std::vector<QwUciOption> options;
};

struct QwUciPackage {
    std::string name;
    std::vector<std::unique_ptr<QwUciSection>> sections;
    std::vector<std::string> errors;
    int lockFd = -1; // held from qwUciLoadLocked until unload
};

namespace qwuci {
// Parses text into pkg (appending sections and errors).
void parseText(QwUciPackage *pkg, const char *text, size_t len);
bool validName(const char *name, bool allowDash);
void setLastError(const std::string &text);
} // namespace qwuci
