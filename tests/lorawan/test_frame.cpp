// Data-frame accessors on well-formed, short, overlong and inconsistent PHYPayloads.
#include "lorawan/lorawan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace {

// A record-sized buffer whose FCtrl carries `foptsLen`; bytes are numbered so the port and the
// payload pointer can be told apart.
std::array<uint8_t, LW_PHY_MAX> frameBuffer(uint8_t foptsLen) {
    // Because each byte holds its own offset, expected values can be read off positions: the
    // address at 1 to 4 is 0x04030201, the counter at 6 and 7 is 0x0706, and a port at offset 23
    // reads as 23.
    std::array<uint8_t, LW_PHY_MAX> buf{};
    for (size_t i = 0; i < buf.size(); i++) {
        buf[i] = static_cast<uint8_t>(i);
    }
    buf[0] = 0x40;
    // Only the low four bits hold the options length; 0x80 is the ADR bit, set so that the
    // accessors must mask it off.
    buf[LW_OFF_FCTRL] = static_cast<uint8_t>(0x80 | foptsLen);
    return buf;
}

} // namespace

// The smallest frame is 12 bytes: MHDR, 7 bytes of FHDR and a 4-byte MIC. Options lengthen that,
// and a port exists only if at least one byte is left before the MIC. With 15 option bytes and
// size 31, the options end at 23, the port is byte 23 and the payload runs from 24 to 27, 3 bytes.
// With 3 option bytes and size 14 they would end at 11, past the MIC's start at 10, so there are
// neither options nor a port, yet the fixed header still reads well.
TEST(LwFrame, Accessors) {
    struct Case {
        const char *name;
        uint8_t foptsLen;
        size_t size;
        int port;           // expected FPort
        size_t payloadSize; // expected FRMPayload length
        int payloadOffset;  // -1: no payload pointer
        int foptsCount;     // -1: no FOpts pointer
        int header;         // lwFrameHeader result
    } cases[] = {
        {"12 bytes: FHDR and MIC, no port", 0, 12, LW_NO_PORT, 0, -1, 0, 0},
        {"13 bytes: port, empty payload", 0, 13, 8, 0, 9, 0, 0},
        {"port and 17-byte payload", 0, 30, 8, 17, 9, 0, 0},
        {"FOptsLen 15, no port", 15, 27, LW_NO_PORT, 0, -1, 15, 0},
        {"FOptsLen 15 with port", 15, 31, 23, 3, 24, 15, 0},
        {"FOptsLen beyond the frame", 15, 14, LW_NO_PORT, 0, -1, -1, 0},
        {"FOptsLen reaching into the MIC", 3, 14, LW_NO_PORT, 0, -1, -1, 0},
        {"shorter than FHDR and MIC", 0, 11, LW_NO_PORT, 0, -1, -1, -1},
        {"shorter than the MIC", 0, 3, LW_NO_PORT, 0, -1, -1, -1},
        {"empty", 0, 0, LW_NO_PORT, 0, -1, -1, -1},
        {"largest frame the record holds", 0, 256, 8, 243, 9, 0, 0},
        {"size above the record", 0, 257, LW_NO_PORT, 0, -1, -1, -1},
        {"size from a lying gateway", 0, 65535, LW_NO_PORT, 0, -1, -1, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Only LW_PHY_MAX bytes exist behind the pointer: ASan reports any read past them.
        std::vector<uint8_t> heap(LW_PHY_MAX);
        auto buf = frameBuffer(c.foptsLen);
        std::copy(buf.begin(), buf.end(), heap.begin());
        const uint8_t *phy = heap.data();

        EXPECT_EQ(c.port, lwFramePort(phy, c.size));
        EXPECT_EQ(c.payloadSize, lwFramePayloadSize(phy, c.size));
        const uint8_t *payload = lwFramePayload(phy, c.size);
        if (c.payloadOffset < 0) {
            EXPECT_EQ(nullptr, payload);
        } else {
            EXPECT_EQ(phy + c.payloadOffset, payload);
        }
        // Starts at a value that no case expects, so the check for 0 shows that the length is
        // written even when the result is null.
        size_t foptsLen = 99;
        const uint8_t *fopts = lwFrameFOpts(phy, c.size, &foptsLen);
        if (c.foptsCount < 0) {
            EXPECT_EQ(nullptr, fopts);
            EXPECT_EQ(0u, foptsLen);
        } else {
            // A frame with zero options still yields a pointer, together with length 0; null is
            // kept for frames whose options do not fit.
            EXPECT_EQ(phy + LW_OFF_FOPTS, fopts);
            EXPECT_EQ(static_cast<size_t>(c.foptsCount), foptsLen);
        }
        uint32_t devaddr = 0;
        uint8_t fctrl = 0;
        uint16_t fcnt = 0;
        EXPECT_EQ(c.header, lwFrameHeader(phy, c.size, &devaddr, &fctrl, &fcnt));
        if (c.header == 0) {
            EXPECT_EQ(0x04030201u, devaddr);
            EXPECT_EQ(0x80 | c.foptsLen, fctrl);
            EXPECT_EQ(0x0706, fcnt);
        }
        // Neither MIC check may read outside the frame either.
        static const uint8_t key[16] = {};
        EXPECT_EQ(-1, lwCheckMic(key, phy, c.size, false, 0));
        EXPECT_EQ(-1, lwCheckMic(key, phy, c.size, true, 0));
    }
    // The size alone would pass as a valid frame, so this exercises the null check itself.
    EXPECT_EQ(LW_NO_PORT, lwFramePort(nullptr, 20));
}

// Each put function returns the position after what it wrote, which lets the calls chain: 1 + 2 +
// 3 + 4 bytes end at offset 10. The reads below therefore start at 1, 3 and 6.
TEST(LwFrame, LittleEndianHelpers) {
    uint8_t buf[12] = {};
    // A value wider than the field is cut to its low byte, 0xff.
    uint8_t *p = lwPut8(buf, 0x1ff);
    p = lwPut16(p, 0xa1b2);
    p = lwPut24(p, 0xc1d2e3);
    p = lwPut32(p, 0x01020304);
    ASSERT_EQ(buf + 10, p);
    const uint8_t expect[10] = {0xff, 0xb2, 0xa1, 0xe3, 0xd2, 0xc1, 0x04, 0x03, 0x02, 0x01};
    EXPECT_EQ(0, std::memcmp(expect, buf, 10));
    EXPECT_EQ(0xa1b2, lwGet16(buf + 1));
    EXPECT_EQ(0xc1d2e3u, lwGet24(buf + 3));
    EXPECT_EQ(0x01020304u, lwGet32(buf + 6));
}
