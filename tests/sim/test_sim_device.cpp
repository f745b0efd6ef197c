// Device role against an independent network side built on OpenSSL: join accepts, session keys,
// uplinks, downlink MICs and counters, MAC answers and acknowledgements.
#include "tools/sim/sim.h"

#include "lorawan/lorawan.h"

#include <gtest/gtest.h>

#include "tests/lorawan/lwref.h"
#include "tests/support/testsupport.h"

#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// One AES-128-ECB pass over whole blocks; decrypt selects the inverse cipher (OpenSSL, or in
// the router build the results the host's OpenSSL recorded: tests/lorawan/lwref.h).
Bytes aesEcb(const uint8_t *key, const Bytes &in, bool decrypt) {
    // The output starts zeroed and a trailing partial block would stay zero, so callers pass
    // multiples of 16 bytes: a join accept is 12 + 4 = 16, or 32 with a CFList.
    Bytes out(in.size());
    for (size_t i = 0; i + 16 <= in.size(); i += 16) {
        lwref::aesBlock(key, 16, in.data() + i, out.data() + i, !decrypt);
    }
    return out;
}

Bytes cmac(const uint8_t *key, const Bytes &msg) {
    Bytes out(16);
    lwref::cmac(key, msg.data(), msg.size(), out.data());
    return out;
}

// Data-frame MIC: CMAC over B0 | msg (LoRaWAN 1.0.2 §4.4).
Bytes dataMic(const uint8_t *key, const Bytes &msg, uint32_t addr, uint8_t dir, uint32_t fcnt) {
    // B0 is 16 bytes: these 6, the address (4), the counter (4), a zero and the message length.
    // `dir` is 0 for uplinks and 1 for downlinks; the counter goes in with all 32 bits although
    // the frame carries 16.
    Bytes b = {0x49, 0, 0, 0, 0, dir};
    for (int i = 0; i < 4; i++)
        b.push_back(static_cast<uint8_t>(addr >> (8 * i)));
    for (int i = 0; i < 4; i++)
        b.push_back(static_cast<uint8_t>(fcnt >> (8 * i)));
    b.push_back(0);
    b.push_back(static_cast<uint8_t>(msg.size()));
    b.insert(b.end(), msg.begin(), msg.end());
    Bytes m = cmac(key, b);
    m.resize(4);
    return m;
}

// FRMPayload keystream XOR (LoRaWAN 1.0.2 §4.3.3).
Bytes crypt(const uint8_t *key, const Bytes &in, uint32_t addr, uint8_t dir, uint32_t fcnt) {
    Bytes a;
    // Rounds up to whole blocks: 17 bytes need (17 + 15) / 16 = 2, and an empty payload needs
    // none.
    for (size_t i = 0; i < (in.size() + 15) / 16; i++) {
        Bytes blk = {1, 0, 0, 0, 0, dir};
        for (int k = 0; k < 4; k++)
            blk.push_back(static_cast<uint8_t>(addr >> (8 * k)));
        for (int k = 0; k < 4; k++)
            blk.push_back(static_cast<uint8_t>(fcnt >> (8 * k)));
        blk.push_back(0);
        blk.push_back(static_cast<uint8_t>(i + 1));
        a.insert(a.end(), blk.begin(), blk.end());
    }
    // The keystream comes from the forward cipher in both directions; since it is XORed in, this
    // one function both encrypts and decrypts.
    Bytes s = aesEcb(key, a, false);
    Bytes out(in.size());
    for (size_t i = 0; i < in.size(); i++)
        out[i] = in[i] ^ s[i];
    return out;
}

