/*
 * Acts as a plain TCP client of the control port and builds and reads the messages on it. frame
 * packs the fields into one fixed layout; exchange connects, writes a request in chosen pieces,
 * collects the answer with readAll and closes; parse and keys turn that answer into something a
 * test can compare. Nothing is kept between calls. Failures come back as -1, an empty string or a
 * null object, so the checks are left to the caller.
 */
#include "tests/control/ctlclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace ctltest {

namespace {
// Writes the low byte first whatever the host's byte order: 0x227B becomes 7B 22 00 00.
void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}
} // namespace

std::string frame(const FrameFields &f) {
    uint8_t b[444] = {};
    put32(b, f.id);
    put32(b + 4, f.cmd);
    put32(b + 8, static_cast<uint32_t>(f.eui));
    put32(b + 12, static_cast<uint32_t>(f.eui >> 32));
    // At most 242 bytes are copied, so the payload ends at offset 440, where the length begins.
    // f.len is written as given, however much was copied.
    if (!f.payload.empty()) {
        std::memcpy(b + 198, f.payload.data(), f.payload.size() < 242 ? f.payload.size() : 242);
    }
    b[440] = static_cast<uint8_t>(f.len);
    b[441] = static_cast<uint8_t>(f.len >> 8);
    b[442] = f.fport;
    b[443] = f.confirmed;
    return std::string(reinterpret_cast<char *>(b), sizeof b);
}

int connectTo(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

std::string readAll(int fd, int ms, bool *closed) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    if (closed) {
        *closed = false;
    }
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            return out;
        }
        pollfd p = {fd, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the deadline check, which then ends the
        // wait.
        if (poll(&p, 1, static_cast<int>(left)) <= 0) {
            continue;
        }
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            if (closed) {
                *closed = true;
            }
            return out;
        }
        out.append(buf, static_cast<size_t>(n));
    }
}

std::string exchange(int port, const std::string &request, const std::vector<size_t> &pieces,
                     int gapMs, bool halfClose, int ms) {
    int fd = connectTo(port);
    if (fd < 0) {
        return "";
    }
    size_t at = 0;
    for (size_t n : pieces) {
        // A piece longer than what is left is cut to the rest: with 10 bytes and pieces of 6 and
        // 8, the second sends 4.
        if (at + n > request.size()) {
            n = request.size() - at;
        }
        send(fd, request.data() + at, n, MSG_NOSIGNAL);
        at += n;
        std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
    }
    if (at < request.size()) {
        send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
    }
    if (halfClose) {
        shutdown(fd, SHUT_WR);
    }
    std::string reply = readAll(fd, ms);
    close(fd);
    return reply;
}

json_object *parse(const std::string &text) {
    json_tokener *tok = json_tokener_new();
    json_object *o = json_tokener_parse_ex(tok, text.data(), static_cast<int>(text.size()));
    json_tokener_free(tok);
    // Valid JSON of another type, such as an array, is released here and counts as no reply.
    if (o && !json_object_is_type(o, json_type_object)) {
        json_object_put(o);
        return nullptr;
    }
    return o;
}

std::vector<std::string> keys(json_object *o) {
    std::vector<std::string> out;
    if (o && json_object_is_type(o, json_type_object)) {
        json_object_object_foreach(o, k, v) {
            (void)v;
            out.push_back(k);
        }
    }
    return out;
}

} // namespace ctltest
