// MAC command queue and parser, frame-counter and DevNonce checks, and data downlinks opened
// by the OpenSSL device double.
#include "core/dbg.h"
#include "lorawan/lorawan.h"
#include "lorawan/lwAdr.h"
#include "lorawan/lwMac.h"
#include "records/appRecords.h"
#include "nwksrv/nwksrv.h"

#include "tests/lorawan/lwdevice.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

// Time in microseconds as seen by the code under test. Tests move it by hand, so windows and
// timestamps do not depend on the real clock; Mac::SetUp sets it again for each test.
int64_t gNowUs = 0;
int64_t testClock() {
    return gNowUs;
}

// Gives each test an EU868 region, a controlled clock, a fresh mote with known keys and an uplink
// record. parse feeds the mote MAC commands as if they had arrived in that record, and drain takes
// out what was queued in reply.
class Mac : public ::testing::Test {
  protected:
    void SetUp() override {
        regionReset();
        ASSERT_EQ(0, regionSelect("EU868"));
        *lwNetSettings() = LwNetSettings{};
        // Has to follow the wipe of the settings above, which would zero these defaults again.
        regionInitDefaults(&lwNetSettings()->region);
        // The extra half second makes the fraction byte in time answers non-zero.
        gNowUs = 1700000000LL * 1000000 + 500000;
        lwClockSet(testClock);
        mote = std::make_unique<Mote>();
        nsMoteInit(mote.get());
        mote->dev_eui = 0x0102030405060708ULL;
        mote->dev_addr = 0x26000001;
        mote->nwks_key.fill(0x11);
        mote->apps_key.fill(0x22);
        frame = lwdev::frameRecord({}, -60.0f, 7.0f, 0xAA);
    }
    void TearDown() override {
        // The nonce history and the queued downlinks hang off the mote, so they are cleared while
        // it still exists; the fixture destroys it afterwards.
        lwDevnonceClear(mote.get());
        nsAppDownlinkClear(mote.get());
        lwClockSet(nullptr);
        regionReset();
    }
    std::vector<uint8_t> drain() {
        uint8_t out[LW_MAC_LIST_MAX];
        size_t n = 0;
        lwDequeueMacCmds(mote.get(), out, &n);
        return std::vector<uint8_t>(out, out + n);
    }
    void parse(std::vector<uint8_t> bytes) {
        lwParseMacCmd(&frame, mote.get(), bytes.data(), bytes.size());
    }
    std::unique_ptr<Mote> mote;
    UplinkFrameRecord frame;
    qwtest::LogCapture log{"lorawan=3,nwkSrv=3"};
};

// The limit counts commands, not bytes: seven two-byte commands fit, and after them even a
// one-byte command is refused. A successful call returns the number of bytes queued, a refused one
// 0.
TEST_F(Mac, QueueHoldsSevenWholeCommandsInOrder) {
    for (uint8_t i = 0; i < 7; i++) {
        uint8_t cmd[2] = {6, i};
        ASSERT_EQ(2, lwEnqueueMacCmd(mote.get(), 2, cmd));
    }
    uint8_t more[1] = {6};
    EXPECT_EQ(0, lwEnqueueMacCmd(mote.get(), 1, more));
    EXPECT_TRUE(log.contains("lwEnqueueMacCmd: mote mac command queue full"));
    EXPECT_EQ(14, lwMacQueueBytes(mote.get()));
    auto out = drain();
    ASSERT_EQ(14u, out.size());
    for (uint8_t i = 0; i < 7; i++) {
        EXPECT_EQ(i, out[2 * i + 1]);
    }
    EXPECT_EQ(0, lwMacQueueBytes(mote.get()));
    // The ring keeps working across its wrap.
    EXPECT_EQ(1, lwEnqueueMacCmd(mote.get(), 1, more));
    EXPECT_EQ(std::vector<uint8_t>{6}, drain());
}

