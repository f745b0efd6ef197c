// The single-pass PUSH_DATA scanner against json-c: packet-forwarder documents are taken by
// the scanner with the right values; what it cannot read exactly like json-c is left to
// json-c. Either way the status, the frame records and the log lines are json-c's.
#include "gwbridge/gwBridgeJsonScan.h"

#include "core/dbg.h"
#include "nwksrv/nwksrv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Eight different bytes, so a swapped or shortened EUI in a frame would show up.
constexpr uint64_t kEui = 0x0102030405060708ULL;

// Global because the syslog sink receives no context pointer. read() clears it before each run and
// copies it into the Outcome afterwards, so the lines of two readers never mix.
std::string gLog;

void logSink(const char *ident, int priority, const char *message) {
    gLog += std::string(ident) + " " + std::to_string(priority) + " " + message + "\n";
}

// What one reader handed over.
struct Outcome {
    // For the scanner, whether it accepted the document; for json-c alone, whether the text parsed
    // at all.
    bool taken = false;
    Gateway gw{};
    int stats = 0;
    size_t statAt = 0; // frames handed over before the status
    std::vector<UplinkFrameRecord> frames;
    std::string log;
};

// The lambdas capture nothing, so they convert to the plain function pointers of the sink, and the
// Outcome travels as the context pointer. It must stay alive until the reader returns. Frames are
// stored by value, so they remain readable after the callback.
GwPushSink sinkInto(Outcome *o) {
    return {o,
            [](void *ctx, Gateway *) {
                auto *o = static_cast<Outcome *>(ctx);
                o->stats++;
                o->statAt = o->frames.size();
            },
            [](void *ctx, Gateway *, const UplinkFrameRecord *f) {
                static_cast<Outcome *>(ctx)->frames.push_back(*f);
            }};
}

// Scanner and Jsonc each force one reader. Either goes through the combined entry point, whose
// result has to equal that of Jsonc whichever reader did the work.
enum class Reader { Scanner, Jsonc, Either };

Outcome read(Reader reader, const std::string &text) {
    Outcome o;
    // Set before reading, because the frame records are expected to carry this EUI as their
    // gatewayEui.
    o.gw.eui = kEui;
    // Exactly the text's bytes on the heap: ASan sees any read beyond them.
    std::vector<uint8_t> bytes(text.begin(), text.end());
    gLog.clear();
    switch (reader) {
    case Reader::Scanner:
        o.taken = gwBridgeScanPush(bytes.data(), bytes.size(), &o.gw, sinkInto(&o));
        break;
    case Reader::Jsonc:
        // Text that does not parse gives a null root: taken stays false and the sink is not
        // called, which is the result the other readers are compared with for broken documents.
        if (JsonPtr root = gwBridgeJsonParse(bytes.data(), bytes.size())) {
            o.taken = true;
            gwBridgeReadPush(root.get(), &o.gw, sinkInto(&o));
        }
        break;
    case Reader::Either:
        o.taken = gwBridgeReadPushText(bytes.data(), bytes.size(), &o.gw, sinkInto(&o));
        break;
    }
    o.log = gLog;
    return o;
}

