// Application message texts against golden texts: byte for byte over edge values and random
// records, and the cut at every buffer size. QW_GOLDEN_WRITE=1 rewrites tests/appsrv/golden/.
#include "appsrv/appInternal.h"

#include "core/textfmt.h"
#include "gwbridge/gwbridge.h"
#include "nwksrv/nwksrv.h"
#include "tests/support/golden.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

// --- The messages built -------------------------------------------------------------------------

enum Kind { JOIN, ACK, STATUS, UPLINK };
// Indexed by Kind, so the order must follow the enum. The names are also part of the golden case
// names: renaming one means rewriting the golden files.
const char *const kKindNames[] = {"join", "ack", "status", "uplink"};

// Result of one build: the text up to its NUL, and whether the formatter reported that it ran out
// of room.
struct Built {
    std::string text;
    bool cut;
};

// What one message is built from. The record is borrowed and must outlive the build; `now` and
// `object` are passed on for UPLINK alone, and a null `object` stands for an uplink without
// decoded data.
struct Input {
    const AppUplinkRecord *rec;
    unsigned now;
    const char *object;
};

constexpr size_t kGuard = 8;

// Builds one message in a buffer of `cap` characters and checks the formatter's bounds each time,
// so every golden and cut test also tests for overruns. `cap` must be at least 1, as the NUL needs
// a place even when no text fits.
Built build(Kind kind, const Input &in, size_t cap) {
    // The formatter is told of `cap` characters only; the kGuard characters behind them keep their
    // '#' unless something writes too far.
    std::vector<char> buf(cap + kGuard, '#');
    TextFmt t(buf.data(), cap);
    switch (kind) {
    case JOIN:
        appJoinText(t, in.rec);
        break;
    case ACK:
        appAckText(t, in.rec);
        break;
    case STATUS:
        appStatusText(t, in.rec);
        break;
    case UPLINK:
        appUplinkText(t, in.rec, in.now, in.object);
        break;
    }
    // Strictly less, because the NUL at index size() must lie inside the buffer as well.
    EXPECT_LT(t.size(), cap);
    EXPECT_EQ('\0', buf[t.size()]);
    EXPECT_EQ(std::string(kGuard, '#'), std::string(buf.data() + cap, kGuard))
        << "wrote past the buffer";
    // The text is copied out here, since `buf` ends with this call.
    return {std::string(t.data(), t.size()), t.cut()};
}

// The golden form of a message: its text, or (cut) when it does not fit.
std::string goldenText(const Built &b) {
    return b.cut ? "(cut)" : b.text;
}

// Every message kind at the daemon's buffer size: the golden bytes, or the golden cut. The uplink
// text alone depends on the object and the time: the other kinds share one golden text over all
// inputs.
void expectGoldenMessages(qwtest::Golden &golden, const std::string &name, const char *inputName,
                          const Input &in) {
    for (Kind kind : {JOIN, ACK, STATUS, UPLINK}) {
        SCOPED_TRACE(kKindNames[kind]);
        std::string caseName = name + ": " + kKindNames[kind];
        // With a null `inputName` the uplink gets no suffix. That suits a caller that builds each
        // record once; several inputs under one name would collide on one golden text.
        if (kind == UPLINK && inputName) {
            caseName += std::string(", ") + inputName;
        }
        golden.check(caseName, goldenText(build(kind, in, APP_MESSAGE_MAX)));
    }
}

// Every buffer size from 1 to past the whole golden message: the text is cut exactly when the
// message and its NUL do not fit; a cut text holds a beginning of the message.
void expectCutAtEverySize(qwtest::Golden &golden, const char *name, Kind kind, const Input &in) {
    // An ASSERT that fails in this function returns from here only, so the calling test goes on to
    // its next message.
    SCOPED_TRACE(kKindNames[kind]);
    // The text that check() hands back is the reference for the smaller buffers below, so they are
    // measured against the golden message and not against a second build.
    std::string whole = golden.check(std::string(name) + ": " + kKindNames[kind],
                                     goldenText(build(kind, in, APP_MESSAGE_MAX)));
    // Without this, a message too long for the daemon's buffer would have the loop compare against
    // the five characters "(cut)".
    ASSERT_NE("(cut)", whole);
    // For a message of 10 characters this tries sizes 1 to 12: sizes 1 to 10 must be cut, 11 holds
    // the text and its NUL exactly, and 12 shows that spare room changes nothing.
    for (size_t cap = 1; cap <= whole.size() + 2; cap++) {
        SCOPED_TRACE(cap);
        Built got = build(kind, in, cap);
        ASSERT_EQ(cap <= whole.size(), got.cut);
        if (got.cut) {
            // Compares only as many characters as the cut text has, so any beginning of the
            // message passes, even an empty one.
            ASSERT_EQ(0u, whole.compare(0, got.text.size(), got.text));
        } else {
            ASSERT_EQ(whole, got.text);
        }
    }
}

