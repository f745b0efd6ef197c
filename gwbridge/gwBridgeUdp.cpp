// The packet-forwarder UDP socket: reception, datagram dispatch and acknowledgements.
#include "gwbridge/gwBridgeInternal.h"
#include "gwbridge/gwBridgeJsonScan.h"

#include "core/internal.h"
#include "records/moteRecords.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

namespace {

// A gateway for the EUI, learnt when unknown unless the cap on unlisted gateways is reached.
Gateway *gatewayFor(uint64_t eui) {
    GwBridgeState &G = gwBridgeState();
    // Known gateways return before the cap is looked at, so reaching it stops only new EUIs.
    if (Gateway *gw = gwManagerFind(eui)) {
        return gw;
    }
    if (G.learntGateways >= G.config.maxUdpGateways) {
        // The first refusal is an error; a flood of spoofed EUIs is counted, not logged.
        dbgPrint(gwBridgeLog(), G.refusedGateways ? DBG_DEBUG : DBG_ERR,
                 "%s: gateway %016llx ignored, %u gateways learnt (max_udp_gateways)",
                 "gwBridgeGatewayCmdCB", static_cast<unsigned long long>(eui),
                 G.config.maxUdpGateways);
        // Raised after the log call, which has to see 0 on the first refusal to pick the error
        // level.
        G.refusedGateways++;
        return nullptr;
    }
    Gateway *gw = create_gateway(eui, GW_LINK_UDP);
    // Only a gateway that was really created uses up a place under the cap.
    if (gw) {
        G.learntGateways++;
    }
    return gw;
}

void sendAnswer(Gateway *gw, const uint8_t *header, uint8_t id) {
    // Bytes 1 and 2 are the sender's token, echoed so that the forwarder can match the answer to
    // its datagram.
    const uint8_t ack[GW_ACK_SIZE] = {GW_PROTOCOL_VERSION, header[1], header[2], id};
    gwBridgeMessageSend(gw, ack, sizeof ack, false);
}

void handleTxAck(Gateway *gw, const uint8_t *header, const uint8_t *buf, size_t len) {
    const bool serverMode = gwBridgeState().config.serverMode;
    JsonPtr root;
    // An acknowledgement may consist of the header alone. Then root stays empty and error stays
    // null, which is passed on as an acknowledgement without an error text.
    if (len > GW_HEADER_SIZE) {
        root = gwBridgeJsonParse(buf + GW_HEADER_SIZE, len - GW_HEADER_SIZE);
        if (!root) {
            dbgPrint(gwBridgeLog(), DBG_ERR, "parse PKT TX ACK to json ERROR");
            return;
        }
    }
    if (serverMode) {
        return; // server-mode downlinks are not tracked
    }
    const char *error = nullptr;
    json_object *ack = nullptr;
    json_object *text = nullptr;
    if (root && json_object_object_get_ex(root.get(), "txpk_ack", &ack) &&
        json_object_object_get_ex(ack, "error", &text) &&
        json_object_is_type(text, json_type_string)) {
        // This text belongs to root, so root must stay alive until gwBridgeMqttTxAck has returned.
        error = json_object_get_string(text);
    }
    // Low byte first: header bytes 0x34 and 0x12 give 0x1234. The value must be formed the same
    // way as the token kept for the downlink, or the two will not match.
    uint16_t token = static_cast<uint16_t>(header[1] + 256 * header[2]);
    gwBridgeMqttTxAck(gw, token, error);
}

void handlePushData(Gateway *gw, const uint8_t *header, const uint8_t *buf, size_t len) {
    // A bare header skips the parsing and is still acknowledged. Text that cannot be read gets no
    // PUSH_ACK.
    if (len > GW_HEADER_SIZE && !gwBridgeReadPushText(buf + GW_HEADER_SIZE, len - GW_HEADER_SIZE,
                                                      gw, gwBridgePushHandoff())) {
        dbgPrint(gwBridgeLog(), DBG_ERR, "parse PUSH DATA to json ERROR");
        return;
    }
    sendAnswer(gw, header, GW_PUSH_ACK);
}

// One datagram of `len` bytes; the header is read as zero-padded when shorter.
void handleDatagram(const uint8_t *buf, size_t len, const sockaddr_in *sender) {
    uint8_t header[GW_HEADER_SIZE] = {};
    std::memcpy(header, buf, std::min(len, GW_HEADER_SIZE));
    const uint8_t id = header[3];
    // The EUI starts at byte 4, most significant byte first. The zero padding above keeps this
    // read defined for a short datagram.
    const uint64_t eui = bytesBEToU64(header + 4);
    // Called for its log line on an unknown id; the result is not needed, as the switch below
    // chooses the answer.
    gwBridgeGetAckCmd(id);

    Gateway *gw = gatewayFor(eui);
    if (!gw) {
        return;
    }
    // Every datagram refreshes this address, and sendAnswer replies to it, so an answer goes back
    // to the socket that asked.
    gw->uplink_addr = *sender;
    gw->last_seen = time(nullptr);

    switch (id) {
    case GW_PULL_DATA:
        // Only PULL_DATA sets the downlink address. Forwarders commonly use separate sockets for
        // the two directions, and PULL_RESP must reach the one that sent PULL_DATA, not the one
        // that sends PUSH_DATA.
        gw->downlink_addr = *sender;
        sendAnswer(gw, header, GW_PULL_ACK);
        break;
    case GW_PUSH_DATA:
        handlePushData(gw, header, buf, len);
        break;
    case GW_TX_ACK:
        handleTxAck(gw, header, buf, len);
        break;
    default:
        dbgPrint(gwBridgeLog(), DBG_ERR, "Unrecognized gateway cmd [%02x]", id);
        break;
    }
}

} // namespace

