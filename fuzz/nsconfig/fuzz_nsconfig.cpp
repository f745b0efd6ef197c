// Configuration documents of any form through the network server's start-up reading
// (nsConfigInit): region, network values, channels, applications and devices. No session
// store is open, so restores and writes fail and are logged.
#include "core/dbg.h"
#include "core/httpclient.h"
#include "nwksrv/nsConfig.h"

#include <json-c/json.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    DbgConfig cfg = {"FUZZ", "QW_FUZZ_DBG_LEVELS", 0, DBG_NONE};
    dbgInit1(&cfg);
    httpClientInit();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536) {
        return 0;
    }
    json_tokener *tok = json_tokener_new();
    json_object *doc = json_tokener_parse_ex(tok, reinterpret_cast<const char *>(data), (int)size);
    json_tokener_free(tok);
    if (doc) {
        nsConfigInit(doc);
        nsConfigReset();
        json_object_put(doc);
    }
    return 0;
}
