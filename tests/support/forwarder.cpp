/*
 * Plays the gateway end of a UDP exchange with a server on loopback, and builds the JSON
 * configuration such a server can start from. One socket, opened in the constructor and closed in
 * the destructor, carries both directions, so answers to what send() emits arrive where receive()
 * polls. pull() is built from those two calls, while parseTxpk() takes apart a datagram such as
 * receive() returns without touching the socket.
 */
#include "tests/support/forwarder.h"

#include "core/base64.h"

#include <json-c/json.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace qwtest {

int64_t nowMs() {
    using namespace std::chrono;
    // The steady clock has no tie to the time of day, so only differences between two results mean
    // anything.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

Forwarder::Forwarder(int serverPort, uint64_t gatewayEui) : eui_(gatewayEui) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    server_.sin_family = AF_INET;
    server_.sin_port = htons(static_cast<uint16_t>(serverPort));
    server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port stays zero, which makes bind() pick a free one. Several forwarders can thus run
    // side by side, and each keeps its port for life, so the server has a stable address to
    // answer.
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof local);
}

Forwarder::~Forwarder() {
    close(fd_);
}

void Forwarder::send(uint8_t id, uint16_t token, const std::string &json) {
    Bytes d = {2, static_cast<uint8_t>(token >> 8), static_cast<uint8_t>(token), id};
    // The EUI goes out most significant byte first whatever the host's byte order:
    // 0xaa555a0000000101 becomes aa 55 5a 00 00 00 01 01. With the four bytes above, the JSON
    // starts at offset 12.
    for (int i = 7; i >= 0; --i) {
        d.push_back(static_cast<uint8_t>(eui_ >> (8 * i)));
    }
    d.insert(d.end(), json.begin(), json.end());
    sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr *>(&server_),
           sizeof server_);
}

Bytes Forwarder::receive(int ms) {
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) {
        return {};
    }
    uint8_t buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    // An empty datagram and a failed recv() both give an empty result, so the caller can't tell
    // them from a timeout.
    return n > 0 ? Bytes(buf, buf + n) : Bytes{};
}

std::string serverDocument(int udpPort, const std::string &brokerHost, int brokerPort,
                           const std::string &clientId, const std::string &appName,
                           const std::string &appKey, const std::string &gwBridgeExtra) {
    // The arguments are pasted in without JSON escaping, so they must hold no quotes or
    // backslashes. gwBridgeExtra lands right before another member and must end with a comma when
    // it isn't empty, as in "x":1, for example.
    return R"({"gwbridge":{"udp_bind_ip":"127.0.0.1","udp_port":")" + std::to_string(udpPort) +
           R"(",)" + gwBridgeExtra + R"("mqtt_topic":{},"mqtt_auth":{"enable":0},
                 "gwlist":[{"eui":"aa555a0000000101","proto":"udp"}]},
               "quenwick":{"enable":"1","broker_ip":")" +
           brokerHost + R"(","broker_port":")" + std::to_string(brokerPort) + R"(","client_id":")" +
           clientId + R"(","qos":"1","keepalive":"10",
                 "mqtt_auth":{"enable":0},
                 "mqtt_topic":{
                   "topic_uplink":"application/{{application_ID}}/device/{{device_EUI}}/rx",
                   "topic_downlink":"application/{{application_ID}}/device/{{device_EUI}}/tx",
                   "topic_join":"application/{{application_ID}}/device/{{device_EUI}}/join",
                   "topic_ack":"application/{{application_ID}}/device/{{device_EUI}}/ack",
                   "topic_status":"application/{{application_ID}}/device/{{device_EUI}}/status"},
                 "lorawan":{"region":"EU868","network_id":"19","dl_pwr":"14","adr_enable":"0",
                   "status_interval":"3600","stat_interval":"600","channels":[]},
                 "application":[{"id":1,"name":")" +
           appName + R"(","app_eui":"708DF09B58EA09A2","app_key":")" + appKey +
           R"(","data_encode":"hexstr","http":{"enable":"0"},
                   "devices":[{"dev_eui":"00FDA254FD7A2A9D","activation":"otaa","app_key":")" +
           appKey + R"("}]}]}})";
}

bool Forwarder::pull() {
    for (int i = 0; i < 100; i++) {
        send(2, 0x0101);
        Bytes ack = receive(100);
        // A datagram of another kind is dropped and uses up a try, so anything a test wants to
        // read must not be due before this returns.
        if (ack.size() == 4 && ack[3] == 4) {
            return true;
        }
    }
    return false;
}

bool parseTxpk(const Bytes &d, Txpk *out) {
    // Four header bytes and at least one byte of JSON are needed.
    if (d.size() < 5 || d[3] != 3) { // PULL_RESP
        return false;
    }
    std::string text(d.begin() + 4, d.end());
    // The parser takes a C string, and the copy in text supplies the terminating NUL that the
    // datagram lacks.
    json_object *root = json_tokener_parse(text.c_str());
    json_object *t = nullptr;
    bool ok = root && json_object_object_get_ex(root, "txpk", &t);
    json_object *v = nullptr;
    if (ok && json_object_object_get_ex(t, "imme", &v)) {
        out->imme = json_object_get_boolean(v);
    }
    if (ok && json_object_object_get_ex(t, "tmst", &v)) {
        // Read as 64 bits because the counter uses the whole unsigned 32-bit range: 3000000000
        // would be clamped to 2147483647 by the 32-bit getter.
        out->tmst = static_cast<uint32_t>(json_object_get_int64(v));
    }
    if (ok && json_object_object_get_ex(t, "freq", &v)) {
        out->freq = json_object_get_double(v);
    }
    if (ok && json_object_object_get_ex(t, "datr", &v)) {
        out->datr = json_object_get_string(v);
    }
    if (ok && json_object_object_get_ex(t, "data", &v)) {
        const char *b64 = json_object_get_string(v);
        uint8_t phy[256];
        int n = b64Decode(b64, std::strlen(b64), phy, sizeof phy);
        // Data that decodes to nothing counts as a failure. The members read before it have
        // already been stored in out by then.
        ok = n > 0;
        if (ok) {
            out->phy.assign(phy, phy + n);
        }
    } else {
        ok = false;
    }
    // Frees the whole tree, including t, v and the text behind b64, which are only borrowed from
    // it, so this has to follow their last use.
    json_object_put(root);
    return ok;
}

} // namespace qwtest
