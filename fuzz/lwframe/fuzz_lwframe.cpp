// Feeds the frame accessors what a frame record can hold: input bytes 0-1 are the size the
// gateway claimed (little-endian, unchecked like the "size" key of an rxpk), the rest is the
// decoded payload in a record-sized buffer. A second pass uses a buffer of exactly the input
// length. The sanitizers catch any read outside the buffers; the checks below catch results
// that point outside the frame.
#include "lorawan/lorawan.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

void check(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

void probe(const uint8_t *phy, size_t size) {
    int port = lwFramePort(phy, size);
    size_t payloadSize = lwFramePayloadSize(phy, size);
    const uint8_t *payload = lwFramePayload(phy, size);
    check(port >= 0 && port <= 255);
    if (payload) {
        check(size <= LW_PHY_MAX && payload > phy &&
              payload + payloadSize + LW_MIC_SIZE == phy + size);
        std::vector<uint8_t> plain(payloadSize);
        static const uint8_t key[16] = {1, 2, 3, 4};
        lwPayloadEncrypt(key, payload, payloadSize, 0x01020304, LW_DIR_UP, 7, plain.data());
    } else {
        check(payloadSize == 0);
    }
    size_t foptsLen = 0;
    const uint8_t *fopts = lwFrameFOpts(phy, size, &foptsLen);
    if (fopts) {
        check(fopts + foptsLen + LW_MIC_SIZE <= phy + size);
    }
    uint32_t devaddr;
    uint8_t fctrl;
    uint16_t fcnt;
    lwFrameHeader(phy, size, &devaddr, &fctrl, &fcnt);
    static const uint8_t key[16] = {};
    lwCheckMic(key, phy, size, false, fcnt);
    lwCheckMic(key, phy, size, true, 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t len) {
    if (len < 2) {
        return 0;
    }
    const size_t claimed = lwGet16(data);
    const uint8_t *body = data + 2;
    const size_t bodyLen = len - 2;

    std::vector<uint8_t> record(LW_PHY_MAX, 0);
    std::memcpy(record.data(), body, bodyLen < LW_PHY_MAX ? bodyLen : LW_PHY_MAX);
    probe(record.data(), claimed);

    std::vector<uint8_t> exact(body, body + bodyLen);
    probe(exact.data(), exact.size());
    return 0;
}
