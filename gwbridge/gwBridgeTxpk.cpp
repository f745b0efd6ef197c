// Downlinks from the network server: request checks and the server-mode PULL_RESP ("txpk").
#include "gwbridge/gwBridgeInternal.h"

#include "core/base64.h"
#include "core/textfmt.h"
#include "records/moteRecords.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Carries a network server's downlink request to its gateway. gwBridgeRcvNsDownlinkCB takes the
// event, checks the size and the LoRaWAN header byte, and passes the request to
// gwBridgeParseDownlink, which finds the gateway and picks the path by its link type. MQTT
// gateways are served by gwBridgeMqttDownlink; for UDP ones gwBridgeBuildPullResp writes the JSON
// straight into a datagram buffer that is then sent.
constexpr size_t kMinDownlinkSize = 12; // MHDR, DevAddr or join-accept body, MIC

} // namespace

int gwBridgeBuildPullResp(const DownlinkTxRequest *req, uint8_t *out, size_t outSize) {
    // Room for the header and at least one byte of text; otherwise the subtraction for cap below
    // could wrap around.
    if (outSize < GW_ACK_SIZE + 1) {
        return -1;
    }
    out[0] = GW_PROTOCOL_VERSION;
    // A random token is enough: it is not stored, and in server mode handleTxAck returns before
    // looking at it.
    out[1] = static_cast<uint8_t>(random() & 0xFF);
    out[2] = static_cast<uint8_t>(random() & 0xFF);
    out[3] = GW_PULL_RESP;
    // The text stays within one datagram and keeps a NUL behind it for the log line.
    size_t cap = std::min(outSize, GW_DATAGRAM_MAX + 1) - GW_ACK_SIZE;
    TextFmt t(reinterpret_cast<char *>(out + GW_ACK_SIZE), cap);
    t.str("{\"txpk\":{\"imme\":").str(req->timed ? "false" : "true").chr(',');
    t.str("\"tmst\":").dec(req->timestamp).chr(',');
    // Hz to MHz; six decimals keep every hertz, so 868100000 is written as 868.100000.
    t.str("\"freq\":").fixed(static_cast<double>(req->frequency) / 1000000.0, 6).chr(',');
    t.str("\"rfch\":").dec(req->rfChain).chr(',');
    t.str("\"powe\":").dec(req->power).chr(',');
    if (req->modulation == GW_MODU_LORA) {
        char datr[16];
        char codr[8];
        t.str("\"modu\":\"LORA\",");
        // A code with no text is logged by the converter and its member is left out; the message
        // is still built.
        if (gwBridgeGetDatrString(req->dataRate, req->bandwidth, datr, sizeof datr) == 0) {
            t.str("\"datr\":\"").str(datr).str("\",");
        }
        if (gwBridgeGetCodrString(req->codingRate, codr, sizeof codr) == 0) {
            t.str("\"codr\":\"").str(codr).str("\",");
        }
    } else if (req->modulation == GW_MODU_FSK) {
        t.str("\"modu\":\"FSK\",");
        t.str("\"datr\":").dec(req->dataRate).chr(',');
        // The field is sent multiplied by 1000, so 25 goes out as 25000.
        t.str("\"fdev\":").dec(static_cast<unsigned>(req->freqDeviation) * 1000U).chr(',');
    }
    t.str("\"ipol\":true,");
    t.str("\"size\":").dec(req->size).chr(',');
    char data[b64EncodedLen(GW_PAYLOAD_MAX) + 1];
    // Bounds the read of the payload array even for a caller that has not checked the size.
    size_t size = std::min<size_t>(req->size, GW_PAYLOAD_MAX);
    int dataLen = b64Encode(req->payload.data(), size, data, sizeof data);
    if (dataLen >= 0) {
        t.str("\"data\":\"").str(data, static_cast<size_t>(dataLen)).chr('"');
    }
    t.str("}}");
    // One test at the end covers all the appends above, so a shortened JSON text is never sent.
    if (t.cut()) {
        dbgPrint(gwBridgeLog(), DBG_ERR, "%s: txpk does not fit the datagram",
                 "gwBridgeBuildPullResp");
        return -1;
    }
    return static_cast<int>(GW_ACK_SIZE + t.size());
}

int gwBridgeParseDownlink(const DownlinkTxRequest *req) {
    constexpr const char *fn = "gwBridgeParseDownlink";
    Gateway *gw = gwManagerFind(req->gatewayEui);
    if (!gw) {
        dbgPrint(gwBridgeLog(), DBG_ERR, "%s : gateway - %016llx Not Found", fn,
                 static_cast<unsigned long long>(req->gatewayEui));
        return -1;
    }
    dbgPrint(gwBridgeLog(), DBG_DEBUG, "%s: gen gateway [%llx] downlink", fn,
             static_cast<unsigned long long>(gw->eui));
    switch (gw->link) {
    case GW_LINK_UDP: {
        // The extra byte holds the NUL that the debug print below relies on.
        uint8_t buf[GW_DATAGRAM_MAX + 1];
        int len = gwBridgeBuildPullResp(req, buf, sizeof buf);
        if (len < 0) {
            return -1;
        }
        dbgPrint(gwBridgeLog(), DBG_DEBUG, "%s, txpkt json: %s", fn,
                 reinterpret_cast<const char *>(buf + GW_ACK_SIZE));
        return gwBridgeMessageSend(gw, buf, static_cast<size_t>(len), true);
    }
    case GW_LINK_MQTT:
        return gwBridgeMqttDownlink(req, gw);
    default:
        return -1;
    }
}

void gwBridgeRcvNsDownlinkCB(Event *event) {
    constexpr const char *fn = "gwBridgeRcvNsDownlinkCB";
    // The length must match exactly, since the whole structure is copied out below.
    if (!event || !event->Data || event->DataLen != sizeof(DownlinkTxRequest)) {
        dbgPrint(gwBridgeLog(), DBG_ERR, "%s: bad event data length %zu", fn,
                 event ? event->DataLen : 0);
        return;
    }
    DownlinkTxRequest req;
    std::memcpy(&req, event->Data, sizeof req);
    dbgPrint(gwBridgeLog(), DBG_DEBUG, "Enter %s, pkt len: %u, payload size: %d", fn,
             static_cast<unsigned>(event->DataLen), req.size);
    // The size is checked before payload[0] is read, and the upper bound keeps it within the
    // payload array.
    if (req.size < kMinDownlinkSize) {
        dbgPrint(gwBridgeLog(), DBG_ERR, "%s: txpkt size too small", fn);
        return;
    }
    if (req.size > GW_PAYLOAD_MAX) {
        dbgPrint(gwBridgeLog(), DBG_ERR, "%s: txpkt size %u too large", fn,
                 static_cast<unsigned>(req.size));
        return;
    }
    const uint8_t mhdr = req.payload[0];
    if (mhdr & 0x03) {
        dbgPrint(gwBridgeLog(), DBG_ERR, "%s: unsupported major:%u", fn, mhdr & 0x03U);
        return;
    }
    // The top three bits are the message type. 0x20 gives 1 (join accept), 0x60 gives 3
    // (unconfirmed data down) and 0xA0 gives 5 (confirmed data down); the uplink types are
    // refused.
    const unsigned mtype = mhdr >> 5;
    if (mtype != 1 && mtype != 3 && mtype != 5) {
        dbgPrint(gwBridgeLog(), DBG_ERR, "%s: unknown MTYPE", fn);
        return;
    }
    gwBridgeParseDownlink(&req);
}
