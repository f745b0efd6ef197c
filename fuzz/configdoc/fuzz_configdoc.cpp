// Configuration documents of any form, loaded as the daemon loads them. Input starting with
// "{" (after white space) is written as the JSON file given to configDocumentLoad; anything
// else is split at its first NUL into the UCI packages "quenwick" and "lora_pkt_fwd", from
// which the document is built. The document is then walked with every value reader and given
// to the bridge, network server and application server settings readers.
#include "appsrv/appsrv.h"
#include "config/config.h"
#include "core/dbg.h"
#include "core/httpclient.h"
#include "gwbridge/gwbridge.h"
#include "nwksrv/nsConfig.h"
#include "platform/uci/uci.h"

#include <json-c/json.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <unistd.h>

namespace {

std::string gDir;

void check(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

void writeFile(const std::string &path, const uint8_t *data, size_t size) {
    FILE *f = std::fopen(path.c_str(), "wb");
    check(f != nullptr);
    check(std::fwrite(data, 1, size, f) == size || size == 0);
    std::fclose(f);
}

void walk(json_object *o, int depth) {
    if (depth > 40) {
        return;
    }
    if (json_object_is_type(o, json_type_array)) {
        for (size_t i = 0; i < json_object_array_length(o); ++i) {
            json_object *e = json_object_array_get_idx(o, i);
            (void)configValueToInt(e);
            walk(e, depth + 1);
        }
        return;
    }
    if (!json_object_is_type(o, json_type_object)) {
        return;
    }
    json_object_object_foreach(o, key, value) {
        (void)configIntGet(o, key, -7);
        (void)configFlagGet(o, key, true);
        (void)configBoolGet(o, key, false);
        if (const char *s = configStringGet(o, key)) {
            check(std::strlen(s) <= std::strlen(json_object_get_string(value)));
        }
        check(!configObjectGet(o, key) || json_object_is_type(value, json_type_object));
        check(!configArrayGet(o, key) || json_object_is_type(value, json_type_array));
        walk(value, depth + 1);
    }
}

// Removes the temporary configuration directory and what the run left in it.
void removeDir() {
    if (DIR *d = opendir(gDir.c_str())) {
        while (dirent *e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) {
                unlink((gDir + "/" + e->d_name).c_str());
            }
        }
        closedir(d);
    }
    rmdir(gDir.c_str());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    DbgConfig cfg = {"FUZZ", "QW_FUZZ_DBG_LEVELS", 0, DBG_NONE};
    dbgInit1(&cfg);
    httpClientInit();
    char tmpl[] = "/tmp/qw-fuzz-configdoc-XXXXXX";
    check(mkdtemp(tmpl) != nullptr);
    gDir = tmpl;
    qwUciConfDirSet(gDir.c_str());
    std::atexit(removeDir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    size_t first = 0;
    while (first < size && std::strchr(" \t\r\n", data[first]) && data[first]) {
        ++first;
    }
    const std::string json = gDir + "/doc.json";
    const std::string quenwick = gDir + "/quenwick";
    const std::string pktFwd = gDir + "/lora_pkt_fwd";
    unlink(json.c_str());
    unlink(quenwick.c_str());
    unlink(pktFwd.c_str());
    if (first < size && data[first] == '{') {
        writeFile(json, data, size);
        check(configDocumentLoad(json.c_str()) == 0);
    } else {
        const uint8_t *nul = static_cast<const uint8_t *>(std::memchr(data, 0, size));
        size_t cut = nul ? static_cast<size_t>(nul - data) : size;
        writeFile(quenwick, data, cut);
        if (nul) {
            writeFile(pktFwd, nul + 1, size - cut - 1);
        }
        check(configDocumentLoad(nullptr) == 0);
        char *v = uci_get_config_option("quenwick.gwbridge.broker_ip");
        std::free(v);
        v = uci_get_config_option("lora_pkt_fwd.@gateway_conf[-1].gateway_ID");
        std::free(v);
    }
    json_object *doc = configDocumentGet();
    check(json_object_is_type(doc, json_type_object));
    walk(doc, 0);
    GwBridgeConfig bridge{};
    gwBridgeConfigInit(&bridge, doc);
    (void)appConfigInit();
    nsConfigInit(doc);
    nsConfigReset();
    configDocumentRelease();
    return 0;
}