// Compares bytes instead of values. That tells -0.0 from 0.0, which == treats as equal, and
// accepts two NaNs of the same bits. For the text and payload buffers it also covers the bytes
// behind the used part, so leftovers of an earlier element would be found.
template <class T> bool same(const T &a, const T &b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

void expectSame(const Outcome &a, const Outcome &b) {
    EXPECT_EQ(a.taken, b.taken);
    EXPECT_EQ(a.stats, b.stats);
    EXPECT_EQ(a.statAt, b.statAt);
    EXPECT_TRUE(same(a.gw.latitude, b.gw.latitude) && same(a.gw.longitude, b.gw.longitude))
        << a.gw.latitude << " " << b.gw.latitude << " " << a.gw.longitude << " " << b.gw.longitude;
    EXPECT_EQ(a.gw.altitude, b.gw.altitude);
    EXPECT_EQ(a.gw.rxPacketsReceived, b.gw.rxPacketsReceived);
    EXPECT_EQ(a.gw.rxPacketsReceivedOK, b.gw.rxPacketsReceivedOK);
    EXPECT_EQ(a.gw.txPacketsReceived, b.gw.txPacketsReceived);
    EXPECT_EQ(a.gw.txPacketsEmitted, b.gw.txPacketsEmitted);
    // An ASSERT, since the loop indexes both vectors by the size of the first. It leaves only this
    // helper: the calling test goes on, with the failure recorded.
    ASSERT_EQ(a.frames.size(), b.frames.size());
    for (size_t i = 0; i < a.frames.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const UplinkFrameRecord &x = a.frames[i];
        const UplinkFrameRecord &y = b.frames[i];
        EXPECT_EQ(x.frequency, y.frequency);
        EXPECT_EQ(x.channel, y.channel);
        EXPECT_EQ(x.crcStatus, y.crcStatus);
        EXPECT_EQ(x.timestamp, y.timestamp);
        EXPECT_EQ(x.gpsTime, y.gpsTime);
        EXPECT_TRUE(same(x.timeText, y.timeText));
        EXPECT_EQ(x.rfChain, y.rfChain);
        EXPECT_EQ(x.modulation, y.modulation);
        EXPECT_EQ(x.bandwidth, y.bandwidth);
        EXPECT_EQ(x.dataRate, y.dataRate);
        EXPECT_EQ(x.codingRate, y.codingRate);
        EXPECT_TRUE(same(x.rssi, y.rssi)) << x.rssi << " " << y.rssi;
        EXPECT_TRUE(same(x.snr, y.snr)) << x.snr << " " << y.snr;
        EXPECT_EQ(x.size, y.size);
        EXPECT_TRUE(same(x.payload, y.payload));
        EXPECT_EQ(x.gatewayEui, y.gatewayEui);
    }
    EXPECT_EQ(a.log, b.log);
}

const char *const kFreqs[] = {"868.100000", "868.300000", "868.500000", "867.100000",
                              "867.300000", "867.500000", "867.700000", "867.900000"};

// Element i as the reference packet forwarder writes one.
std::string element(int i) {
    // The values repeat with different periods so that neighbouring elements differ in several
    // members. Element 5, for example, has chan 5, rfch 1, freq 867.500000, SF12 (7 + 5 % 6), lsnr
    // -7.2 and rssi -45. The data text is the four bytes 1 2 3 4 and must keep matching "size":4,
    // or the element would be dropped.
    return R"({"tmst":)" + std::to_string(3512348611u + 1000u * i) +
           R"(,"time":"2013-03-31T16:21:17.52800)" + std::to_string(i % 10) + R"(Z","tmms":)" +
           std::to_string(1048258895000ull + i) + R"(,"chan":)" + std::to_string(i % 8) +
           R"(,"rfch":)" + std::to_string(i % 2) + R"(,"freq":)" + kFreqs[i % 8] +
           R"(,"stat":1,"modu":"LORA","datr":"SF)" + std::to_string(7 + i % 6) +
           R"(BW125","codr":"4/5","lsnr":)" + (i % 2 ? "-7.2" : "9.5") + R"(,"rssi":)" +
           std::to_string(-40 - i) + R"(,"size":4,"data":"AQIDBA=="})";
}

std::string rxpk(int count) {
    std::string s = R"({"rxpk":[)";
    for (int i = 0; i < count; ++i) {
        if (i) {
            s += ',';
        }
        s += element(i);
    }
    return s + "]}";
}

// Only the object; a test puts the "stat" key in front of it and so decides whether it stands
// before or after "rxpk".
const std::string kStat =
    R"({"time":"2014-01-12 08:59:28 GMT","lati":46.24000,"long":3.25230,"alti":145,)"
    R"("rxnb":2,"rxok":2,"rxfw":2,"ackr":100.0,"dwnb":3,"txnb":4})";

class JsonScan : public ::testing::Test {
  protected:
    void SetUp() override {
        gwBridgeLog();
        dbgLevelsParse("gwBridge=debug");
        dbgSyslogSinkSet(logSink);
        dbgSyslogEnable(1);
    }
    // The reverse order of SetUp: output is switched off before the sink is taken away, so no line
    // is sent while the sink is missing.
    void TearDown() override {
        dbgSyslogEnable(0);
        dbgSyslogSinkSet(nullptr);
    }
};

