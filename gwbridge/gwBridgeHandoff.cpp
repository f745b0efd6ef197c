// Hand-off from the UDP side to the MQTT gateway backend. The backend replaces these bodies
// with its publishers; until then nothing is published and each item is dropped.
#include "gwbridge/gwBridgeInternal.h"

#include "records/moteRecords.h"

void gwBridgeMqttUplink(const UplinkFrameRecord *frame, Gateway *gw) {
    dbgPrint(gwBridgeLog(), DBG_DEBUG, "%s: gateway %016llx frame of %u bytes not published",
             "gwBridgeMqttUplink", static_cast<unsigned long long>(gw->eui),
             static_cast<unsigned>(frame->size));
}

void gwBridgeMqttStats(Gateway *gw) {
    dbgPrint(gwBridgeLog(), DBG_DEBUG, "%s: gateway %016llx stats not published",
             "gwBridgeMqttStats", static_cast<unsigned long long>(gw->eui));
}

void gwBridgeMqttTxAck(Gateway *gw, uint16_t token, const char *error) {
    dbgPrint(gwBridgeLog(), DBG_DEBUG, "%s: gateway %016llx token %u (%s) not published",
             "gwBridgeMqttTxAck", static_cast<unsigned long long>(gw->eui),
             static_cast<unsigned>(token), error ? error : "no error");
}

int gwBridgeMqttDownlink(const DownlinkTxRequest *req, Gateway *gw) {
    dbgPrint(gwBridgeLog(), DBG_DEBUG, "%s: gateway %016llx downlink of %u bytes not published",
             "gwBridgeMqttDownlink", static_cast<unsigned long long>(gw->eui),
             static_cast<unsigned>(req->size));
    return -1;
}