// A data downlink as a network builds it.
Bytes downlink(const SimDevice &d, bool confirmed, uint8_t fctrl, uint32_t fcnt, const Bytes &fopts,
               int port, const Bytes &payload) {
    // The message type sits in the top three bits: 5 gives 0xA0 (confirmed data down), 3 gives
    // 0x60 (unconfirmed).
    Bytes f = {static_cast<uint8_t>((confirmed ? 5 : 3) << 5)};
    for (int i = 0; i < 4; i++)
        f.push_back(static_cast<uint8_t>(d.keys.devAddr >> (8 * i)));
    // The low four bits hold the length of `fopts`, so more than 15 bytes would spill into the
    // flag bits.
    f.push_back(static_cast<uint8_t>(fctrl | fopts.size()));
    f.push_back(static_cast<uint8_t>(fcnt));
    f.push_back(static_cast<uint8_t>(fcnt >> 8));
    f.insert(f.end(), fopts.begin(), fopts.end());
    // A negative port leaves out both the port byte and the payload. Port 0 carries MAC commands
    // and is encrypted with the network session key, other ports with the application's.
    if (port >= 0) {
        f.push_back(static_cast<uint8_t>(port));
        const uint8_t *key = port == 0 ? d.keys.nwkSKey.data() : d.keys.appSKey.data();
        Bytes enc = crypt(key, payload, d.keys.devAddr, 1, fcnt);
        f.insert(f.end(), enc.begin(), enc.end());
    }
    // The MIC covers the payload as encrypted, so it has to be computed last.
    Bytes mic = dataMic(d.keys.nwkSKey.data(), f, d.keys.devAddr, 1, fcnt);
    f.insert(f.end(), mic.begin(), mic.end());
    return f;
}

SimScenario scenario() {
    SimScenario s;
    s.netId = 0x13;
    return s;
}

// The index is fixed at 7 and the scenario does not change, so two ABP devices made here share
// address and keys. Tests use this to get a second device that differs just where they change it.
SimDevice makeDevice(SimActivation act, bool confirmed = false) {
    SimDeviceGroup g;
    g.activation = act;
    g.confirmed = confirmed;
    g.payloadLen = 17; // two keystream blocks, one byte of the second
    SimDevice d;
    simDeviceInit(&d, 7, g, scenario());
    return d;
}

TEST(SimDevice, IdentityAndKeysAreStablePerSeedAndIndex) {
    SimDevice a = makeDevice(SIM_ABP), b = makeDevice(SIM_ABP);
    EXPECT_EQ(a.keys.devEui, b.keys.devEui);
    EXPECT_EQ(a.keys.appKey, b.keys.appKey);
    EXPECT_EQ(a.keys.nwkSKey, b.keys.nwkSKey);
    EXPECT_NE(a.keys.nwkSKey, a.keys.appSKey);
    // 0x13 << 25 is 0x26000000; bit 24 makes it 0x27000000 and the low bits are the index, 7. The
    // join test assigns 0x26000001, without bit 24.
    EXPECT_EQ(0x27000007u, a.keys.devAddr); // NetID 0x13 on top, above the join-time range
    SimDeviceGroup g;
    SimDevice other;
    simDeviceInit(&other, 8, g, scenario());
    EXPECT_NE(a.keys.devEui, other.keys.devEui);
    EXPECT_NE(a.keys.appKey, other.keys.appKey);
}

