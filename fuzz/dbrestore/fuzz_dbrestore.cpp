// Row restore fed arbitrary column values: a database file edited or damaged outside the
// daemon must never crash it.
//
// Input: byte 0 picks the device (bit 0: ABP, bit 1: 16-bit counters); then records of
// {column byte, length byte, value bytes}. Column byte modulo 19: 0..16 a column, 17 an
// unknown name, 18 the column (next byte) with a NULL value.
#include "core/dbg.h"
#include "nwksrv/nwksrv.h"
#include "store/store.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char *const kNames[] = {"DevEUI",           "DevAddr",      "NwksKey",      "AppsKey",
                              "fCntUp",           "fCntDown",     "LastSeen",     "ChanMask",
                              "ChanMaskCtrl",     "GatewayID",    "MoteSession0", "MoteStatUplink",
                              "MoteStatDownlink", "MoteStatLost", "MoteStatRSSI", "MoteStatSNR",
                              "MoteStatDR",       "NotAColumn"};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    dbgLevelsParse("db=none"); // every malformed value logs a line
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    static Mote mote;
    std::memset(static_cast<void *>(&mote), 0, sizeof mote);
    mote.activation = (data[0] & 1) ? MOTE_ABP : MOTE_OTAA;
    mote.fcnt32 = (data[0] & 2) ? 0 : 1;

    std::vector<std::string> values;
    std::vector<bool> isNull;
    std::vector<const char *> names;
    size_t pos = 1;
    while (pos + 2 <= size && names.size() < 64) {
        unsigned column = data[pos] % 19;
        size_t len = data[pos + 1];
        pos += 2;
        bool null = false;
        if (column == 18) {
            column = len % 18;
            len = 0;
            null = true;
        }
        if (len > size - pos) {
            len = size - pos;
        }
        values.emplace_back(reinterpret_cast<const char *>(data + pos), len);
        pos += len;
        isNull.push_back(null);
        names.push_back(kNames[column]);
    }
    std::vector<char *> argv(names.size());
    std::vector<char *> cols(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        argv[i] = isNull[i] ? nullptr : values[i].data(); // NUL inside a value ends it early
        cols[i] = const_cast<char *>(names[i]);
    }
    dbCBRestoreMote(&mote, (int)names.size(), argv.data(), cols.data());
    return 0;
}
