// LoRaWAN MICs, FRMPayload encryption, join accepts and session keys. References: the block
// layouts of LoRaWAN 1.0.2 §4.3.3.1, §4.4 and §6.2.5 computed with OpenSSL's AES and CMAC, and
// one published uplink (the example frame of the open-source "lora-packet" decoder's README).
#include "lorawan/lorawan.h"
#include "tests/lorawan/lwref.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <cstring>

using lwref::Bytes;
using lwref::hex;

namespace {

const Bytes kKey = hex("2b7e151628aed2a6abf7158809cf4f3c");

// Block with the §4.3.3.1 / §4.4 layout, written out byte by byte.
Bytes refBlock(uint8_t tag, uint8_t dir, uint32_t devaddr, uint32_t fcnt, uint8_t last) {
    // Multi-byte fields go least significant byte first. Tag 0x49, dir 0, address 0x26011bda,
    // counter 0x00010002 and last 13 give 49 00 00 00 00 00 da 1b 01 26 02 00 01 00 00 0d.
    return {tag,
            0,
            0,
            0,
            0,
            dir,
            uint8_t(devaddr),
            uint8_t(devaddr >> 8),
            uint8_t(devaddr >> 16),
            uint8_t(devaddr >> 24),
            uint8_t(fcnt),
            uint8_t(fcnt >> 8),
            uint8_t(fcnt >> 16),
            uint8_t(fcnt >> 24),
            0,
            last};
}

// The MIC is the first four bytes of a CMAC over the layout block followed by the message. The
// block stores the message length in one byte, so messages must stay below 256 bytes; the longest
// used here is 9 + 242 = 251.
Bytes refMic(const Bytes &key, const Bytes &msg, uint32_t devaddr, uint8_t dir, uint32_t fcnt) {
    Bytes all = refBlock(0x49, dir, devaddr, fcnt, uint8_t(msg.size()));
    all.insert(all.end(), msg.begin(), msg.end());
    uint8_t mac[16];
    lwref::cmac(key.data(), all.data(), all.size(), mac);
    return Bytes(mac, mac + 4);
}

// Builds a keystream by encrypting numbered blocks and XORs it over the data. XOR undoes itself,
// so the same call also decrypts, and only the forward cipher is needed in both directions.
Bytes refEncrypt(const Bytes &key, const Bytes &in, uint32_t devaddr, uint8_t dir, uint32_t fcnt) {
    Bytes out(in.size());
    for (size_t i = 0; i < in.size(); i++) {
        if (i % 16 == 0) {
            // Block numbers start at 1, not 0: bytes 0 to 15 use block 1, and byte 16 starts block
            // 2.
            Bytes a = refBlock(0x01, dir, devaddr, fcnt, uint8_t(i / 16 + 1));
            uint8_t s[16];
            lwref::aesBlock(key.data(), 16, a.data(), s, true);
            for (size_t k = i; k < in.size() && k < i + 16; k++) {
                out[k] = in[k] ^ s[k - i];
            }
        }
    }
    return out;
}

// Unconfirmed data up: MHDR, DevAddr, FCtrl, FCnt, FPort, payload, MIC (filled by the caller).
Bytes dataFrame(uint32_t devaddr, uint16_t fcnt, const Bytes &payload) {
    // FCtrl 0x80 sets the ADR bit and an options length of 0, so the port 0x0A sits at offset 8
    // and the payload starts at 9. Only the low 16 bits of the counter fit into the frame.
    Bytes f = {0x40,
               uint8_t(devaddr),
               uint8_t(devaddr >> 8),
               uint8_t(devaddr >> 16),
               uint8_t(devaddr >> 24),
               0x80,
               uint8_t(fcnt),
               uint8_t(fcnt >> 8),
               0x0A};
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

} // namespace

TEST(LwCrypto, PublishedUplinkDecodes) {
    // Splits into MHDR 40, address F17DBE49 (0x49be7df1 once the byte order is reversed), FCtrl
    // 00, counter 0200 (2), port 01, payload 95437876 and MIC 2B11FF0D. That is 17 bytes, of which
    // 17 - 9 - 4 = 4 are payload.
    const Bytes frame = hex("40F17DBE4900020001954378762B11FF0D");
    const Bytes nwkSKey = hex("44024241ed4ce9a68c6a8bc055233fd3");
    const Bytes appSKey = hex("ec925802ae430ca77fd3dd73cb2cc588");
    EXPECT_EQ(0, lwCheckMic(nwkSKey.data(), frame.data(), frame.size(), false, 2));
    ASSERT_EQ(1, lwFramePort(frame.data(), frame.size()));
    ASSERT_EQ(4u, lwFramePayloadSize(frame.data(), frame.size()));
    uint8_t plain[4];
    lwPayloadEncrypt(appSKey.data(), lwFramePayload(frame.data(), frame.size()), 4, 0x49be7df1,
                     LW_DIR_UP, 2, plain);
    EXPECT_EQ(0, std::memcmp(plain, "test", 4));
}

TEST(LwCrypto, DataMicMatchesReferenceAndIsChecked) {
    const uint32_t devaddr = 0x26011bda;
    struct Case {
        size_t payloadLen;
        uint8_t dir;
        uint32_t fcnt;
    } cases[] = {{0, LW_DIR_UP, 0},
                 {4, LW_DIR_UP, 0x00010002},
                 {51, LW_DIR_DOWN, 7},
                 {242, LW_DIR_UP, 0xffffffff}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.payloadLen);
        // The cast cuts 0x00010002 down to 0x0002 in the frame, while the MIC calls below get the
        // full counter.
        Bytes frame = dataFrame(devaddr, uint16_t(c.fcnt), lwref::randomBytes(c.payloadLen));
        uint8_t mic[4];
        lwComputeMic(kKey.data(), frame.data(), frame.size(), devaddr, c.dir, c.fcnt, mic);
        EXPECT_EQ(refMic(kKey, frame, devaddr, c.dir, c.fcnt), Bytes(mic, mic + 4));
        // lwCheckMic takes no direction argument, and this test hands it uplinks only; the
        // downlink case ends with the comparison above.
        if (c.dir != LW_DIR_UP) {
            continue;
        }
        frame.insert(frame.end(), mic, mic + 4);
        EXPECT_EQ(0, lwCheckMic(kKey.data(), frame.data(), frame.size(), false, c.fcnt));
        // The high half of the counter takes part although the frame carries only the low half.
        EXPECT_EQ(-1,
                  lwCheckMic(kKey.data(), frame.data(), frame.size(), false, c.fcnt ^ 0x00010000));
        // Flips one bit in each byte in turn, so the header, the payload and the four MIC bytes
        // are each shown to matter.
        for (size_t i = 0; i < frame.size(); i++) {
            Bytes bad = frame;
            bad[i] ^= 0x01;
            ASSERT_EQ(-1, lwCheckMic(kKey.data(), bad.data(), bad.size(), false, c.fcnt)) << i;
        }
    }
}

