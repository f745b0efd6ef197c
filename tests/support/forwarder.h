// A packet forwarder's side of the UDP protocol for tests that drive the real daemon: it sends
// PUSH_DATA/PULL_DATA from one gateway EUI and reads what the server sends back; and the
// "txpk" of a PULL_RESP taken apart.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qwtest {

using Bytes = std::vector<uint8_t>;

// Milliseconds of the monotonic clock.
int64_t nowMs();

class Forwarder {
  public:
    Forwarder(int serverPort, uint64_t gatewayEui);
    ~Forwarder();
    Forwarder(const Forwarder &) = delete;
    Forwarder &operator=(const Forwarder &) = delete;
    // One datagram: version 2, token, identifier, the gateway EUI, then `json`.
    void send(uint8_t id, uint16_t token, const std::string &json = "");
    // The next datagram within ms, or empty.
    Bytes receive(int ms);
    // Sends PULL_DATA until its PULL_ACK comes (100 tries, 100 ms each), which teaches the
    // server where this gateway's downlinks go; false when none came.
    bool pull();

  private:
    int fd_ = -1;
    uint64_t eui_;
    sockaddr_in server_ = {};
};

// The "txpk" of a PULL_RESP: members left at their defaults when absent.
struct Txpk {
    bool imme = false;
    uint32_t tmst = 0;
    double freq = 0;
    std::string datr;
    Bytes phy;
};

// A server-mode configuration document for the daemon tests: the gateway bridge on 127.0.0.1
// `udpPort` with gateway aa555a0000000101 listed, the application server on `brokerHost`
// `brokerPort` as `clientId` with the usual topic templates, EU868 without extra channels,
// application 1 `appName` (AppEUI 70B3D57ED0000001, hexstr) with one OTAA device
// 0004A30B001C0530; `appKey` for both. `gwBridgeExtra` is put into the "gwbridge" object.
std::string serverDocument(int udpPort, const std::string &brokerHost, int brokerPort,
                           const std::string &clientId, const std::string &appName,
                           const std::string &appKey, const std::string &gwBridgeExtra = "");

// False for anything but a PULL_RESP whose "txpk" carries decodable "data".
bool parseTxpk(const Bytes &datagram, Txpk *out);

} // namespace qwtest
