// Shared pieces of the gateway-bridge tests: the Semtech UDP datagram builder, the collector of
// frames the bridge raises for the network server, and a loopback UDP socket that plays the
// packet forwarder.
#pragma once

#include "core/module.h"
#include "records/gwRecords.h"

#include <cstdint>
#include <string>
#include <vector>

namespace gwtest {

using Bytes = std::vector<uint8_t>;

// One datagram: version 2, token t1 t2, identifier `id`, the gateway EUI, then `json`.
Bytes datagram(uint8_t id, uint64_t eui, const std::string &json = "", uint8_t t1 = 0x12,
               uint8_t t2 = 0x34);

// Frames raised with gwBridgeEvent_UplinkRcv; collectFrame is the listener that fills it.
extern std::vector<UplinkFrameRecord> gFrames;
void collectFrame(Event *ev);

// Stops the bridge, removes and frees every gateway and empties the dispatcher.
void resetBridge();

// A packet forwarder's socket: bound to any free loopback UDP port, read while the loop runs.
class LoopbackUdp {
  public:
    LoopbackUdp();
    ~LoopbackUdp();
    LoopbackUdp(const LoopbackUdp &) = delete;
    LoopbackUdp &operator=(const LoopbackUdp &) = delete;
    uint16_t port() const { return port_; }
    // Sends one datagram to the loopback port `to`; a short send fails the test.
    void send(const Bytes &d, uint16_t to) const;
    // A datagram already queued, or false.
    bool poll(Bytes *out) const;

  protected:
    int fd_;
    uint16_t port_;
};

} // namespace gwtest