// A join request's MIC is a plain CMAC over the message, with no layout block in front. The
// message has 1 + 8 + 8 + 2 = 19 bytes, and the MIC brings it to 23.
TEST(LwCrypto, JoinRequestMic) {
    // MHDR 0x00, AppEUI, DevEUI (least significant byte first), DevNonce.
    Bytes req = hex("00"
                    "0807060504030201"
                    "1122334455667788"
                    "3412");
    uint8_t ref[16];
    lwref::cmac(kKey.data(), req.data(), req.size(), ref);
    uint8_t mic[4];
    lwJoinComputeMic(kKey.data(), req.data(), req.size(), mic);
    EXPECT_EQ(0, std::memcmp(mic, ref, 4));
    req.insert(req.end(), mic, mic + 4);
    ASSERT_EQ(LW_JOIN_REQUEST_SIZE, req.size());
    EXPECT_EQ(0, lwCheckMic(kKey.data(), req.data(), req.size(), true, 0));
    // Byte 17 follows the MHDR and the two EUIs, so this changes the low DevNonce byte from 0x34
    // to 0xb4 and leaves the MIC as it was.
    req[17] ^= 0x80;
    EXPECT_EQ(-1, lwCheckMic(kKey.data(), req.data(), req.size(), true, 0));
}

// The lengths sit on both sides of the 16-byte block edges; 222 bytes take 14 keystream blocks,
// with 14 bytes used of the last. The counter has a non-zero high half, so dropping it would show.
TEST(LwCrypto, PayloadEncryptionMatchesReference) {
    // 17 bytes needs a second keystream block (i = 2) of which one byte is used.
    for (size_t len : {1u, 15u, 16u, 17u, 32u, 33u, 222u}) {
        SCOPED_TRACE(len);
        Bytes in = lwref::randomBytes(len);
        Bytes ref = refEncrypt(kKey, in, 0x01020304, LW_DIR_DOWN, 0x00aa0011);
        Bytes out(len);
        lwPayloadEncrypt(kKey.data(), in.data(), len, 0x01020304, LW_DIR_DOWN, 0x00aa0011,
                         out.data());
        EXPECT_EQ(ref, out);
        // In place, and back again.
        lwPayloadEncrypt(kKey.data(), out.data(), len, 0x01020304, LW_DIR_DOWN, 0x00aa0011,
                         out.data());
        EXPECT_EQ(in, out);
    }
    // With length 0 nothing may be written, although a valid output pointer is passed.
    uint8_t untouched = 0x5a;
    lwPayloadEncrypt(kKey.data(), &untouched, 0, 1, LW_DIR_UP, 1, &untouched);
    EXPECT_EQ(0x5a, untouched);
}