namespace {

constexpr int GW_SOCKET_RCVBUF = 4 * 1024 * 1024;
// Datagrams taken per readiness event: enough to keep up, few enough that the other
// descriptors and due timers are not held up behind a flood.
constexpr int GW_READ_BURST = 64;

} // namespace

int gwBridgeSockCreate() {
    GwBridgeState &G = gwBridgeState();
    constexpr const char *fn = "gwBridgeSockCreate";
    G.sockFd = -1;
    // The wrapper owns the descriptor, so the early returns below close it; release() further down
    // gives up that ownership once the bind has succeeded.
    UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        dbgPrint(gwBridgeLog(), DBG_ERR, "%s: create sock error", fn);
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(G.config.udpPort);
    // A configured address that is not valid dotted IPv4 text makes the socket listen on all
    // interfaces.
    if (inet_pton(AF_INET, G.config.udpBindIp.c_str(), &addr.sin_addr) != 1) {
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
    }
    if (bind(fd.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        dbgPrint(gwBridgeLog(), DBG_ERR, "%s: bind sock error", fn);
        return -1;
    }
    // Bursts of PUSH_DATA from many gateways must wait in the kernel, not be dropped, while
    // the loop runs timers; past the system limit only a privileged process gets more.
    int rcvbuf = GW_SOCKET_RCVBUF;
    // The forced variant ignores the system limit but needs privilege, so the ordinary option is
    // the fallback. If both fail, the socket is still used with its default buffer.
    if (setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0 &&
        setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf) != 0) {
        dbgPrint(gwBridgeLog(), DBG_INFO, "%s: receive buffer size not set (errno %d)", fn, errno);
    }
    G.sockFd = fd.release();
    bufrdCreate(&G.reader, "gwbridge-rd", G.sockFd, GW_DATAGRAM_MAX, gwBridgeReadCB, nullptr, 1);
    bufrdBurstSet(&G.reader, GW_READ_BURST);
    G.readerUp = true;
    return 0;
}

int gwBridgeSocketFd() {
    return gwBridgeState().sockFd;
}