TEST(SimDevice, JoinAcceptFromAnIndependentNetwork) {
    QW_SKIP_IN_ROUTER_BUILD("the join draws random nonces, so the host's OpenSSL vectors "
                            "cannot hold this run's inputs");
    struct Case {
        const char *name;
        bool cflist;
        int tamper; // byte index to flip, -1 none
        SimDownResult want;
    };
    // The index counts from the header byte of the encrypted frame. One flipped bit garbles its
    // whole 16-byte block on decryption, so the MIC check fails whichever field was hit. With a
    // CFList the frame is 33 bytes and the MIC lies in bytes 29 to 32.
    const Case cases[] = {
        {"no CFList", false, -1, SIM_DL_OK},
        {"with CFList", true, -1, SIM_DL_OK},
        {"flipped DevAddr byte", false, 8, SIM_DL_MIC},
        {"flipped MIC byte", true, 31, SIM_DL_MIC},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SimDevice d = makeDevice(SIM_OTAA);
        uint8_t req[LW_JOIN_REQUEST_SIZE];
        ASSERT_EQ(23u, simDeviceJoinRequest(&d, req));
        // The test sets this itself; a device that is not waiting answers SIM_DL_NOT_MINE to a
        // join accept.
        d.isJoinPending = true;
        // The join request's MIC, recomputed with OpenSSL.
        Bytes body(req, req + 19);
        Bytes mic = cmac(d.keys.appKey.data(), body);
        EXPECT_EQ(0, memcmp(mic.data(), req + 19, 4));
        EXPECT_EQ(d.devNonce, lwGet16(req + 17));

        // Network side: AppNonce, NetID, DevAddr, DLSettings (offset 2, RX2 DR 3), RxDelay 2.
        Bytes ja = {0x20, 0x11, 0x22, 0x33, 0x13, 0x00, 0x00, 0x01, 0x00, 0x00, 0x26, 0x23, 2};
        if (c.cflist) {
            // Five frequencies of three bytes, low byte first, in units of 100 Hz, then a type
            // byte: 18 4F 84 is 0x844F18 = 8671000, or 867.1 MHz.
            Bytes cf = {0x18, 0x4F, 0x84, 0xE8, 0x56, 0x84, 0xB8, 0x5E,
                        0x84, 0x88, 0x66, 0x84, 0x58, 0x6E, 0x84, 0x00};
            ja.insert(ja.end(), cf.begin(), cf.end());
        }
        Bytes m = cmac(d.keys.appKey.data(), ja);
        ja.insert(ja.end(), m.begin(), m.begin() + 4);
        // The network applies the inverse cipher so that a device needs just the forward one to
        // read the accept. The header byte stays in the clear but is covered by the MIC.
        Bytes enc = aesEcb(d.keys.appKey.data(), Bytes(ja.begin() + 1, ja.end()), true);
        Bytes wire = {0x20};
        wire.insert(wire.end(), enc.begin(), enc.end());
        if (c.tamper >= 0) {
            wire[static_cast<size_t>(c.tamper)] ^= 0x01;
        }
        SimDownInfo info;
        ASSERT_EQ(c.want, simDeviceDownlink(&d, wire.data(), wire.size(), &info));
        if (c.want != SIM_DL_OK) {
            EXPECT_FALSE(d.joined);
            continue;
        }
        EXPECT_TRUE(d.joined);
        EXPECT_EQ(0x26000001u, d.keys.devAddr);
        // DLSettings 0x23 holds the RX1 offset in bits 4 to 6 (2) and the RX2 data rate in the low
        // four bits (3).
        EXPECT_EQ(2u, d.rx1DrOffset);
        EXPECT_EQ(3u, d.rx2Dr);
        EXPECT_EQ(2000000u, d.rxDelayUs);
        // Session keys: AES(AppKey, 0x01|0x02 | AppNonce | NetID | DevNonce | pad).
        for (uint8_t which : {1, 2}) {
            Bytes blk = {which,
                         0x11,
                         0x22,
                         0x33,
                         0x13,
                         0x00,
                         0x00,
                         static_cast<uint8_t>(d.devNonce),
                         static_cast<uint8_t>(d.devNonce >> 8)};
            blk.resize(16, 0);
            Bytes key = aesEcb(d.keys.appKey.data(), blk, false);
            const auto &got = which == 1 ? d.keys.nwkSKey : d.keys.appSKey;
            EXPECT_EQ(0, memcmp(key.data(), got.data(), 16));
        }
    }
}