// Seven gateways for up to eight receptions, so tests that fill every reception use one gateway
// twice.
constexpr uint64_t kGw[] = {0xAA555A0000000101ull, 0xAA555A0000000102ull, 0xAA555A0000000103ull,
                            0xAA555A0000000104ull, 0xAA555A0000000105ull, 0xAA555A0000000106ull,
                            0xAA555A0000000107ull};
// Must stay out of kGw: it stands for a gateway that the lookup does not find.
constexpr uint64_t kGwUnknown = 0xAA555A00000009FFull;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr float kFloatNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kFloatInf = std::numeric_limits<float>::infinity();

// Gateways kGw registered; an application and a device for the record. Public: the edge cases
// change them from a table.
class AppMessagesTest : public ::testing::Test {
  public:
    void SetUp() override {
        // The message code finds devices and gateways through these functions, so the gateways
        // created below are the ones it sees.
        const AppSrvLookups lookups = {nsMoteFindByEui, gwManagerFind};
        appSrvLookupsSet(&lookups);
        gwManagerInit();
        for (uint64_t eui : kGw) {
            Gateway *gw = create_gateway(eui, GW_LINK_UDP);
            ASSERT_NE(nullptr, gw);
            gws_.push_back(gw);
        }
        app_ = std::make_unique<Application>();
        mote_ = std::make_unique<Mote>();
        reset();
    }
    void TearDown() override {
        // Each gateway is taken out of the manager before its memory is freed, so the manager is
        // not left with a pointer to freed memory.
        for (Gateway *gw : gws_) {
            gwManagerRemove(gw);
            free(gw);
        }
    }
    // A zero record for the application and device.
    void reset() {
        // Clearing the record also clears its two pointers, so they are set again afterwards. The
        // application, device and gateways keep their contents.
        rec_ = AppUplinkRecord{};
        rec_.application = app_.get();
        rec_.mote = mote_.get();
    }
    // A typical uplink: one application with radio info, one device heard by two gateways.
    void typical() {
        // Starts from a cleared record, so whatever a previous case put into receptions, payload
        // or names is gone before the typical values go in.
        reset();
        *app_ = Application{};
        // The gateways live as long as the test, not the case, so positions set by an earlier case
        // have to be cleared by hand.
        for (Gateway *gw : gws_) {
            gw->latitude = gw->longitude = 0.0;
            gw->altitude = 0;
        }
        snprintf(app_->name, sizeof app_->name, "field-sensors");
        app_->data_encode = APP_ENCODE_BASE64;
        app_->ReportRadioInfo = 1;
        mote_->dev_addr = 0x26011234;
        rec_.devEui = 0x00112233AABBCCDDull;
        snprintf(rec_.deviceName.data(), rec_.deviceName.size(), "node-0042");
        rec_.applicationId = 3;
        rec_.fport = 10;
        rec_.fcntUp = 1234;
        rec_.fcntDown = 56;
        rec_.drIndex = 5;
        rec_.frequency = 868100000;
        rec_.payloadLength = 5;
        // Copied by length because the payload contains zero bytes, at which a string function
        // would stop.
        memcpy(rec_.payload.data(), "\x01\x67\x00\xEB\x00", 5);
        rec_.adr = 1;
        rec_.margin = 7;
        rec_.battery = 200;
        // Field order is RSSI, SNR, gateway EUI, time. The second reception below has no time, and
        // its gateway keeps the zero position, so the typical message covers both the filled and
        // the bare form.
        rec_.receptions[0] = {-57.0f, 9.5f, kGw[0], {}};
        snprintf(rec_.receptions[0].time.data(), APP_TIME_TEXT_SIZE, "2026-12-16T08:00:00.5Z");
        rec_.receptions[1] = {-113.25f, -7.25f, kGw[1], {}};
        gws_[0]->latitude = 52.518611;
        gws_[0]->longitude = -4.252123;
        gws_[0]->altitude = 12;
    }
    // The default time is a constant, so the golden texts do not depend on the clock. The result
    // points at rec_ itself, so it is valid only while the fixture lives and sees later changes to
    // the record.
    Input input(const char *object = nullptr, unsigned now = 1781596800u) const {
        return {&rec_, now, object};
    }

