// The test's side of the control socket: raw requests over TCP and the 444-byte frame.
#pragma once

#include <json-c/json.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ctltest {

struct FrameFields {
    uint32_t id = 1;
    uint32_t cmd = 0;
    uint64_t eui = 0;
    std::vector<uint8_t> payload;
    uint16_t len = 0; // payload length field (may claim more than the payload)
    uint8_t fport = 0;
    uint8_t confirmed = 0;
};
std::string frame(const FrameFields &f);
inline FrameFields fields(uint32_t id, uint32_t cmd, uint64_t eui) {
    FrameFields f;
    f.id = id;
    f.cmd = cmd;
    f.eui = eui;
    return f;
}

// Connected loopback socket (blocking), or -1.
int connectTo(int port);
// Everything the daemon sends until it closes (or `ms` pass); `closed` tells which.
std::string readAll(int fd, int ms, bool *closed = nullptr);
// One request in pieces (`pieces` are the byte counts of each write, the rest in one more),
// `gapMs` between them; optionally half-closes after sending. Returns the reply text.
std::string exchange(int port, const std::string &request, const std::vector<size_t> &pieces = {},
                     int gapMs = 0, bool halfClose = false, int ms = 5000);
// The reply parsed (null when it is not a JSON object); the caller releases it.
json_object *parse(const std::string &text);
// Keys of an object, in order.
std::vector<std::string> keys(json_object *o);

} // namespace ctltest