TEST_F(JsonScan, PacketForwarderDocumentsTakeTheScanner) {
    struct Case {
        const char *name;
        std::string text;
        // An ASSERT inside a check leaves only that lambda, so the loop goes on to the next case.
        void (*check)(const Outcome &);
    };
    const Case cases[] = {
        {"one element", rxpk(1),
         [](const Outcome &o) {
             ASSERT_EQ(o.frames.size(), 1u);
             const UplinkFrameRecord &f = o.frames[0];
             EXPECT_EQ(f.timestamp, 3512348611u);
             EXPECT_STREQ(f.timeText.data(), "2013-03-31T16:21:17.528000Z");
             EXPECT_EQ(f.gpsTime, 1048258895000u);
             EXPECT_EQ(f.frequency, 868100000u);
             EXPECT_EQ(f.crcStatus, GW_CRC_OK);
             EXPECT_EQ(f.modulation, GW_MODU_LORA);
             EXPECT_EQ(f.dataRate, GW_DR_SF7);
             EXPECT_EQ(f.bandwidth, GW_BW_125KHZ);
             EXPECT_EQ(f.codingRate, GW_CR_4_5);
             EXPECT_EQ(f.snr, 9.5f);
             EXPECT_EQ(f.rssi, -40.0f);
             EXPECT_EQ(f.size, 4);
             EXPECT_EQ(f.payload[3], 4);
             EXPECT_EQ(f.gatewayEui, kEui);
             EXPECT_EQ(o.stats, 0);
         }},
        {"eight elements", rxpk(8),
         [](const Outcome &o) {
             ASSERT_EQ(o.frames.size(), 8u);
             // The forwarder writes MHz as a decimal fraction, the record holds whole Hz. A value
             // such as 868.3 has no exact binary form, so a conversion that cut off instead of
             // rounding could end 1 Hz low.
             const uint32_t hz[] = {868100000, 868300000, 868500000, 867100000,
                                    867300000, 867500000, 867700000, 867900000};
             for (size_t i = 0; i < 8; ++i) {
                 EXPECT_EQ(o.frames[i].frequency, hz[i]);
                 EXPECT_EQ(o.frames[i].channel, i);
                 EXPECT_EQ(o.frames[i].rssi, -40.0f - static_cast<float>(i));
             }
             // Element 7 is odd and so has lsnr -7.2; element 5 has the data rate 7 + 5 % 6 = 12.
             EXPECT_EQ(o.frames[7].snr, -7.2f);
             EXPECT_EQ(o.frames[5].dataRate, GW_DR_SF12);
         }},
        {"as many elements as the scanner takes", rxpk(GW_SCAN_RXPK_MAX),
         [](const Outcome &o) { EXPECT_EQ(o.frames.size(), GW_SCAN_RXPK_MAX); }},
        {"stat", R"({"stat":)" + kStat + "}",
         [](const Outcome &o) {
             EXPECT_EQ(o.stats, 1);
             EXPECT_EQ(o.gw.latitude, 46.24);
             EXPECT_EQ(o.gw.longitude, 3.2523);
             EXPECT_EQ(o.gw.altitude, 145);
             EXPECT_EQ(o.gw.rxPacketsReceived, 2u);
             EXPECT_EQ(o.gw.rxPacketsReceivedOK, 2u);
             EXPECT_EQ(o.gw.txPacketsReceived, 3u);
             EXPECT_EQ(o.gw.txPacketsEmitted, 4u);
             EXPECT_TRUE(o.frames.empty());
         }},
        {"rxpk before stat: the status still comes first",
         R"({"rxpk":[)" + element(0) + "," + element(1) + R"(],"stat":)" + kStat + "}",
         [](const Outcome &o) {
             EXPECT_EQ(o.stats, 1);
             // No frame had arrived when the status did, although "rxpk" stands first in the text.
             // Frames therefore cannot be handed over while the array is still being read.
             EXPECT_EQ(o.statAt, 0u);
             EXPECT_EQ(o.frames.size(), 2u);
         }},
        {"white space everywhere",
         " \r\n{ \"rxpk\" :\n\t[\n\t\t{ \"freq\" : 867.9 ,\r\n \"rssi\"\t:\t-118 , \"lsnr\" "
         ": -20.25 ,\"size\":1,\"data\":\"BQ==\" }\n\t] ,\n\"stat\":{ \"rxnb\" : 7 } }\n\t\r ",
         [](const Outcome &o) {
             ASSERT_EQ(o.frames.size(), 1u);
             EXPECT_EQ(o.frames[0].frequency, 867900000u);
             EXPECT_EQ(o.frames[0].rssi, -118.0f);
             EXPECT_EQ(o.frames[0].snr, -20.25f);
             EXPECT_EQ(o.frames[0].payload[0], 5);
             EXPECT_EQ(o.gw.rxPacketsReceived, 7u);
         }},
        {"number forms",
         R"({"rxpk":[{"freq":868.100000},{"freq":869.525},{"freq":8.681e2},{"freq":868},)"
         R"({"freq":8681E-1,"rssi":-35.5,"lsnr":-0.0},{"freq":-0}]})",
         [](const Outcome &o) {
             ASSERT_EQ(o.frames.size(), 6u);
             // One expected value per element, in order: 8.681e2 and 8681E-1 are both 868.1 MHz,
             // the integer 868 counts as MHz like a fraction does, and -0 gives 0 Hz.
             const uint32_t hz[] = {868100000, 869525000, 868100000, 868000000, 868100000, 0};
             for (size_t i = 0; i < 6; ++i) {
                 EXPECT_EQ(o.frames[i].frequency, hz[i]);
             }
             EXPECT_EQ(o.frames[4].rssi, -35.5f);
             // Comparing with 0.0 would not do, because -0.0 == 0.0 holds; the sign bit shows that
             // the minus sign survived.
             EXPECT_TRUE(std::signbit(o.frames[4].snr));
         }},
        {"numbers at the edges",
         R"({"rxpk":[{"tmst":-1,"tmms":999999999999999999,"chan":300,"stat":-1,"rssi":1e300,)"
         R"("freq":868.1000000000000000000000000000000000000000000000001}],)"
         R"("stat":{"lati":1e999,"long":-1e-400,"alti":-0,"rxnb":-999999999999999999}})",
         [](const Outcome &o) {
             ASSERT_EQ(o.frames.size(), 1u);
             // Integers are cut to the width of their field: tmst -1 becomes 0xFFFFFFFF and chan
             // 300 becomes 44. The 18-digit tmms still fits, while a 19-digit one is left to
             // json-c in the next test.
             EXPECT_EQ(o.frames[0].timestamp, 0xFFFFFFFFu);
             EXPECT_EQ(o.frames[0].gpsTime, 999999999999999999u);
             EXPECT_EQ(o.frames[0].channel, 300 % 256);
             EXPECT_EQ(o.frames[0].crcStatus, GW_CRC_BAD);
             // 1e300 is a valid double but lies beyond a float, and the record then holds 0
             // instead of infinity. The latitude is a double and does become infinite from 1e999,
             // while -1e-400 shrinks to a zero that keeps its sign.
             EXPECT_EQ(o.frames[0].rssi, 0.0f);
             EXPECT_EQ(o.frames[0].frequency, 868100000u);
             EXPECT_TRUE(std::isinf(o.gw.latitude));
             EXPECT_EQ(o.gw.longitude, 0.0);
             EXPECT_TRUE(std::signbit(o.gw.longitude));
         }},
        {"other members and non-object elements are passed over",
         R"({"foo":{"x":[1,2,{"y":null}]},"rxpk":[1,"x",null,true,[],)"
         R"({"a":{"b":[{"c":[false]}]},"size":0},{}],"bar":"rxpk"})",
         [](const Outcome &o) { EXPECT_EQ(o.frames.size(), 2u); }},
        {"wrong types leave zeros",
         R"({"rxpk":[{"tmst":"5","tmms":1.5,"time":7,"freq":"868.1","chan":"2","rssi":"x",)"
         R"("lsnr":null,"modu":16,"codr":4,"stat":true,"size":[]}]})",
         [](const Outcome &o) {
             // A member of the wrong type costs only that member: the frame is still delivered,
             // and the quoted "5" and "868.1" are not converted to numbers.
             ASSERT_EQ(o.frames.size(), 1u);
             EXPECT_EQ(o.frames[0].timestamp, 0u);
             EXPECT_EQ(o.frames[0].frequency, 0u);
             EXPECT_EQ(o.frames[0].modulation, 0);
         }},
        {"dropped element and unknown codes are logged",
         R"({"rxpk":[{"size":9,"data":"AQID"},{"modu":"lora","codr":"OFF"},)"
         R"({"modu":"LORA","datr":"SF13BW99"},{"modu":"FSK","datr":50000}]})",
         [](const Outcome &o) {
             // Four elements go in and three come out, as the first claims 9 bytes but carries 3.
             // That shifts the indexes: frames[2] is the fourth element, whose FSK datr is a plain
             // bit rate.
             EXPECT_EQ(o.frames.size(), 3u);
             EXPECT_NE(o.log.find("rxpk dropped, size 9 but data holds 3 bytes"),
                       std::string::npos);
             EXPECT_NE(o.log.find("codr OFF"), std::string::npos);
             EXPECT_NE(o.log.find("bw 99"), std::string::npos);
             EXPECT_EQ(o.frames[2].dataRate, 50000u);
         }},
        {"empty object", "{}", [](const Outcome &o) { EXPECT_TRUE(o.frames.empty()); }},
        {"rxpk and stat of other types", R"({"rxpk":{"size":0},"stat":[{"rxnb":1}]})",
         [](const Outcome &o) {
             // Both members have a type that cannot be used, yet the document is well formed, so
             // the scanner takes it and delivers nothing.
             EXPECT_TRUE(o.frames.empty());
             EXPECT_EQ(o.stats, 0);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Outcome fast = read(Reader::Scanner, c.text);
        // Must hold before the comparison: a refused document would otherwise be compared as an
        // empty outcome. The check afterwards needs to look only at the scanner's outcome, since
        // expectSame has tied json-c's to it.
        ASSERT_TRUE(fast.taken);
        expectSame(fast, read(Reader::Jsonc, c.text));
        c.check(fast);
    }
}

TEST_F(JsonScan, AnythingElseIsLeftToJsonc) {
    const std::string one = element(0);
    const std::string body = one.substr(1); // the element without its opening brace
    struct Case {
        const char *name;
        std::string text;
    };
    // Three kinds are mixed here: JSON that exceeds what the scanner handles (escapes, repeated
    // members, deep nesting, long numbers), text outside strict JSON such as comments or single
    // quotes, and broken documents. Which of them json-c accepts is not written down, because the
    // last comparison in the loop holds either way.
    const Case cases[] = {
        {"escape in a value", R"({"rxpk":[{"time":"2013\/03\/31","size":0}]})"},
        {"escape in data", R"({"rxpk":[{"size":1,"data":"B\u0051=="}]})"},
        {"escape in a key", R"({"rxpk":[{"\u0074mst":5,"size":0}]})"},
        {"escaped NUL in modu", R"({"rxpk":[{"modu":"LORA\u0000x","datr":"SF7BW125"}]})"},
        {"member twice", R"({"rxpk":[{"tmst":1,"size":0,"tmst":2}]})"},
        {"member twice of two types", R"({"rxpk":[{"freq":"x","freq":868.1}]})"},
        {"stat member twice", R"({"stat":{"rxnb":1,"rxnb":2}})"},
        {"rxpk twice", "{\"rxpk\":[" + one + "],\"rxpk\":[]}"},
        {"stat twice", R"({"stat":{"rxnb":1},"stat":{"rxnb":2}})"},
        {"stat twice, the first not an object", R"({"stat":1,"stat":{"rxnb":2}})"},
        {"nesting of nine", R"({"rxpk":[{"x":[[[[[[1]]]]]],"size":0}]})"},
        {"comment", "{\"rxpk\":[" + one + "/* c */]}"},
        {"line comment", "{\"rxpk\":[" + one + "]// c\n}"},
        {"NaN", R"({"rxpk":[{"rssi":NaN,"size":0}]})"},
        {"Infinity", R"({"stat":{"lati":Infinity}})"},
        {"-Infinity", R"({"stat":{"long":-Infinity}})"},
        {"single quotes", R"({'rxpk':[{'size':0}]})"},
        {"True", R"({"rxpk":[{"x":True,"size":0}]})"},
        {"trailing comma in an object", "{\"rxpk\":[" + one + "],}"},
        {"trailing comma in an array", "{\"rxpk\":[" + one + ",]}"},
        {"leading zero", R"({"rxpk":[{"tmst":012,"size":0}]})"},
        {"bare fraction point", R"({"rxpk":[{"freq":868.,"size":0}]})"},
        {"bare exponent", R"({"rxpk":[{"freq":868e,"size":0}]})"},
        {"plus sign", R"({"stat":{"alti":+5}})"},
        {"19-digit integer", R"({"rxpk":[{"tmms":1234567890123456789,"size":0}]})"},
        {"int64 overflow", R"({"stat":{"lati":9223372036854775808}})"},
        {"negative overflow", R"({"stat":{"lati":-18446744073709551616}})"},
        {"long number beyond a double", R"({"stat":{"lati":)" + std::string(400, '9') + ".5}}"},
        {"long codr", R"({"rxpk":[{"codr":"4/5-but-much-longer","size":0}]})"},
        {"long datr", R"({"rxpk":[{"modu":"LORA","datr":"SF7BW125SF7BW125"}]})"},
        {"non-ASCII byte", "{\"rxpk\":[{\"time\":\"2013\xc3\xa9\",\"size\":0}]}"},
        {"tab in a string", "{\"rxpk\":[{\"time\":\"a\tb\",\"size\":0}]}"},
        {"trailing garbage", "{\"rxpk\":[" + one + "]}x"},
        {"second value", "{\"rxpk\":[" + one + "]} {}"},
        {"trailing NUL", std::string("{\"rxpk\":[" + one + "]}") + '\0'},
        {"vertical tab", "\v{\"rxpk\":[" + one + "]}"},
        {"form feed inside", "{\"rxpk\":\f[" + one + "]}"},
        {"top level array", "[" + one + "]"},
        {"top level string", R"("rxpk")"},
        {"too many elements", rxpk(GW_SCAN_RXPK_MAX + 1)},
        {"unquoted key", "{rxpk:[" + one + "]}"},
        {"missing colon", "{\"rxpk\" [" + one + "]}"},
        {"missing comma", "{\"rxpk\":[{\"size\":0 \"tmst\":1}]}"},
        {"truncated", "{\"rxpk\":[{" + body.substr(0, body.size() / 2)},
        {"empty", ""},
        {"white space only", " \n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Outcome fast = read(Reader::Scanner, c.text);
        EXPECT_FALSE(fast.taken);
        // Several cases turn bad only after a complete element, "trailing garbage" for one. The
        // scanner must have delivered and logged nothing by then, because json-c reads the same
        // bytes again from the start and a frame would arrive twice.
        EXPECT_EQ(fast.stats, 0);
        EXPECT_TRUE(fast.frames.empty());
        EXPECT_TRUE(fast.log.empty()) << fast.log;
        expectSame(read(Reader::Either, c.text), read(Reader::Jsonc, c.text));
    }
}

TEST_F(JsonScan, NoPrefixOfADocumentIsTaken) {
    const std::string doc = R"({"stat":)" + kStat + R"(,"rxpk":[)" + element(0) + "," + element(1) +
                            R"(,{"modu":"FSK","datr":50000,"x":[true,null]}]})";
    // Cuts the text after each byte, including the empty text at n = 0. The closing brace of the
    // outer object is the last byte, so a shorter piece is incomplete wherever the cut falls:
    // inside a number, a string, a literal or between elements. Only n == doc.size() may be taken.
    for (size_t n = 0; n <= doc.size(); ++n) {
        SCOPED_TRACE(n);
        const std::string text = doc.substr(0, n);
        EXPECT_EQ(read(Reader::Scanner, text).taken, n == doc.size());
        // For the cut texts too, the combined entry point must behave as json-c alone does,
        // without a status or frame left over from the refused scan.
        expectSame(read(Reader::Either, text), read(Reader::Jsonc, text));
    }
}

} // namespace