// The list holds a link check request (2), a status answer (6) with battery 0xFF and margin 0x20,
// and a time request (13). Only the two requests are answered, in order, with 3 + 6 = 9 bytes; the
// status answer just updates the mote.
TEST_F(Mac, ExampleListAnswersLinkCheckStatusAndTime) {
    // SNR 7 on SF7: margin 14.5 -> 14.
    parse({0x02, 0x06, 0xFF, 0x20, 0x0D});
    EXPECT_EQ(255, mote->battery);
    EXPECT_EQ(-32, mote->margin);
    EXPECT_EQ(1, mote->dev_status_pending);
    auto out = drain();
    ASSERT_EQ(9u, out.size());
    EXPECT_EQ((std::vector<uint8_t>{2, 14, 1}), std::vector<uint8_t>(out.begin(), out.begin() + 3));
    EXPECT_EQ(13, out[3]);
    // 1700000000.5 s Unix: GPS seconds 1384035200 plus 18 leap seconds, fraction 128.
    EXPECT_EQ(1384035218u, lwGet32(&out[4]));
    EXPECT_EQ(128, out[8]);
}

// Link margin is the SNR above the spreading factor's demodulation floor, rounded down and never
// below 0: at SF12 with floor -20 dB, -15.2 gives 4.8 and so 4. A GPS time in the record, in
// milliseconds, is used instead of the clock: 1384035218750 becomes 1384035218 seconds and 0.75 *
// 256 = 192. Parsing ends at an unknown command, as its length cannot be known, so the link check
// behind 0x0A goes unanswered.
TEST_F(Mac, AnswerValues) {
    struct Case {
        const char *name;
        float snr;
        uint32_t sf;
        uint64_t gps;
        std::vector<uint8_t> in;
        std::vector<uint8_t> out;
    };
    const Case cases[] = {
        {"link check SF12 -15.2 dB", -15.2f, GW_DR_SF12, 0, {2}, {2, 4, 1}},
        {"link check below floor", -25.0f, GW_DR_SF12, 0, {2}, {2, 0, 1}},
        {"device time from GPS",
         0,
         GW_DR_SF7,
         1384035218750ULL,
         {13},
         {13, 0x92, 0xB3, 0x7E, 0x52, 192}},
        {"unknown CID stops", 0, GW_DR_SF7, 0, {0x0A, 2}, {}},
        {"cut DevStatusAns ignored", 0, GW_DR_SF7, 0, {2, 6, 0x10}, {2, 7, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        frame.snr = c.snr;
        frame.dataRate = c.sf;
        frame.gpsTime = c.gps;
        // A complete status answer sets this flag to 1, so finding it still 0 below shows that the
        // cut one was not applied.
        mote->dev_status_pending = 0;
        parse(c.in);
        EXPECT_EQ(c.out, drain());
        EXPECT_EQ(0, mote->dev_status_pending);
    }
}

TEST_F(Mac, DevStatusMarginIsSixBitSigned) {
    // Only the low six bits count: 0x3F is 63 - 64 = -1, and 0xC5 loses its top two bits and
    // becomes 5.
    for (auto [byte, margin] : {std::pair{0x3F, -1}, {0x1F, 31}, {0x20, -32}, {0xC5, 5}}) {
        parse({6, 80, (uint8_t)byte});
        EXPECT_EQ(margin, mote->margin) << byte;
        EXPECT_EQ(80, mote->battery);
    }
}

// Walks through the four kinds of request whose values wait in pending fields until the device
// answers. An answer carries one bit for each part of the request, and unless all of them are set
// nothing is taken over, not even the parts the device accepted.
TEST_F(Mac, AnswersMoveOnlyAcceptedValuesIntoForce) {
    MoteRadio &r = mote->radio;
    regionLinkAdrPrepare(&r, 5, 3);
    uint8_t dr = r.tx_dr;
    // Bit 0 is clear, so the data rate stays as it was although the bits for data rate and power
    // are set.
    parse({3, 0x06}); // channel mask refused
    EXPECT_EQ(dr, r.tx_dr);
    parse({3, 0x07});
    EXPECT_EQ(5, r.tx_dr);
    EXPECT_EQ(3, r.tx_power);

    RegionNetSettings &net = lwNetSettings()->region;
    net.rx1DrOffset = 2;
    net.rx2Datarate = 3;
    net.rx2Frequency = 869100000;
    ASSERT_EQ(1, lwRxParamSetup(mote.get()));
    parse({5, 0x03});
    EXPECT_EQ(0, r.rx1_dr_offset);
    // Removes the first request from the queue before the second is made.
    drain();
    ASSERT_EQ(1, lwRxParamSetup(mote.get())); // refused: asked again
    parse({5, 0x07});
    EXPECT_EQ(2, r.rx1_dr_offset);
    EXPECT_EQ(3, r.rx2_datarate);
    EXPECT_EQ(869100000u, r.rx2_frequency);

    net.receiveDelay1 = 3000000;
    lwRxTimingSetupCheck(mote.get());
    parse({8});
    EXPECT_EQ(3000000u, r.rx_delay);

    r.pending_newch_index = 4;
    r.pending_newch_freq = 867500000;
    r.pending_newch_dr_range = 0x50;
    // Only one of the two bits is set. The pending index stays at 4, so the full answer that
    // follows can still apply the channel.
    parse({7, 0x01});
    EXPECT_EQ(4, r.pending_newch_index);
    parse({7, 0x03});
    EXPECT_EQ(REGION_NEWCH_NONE, r.pending_newch_index);
    EXPECT_EQ(867500000u, r.channels[4].frequency);
    // Accepting a channel also enables it in the mask and marks the plan as changed.
    EXPECT_TRUE(r.chan_mask[0] & (1 << 4));
    EXPECT_EQ(1, r.chan_plan_changed);
    // A second answer without a pending request changes nothing.
    parse({7, 0x03});
    EXPECT_EQ(867500000u, r.channels[4].frequency);
}

// RXParamSetupAns and RXTimingSetupAns repeat in every uplink until a downlink arrives, also
// across a restart of the server, which keeps no pending request: an answer applies only the
// values of a request that was sent, never the zeroed pending fields (RX1 at once, RX2 at 0 Hz).
TEST_F(Mac, RxAnswersApplyOnlyWhenRequested) {
    MoteRadio &r = mote->radio; // as a restart leaves it: nothing pending
    parse({5, 0x07, 8});
    EXPECT_EQ(869525000u, r.rx2_frequency);
    EXPECT_EQ(0, r.rx2_datarate);
    EXPECT_EQ(1000000u, r.rx_delay);

    RegionNetSettings &net = lwNetSettings()->region;
    net.rx2Frequency = 869100000;
    net.rx2Datarate = 3;
    net.receiveDelay1 = 2000000;
    ASSERT_EQ(1, lwRxParamSetup(mote.get()));
    lwRxTimingSetupCheck(mote.get());
    // Command 5 carries offset 0 and data rate 3 as 0x03, then 869100000 / 100 = 8691000 =
    // 0x849D38 with the low byte first. Command 8 carries the delay in whole seconds.
    EXPECT_EQ((std::vector<uint8_t>{5, 0x03, 0x38, 0x9D, 0x84, 8, 2}), drain());
    parse({5, 0x07, 8});
    EXPECT_EQ(869100000u, r.rx2_frequency);
    EXPECT_EQ(3, r.rx2_datarate);
    EXPECT_EQ(2000000u, r.rx_delay);
}

// ADR asks only for data rates that an enabled channel of the device carries (else the device
// refuses the whole LinkADRReq); a margin the data rate cannot take lowers the power.
TEST_F(Mac, AdrStaysOnDataRatesTheDeviceCarries) {
    struct Case {
        const char *name;
        BandChannel extra; // device channel 3, none when frequency 0
        uint16_t mask;
        int8_t drMin;
        int uplinkDr;
        uint32_t sf;
        std::vector<uint8_t> req;
    };
    // SNR 10 dB, margin 0: five steps from DR5 (SF7), seven from DR3 (SF9).
    const Case cases[] = {
        {"default channels end at DR5", {}, 0x0007, 0, 5, GW_DR_SF7, {3, 0x55, 0x07, 0, 0}},
        {"DR6 channel", {868300000, 0x66, 1}, 0x000F, 0, 5, GW_DR_SF7, {3, 0x64, 0x0F, 0, 0}},
        {"DR6 channel disabled",
         {868300000, 0x66, 1},
         0x0007,
         0,
         5,
         GW_DR_SF7,
         {3, 0x55, 0x07, 0, 0}},
        {"FSK channel, no DR6",
         {868800000, 0x77, 2},
         0x000F,
         0,
         5,
         GW_DR_SF7,
         {3, 0x74, 0x0F, 0, 0}},
        {"dr_min above the channels", {}, 0x0007, 6, 3, GW_DR_SF9, {3, 0x57, 0x07, 0, 0}},
    };
    // Lets the channels rather than the configured maximum set the upper limit in these cases.
    lwNetSettings()->drMax = 15;
    lwNetSettings()->adrMarginDb = 0;
    // The request's second byte is the data rate times 16 plus the power index. From DR5, five
    // spare steps all go to power (0x55); if an enabled channel carries DR6, one step buys the
    // faster rate and four remain (0x64). With only an FSK channel the move goes straight to DR7,
    // also for one step (0x74). In the last row dr_min 6 is out of reach, so the rate is held at
    // DR5 and all seven steps go to power (0x57).
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        lwNetSettings()->drMin = c.drMin;
        MoteRadio &r = mote->radio;
        // Restores the radio state for each row, so nothing from the row before carries over.
        regionMoteDefaults(&r);
        r.tx_power = 0;
        r.channels[3] = c.extra;
        r.chan_mask[0] = c.mask;
        // Equal readings leave no doubt about the SNR that the calculation works with.
        mote->snr_history = {10.0f, 10.0f, 10.0f};
        lwADR(mote.get(), c.uplinkDr, GW_MODU_LORA, GW_BW_125KHZ, c.sf);
        EXPECT_EQ(c.req, drain());
    }
}

// Requests are made only when there is a reason: the status interval has run out, or the delay in
// force differs from the configured one. A repeated status check must not queue a second command.
TEST_F(Mac, Generators) {
    lwNetSettings()->statusInterval = 3600;
    lwDevStatusReqCheck(mote.get());
    lwDevStatusReqCheck(mote.get()); // already in line
    EXPECT_EQ(std::vector<uint8_t>{6}, drain());
    // The last status is 100 seconds old, well inside the 3600-second interval, so nothing is due.
    mote->dev_status_time = (uint32_t)(gNowUs / 1000000) - 100;
    lwDevStatusReqCheck(mote.get());
    EXPECT_TRUE(drain().empty());

    lwNetSettings()->region.receiveDelay1 = 2000000;
    lwRxTimingSetupCheck(mote.get());
    EXPECT_EQ((std::vector<uint8_t>{8, 2}), drain());
    EXPECT_EQ(2000000u, mote->radio.pending_rx_delay);
    // Acts as if the device had accepted; setting and state now agree and no request follows.
    mote->radio.rx_delay = 2000000;
    lwRxTimingSetupCheck(mote.get());
    EXPECT_TRUE(drain().empty());
}

// Rebuilds the full counter from the 16 bits in the frame. In 32-bit mode a low half smaller than
// the last one is first read as a wrap: after 0x0001FFF0, 0x0005 becomes 0x00020005, a gap of 21.
// For 4000 after 5000 a wrap would mean a gap of 64536, beyond the limit of 16384, so the frame is
// refused. The last counter itself is accepted again. The output value is also set on refusal.
TEST_F(Mac, FrameCounterReconstruction) {
    struct Case {
        const char *name;
        uint32_t fcnt32;
        uint32_t up;
        uint16_t f16;
        int result;
        uint32_t full;
    };
    const Case cases[] = {
        {"32-bit wrap carries", 1, 0x0001FFF0, 0x0005, 0, 0x00020005},
        {"16-bit wrap", 0, 0xFFF0, 0x0005, 0, 0x0005},
        {"gap 16384 accepted", 1, 100, 16484, 0, 16484},
        {"gap 16385 refused", 1, 100, 16485, -1, 16485},
        {"repeat accepted", 1, 0x12345, 0x2345, 0, 0x12345},
        {"older refused", 1, 5000, 4000, -1, 4000},
    };
    lwdev::Device dev;
    dev.nwkSKey.fill(0x11);
    dev.devAddr = 0x26000001;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        mote->fcnt32 = c.fcnt32;
        mote->fcnt_up = c.up;
        UplinkFrameRecord f = lwdev::frameRecord(dev.dataUp(c.f16, 1, {1}), -60, 5, 1);
        uint32_t full = 0;
        EXPECT_EQ(c.result, lwCheckFcnt(mote.get(), &f, &full));
        EXPECT_EQ(c.full, full);
    }
}