    std::vector<Gateway *> gws_; // in kGw order
    std::unique_ptr<Application> app_;
    std::unique_ptr<Mote> mote_;
    AppUplinkRecord rec_{};
};

TEST_F(AppMessagesTest, GoldenBytesOverEdgeValues) {
    // One change to the typical uplink per case.
    struct Case {
        // Also the first part of the golden case name, so it must be unique and renaming it
        // orphans the stored text.
        const char *name;
        // A plain function pointer: the lambdas capture nothing and get the fixture as an
        // argument, which is why they need its members to be public.
        void (*change)(AppMessagesTest *);
    } cases[] = {
        {"typical", [](AppMessagesTest *) {}},
        {"all zero", [](AppMessagesTest *f) { f->reset(); }},
        {"largest counters and identifiers",
         [](AppMessagesTest *f) {
             f->rec_.applicationId = UINT16_MAX;
             f->rec_.fcntUp = UINT16_MAX;
             f->rec_.fcntDown = UINT16_MAX;
             f->rec_.fport = UINT8_MAX;
             f->rec_.drIndex = UINT8_MAX;
             f->rec_.devEui = UINT64_MAX;
             f->mote_->dev_addr = UINT32_MAX;
         }},
        {"frequency past INT_MAX prints negative",
         [](AppMessagesTest *f) { f->rec_.frequency = 2147483648u; }},
        {"largest frequency", [](AppMessagesTest *f) { f->rec_.frequency = UINT32_MAX; }},
        {"small identifiers",
         [](AppMessagesTest *f) {
             // Values of a single hex digit show how the leading zeros of both identifiers are
             // written.
             f->rec_.devEui = 1;
             f->mote_->dev_addr = 0xf;
         }},
        {"lowest margin, no battery reading",
         [](AppMessagesTest *f) {
             f->rec_.margin = INT8_MIN;
             f->rec_.battery = 255;
         }},
        {"external power",
         [](AppMessagesTest *f) {
             f->rec_.margin = INT8_MAX;
             f->rec_.battery = 0;
         }},
        {"ties and near-ties of SNR and RSSI",
         [](AppMessagesTest *f) {
             // Each pair is SNR, then RSSI. 0.25f and 0.75f are exact in binary and so real ties
             // at one decimal; 0.05f and 0.35f are not exact and fall slightly to one side. Both
             // signs appear, as does negative zero.
             const float values[][2] = {{0.25f, 0.5f}, {-0.25f, -0.5f}, {0.75f, 1.5f},
                                        {0.05f, 2.5f}, {-0.05f, -2.5f}, {0.35f, -0.0f},
                                        {-0.0f, 0.49f}};
             for (size_t i = 0; i < 7; i++) {
                 // The pair is swapped here because AppReception takes the RSSI first.
                 f->rec_.receptions[i] = {values[i][1], values[i][0], kGw[i], {}};
             }
         }},
        {"readings just below a rounding boundary",
         [](AppMessagesTest *f) {
             // The nearest float toward zero, so these readings fall one step short of the
             // boundary.
             f->rec_.receptions[0].snr = std::nextafter(0.05f, 0.0f);
             f->rec_.receptions[0].rssi = std::nextafter(-0.5f, 0.0f);
             f->rec_.receptions[1].snr = std::nextafter(9.95f, 0.0f);
             // Stepping toward -121 moves away from zero, so this reading lies one step beyond the
             // tie, unlike the three above.
             f->rec_.receptions[1].rssi = std::nextafter(-120.5f, -121.0f);
         }},
        {"float extremes",
         [](AppMessagesTest *f) {
             f->rec_.receptions[0].snr = FLT_MAX;
             f->rec_.receptions[0].rssi = -FLT_MAX;
             f->rec_.receptions[1].snr = FLT_MIN;
             // The smallest subnormal, negated: far too small to print as anything but zero, but
             // its sign bit is set.
             f->rec_.receptions[1].rssi = -FLT_TRUE_MIN;
         }},
        {"NaN and infinite readings print as 0",
         [](AppMessagesTest *f) {
             f->rec_.receptions[0].snr = kFloatNan;
             f->rec_.receptions[0].rssi = kFloatInf;
             f->rec_.receptions[1].snr = -kFloatInf;
             f->rec_.receptions[1].rssi = -kFloatNan;
         }},
        {"gateway positions: tiny, negative zero, rounding to zero",
         [](AppMessagesTest *f) {
             // Positions have six decimals. 1e-7 rounds to zero, and so does -1e-7, where the sign
             // must be dealt with; 0.0000005 sits at half of the last decimal, where rounding
             // decides between 0 and 0.000001.
             f->gws_[0]->latitude = -0.0;
             f->gws_[0]->longitude = 1e-7;
             f->gws_[1]->latitude = -1e-7;
             f->gws_[1]->longitude = 0.0000005;
             f->gws_[1]->altitude = INT16_MIN;
         }},
        {"gateway positions: huge",
         [](AppMessagesTest *f) {
             f->gws_[0]->latitude = DBL_MAX;
             f->gws_[0]->longitude = -1e300;
             f->gws_[0]->altitude = INT16_MAX;
             // This is 2^52 - 0.5, the largest double that still has a fraction; from 2^52 upward
             // doubles are whole numbers. It tests the split into whole part and decimals at its
             // limit.
             f->gws_[1]->latitude = 4503599627370495.5;
             f->gws_[1]->longitude = DBL_TRUE_MIN;
         }},
        {"gateway positions: NaN and infinite print as 0",
         [](AppMessagesTest *f) {
             f->gws_[0]->latitude = kNan;
             f->gws_[0]->longitude = -kInf;
             f->gws_[1]->latitude = kInf;
             f->gws_[1]->longitude = -kNan;
         }},
        {"names needing escapes",
         [](AppMessagesTest *f) {
             // Mixes the characters with short escapes, other control characters, DEL and a
             // two-byte UTF-8 letter, so the golden text fixes how each group is treated.
             snprintf(f->app_->name, sizeof f->app_->name, "a\"b\\c\nd\re\tf\x01g\x1f\x7f\xc3\xa9");
             snprintf(f->rec_.deviceName.data(), APP_DEVICE_NAME_SIZE, "\"\"\\\\\x02");
             snprintf(f->rec_.receptions[0].time.data(), APP_TIME_TEXT_SIZE, "t\"\x10\\");
         }},
        {"names filling their fields without a NUL",
         [](AppMessagesTest *f) {
             // With every byte of the field used there is no NUL, so the message code must stop at
             // the field's size. The fill characters also differ in how they are escaped, which
             // gives different output lengths.
             memset(f->app_->name, '\x01', sizeof f->app_->name);
             memset(f->rec_.deviceName.data(), '"', APP_DEVICE_NAME_SIZE);
             memset(f->rec_.receptions[0].time.data(), '\x7f', APP_TIME_TEXT_SIZE);
             memset(f->rec_.receptions[1].time.data(), 'x', APP_TIME_TEXT_SIZE);
         }},
        {"empty names",
         [](AppMessagesTest *f) {
             f->app_->name[0] = '\0';
             f->rec_.deviceName[0] = '\0';
             f->rec_.receptions[0].time[0] = '\0';
         }},
        {"unknown gateways are skipped, a zero EUI ends the list",
         [](AppMessagesTest *f) {
             f->rec_.receptions[0].gatewayEui = kGwUnknown;
             f->rec_.receptions[1] = {-80.0f, 1.0f, kGw[2], {}};
             f->rec_.receptions[2] = {-81.0f, 2.0f, kGwUnknown, {}};
             // Slot 3 is still zero from reset(), and that ends the list, so this reception of a
             // registered gateway must not appear.
             f->rec_.receptions[4] = {-82.0f, 3.0f, kGw[3], {}}; // after the zero EUI
         }},
        {"only unknown gateways",
         [](AppMessagesTest *f) {
             // Both receptions are skipped, so the list comes out empty although the record has
             // receptions.
             f->rec_.receptions[0].gatewayEui = kGwUnknown;
             f->rec_.receptions[1].gatewayEui = kGwUnknown;
         }},
        {"no receptions",
         [](AppMessagesTest *f) {
             for (AppReception &r : f->rec_.receptions) {
                 r = {};
             }
         }},
        {"eight receptions",
         [](AppMessagesTest *f) {
             for (size_t i = 0; i < APP_RECEPTIONS_MAX; i++) {
                 f->rec_.receptions[i] = {-30.0f - static_cast<float>(i) * 13.3f,
                                          12.0f - static_cast<float>(i) * 3.1f,
                                          kGw[i % 7],
                                          {}};
                 snprintf(f->rec_.receptions[i].time.data(), APP_TIME_TEXT_SIZE, "%zu", i);
             }
         }},
        {"without radio info", [](AppMessagesTest *f) { f->app_->ReportRadioInfo = 0; }},
        {"hex data", [](AppMessagesTest *f) { f->app_->data_encode = APP_ENCODE_HEXSTR; }},
        {"empty payload", [](AppMessagesTest *f) { f->rec_.payloadLength = 0; }},
        {"largest payload, hex",
         [](AppMessagesTest *f) {
             f->app_->data_encode = APP_ENCODE_HEXSTR;
             f->rec_.payloadLength = APP_UPLINK_PAYLOAD_MAX;
             for (size_t i = 0; i < APP_UPLINK_PAYLOAD_MAX; i++) {
                 f->rec_.payload[i] = static_cast<uint8_t>(i);
             }
         }},
        {"largest payload, base64",
         [](AppMessagesTest *f) { f->rec_.payloadLength = APP_UPLINK_PAYLOAD_MAX; }},
    };
    qwtest::Golden golden("tests/appsrv/golden", "messages_edge_values.txt");
    // As long as the longest text the LPP decoder may produce. It is filler and not JSON, since
    // only its length matters here.
    std::string longObject(APP_LPP_OUT_MAX, 'o');
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Restores the baseline before each change; without it the changes would pile up and a
        // golden text would depend on the order of the table.
        typical();
        c.change(this);
        expectGoldenMessages(golden, c.name, "no object", input());
        // Each call builds all four kinds again. Only the uplink's name takes the suffix, so the
        // other kinds are held to the same golden text for every object and time.
        expectGoldenMessages(golden, c.name, "object, time 0", input("{\"temperature\":23.5}", 0));
        expectGoldenMessages(golden, c.name, "empty object, largest time", input("{}", UINT_MAX));
        expectGoldenMessages(golden, c.name, "longest object", input(longObject.c_str()));
    }
    golden.finish("Application messages over edge values (one change to a typical uplink each)");
    // Every battery reading (and its level) with the margins around it.
    qwtest::Golden batteries("tests/appsrv/golden", "messages_battery.txt");
    // The last case of the table has left its change in the record, so the typical one is built
    // again.
    typical();
    // An int, because a uint8_t counter could never pass 255 and the loop would not end.
    for (int battery = 0; battery <= 255; battery++) {
        SCOPED_TRACE(battery);
        rec_.battery = static_cast<uint8_t>(battery);
        // Tied to the battery so that one loop covers both ranges: battery 0 goes with margin
        // -128, and 255 with 127.
        rec_.margin = static_cast<int8_t>(battery - 128);
        batteries.check("battery " + std::to_string(battery) + ", margin " +
                            std::to_string(battery - 128),
                        goldenText(build(STATUS, input(), APP_MESSAGE_MAX)));
    }
    batteries.finish("Status messages of the typical uplink over every battery reading");
}

