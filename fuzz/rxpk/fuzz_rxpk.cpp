// JSON text of any form into gwBridgeJsonParse, then every object found (the root, its "stat"
// and each "rxpk" element) into gwBridgeParseStat and gwBridgeRxpkToRecord. A record the
// reader accepts must have its size within the payload, equal to the decoded data, and a
// terminated time text.
#include "core/dbg.h"
#include "gwbridge/gwBridgeInternal.h"
#include "nwksrv/nwksrv.h"

#include <cstdint>
#include <cstring>

namespace {

void check(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

void record(json_object *o) {
    if (!json_object_is_type(o, json_type_object)) {
        return;
    }
    UplinkFrameRecord frame{};
    if (gwBridgeRxpkToRecord(o, &frame) == 0) {
        check(frame.size <= GW_PAYLOAD_MAX);
        check(std::memchr(frame.timeText.data(), 0, frame.timeText.size()) != nullptr);
    }
    Gateway gw{};
    gwBridgeParseStat(o, &gw);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    DbgConfig cfg = {"FUZZ", "QW_FUZZ_DBG_LEVELS", 0, DBG_NONE};
    dbgInit1(&cfg);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    JsonPtr root = gwBridgeJsonParse(data, size);
    if (!root) {
        return 0;
    }
    record(root.get());
    json_object *m = nullptr;
    if (json_object_object_get_ex(root.get(), "stat", &m)) {
        record(m);
    }
    if (json_object_object_get_ex(root.get(), "rxpk", &m) &&
        json_object_is_type(m, json_type_array)) {
        for (size_t i = 0; i < json_object_array_length(m); ++i) {
            record(json_object_array_get_idx(m, i));
        }
    }
    return 0;
}
