// concentrator-spi-ftdi against a double of libftdi1 that decodes the MPSSE stream: the exact
// bytes of each operation, CS around data, bursts in 1024-byte chunks, failures and short counts.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "spi-ftdi/ftdi_lgw_spi.h"
#include "tests/spi-ftdi/ftdiDouble.h"

namespace {

using Bytes = std::vector<uint8_t>;

// FTDI AN 108: 8A clock divide-by-5 off (60 MHz), 97 adaptive clocking off, 8D 3-phase
// clocking off, 86 04 00 divisor 4 (60 MHz / ((1 + 4) * 2) = 6 MHz), 85 loopback off,
// 80 08 FB low byte: CS (ADBUS3) high, SK low, direction all out but DI (ADBUS2).
const Bytes kOpen = {0x8A, 0x97, 0x8D, 0x86, 0x04, 0x00, 0x85, 0x80, 0x08, 0xFB};
// reset pulse on GPIOL1 (ADBUS5): high, then low
const Bytes kReset = {0x80, 0x28, 0xFB, 0x80, 0x08, 0xFB};
const Bytes kCsLow = {0x80, 0x00, 0xFB};
const Bytes kCsHigh = {0x80, 0x08, 0xFB};

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes r;
    for (const Bytes &p : parts)
        r.insert(r.end(), p.begin(), p.end());
    return r;
}

std::string hex(const Bytes &b, size_t max = 64) {
    std::string s;
    char t[4];
    for (size_t i = 0; i < b.size() && i < max; i++) {
        snprintf(t, sizeof(t), "%02X ", b[i]);
        s += t;
    }
    return b.size() > max ? s + "... (" + std::to_string(b.size()) + " bytes)" : s;
}

class SpiFtdi : public ::testing::Test {
  protected:
    void SetUp() override {
        ftdiDoubleReset();
        ASSERT_EQ(ftdi_lgw_spi_open(&spi, 0), 0);
        d().stream.clear();
    }
    void TearDown() override {
        if (spi) {
            EXPECT_EQ(ftdi_lgw_spi_close(spi), 0);
        }
        EXPECT_FALSE(d().usbOpen);
        EXPECT_EQ(d().contexts, 0);
        EXPECT_TRUE(d().faults.empty()) << d().faults.front();
    }
    static FtdiDouble &d() { return ftdiDouble(); }
    void *spi = nullptr;
};

} // namespace

TEST(SpiFtdiOpen, SetsUpMpsseAndPulsesReset) {
    ftdiDoubleReset();
    void *spi = nullptr;
    ASSERT_EQ(ftdi_lgw_spi_open(&spi, 2), 0);
    FtdiDouble &d = ftdiDouble();
    EXPECT_EQ(hex(d.stream), hex(cat({kOpen, kReset})));
    EXPECT_EQ(d.vid, 0x0403);
    EXPECT_EQ(d.pid, 0x6010);
    EXPECT_EQ(d.iface, 1); // INTERFACE_A
    EXPECT_EQ(d.openIndex, 2);
    EXPECT_EQ(ftdi_lgw_spi_close(spi), 0);
    EXPECT_FALSE(d.usbOpen);
    EXPECT_EQ(d.contexts, 0);
    EXPECT_EQ(ftdi_lgw_spi_close(nullptr), -1);
    EXPECT_EQ(ftdi_lgw_spi_open(nullptr, 0), -1);
}

// Every failure after the device was opened closes it again; "not found" and "permission
// denied" are told apart by errno.
TEST(SpiFtdiOpen, FailuresLeaveNothingOpen) {
    struct Case {
        const char *name;
        std::function<void(FtdiDouble &)> arrange;
        int err;
    };
    const Case cases[] = {
        {"not found", [](FtdiDouble &d) { d.openResult = -3; }, ENODEV},
        {"permission denied",
         [](FtdiDouble &d) {
             d.openResult = -4;
             d.openErrno = EACCES;
         },
         EACCES},
        {"open failed otherwise", [](FtdiDouble &d) { d.openResult = -5; }, EIO},
        {"interface", [](FtdiDouble &d) { d.failCall = "ftdi_set_interface"; }, EINVAL},
        {"usb reset", [](FtdiDouble &d) { d.failCall = "ftdi_usb_reset"; }, EIO},
        {"latency", [](FtdiDouble &d) { d.failCall = "ftdi_set_latency_timer"; }, EIO},
        {"MPSSE mode", [](FtdiDouble &d) { d.failCall = "ftdi_set_bitmode"; }, EIO},
        {"flush", [](FtdiDouble &d) { d.failCall = "ftdi_tcioflush"; }, EIO},
        {"set-up bytes", [](FtdiDouble &d) { d.failWriteCall = 1; }, EIO},
        {"reset high", [](FtdiDouble &d) { d.failWriteCall = 2; }, EIO},
        {"reset low", [](FtdiDouble &d) { d.failWriteCall = 3; }, EIO},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ftdiDoubleReset();
        c.arrange(ftdiDouble());
        void *spi = reinterpret_cast<void *>(1);
        errno = 0;
        EXPECT_EQ(ftdi_lgw_spi_open(&spi, 0), -1);
        EXPECT_EQ(errno, c.err);
        EXPECT_EQ(spi, reinterpret_cast<void *>(1));
        EXPECT_FALSE(ftdiDouble().usbOpen);
        EXPECT_EQ(ftdiDouble().contexts, 0);
    }
}