// Seeded: the same records every run, four golden lines each, few enough to review.
constexpr int kRandomRecords = 100;

TEST_F(AppMessagesTest, GoldenBytesOverRandomRecords) {
    // The standard fixes this engine's output but not that of its distributions, so values are
    // reduced with % to be the same on every platform. All values come from one sequence: adding,
    // removing or moving a draw changes every record after it and the golden file with them.
    std::mt19937_64 rng(0x5EED1234);
    auto byte = [&] { return static_cast<uint8_t>(rng()); };
    auto anyDouble = [&] {
        switch (rng() % 4) {
        case 0: { // any bit pattern: NaN, infinities, subnormals, huge
            uint64_t bits = rng();
            double d;
            memcpy(&d, &bits, sizeof d);
            return d;
        }
        case 1: // a position with up to 8 decimals
            // A whole number from -18000000000 to 18000000000, divided to give -180 to 180.
            return static_cast<double>(static_cast<int64_t>(rng() % 36000000001ull) - 18000000000) /
                   1e8;
        case 2: // a tie or near-tie at the 6th decimal
            // Half of the sixth decimal is added to a number of six decimals, for example 0.25
            // becomes 0.2500005. As most of these are not exact in binary, they land just above or
            // just below the tie.
            return static_cast<double>(static_cast<int64_t>(rng() % 2000000) - 1000000) / 1e6 +
                   5e-7;
        default: {
            // Drawn one at a time: the order of a call's arguments differs between compilers
            // (x86-64 and MIPS GCC), and the golden lines were written with the exponent first.
            int exponent = static_cast<int>(rng() % 20) - 10;
            double mantissa = static_cast<double>(rng() % 2048) - 1024.0;
            // The mantissa (-1024 to 1023) times two to the power of -10 to 9 is exact in binary:
            // 3 with exponent -2 gives 0.75. This yields true ties, which decimal input seldom
            // does.
            return std::ldexp(mantissa, exponent);
        }
        }
    };
    auto anyFloat = [&] {
        switch (rng() % 3) {
        case 0: {
            auto bits = static_cast<uint32_t>(rng());
            float f;
            memcpy(&f, &bits, sizeof f);
            return f;
        }
        case 1: // SNR as the gateway reports it: quarter dB steps
            // From -25 to 24.75. The steps include exact ties at one decimal, such as 0.25.
            return static_cast<float>(static_cast<int>(rng() % 200) - 100) * 0.25f;
        default: // RSSI with a decimal
            // From -140.0 to 9.9.
            return static_cast<float>(static_cast<int>(rng() % 1500) - 1400) / 10.0f;
        }
    };
    auto anyText = [&](char *out, size_t size) {
        size_t n = rng() % (size + 1); // size: no NUL at all
        for (size_t i = 0; i < n; i++) {
            // Mostly printable, with quotes, backslashes, control and high bytes.
            uint8_t c = byte();
            // Three in four characters are printable, 0x20 to 0x7e. The others are any byte,
            // including a NUL that ends the text early.
            out[i] = static_cast<char>(rng() % 4 ? 0x20 + c % 0x5f : c);
        }
        // When all `size` characters are used there is no room for a NUL, and writing one would
        // fall outside the field.
        if (n < size) {
            out[n] = '\0';
        }
    };
    qwtest::Golden golden("tests/appsrv/golden", "messages_random.txt");
    std::string object;
    for (int i = 0; i < kRandomRecords; i++) {
        SCOPED_TRACE(i);
        // A cleared record, not the typical one: receptions past `heard` must have a zero EUI,
        // which ends the list.
        reset();
        anyText(app_->name, sizeof app_->name);
        app_->data_encode = byte() % 2;
        app_->ReportRadioInfo = byte() % 4 != 0;
        mote_->dev_addr = static_cast<uint32_t>(rng());
        // The random shift varies the number of leading zeros, so short EUIs occur as well as full
        // ones.
        rec_.devEui = rng() >> (rng() % 64);
        anyText(rec_.deviceName.data(), APP_DEVICE_NAME_SIZE);
        rec_.applicationId = static_cast<uint16_t>(rng());
        rec_.fport = byte();
        rec_.fcntUp = static_cast<uint16_t>(rng());
        rec_.fcntDown = static_cast<uint16_t>(rng());
        rec_.drIndex = byte();
        // Half are any 32-bit value, which includes those past INT_MAX; the others lie between
        // 863000000 and 869999999.
        rec_.frequency = rng() % 2 ? static_cast<uint32_t>(rng()) : 863000000 + rng() % 7000000;
        rec_.payloadLength = static_cast<uint16_t>(rng() % (APP_UPLINK_PAYLOAD_MAX + 1));
        for (size_t k = 0; k < rec_.payloadLength; k++) {
            rec_.payload[k] = byte();
        }
        rec_.adr = byte() % 2;
        rec_.margin = static_cast<int8_t>(byte());
        rec_.battery = byte();
        size_t heard = rng() % (APP_RECEPTIONS_MAX + 1);
        for (size_t k = 0; k < heard; k++) {
            AppReception &r = rec_.receptions[k];
            r.rssi = anyFloat();
            r.snr = anyFloat();
            // About one reception in eight names the unregistered gateway, so skipped entries fall
            // at the start, middle and end of lists.
            r.gatewayEui = rng() % 8 ? kGw[rng() % 7] : kGwUnknown;
            anyText(r.time.data(), APP_TIME_TEXT_SIZE);
        }
        for (Gateway *gw : gws_) {
            gw->latitude = anyDouble();
            gw->longitude = anyDouble();
            gw->altitude = static_cast<int16_t>(rng());
        }
        object.assign(rng() % 64, 'x');
        // Drawn in a statement of its own, ahead of the call below, so that its place in the
        // random sequence is fixed.
        unsigned now = static_cast<unsigned>(rng());
        char name[32];
        std::snprintf(name, sizeof name, "record %03d", i);
        // No input name is needed: each record has one object and one time, so the record number
        // alone identifies the uplink's golden text.
        expectGoldenMessages(golden, name, nullptr,
                             input(rng() % 2 ? object.c_str() : nullptr, now));
    }
    golden.finish("Application messages over random records");
}