// A DevNonce is refused for 600 seconds after its use: at 599 it still fails, and one second later
// it passes and is remembered anew.
TEST_F(Mac, DevNonceWindowAndHistory) {
    EXPECT_EQ(0, lwCheckDevnonce(mote.get(), 0x1234));
    gNowUs += 599LL * 1000000;
    EXPECT_EQ(-1, lwCheckDevnonce(mote.get(), 0x1234));
    EXPECT_TRUE(log.contains("lwCheckDevnonce: devNonce 1234 seen 599 seconds ago"));
    gNowUs += 1000000;
    EXPECT_EQ(0, lwCheckDevnonce(mote.get(), 0x1234));

    // 20 entries at most; the 21st distinct one replaces the oldest (the first 0x1234).
    for (uint16_t n = 1; n <= 19; n++) {
        // Gives each entry its own time, so there is always one clear oldest entry.
        gNowUs += 1000000;
        EXPECT_EQ(0, lwCheckDevnonce(mote.get(), n));
    }
    size_t count = 0;
    for (DevNonceEntry *e = mote->devnonce_history; e; e = e->next) {
        count++;
    }
    EXPECT_EQ(20u, count);
    EXPECT_EQ(0, lwCheckDevnonce(mote.get(), 0x0500));
    count = 0;
    for (DevNonceEntry *e = mote->devnonce_history; e; e = e->next) {
        count++;
    }
    EXPECT_EQ(20u, count);
    // The 0x1234 of the second check (still within 600 s) was the oldest and is gone.
    EXPECT_EQ(0, lwCheckDevnonce(mote.get(), 0x1234));
    // Used 14 seconds ago and still in the history: making room removed the oldest entries, not
    // this one.
    EXPECT_EQ(-1, lwCheckDevnonce(mote.get(), 5));
}