void gwBridgeReadCB(void *) {
    GwBridgeState &G = gwBridgeState();
    BufRd *rd = &G.reader;
    if (rd->end) {
        // The reader reports only real errors here: EAGAIN/EINTR and empty datagrams are not
        // end of input in datagram mode.
        dbgPrint(gwBridgeLog(), DBG_ERR, "%s: Read error!", "gwBridgeReadCB");
        // The old reader is taken down first because gwBridgeSockCreate sets up the new one in the
        // same G.reader.
        bufrdDestroy(rd);
        G.readerUp = false;
        G.sockFd = -1;
        if (gwBridgeSockCreate() != 0) {
            dbgPrint(gwBridgeLog(), DBG_ERR, "%s: no UDP socket after a read error, exiting",
                     "gwBridgeReadCB");
            // With no socket there is no reader left to trigger another attempt, so the process
            // ends here.
            std::exit(1);
        }
        return;
    }
    if (rd->fill == 0) {
        return;
    }
    size_t len = std::min(rd->fill, GW_DATAGRAM_MAX);
    dbgPrint(gwBridgeLog(), DBG_DEBUG, "%s: Frame size %d", "gwBridgeReadCB",
             static_cast<int>(len));
    gwBridgeFrameRcv(rd->buffer, len, &rd->sender);
    // Consumed only after gwBridgeFrameRcv has copied the bytes and the sender out of the reader.
    bufrdConsume(rd, len);
}

void gwBridgeFrameRcv(const uint8_t *buf, size_t len, const sockaddr_in *sender) {
    GatewayDatagram dg{};
    // Limits the copy to the fixed array and also keeps the length within what the record can
    // hold, whatever the caller passes.
    len = std::min(len, GW_DATAGRAM_MAX);
    std::memcpy(dg.data.data(), buf, len);
    dg.length = static_cast<uint16_t>(len);
    dg.sender = *sender;
    dbgPrint(gwBridgeLog(), DBG_DEBUG, "Enter %s, mdCreateEvent %d Frame Len %d",
             "gwBridgeFrameRcv", gwBridgeEvent_FrameRcv, static_cast<int>(len));
    // The whole record is posted, not just the bytes used, because gwBridgeGatewayCmdCB rejects
    // any other length. The initialiser above zeroes the unused tail.
    mdCreateEvent(mdModuleID_GwBridge, mdEventPriority_Normal, gwBridgeEvent_FrameRcv, &dg,
                  sizeof dg);
}

void gwBridgeGatewayCmdCB(Event *event) {
    if (!event || !event->Data || event->DataLen != sizeof(GatewayDatagram)) {
        dbgPrint(gwBridgeLog(), DBG_ERR, "%s: bad event data length %zu", "gwBridgeGatewayCmdCB",
                 event ? event->DataLen : 0);
        return;
    }
    const auto *dg = static_cast<const GatewayDatagram *>(event->Data);
    // The stored length is bounded again before it is used to read the array.
    handleDatagram(dg->data.data(), std::min<size_t>(dg->length, GW_DATAGRAM_MAX), &dg->sender);
}

uint8_t gwBridgeGetAckCmd(uint8_t id) {
    switch (id) {
    case GW_PULL_DATA:
        return GW_PULL_ACK;
    case GW_PUSH_DATA:
        return GW_PUSH_ACK;
    case GW_TX_ACK:
        // The protocol defines no reply to TX_ACK.
        return GW_NO_ANSWER;
    default:
        dbgPrint(gwBridgeLog(), DBG_ERR, "%s: unexpected command %d ", "gwBridgeGetAckCmd", id);
        return GW_NO_ANSWER;
    }
}

int gwBridgeMessageSend(Gateway *gw, const uint8_t *buf, size_t len, bool toDownlink) {
    // Answers go to the address of the latest datagram, downlinks to that of the latest PULL_DATA.
    const sockaddr_in *to = toDownlink ? &gw->downlink_addr : &gw->uplink_addr;
    ssize_t n = sendto(gwBridgeState().sockFd, buf, len, 0, reinterpret_cast<const sockaddr *>(to),
                       sizeof *to);
    // The socket does not block, so a full send buffer ends up here too; the datagram is then
    // dropped, not queued.
    if (n < 0) {
        dbgPrint(gwBridgeLog(), DBG_DEBUG, "%s, send failed: %s", "gwBridgeMessageSend",
                 strerror(errno));
        return -1;
    }
    return 0;
}