TEST_F(AppMessagesTest, CutAtEveryBufferSize) {
    qwtest::Golden golden("tests/appsrv/golden", "messages_every_size.txt");
    const char *object = "{\"temperature\":23.5}";
    typical();
    for (Kind kind : {JOIN, ACK, STATUS, UPLINK}) {
        expectCutAtEverySize(golden, "typical", kind, input(object));
    }
    // Escapes, hex data, several gateways and long numbers.
    snprintf(app_->name, sizeof app_->name, "a\"\x01\\");
    app_->data_encode = APP_ENCODE_HEXSTR;
    // An unknown gateway between known ones, so cuts also fall around an entry that is left out.
    rec_.receptions[2] = {-120.5f, -20.25f, kGwUnknown, {}};
    rec_.receptions[3] = {-0.0f, 0.05f, kGw[2], {}};
    snprintf(rec_.receptions[3].time.data(), APP_TIME_TEXT_SIZE, "\n");
    // Prints 301 digits before the point, so many buffer sizes end in the middle of one number.
    gws_[1]->latitude = -1e300;
    expectCutAtEverySize(golden, "escapes, hex data, gateways", UPLINK, input(object));
    // An empty rxInfo list is closed by appending, not by replacing a comma.
    rec_.receptions = {};
    // Without receptions the uplink has nothing in rxInfo, and without an object it also takes the
    // shorter form.
    expectCutAtEverySize(golden, "empty rxInfo", UPLINK, input());
    golden.finish("Application messages cut below their size");
}