TEST(LwCrypto, SessionKeysMatchReference) {
    const uint32_t netid = 0x000013, appnonce = 0xabcdef;
    const uint16_t devnonce = 0x1234;
    // 1 selects the network session key (first byte 0x01) and 0 the application session key
    // (0x02). The rest of the block is the same for both, so that byte alone keeps the two keys
    // apart.
    for (int which : {1, 0}) {
        SCOPED_TRACE(which);
        // §6.2.5: 0x01 | 0x02, AppNonce, NetID, DevNonce, pad16.
        Bytes block = {uint8_t(which == 1 ? 0x01 : 0x02),
                       0xef,
                       0xcd,
                       0xab,
                       0x13,
                       0x00,
                       0x00,
                       0x34,
                       0x12,
                       0,
                       0,
                       0,
                       0,
                       0,
                       0,
                       0};
        uint8_t ref[16], out[16];
        lwref::aesBlock(kKey.data(), 16, block.data(), ref, true);
        lwDeriveSessionKey(which, kKey.data(), netid, appnonce, devnonce, out);
        EXPECT_EQ(0, std::memcmp(out, ref, 16));
    }
}

// The network side runs the inverse cipher; a device recovers the message with the forward
// cipher (OpenSSL here) and finds the MIC computed over the plain message.
TEST(LwCrypto, JoinAcceptRoundTripsThroughDeviceSide) {
    for (bool cflist : {false, true}) {
        SCOPED_TRACE(cflist);
        // 13 bytes: MHDR, then AppNonce 0xabcdef and NetID 0x000013 with the low byte first,
        // DevAddr, DLSettings and RxDelay.
        Bytes msg = hex("20"
                        "efcdab"
                        "130000"
                        "04030201"
                        "31"
                        "01");
        if (cflist) {
            // Five 3-byte frequencies in units of 100 Hz, low byte first, and a final type byte:
            // 18 4f 84 is 0x844f18 = 8671000, or 867.1 MHz.
            Bytes cf = hex("184f84e85684b85e84886684586e8400");
            msg.insert(msg.end(), cf.begin(), cf.end());
        }
        uint8_t mic[4];
        lwJoinComputeMic(kKey.data(), msg.data(), msg.size(), mic);
        uint8_t refMac[16];
        lwref::cmac(kKey.data(), msg.data(), msg.size(), refMac);
        ASSERT_EQ(0, std::memcmp(mic, refMac, 4));
        // The MHDR is covered by the MIC but travels unencrypted, so it is left out here. What
        // remains is 12 + 4 = 16 bytes, or 28 + 4 = 32 with the CFList, both whole cipher blocks.
        Bytes plain(msg.begin() + 1, msg.end());
        plain.insert(plain.end(), mic, mic + 4);
        ASSERT_EQ(cflist ? 32u : 16u, plain.size());

        Bytes enc(plain.size());
        ASSERT_EQ(0, lwJoinAcceptEncrypt(kKey.data(), plain.data(), plain.size(), enc.data()));
        Bytes back(plain.size());
        // Each block stands alone, with no chaining, so the device side can process them one by
        // one.
        for (size_t off = 0; off < enc.size(); off += 16) {
            lwref::aesBlock(kKey.data(), 16, enc.data() + off, back.data() + off, true);
        }
        // Must come before the in-place call below, which overwrites plain with ciphertext.
        EXPECT_EQ(plain, back);
        // In place gives the same bytes.
        ASSERT_EQ(0, lwJoinAcceptEncrypt(kKey.data(), plain.data(), plain.size(), plain.data()));
        EXPECT_EQ(enc, plain);
    }
}

// Only 16 and 32 are valid body lengths, so being a multiple of 16 is not enough: 48 is refused as
// well. 12 is a body that lacks its MIC.
TEST(LwCrypto, JoinAcceptRefusesOtherLengths) {
    qwtest::LogCapture log;
    uint8_t buf[48] = {};
    for (size_t len : {0u, 12u, 15u, 17u, 31u, 48u}) {
        EXPECT_EQ(-1, lwJoinAcceptEncrypt(kKey.data(), buf, len, buf)) << len;
    }
    EXPECT_TRUE(log.contains("lwJoinAcceptEncrypt: join accept body of 48 bytes"));
}