TEST(SimDevice, JoinAcceptOnlyWhileWaitingAndOfAJoinAcceptSize) {
    SimDevice d = makeDevice(SIM_OTAA);
    // 17 bytes is a valid join accept size, so the refusal comes from the device not waiting. The
    // 20 bytes below are neither 17 nor 33 and fail on format, before any MIC.
    Bytes ja(17, 0x20);
    SimDownInfo info;
    EXPECT_EQ(SIM_DL_NOT_MINE, simDeviceDownlink(&d, ja.data(), ja.size(), &info));
    d.isJoinPending = true;
    Bytes odd(20, 0x20);
    EXPECT_EQ(SIM_DL_FORMAT, simDeviceDownlink(&d, odd.data(), odd.size(), &info));
}

TEST(SimDevice, UplinkCarriesCounterPayloadAndMic) {
    SimDevice d = makeDevice(SIM_ABP, true);
    d.fcntUp = 0x1FFFF; // the full counter goes into the MIC, its low half on the air
    uint8_t phy[LW_PHY_MAX];
    size_t n = simDeviceDataUplink(&d, phy);
    ASSERT_EQ(30u, n);                 // 8 header, port, 17 payload, MIC
    EXPECT_EQ(4, lwMhdrMType(phy[0])); // confirmed data up
    EXPECT_EQ(0xFFFF, lwGet16(phy + 6));
    EXPECT_EQ(0x20000u, d.fcntUp);
    EXPECT_TRUE(d.awaitingAck);
    Bytes msg(phy, phy + n - 4);
    Bytes mic = dataMic(d.keys.nwkSKey.data(), msg, d.keys.devAddr, 0, 0x1FFFF);
    EXPECT_EQ(0, memcmp(mic.data(), phy + n - 4, 4));
    // Without FOpts the payload starts at byte 9, after 8 header bytes and the port, and ends
    // before the MIC: 30 - 4 - 9 = 17 bytes.
    Bytes plain =
        crypt(d.keys.appSKey.data(), Bytes(phy + 9, phy + n - 4), d.keys.devAddr, 0, 0x1FFFF);
    uint8_t want[17];
    simDevicePayload(&d, 0xFFFF, want, sizeof want);
    EXPECT_EQ(0, memcmp(want, plain.data(), sizeof want));
    EXPECT_EQ(0, lwCheckMic(d.keys.nwkSKey.data(), phy, n, false, 0x1FFFF));
}

TEST(SimDevice, DownlinkCountersAndMics) {
    struct Step {
        const char *name;
        uint32_t fcnt; // counter the network uses (low 16 bits go on the air)
        bool badMic;
        SimDownResult want;
    };
    // The steps share one device, so their order matters: the last accepted counter goes 1, 5, 6.
    // A jump of 4 passes, one of 20000 does not.
    const Step steps[] = {
        {"first downlink of the session", 1, false, SIM_DL_OK},
        {"same counter again", 1, false, SIM_DL_FCNT},
        {"a gap is fine", 5, false, SIM_DL_OK},
        {"going back", 4, false, SIM_DL_FCNT},
        {"bad MIC", 6, true, SIM_DL_MIC},
        {"bad MIC did not move the counter", 6, false, SIM_DL_OK},
        {"far ahead", 6 + 20000, false, SIM_DL_FCNT},
    };
    SimDevice d = makeDevice(SIM_ABP);
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        Bytes f = downlink(d, false, 0, s.fcnt, {}, 3, {1, 2, 3});
        if (s.badMic) {
            f.back() ^= 0x80;
        }
        SimDownInfo info;
        EXPECT_EQ(s.want, simDeviceDownlink(&d, f.data(), f.size(), &info));
    }
    // Across the 16-bit wrap the device keeps the full counter.
    d.fcntDownLast = 0xFFFF;
    // The air carries just 0x0001; the device has to take it as the next value above 0xFFFF with
    // those low bits, 0x10001.
    Bytes f = downlink(d, false, 0, 0x10001, {}, 3, {9});
    SimDownInfo info;
    EXPECT_EQ(SIM_DL_OK, simDeviceDownlink(&d, f.data(), f.size(), &info));
    EXPECT_EQ(0x10001u, info.fcnt);
    // Another device's address is not ours.
    SimDevice other = makeDevice(SIM_ABP);
    // The keys still match, so the address alone must cause the refusal.
    other.keys.devAddr ^= 1;
    EXPECT_EQ(SIM_DL_NOT_MINE, simDeviceDownlink(&other, f.data(), f.size(), &info));
}

