// Feeds arbitrary datagrams (0..65535 bytes) to gwBridgeGatewayCmdCB as the reader would hand
// them over. Byte 0 (the protocol version, which the bridge does not check) chooses the mode:
// odd runs it in server mode, where frames are raised and checked by a listener, even in
// bridge mode. Answers go to port 0 of the loopback address, so every send fails quietly.
#include "core/dbg.h"
#include "core/module.h"
#include "gwbridge/gwBridgeInternal.h"
#include "nwksrv/nwksrv.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

void check(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

void frameListener(Event *ev) {
    check(ev->DataLen == sizeof(UplinkFrameRecord));
    UplinkFrameRecord f;
    std::memcpy(&f, ev->Data, sizeof f);
    check(f.size <= GW_PAYLOAD_MAX);
    check(std::memchr(f.timeText.data(), 0, f.timeText.size()) != nullptr);
}

void setUp() {
    DbgConfig cfg = {"FUZZ", "QUENWICK_DBG_LEVELS", 0, DBG_NONE};
    dbgInit1(&cfg);
    mdEventTableRegister(mdModuleID_GwBridge, gwBridgeEvent_Num);
    mdEventTableRegister(mdModuleID_NwkSrv, nwkSrvEvent_Num);
    mdListenTableRegister(mdModuleID_GwBridge, gwBridgeEvent_UplinkRcv, frameListener);
    gwManagerInit();
    json_object *doc =
        json_tokener_parse(R"({"gwbridge":{"mqtt_topic":{},"max_udp_gateways":"64",)"
                           R"("gwlist":[{"eui":"aa555a0000000101","proto":"udp"}]}})");
    GwBridgeState &G = gwBridgeState();
    gwBridgeConfigInit(&G.config, doc);
    json_object_put(doc);
    G.sockFd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = (setUp(), true);
    (void)ready;
    gwBridgeState().config.serverMode = size > 0 && (data[0] & 1);

    GatewayDatagram dg{};
    size_t len = std::min(size, GW_DATAGRAM_MAX);
    std::memcpy(dg.data.data(), data, len);
    dg.length = static_cast<uint16_t>(len);
    dg.sender.sin_family = AF_INET;
    dg.sender.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Event ev{};
    ev.Data = &dg;
    ev.DataLen = sizeof dg;
    gwBridgeGatewayCmdCB(&ev);
    while (mdEventDispatch()) {
    }
    return 0;
}