// Pieces longer than the daemon's buffer: the message is dropped with its log line.
TEST_F(AppMessagesTest, MessageLongerThanTheBufferIsDroppedAndLogged) {
    typical();
    memset(app_->name, '\x01', sizeof app_->name); // 6 characters each once escaped
    memset(rec_.deviceName.data(), '\x01', APP_DEVICE_NAME_SIZE);
    rec_.payloadLength = APP_UPLINK_PAYLOAD_MAX;
    for (size_t i = 0; i < APP_RECEPTIONS_MAX; i++) {
        rec_.receptions[i] = {-60.0f, 5.0f, kGw[i % 7], {}};
        memset(rec_.receptions[i].time.data(), '\x01', APP_TIME_TEXT_SIZE);
    }
    for (Gateway *gw : gws_) {
        gw->latitude = DBL_MAX; // 316 characters each
        gw->longitude = -DBL_MAX;
    }
    // Makes sure that the record really is too long; otherwise the checks below would be testing
    // some other failure.
    ASSERT_TRUE(build(UPLINK, input(), APP_MESSAGE_MAX).cut);

    qwtest::LogCapture log;
    // The counters belong to the whole process and other tests may have raised them, so the test
    // compares with the value before the call and not with 0.
    uint64_t before = appSrvStatistics()->uplink_nb;
    EXPECT_EQ(-1, appMosqPub(&rec_));
    // The return value does not say why publishing failed; this line ties it to the length. The
    // limit is spelled out in the expected text, so it has to follow if the reported limit
    // changes.
    EXPECT_TRUE(log.contains("finish: [Uplink] message longer than 8191 bytes, dropped"))
        << log.text();
    // A dropped message must not be counted as an uplink.
    EXPECT_EQ(before, appSrvStatistics()->uplink_nb);
}

} // namespace