// The byte stream of each operation after open, and what the concentrator saw.
TEST_F(SpiFtdi, ByteStreams) {
    struct Case {
        const char *name;
        int muxMode; // of the concentrator
        std::function<int(void *)> op;
        Bytes stream;
        int value = -1; // of a single read
    };
    uint8_t got = 0;
    Bytes burst(3);
    const uint8_t three[3] = {1, 2, 3};
    const Case cases[] = {
        {"write 0x21 = 0x5A", 0, [](void *s) { return ftdi_lgw_spi_w(s, 0, 9, 0x21, 0x5A); },
         cat({kCsLow, {0x11, 0x01, 0x00, 0xA1, 0x5A}, kCsHigh})},
        {"write, mux target 2", 1, [](void *s) { return ftdi_lgw_spi_w(s, 1, 2, 0x21, 0x5A); },
         cat({kCsLow, {0x11, 0x02, 0x00, 0x02, 0xA1, 0x5A}, kCsHigh})},
        {"mux mode 2 is direct", 0, [](void *s) { return ftdi_lgw_spi_w(s, 2, 2, 0x21, 0x5A); },
         cat({kCsLow, {0x11, 0x01, 0x00, 0xA1, 0x5A}, kCsHigh})},
        {"read 0x21", 0, [&](void *s) { return ftdi_lgw_spi_r(s, 0, 0, 0x21, &got); },
         cat({kCsLow, {0x31, 0x01, 0x00, 0x21, 0x00, 0x87}, kCsHigh}), 0x77},
        {"read 0xA1 clears bit 7", 0, [&](void *s) { return ftdi_lgw_spi_r(s, 0, 0, 0xA1, &got); },
         cat({kCsLow, {0x31, 0x01, 0x00, 0x21, 0x00, 0x87}, kCsHigh}), 0x77},
        {"read, mux target 3", 1, [&](void *s) { return ftdi_lgw_spi_r(s, 1, 3, 0x21, &got); },
         cat({kCsLow, {0x31, 0x02, 0x00, 0x03, 0x21, 0x00, 0x87}, kCsHigh}), 0x77},
        {"burst read 3 at 0x40", 0,
         [&](void *s) { return ftdi_lgw_spi_rb(s, 0, 0, 0x40, burst.data(), 3); },
         cat({kCsLow, {0x11, 0x00, 0x00, 0x40, 0x20, 0x02, 0x00, 0x87}, kCsHigh})},
        {"burst read, mux", 1,
         [&](void *s) { return ftdi_lgw_spi_rb(s, 1, 4, 0x40, burst.data(), 3); },
         cat({kCsLow, {0x11, 0x01, 0x00, 0x04, 0x40, 0x20, 0x02, 0x00, 0x87}, kCsHigh})},
        {"burst write 3 at 0x40", 0,
         [&](void *s) { return ftdi_lgw_spi_wb(s, 0, 0, 0x40, three, 3); },
         cat({kCsLow, {0x11, 0x03, 0x00, 0xC0, 1, 2, 3}, kCsHigh})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        d().stream.clear();
        d().muxMode = c.muxMode;
        d().regs[0x21] = 0x77;
        d().regs[0x40] = 0x10;
        d().regs[0x41] = 0x11;
        d().regs[0x42] = 0x12;
        got = 0;
        EXPECT_EQ(c.op(spi), 0);
        EXPECT_EQ(hex(d().stream), hex(c.stream));
        EXPECT_FALSE(d().csLow);
        if (c.value >= 0) {
            EXPECT_EQ(got, c.value);
        }
    }
    // the burst read's values and the mux targets the concentrator saw
    EXPECT_EQ(burst, (Bytes{0x10, 0x11, 0x12}));
    EXPECT_EQ(d().muxTargets, (Bytes{2, 3, 4}));
}

TEST_F(SpiFtdi, RegisterWriteThenRead) {
    uint8_t v = 0;
    EXPECT_EQ(ftdi_lgw_spi_w(spi, 0, 0, 0x21, 0x5A), 0);
    EXPECT_EQ(d().regs[0x21], 0x5A);
    EXPECT_EQ(ftdi_lgw_spi_r(spi, 0, 0, 0x21, &v), 0);
    EXPECT_EQ(v, 0x5A);
}

// 1024 data bytes direct: 1024 bytes (header and 1023 data), then 1 byte; reads in 1024-byte
// steps; also with libftdi1 taking and giving a few bytes per call.
TEST_F(SpiFtdi, BurstsInChunks) {
    for (bool shortCounts : {false, true}) {
        SCOPED_TRACE(shortCounts ? "short counts" : "whole counts");
        d().stream.clear();
        d().writeLimit = shortCounts ? 5 : 0;
        d().readLimit = shortCounts ? 3 : 0;
        Bytes data(1024);
        for (size_t i = 0; i < data.size(); i++)
            data[i] = uint8_t(i * 7);
        ASSERT_EQ(ftdi_lgw_spi_wb(spi, 0, 0, 0x00, data.data(), 1024), 0);
        Bytes want = cat({kCsLow, {0x11, 0xFF, 0x03, 0x80}});
        want.insert(want.end(), data.begin(), data.begin() + 1023);
        want.insert(want.end(), {0x11, 0x00, 0x00, data[1023]});
        want.insert(want.end(), kCsHigh.begin(), kCsHigh.end());
        EXPECT_EQ(d().stream, want) << hex(d().stream);

        for (int i = 0; i < 128; i++)
            d().regs[i] = uint8_t(i ^ 0x55);
        d().stream.clear();
        Bytes in(1500);
        ASSERT_EQ(ftdi_lgw_spi_rb(spi, 0, 0, 0x10, in.data(), 1500), 0);
        EXPECT_EQ(d().stream, cat({kCsLow,
                                   {0x11, 0x00, 0x00, 0x10},
                                   {0x20, 0xFF, 0x03, 0x87},
                                   {0x20, 0xDB, 0x01, 0x87},
                                   kCsHigh}))
            << hex(d().stream);
        for (size_t i = 0; i < in.size(); i++)
            ASSERT_EQ(in[i], uint8_t(((0x10 + i) & 0x7F) ^ 0x55)) << i;
    }
}

// A chunk that fails ends the burst: -1, no further chunk, CS back high.
TEST_F(SpiFtdi, FailedChunkEndsTheBurst) {
    Bytes data(2500, 0xAB);                 // chunks of 1024, 1024 and 453 bytes
    d().failWriteCall = d().writeCalls + 3; // CS low, chunk 1, chunk 2
    EXPECT_EQ(ftdi_lgw_spi_wb(spi, 0, 0, 0x00, data.data(), uint16_t(data.size())), -1);
    EXPECT_FALSE(d().csLow);
    EXPECT_EQ(d().stream.size(), kCsLow.size() + 3 + 1024 + kCsHigh.size());
    EXPECT_EQ(Bytes(d().stream.end() - 3, d().stream.end()), kCsHigh);

    d().stream.clear();
    Bytes in(2500);
    d().failWriteCall = d().writeCalls + 4; // CS low, header, read 1, read 2
    EXPECT_EQ(ftdi_lgw_spi_rb(spi, 0, 0, 0x00, in.data(), uint16_t(in.size())), -1);
    EXPECT_FALSE(d().csLow);
    EXPECT_EQ(hex(d().stream),
              hex(cat({kCsLow, {0x11, 0x00, 0x00, 0x00}, {0x20, 0xFF, 0x03, 0x87}, kCsHigh})));

    // a single write whose data transfer fails still raises CS
    d().stream.clear();
    d().failWriteCall = d().writeCalls + 2;
    EXPECT_EQ(ftdi_lgw_spi_w(spi, 0, 0, 0x21, 1), -1);
    EXPECT_EQ(hex(d().stream), hex(cat({kCsLow, kCsHigh})));
}

// A read whose answer never comes fails after the transfer timeout, CS raised.
TEST_F(SpiFtdi, ReadWithoutAnswerTimesOut) {
    d().readNeverAnswers = true;
    uint8_t v = 0;
    EXPECT_EQ(ftdi_lgw_spi_r(spi, 0, 0, 0x21, &v), -1);
    EXPECT_FALSE(d().csLow);
}

// Missing pointers and size 0 touch no bus.
TEST_F(SpiFtdi, BadArgumentsTouchNoBus) {
    uint8_t b = 0;
    int calls = d().writeCalls;
    EXPECT_EQ(ftdi_lgw_spi_w(nullptr, 0, 0, 1, 1), -1);
    EXPECT_EQ(ftdi_lgw_spi_r(nullptr, 0, 0, 1, &b), -1);
    EXPECT_EQ(ftdi_lgw_spi_r(spi, 0, 0, 1, nullptr), -1);
    EXPECT_EQ(ftdi_lgw_spi_wb(nullptr, 0, 0, 1, &b, 1), -1);
    EXPECT_EQ(ftdi_lgw_spi_wb(spi, 0, 0, 1, nullptr, 1), -1);
    EXPECT_EQ(ftdi_lgw_spi_wb(spi, 0, 0, 1, &b, 0), -1);
    EXPECT_EQ(ftdi_lgw_spi_rb(nullptr, 0, 0, 1, &b, 1), -1);
    EXPECT_EQ(ftdi_lgw_spi_rb(spi, 0, 0, 1, nullptr, 1), -1);
    EXPECT_EQ(ftdi_lgw_spi_rb(spi, 1, 0, 1, &b, 0), -1);
    EXPECT_EQ(d().writeCalls, calls);
}