// Builds downlinks for the fixture's mote and opens them with a device that holds the same address
// and keys, so the MIC and the decrypted content are checked from the receiving side.
class DataDown : public Mac {
  protected:
    void SetUp() override {
        Mac::SetUp();
        dev.devAddr = mote->dev_addr;
        dev.nwkSKey = mote->nwks_key;
        dev.appSKey = mote->apps_key;
        // Above 16 bits on purpose: the frame carries only 0x0007, while the MIC depends on the
        // whole counter.
        mote->fcnt_down = 0x10007;
        mote->best_gw = 0xB0B0;
        uplink = {};
        uplink.dr = 0;
        // Together with the slot's delay of 1000000 this gives the transmit time 6000000 that the
        // first test expects.
        uplink.timestamp = 5000000;
        uplink.rfChain = 1;
        slot = {};
        slot.dr = 0; // EU868 DR0: 51 bytes
        slot.modulation = GW_MODU_LORA;
        slot.bandwidth = GW_BW_125KHZ;
        slot.datarate = GW_DR_SF12;
        slot.frequency = 868100000;
        slot.delay = 1000000;
        slot.slot = TX_SLOT_RX1;
    }
    // The request is allocated on the heap and handed to the mote's queue, which TearDown empties.
    // Payload bytes are numbered from 0, so a test can tell where one came from.
    void queueApp(size_t size, uint8_t port, bool confirmed = false) {
        auto *r = static_cast<AppDownlinkRequest *>(safe_malloc(sizeof(AppDownlinkRequest)));
        memset(r, 0, sizeof(*r));
        r->fport = port;
        r->confirmed = confirmed ? 1 : 0;
        r->payloadSize = (uint16_t)size;
        for (size_t i = 0; i < size; i++) {
            r->payload[i] = (uint8_t)i;
        }
        nsAppDownlinkAppend(mote.get(), r);
    }
    // Runs the code under test on a cleared request and opens the resulting frame. Callers that
    // expect 0, meaning nothing to send, ignore the returned value.
    lwdev::Downlink build(int expect = 1) {
        req = {};
        EXPECT_EQ(expect, lwDataDownComplete(mote.get(), &req, &slot, &uplink));
        return dev.openDownlink(lwdev::Bytes(req.payload.begin(), req.payload.begin() + req.size),
                                mote->fcnt_down);
    }
    lwdev::Device dev;
    UplinkRadioInfo uplink;
    TxSlotConfig slot;
    DownlinkTxRequest req;
};

