// MQTT gateway messages of any form into the bridge's readers: a server-mode "rx" and "stats"
// message and bridge-mode "json", "json-v3" and "protobuf" downlinks, for registered gateways. A
// downlink a reader takes must be a PULL_RESP within the datagram whose text is JSON.
#include "gwbridge/gwBridgeMqtt.h"

#include <cstdint>
#include <cstring>

namespace {

void check(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

Gateway *gateway() {
    static Gateway *gw = [] {
        gwManagerInit();
        Gateway *g = create_gateway(0xAA555A0000000202ULL, GW_LINK_MQTT);
        create_gateway(0xAB, GW_LINK_UDP);
        return g;
    }();
    return gw;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    gateway();
    UplinkFrameRecord frame{};
    if (gwBridgeMosqUplinkToRecord(data, size, &frame) == 0) {
        check(frame.size <= GW_PAYLOAD_MAX);
        check(std::memchr(frame.timeText.data(), 0, frame.timeText.size()) != nullptr);
    }
    gwBridgeParseMosqStats(data, size);
    uint8_t out[GW_DATAGRAM_MAX + 1];
    Gateway *gw = nullptr;
    int n = gwBridgeJsonDownlinkToPullResp(data, size, out, sizeof out, &gw);
    if (n >= 0) {
        check(n > 4 && static_cast<size_t>(n) <= GW_DATAGRAM_MAX && gw != nullptr);
        check(out[3] == GW_PULL_RESP);
        JsonPtr txpk = gwBridgeJsonParse(out + 4, static_cast<size_t>(n) - 4);
        check(txpk != nullptr);
    }
    uint8_t id[GW_DOWNLINK_ID_SIZE];
    uint16_t token = 0;
    n = gwBridgeJsonV3DownlinkToPullResp(data, size, out, sizeof out, &gw, id, &token);
    if (n < -1) {
        n = -n - 2; // built despite FSK warnings
    }
    if (n >= 0) {
        check(n > 4 && static_cast<size_t>(n) <= GW_DATAGRAM_MAX && gw != nullptr);
        check(out[1] == (token & 0xFF) && out[2] == token >> 8 && out[3] == GW_PULL_RESP);
        JsonPtr txpk = gwBridgeJsonParse(out + 4, static_cast<size_t>(n) - 4);
        check(txpk != nullptr);
    }
    n = gwBridgeProtoDownlinkToPullResp(data, size, out, sizeof out, &gw, id, &token);
    if (n >= 0) {
        check(n > 4 && static_cast<size_t>(n) <= GW_DATAGRAM_MAX && gw != nullptr);
        check(out[1] == (token & 0xFF) && out[2] == token >> 8 && out[3] == GW_PULL_RESP);
        JsonPtr txpk = gwBridgeJsonParse(out + 4, static_cast<size_t>(n) - 4);
        check(txpk != nullptr);
    }
    return 0;
}
