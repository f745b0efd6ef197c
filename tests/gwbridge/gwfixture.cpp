/*
 * Lets a test act as a gateway: datagram builds a message, LoopbackUdp sends it to the bridge's
 * port and polls the same socket for answers. Frames the bridge raises reach collectFrame, which
 * checks the size and appends a copy to gFrames. resetBridge leaves gFrames as it is, so a test
 * that counts frames has to clear it itself.
 */
#include "tests/gwbridge/gwfixture.h"

#include "gwbridge/gwbridge.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace gwtest {

std::vector<UplinkFrameRecord> gFrames;

Bytes datagram(uint8_t id, uint64_t eui, const std::string &json, uint8_t t1, uint8_t t2) {
    Bytes d = {2, t1, t2, id};
    // Most significant byte first: 0x0102030405060708 is sent as 01 02 up to 08.
    for (int i = 7; i >= 0; --i) {
        d.push_back(static_cast<uint8_t>(eui >> (8 * i)));
    }
    d.insert(d.end(), json.begin(), json.end());
    return d;
}

void collectFrame(Event *ev) {
    UplinkFrameRecord f;
    ASSERT_EQ(ev->DataLen, sizeof f);
    std::memcpy(&f, ev->Data, sizeof f);
    gFrames.push_back(f);
}

void resetBridge() {
    gwBridgeTeardown();
    // The callback frees the gateway being visited, so gwManagerForEach must not touch that entry
    // afterwards.
    gwManagerForEach(
        [](Gateway *gw, void *) {
            gwManagerRemove(gw);
            std::free(gw);
        },
        nullptr);
    mdTestReset();
}

LoopbackUdp::LoopbackUdp() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0, so the kernel picks a free one, which getsockname then reads back.
    bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
}

LoopbackUdp::~LoopbackUdp() {
    close(fd_);
}

void LoopbackUdp::send(const Bytes &d, uint16_t to) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(to);
    ASSERT_EQ(sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a),
              static_cast<ssize_t>(d.size()));
}

bool LoopbackUdp::poll(Bytes *out) const {
    // Larger than any UDP datagram, so nothing is cut off.
    uint8_t buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
        return false;
    }
    out->assign(buf, buf + n);
    return true;
}

} // namespace gwtest