// FOpts holds at most 15 bytes. Three five-byte commands just fit and leave the port free for
// application data. One more byte makes 16, so the commands move into the payload on port 0, and
// the application data has to wait for a later frame.
TEST_F(DataDown, MacCommandsInFOptsThenOnPortZero) {
    uint8_t five[5] = {3, 0x50, 0xFF, 0x00, 0x01};
    for (int i = 0; i < 3; i++) {
        lwEnqueueMacCmd(mote.get(), 5, five);
    }
    queueApp(10, 7);
    lwdev::Downlink d = build();
    EXPECT_TRUE(d.micOk);
    EXPECT_EQ(15u, d.fopts.size());
    EXPECT_EQ(7, d.port);
    EXPECT_EQ(10u, d.payload.size());
    EXPECT_EQ(9, d.payload[9]);
    EXPECT_EQ(0x0007, d.fcnt);
    EXPECT_EQ(1, req.timed);
    EXPECT_EQ(6000000u, req.timestamp);
    EXPECT_EQ(1, req.rfChain);
    EXPECT_EQ(0xB0B0u, req.gatewayEui);
    EXPECT_EQ(1, req.polarityInverted);

    for (int i = 0; i < 3; i++) {
        lwEnqueueMacCmd(mote.get(), 5, five);
    }
    uint8_t one[1] = {6};
    lwEnqueueMacCmd(mote.get(), 1, one);
    queueApp(4, 9);
    d = build();
    EXPECT_TRUE(d.micOk);
    EXPECT_TRUE(d.fopts.empty());
    EXPECT_EQ(0, d.port);
    ASSERT_EQ(16u, d.payload.size());
    EXPECT_EQ(6, d.payload[15]);
    EXPECT_EQ(4, nsAppDownlinkHeadSize(mote.get())); // the application payload waits
}

