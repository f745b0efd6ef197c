// The document held while the modules initialise, and the device database path.
#include "config/config.h"

#include "core/dbg.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Keeps the one configuration document of the process and the device database path in gConfigDoc.
// A load drops the held document, tries the given file and falls back to UCI; readers then borrow
// the pointer until the next load or release. No lock guards this state, so a load or release must
// not overlap with readers.
constexpr size_t kMaxConfigFile = 16 * 1024 * 1024;

struct ConfigState {
    DbgModule *dbg;
    json_object *document;
    std::string moteDbPath;
};

ConfigState gConfigDoc;

DbgModule *dbg() {
    if (!gConfigDoc.dbg) {
        gConfigDoc.dbg = dbgModuleRegister("quenwick");
    }
    return gConfigDoc.dbg;
}

// Appends the whole file to out and accepts regular files only. On failure out may already hold
// part of the text, so the result must be checked first.
bool readFile(const char *path, std::string &out) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    char buf[8192];
    while (ok) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A return of 0 is the end of the file and means success; a negative one is a read
            // error.
            ok = n == 0;
            break;
        }
        out.append(buf, static_cast<size_t>(n));
        // Checked after each block, so a file of exactly 16,777,216 bytes passes and reading stops
        // soon after the limit is crossed.
        if (out.size() > kMaxConfigFile) {
            ok = false;
        }
    }
    close(fd);
    return ok;
}

} // namespace

json_object *configParseFile(const char *path) {
    std::string text;
    if (!path || !readFile(path, text)) {
        return nullptr;
    }
    json_tokener *tok = json_tokener_new();
    if (!tok) {
        return nullptr;
    }
    // The size limit in readFile keeps the length well within an int.
    json_object *obj = json_tokener_parse_ex(tok, text.c_str(), static_cast<int>(text.size()));
    bool ok = obj && json_tokener_get_error(tok) == json_tokener_success;
    if (ok) {
        // The parser stops after the first complete value, so the rest is checked here: {"a":1}
        // followed by a newline passes, followed by x it is refused.
        for (size_t i = tok->char_offset; i < text.size(); ++i) {
            if (!std::strchr(" \t\r\n", text[i])) {
                ok = false;
                break;
            }
        }
    }
    json_tokener_free(tok);
    if (!ok || !json_object_is_type(obj, json_type_object)) {
        // Reached with a null obj after a parse error, which json_object_put accepts, and with
        // valid JSON that is not an object, such as an array.
        json_object_put(obj);
        return nullptr;
    }
    return obj;
}

int configDocumentLoad(const char *path) {
    // Released before the new one is parsed, so pointers from configDocumentGet() end here, and
    // after a -1 no document is held.
    configDocumentRelease();
    json_object *doc = nullptr;
    if (path) {
        doc = configParseFile(path);
        if (!doc) {
            dbgPrint(dbg(), 0, "Cannot load config file %s - load config from UCI", path);
        } else {
            dbgPrint(dbg(), 2, "%s: configuration from %s", "configDocumentLoad", path);
        }
    }
    if (!doc) {
        doc = uciConfigToJson();
        if (!doc) {
            return -1;
        }
        dbgPrint(dbg(), 2, "%s: configuration from UCI", "configDocumentLoad");
    }
    gConfigDoc.document = doc;
    return 0;
}

json_object *configDocumentGet() {
    return gConfigDoc.document;
}

void configDocumentRelease() {
    if (gConfigDoc.document) {
        json_object_put(gConfigDoc.document);
        gConfigDoc.document = nullptr;
    }
}

void moteDbPathSet(const char *path) {
    // Null or an empty text brings back the default path in moteDbPathGet().
    gConfigDoc.moteDbPath = path ? path : "";
}

const char *moteDbPathGet() {
    // A pointer to a path that was set is valid only until the next moteDbPathSet().
    return gConfigDoc.moteDbPath.empty() ? "/etc/quenwick/mote_db" : gConfigDoc.moteDbPath.c_str();
}