TEST(SimDevice, ConfirmedDownlinkWithMacRequestsIsAnsweredInTheNextUplink) {
    SimDevice d = makeDevice(SIM_ABP, true);
    uint8_t phy[LW_PHY_MAX];
    simDeviceDataUplink(&d, phy);
    ASSERT_TRUE(d.awaitingAck);
    // DevStatusReq, NewChannelReq (index 3, 867.1 MHz, DR0-5), LinkADRReq (DR3), ACK bit set.
    Bytes fopts = {0x06, 0x07, 0x03, 0x18, 0x4F, 0x84, 0x50, 0x03, 0x30, 0xFF, 0x00, 0x01};
    Bytes payload = {0xAA, 0xBB};
    Bytes f = downlink(d, true, LW_FCTRL_ACK, 1, fopts, 20, payload);
    SimDownInfo info;
    ASSERT_EQ(SIM_DL_OK, simDeviceDownlink(&d, f.data(), f.size(), &info));
    EXPECT_TRUE(info.confirmed);
    EXPECT_TRUE(info.ackBit);
    EXPECT_FALSE(d.awaitingAck);
    EXPECT_EQ(3, info.macCommands);
    EXPECT_EQ(20, info.port);
    EXPECT_EQ(payload, Bytes(info.payload, info.payload + info.payloadLen));
    // LinkADRReq's first parameter byte, 0x30, has the data rate in its high four bits: 3.
    EXPECT_EQ(3, d.dr);

    size_t n = simDeviceDataUplink(&d, phy);
    uint8_t fctrl = phy[5];
    EXPECT_TRUE(fctrl & LW_FCTRL_ACK);
    Bytes answers(phy + 8, phy + 8 + (fctrl & 0x0F));
    // DevStatusAns reports battery 200 and margin 10. NewChannelAns 0x03 accepts both frequency
    // and data rates, and LinkADRAns 0x07 accepts channel mask, data rate and power.
    EXPECT_EQ((Bytes{0x06, 200, 10, 0x07, 0x03, 0x03, 0x07}), answers);
    EXPECT_EQ(0, lwCheckMic(d.keys.nwkSKey.data(), phy, n, false, 1));
    // The answers and the ACK go out once.
    simDeviceDataUplink(&d, phy);
    EXPECT_EQ(0, phy[5] & (LW_FCTRL_ACK | 0x0F));
}

TEST(SimDevice, MacRequestsOnPortZeroUseTheNetworkKey) {
    SimDevice d = makeDevice(SIM_ABP);
    // RXTimingSetupReq (2 s), RXParamSetupReq (offset 1, RX2 DR 2), then an unknown CID stops.
    Bytes cmds = {0x08, 0x02, 0x05, 0x12, 0xD2, 0xAD, 0x84, 0x7F, 0x06};
    Bytes f = downlink(d, false, 0, 1, {}, 0, cmds);
    SimDownInfo info;
    ASSERT_EQ(SIM_DL_OK, simDeviceDownlink(&d, f.data(), f.size(), &info));
    // The length of the unknown command 0x7F cannot be known, so parsing ends there and the
    // DevStatusReq (0x06) behind it is neither counted nor answered.
    EXPECT_EQ(2, info.macCommands);
    EXPECT_EQ(2000000u, d.rxDelayUs);
    EXPECT_EQ(1u, d.rx1DrOffset);
    EXPECT_EQ(2u, d.rx2Dr);
    // The answers wait in `fopts`: RXTimingSetupAns has no parameter, and RXParamSetupAns 0x07
    // accepts all three settings.
    EXPECT_EQ((Bytes{0x08, 0x05, 0x07}), Bytes(d.fopts, d.fopts + d.foptsLen));
}

} // namespace