TEST_F(DataDown, FlagsAndEmptyAnswers) {
    // Nothing queued, nothing asked: nothing to send.
    build(0);
    // A device asking for an ADR acknowledgement needs some downlink, so a bare one goes out: 8
    // header bytes and the 4-byte MIC, with no port (-1).
    uplink.adrAckReq = 1;
    lwdev::Downlink d = build();
    EXPECT_TRUE(d.micOk);
    EXPECT_EQ(-1, d.port);
    EXPECT_EQ(12u, req.size);

    uplink.adrAckReq = 0;
    uplink.confirmed = 1;
    lwNetSettings()->adrEnable = 1;
    queueApp(3, 2, true);
    // This second request stays behind when the first is sent, and that is what sets the pending
    // bit.
    queueApp(3, 2);
    d = build();
    EXPECT_EQ(LW_MTYPE_CONFIRMED_DOWN, d.mtype);
    EXPECT_EQ(LW_FCTRL_ADR | LW_FCTRL_ACK | LW_FCTRL_FPENDING, d.fctrl);
}

// In the class C slot the 52-byte payload is not sent but stays queued. In RX1 it is dropped, and
// the same call goes on to the next request, whose 51 bytes exactly fit.
TEST_F(DataDown, OversizedPayloadDroppedOnlyInRx1) {
    queueApp(52, 1); // DR0 carries at most 51
    slot.slot = TX_SLOT_CLASS_C;
    slot.delay = 0;
    build(0);
    EXPECT_EQ(52, nsAppDownlinkHeadSize(mote.get()));
    slot.slot = TX_SLOT_RX1;
    queueApp(51, 3);
    lwdev::Downlink d = build();
    EXPECT_TRUE(
        log.contains("lwDataDownComplete - Application DataSize 52 > MaxPayload 51, drop it"));
    EXPECT_EQ(3, d.port);
    EXPECT_EQ(51u, d.payload.size());
    EXPECT_EQ(0, nsAppDownlinkHeadSize(mote.get()));
}

// Compares the device double's own encryption and MIC with the library's. If the two disagreed,
// the downlink tests above could not tell a wrong frame from a wrong double. 37 bytes need three
// keystream blocks, the last used only in part.
TEST(LwDevice, DoubleAgreesWithOurLibrary) {
    lwdev::Key key;
    key.fill(0x5A);
    lwdev::Bytes data(37);
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = (uint8_t)(i * 7);
    }
    lwdev::Bytes ours(data.size());
    lwPayloadEncrypt(key.data(), data.data(), data.size(), 0x26011234, 1, 0x00010203, ours.data());
    EXPECT_EQ(lwdev::cryptPayload(key, data, 0x26011234, 1, 0x00010203), ours);
    uint8_t mic[4];
    lwComputeMic(key.data(), data.data(), data.size(), 0x26011234, 0, 77, mic);
    EXPECT_EQ(lwdev::dataMic(key, data, 0x26011234, 0, 77), lwdev::Bytes(mic, mic + 4));
}

} // namespace
