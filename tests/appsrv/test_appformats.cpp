// Payload formats and the pure pieces of the application server: Cayenne LPP, data text forms,
// topic templates, log escaping and the message log.
#include "appsrv/appsrv.h"

#include "nwksrv/nwksrv.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Checks the application server's stateless text functions and the per-device message log by
// calling them directly, with no broker and no daemon. Most tests are tables: a loop runs each row
// under a trace naming it, so one failing row does not hide the others. The LPP rows go through a
// helper that turns the decoder's buffer and returned length into a string, compared character for
// character. Refusals are checked by return value, by what is left in the output buffer, or by a
// captured log line. The tests share no state, so they can run in any order.
std::string lpp(const std::vector<uint8_t> &bytes) {
    // The decoder gets no output size, so the buffer must have the full APP_LPP_OUT_MAX
    // characters.
    std::vector<char> out(APP_LPP_OUT_MAX, 0);
    int n = appCayenneLppDecode(out.data(), bytes.data(), bytes.size());
    // The returned count sets the length, not a NUL, so the comparison covers exactly what the
    // decoder reports as written.
    return std::string(out.data(), static_cast<size_t>(n));
}

// Expected texts are compared as strings because a JSON parser would merge the repeated
// "temperature" keys that some rows require.
TEST(AppLpp, DecodesTheListedTypes) {
    // Values are big-endian integers with a scale per type: 00 EB is 235, printed 23.5; FA D4 E0
    // is -338720 as a signed 24-bit number, printed -33.8720; 27 7F is 10111, printed 1011.1.
    // Signedness differs by type too: FF FF as illuminance is 65535, while FF as presence is -1.
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        const char *expected;
    } cases[] = {
        {"temperature", {0x01, 0x67, 0x00, 0xEB}, R"({"temperature":23.5})"},
        {"humidity", {0x03, 0x68, 0x61}, R"({"humidity":48.5})"},
        // GPS: latitude, longitude and altitude in three signed bytes each.
        {"gps negative",
         {0x01, 0x88, 0xFA, 0xD4, 0xE0, 0x02, 0x12, 0xDE, 0x00, 0x00, 0x64},
         R"({"location":{"latitude":-33.8720,"longitude":13.5902,"altitude":1.00}})"},
        {"gps below sea level",
         {0x01, 0x88, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x9C},
         R"({"location":{"latitude":0.0001,"longitude":-0.0001,"altitude":-1.00}})"},
        // The format's published examples: a tracker's position, then one with a
        // temperature after it (the entry after a GPS one starts on its own channel byte).
        {"gps published example",
         {0x01, 0x88, 0x06, 0x76, 0x5F, 0xF2, 0x96, 0x0A, 0x00, 0x03, 0xE8},
         R"({"location":{"latitude":42.3519,"longitude":-87.9094,"altitude":10.00}})"},
        {"gps then temperature",
         {0x01, 0x88, 0x06, 0x76, 0x5F, 0xF2, 0x96, 0x0A, 0x00, 0x03, 0xE8, 0x03, 0x67, 0x01, 0x10},
         R"({"location":{"latitude":42.3519,"longitude":-87.9094,"altitude":10.00},)"
         R"("temperature":27.2})"},
        // Eight data bytes are one too few for a GPS entry: only its header is passed and
        // the rest is read as further entries (D4: unknown; 02: analog input 12 DE; 64: unknown).
        {"gps with two-byte altitude is short",
         {0x01, 0x88, 0xFA, 0xD4, 0xE0, 0x02, 0x12, 0xDE, 0x00, 0x64},
         R"({"analogInput":48.30})"},
        {"two temperatures",
         {0x01, 0x67, 0x00, 0xEB, 0x02, 0x67, 0xFF, 0x38},
         R"({"temperature":23.5,"temperature":-20.0})"},
        {"two temperatures published example",
         {0x03, 0x67, 0x01, 0x10, 0x05, 0x67, 0x00, 0xFF},
         R"({"temperature":27.2,"temperature":25.5})"},
        {"digital input swallows the next header",
         {0x01, 0x00, 0x05, 0x01, 0x67, 0x00, 0xEB},
         "{}"},
        {"empty", {}, "{}"},
        {"analog in and out",
         {0x01, 0x02, 0xFF, 0x9C, 0x02, 0x03, 0x00, 0x64},
         R"({"analogInput":-1.00,"analogOutput":1.00})"},
        {"illuminance presence barometer",
         {0x01, 0x65, 0xFF, 0xFF, 0x02, 0x66, 0xFF, 0x03, 0x73, 0x27, 0x7F},
         R"({"illuminance":65535,"presence":-1,"barometer":1011.1})"},
        {"accelerometer",
         {0x06, 0x71, 0x04, 0xD2, 0xFB, 0x2E, 0x00, 0x00},
         R"({"accelerometer":{"x":1.234,"y":-1.234,"z":0.000}})"},
        {"gyrometer",
         {0x01, 0x86, 0x00, 0x64, 0xFF, 0x9C, 0x00, 0x00},
         R"({"gyrometer":{"x":1.00,"y":-1.00,"z":0.00}})"},
        // Truncation rules: humidity/presence without data stop; other types pass the header
        // only, and the rest is read as further entries.
        {"humidity without data stops",
         {0x01, 0x67, 0x00, 0xEB, 0x02, 0x68},
         R"({"temperature":23.5})"},
        {"short gps header skipped",
         {0x01, 0x88, 0x01, 0x67, 0x00, 0xEB},
         R"({"temperature":23.5})"},
        {"short temperature", {0x01, 0x67, 0x00}, "{}"},
        {"lone byte", {0x01}, "{}"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, lpp(c.bytes));
    }
}

TEST(AppLpp, LongPayloadStaysOneValidObjectWithinTheBuffer) {
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 600; i++) { // 6600 bytes of GPS entries: far more text than fits
        // Altitude 80 00 00 is the lowest signed 24-bit value, -8388608, so each entry also prints
        // a long altitude.
        bytes.insert(bytes.end(),
                     {0x01, 0x88, 0xFA, 0xD4, 0xE0, 0x02, 0x12, 0xDE, 0x80, 0x00, 0x00});
    }
    std::string text = lpp(bytes);
    EXPECT_LE(text.size(), APP_LPP_OUT_MAX);
    // The parser returns null for an incomplete object, so a text cut inside an entry or lacking
    // its closing brace fails here.
    json_object *o = json_tokener_parse(text.c_str());
    // Only the last 80 characters are printed on failure, since the end of the text is where a bad
    // cut shows.
    ASSERT_NE(nullptr, o) << text.substr(text.size() - 80);
    // The parsed object is reference counted; this drops the only reference and frees it.
    json_object_put(o);
}

TEST(AppData, TextForms) {
    char out[64];
    const uint8_t b[] = {0x01, 0x02, 0x03};
    // The count leaves out the NUL: three bytes make four base64 characters, and EXPECT_STREQ then
    // checks the terminator.
    EXPECT_EQ(4, appDataEncode(APP_ENCODE_BASE64, b, 3, out, sizeof out));
    EXPECT_STREQ("AQID", out);
    const uint8_t h[] = {0x0A, 0x1B};
    EXPECT_EQ(4, appDataEncode(APP_ENCODE_HEXSTR, h, 2, out, sizeof out));
    EXPECT_STREQ("0A1B", out);
    EXPECT_STREQ("hexstring", appDataEncodeLabel(APP_ENCODE_HEXSTR));
    EXPECT_STREQ("base64", appDataEncodeLabel(APP_ENCODE_BASE64));
    // Two bytes need four digits plus a NUL, five characters in all, so a buffer of four is
    // refused rather than filled without a terminator.
    EXPECT_EQ(-1, appDataEncode(APP_ENCODE_HEXSTR, h, 2, out, 4));

    // The length limit is probed from both sides: 2048 hex digits give 1024 bytes and pass, while
    // 2050 digits (1025 bytes) and 1368 base64 characters (1026 bytes) fail. Text without a single
    // hex digit decodes to 0 bytes, which is not an error, whereas a started pair that breaks off
    // is.
    struct Case {
        const char *name;
        uint8_t encoding;
        // A std::string rather than a C string, so that the row with an embedded NUL keeps all
        // four of its characters.
        std::string text;
        int expected; // byte count or -1
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"hex mixed case", APP_ENCODE_HEXSTR, "0A0b0c", 3, {0x0A, 0x0B, 0x0C}},
        {"hex separators", APP_ENCODE_HEXSTR, "0a:0b 0C", 3, {0x0A, 0x0B, 0x0C}},
        {"hex lone digit", APP_ENCODE_HEXSTR, "0a0", -1, {}},
        {"hex broken pair", APP_ENCODE_HEXSTR, "0g", -1, {}},
        {"hex nothing", APP_ENCODE_HEXSTR, "zz", 0, {}},
        {"hex too long", APP_ENCODE_HEXSTR, std::string(2050, 'a'), -1, {}},
        {"hex exactly 1024", APP_ENCODE_HEXSTR, std::string(2048, 'a'), 1024, {}},
        {"b64 padded", APP_ENCODE_BASE64, "AQID", 3, {1, 2, 3}},
        {"b64 unpadded", APP_ENCODE_BASE64, "AQI", 2, {1, 2}},
        {"b64 remainder 1", APP_ENCODE_BASE64, "AQIDB", -1, {}},
        {"b64 bad char", APP_ENCODE_BASE64, "AQ!D", -1, {}},
        {"b64 too long", APP_ENCODE_BASE64, std::string(1368, 'A'), -1, {}},
        {"b64 embedded nul", APP_ENCODE_BASE64, std::string("AQ\0D", 4), -1, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> buf(APP_DOWNLINK_PAYLOAD_MAX);
        int n = appDataDecode(c.encoding, c.text.data(), c.text.size(), buf.data(), buf.size());
        EXPECT_EQ(c.expected, n);
        // Rows that leave `bytes` empty check the count alone, as the 1024-byte row does.
        if (n > 0 && !c.bytes.empty()) {
            EXPECT_EQ(c.bytes, std::vector<uint8_t>(buf.begin(), buf.begin() + n));
        }
    }
}

TEST(AppTopics, SubscriptionAndDeviceLevel) {
    struct Case {
        const char *tmpl;
        // Zero-based index of the topic level holding the device EUI, or -1 when the template has
        // none. In "application/{{application_ID}}/device/{{device_EUI}}/tx" that is level 3.
        int position;
        const char *subscription;
    } cases[] = {
        {"application/{{application_ID}}/device/{{device_EUI}}/tx", 3, "application/+/device/+/tx"},
        {"application/{{application_ID}}/tx", -1, "application/+/tx"},
        {"{{device_EUI}}/tx", 0, "+/tx"},
        {"app/dev-{{device_EUI}}/tx", 2, "app/dev-+/tx"},
        {"gw/{{application_name}}/{{application_EUI}}/{{device_EUI}}", 3, "gw/+/+/+"},
        {"a/{{device_name}}/{{device_EUI}}", 2, "a/{{device_name}}/+"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tmpl);
        EXPECT_EQ(c.position, appSubTopicDevEuiPosition(c.tmpl));
        char sub[APP_TOPIC_MAX + 1];
        // Asserted, because after a failure `sub` might hold nothing fit to compare.
        ASSERT_EQ(0, appSubTopicBuild(c.tmpl, sub, sizeof sub));
        EXPECT_STREQ(c.subscription, sub);
    }
}

TEST(AppTopics, ExpansionRefusesTopicsThatWouldChangeMeaning) {
    // Created before the first expansion so that it catches the lines logged by refused rows; the
    // check after the loop reads them.
    qwtest::LogCapture log;
    struct Case {
        const char *name;
        // A std::string so that a row can build its text: 1020 characters, a slash and 16 EUI
        // digits make 1037, which must be refused as too long.
        std::string tmpl;
        // The device name matters only where the template uses it: "b/c#" passes in a template
        // without {{device_name}}, but "b/c" is refused where it would add a level.
        const char *device;
        const char *expected; // null: refused
    } cases[] = {
        {"eui", "application/1/device/{{device_EUI}}/rx", "x",
         "application/1/device/00112233aabbccdd/rx"},
        {"eui twice and name", "a/{{device_EUI}}/{{device_name}}/{{device_EUI}}", "meter-1",
         "a/00112233aabbccdd/meter-1/00112233aabbccdd"},
        {"name adds a level", "a/{{device_name}}/rx", "b/c", nullptr},
        {"name wildcard", "a/{{device_name}}/rx", "all+", nullptr},
        {"name hash", "a/{{device_name}}/rx", "#", nullptr},
        {"name unused may hold anything", "a/{{device_EUI}}/rx", "b/c#", "a/00112233aabbccdd/rx"},
        {"wildcard from the application", "application/+/device/{{device_EUI}}/rx", "x", nullptr},
        {"too long", std::string(1020, 'a') + "/{{device_EUI}}", "x", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char out[APP_TOPIC_MAX + 1];
        int rc = appTopicExpand(c.tmpl.c_str(), 0x00112233AABBCCDDull, c.device, out, sizeof out);
        if (c.expected) {
            EXPECT_EQ(0, rc);
            EXPECT_STREQ(c.expected, out);
        } else {
            EXPECT_EQ(-1, rc);
            // A refusal must leave an empty string, so no half-expanded topic remains in the
            // buffer.
            EXPECT_STREQ("", out);
        }
    }
    EXPECT_TRUE(log.contains("not published"));
}

TEST(AppLog, OutsideTextCannotStartALogLine) {
    char out[64];
    // The literal is split because a hex escape takes in every hex digit after it: "\x7fc" would
    // be read as one escape.
    const char text[] = "a\nb\r\x01\x7f"
                        "c";
    // The length leaves out the literal's NUL; otherwise the terminator would be handed over as
    // one more character to escape.
    EXPECT_STREQ("a\\nb\\r\\x01\\x7fc", appLogSafe(text, sizeof text - 1, out, sizeof out));
    std::string big(500, 'x');
    appLogSafe(big.data(), big.size(), out, sizeof out);
    EXPECT_LT(strlen(out), sizeof out);
    // Text that does not fit ends in "...", so a reader of the log can tell that it was shortened.
    EXPECT_EQ(std::string("..."), std::string(out + strlen(out) - 3));
}

TEST(AppMessageLog, EleventhMessageEmptiesTheLogAndStopsRecording) {
    auto mote = std::make_unique<Mote>();
    // A new Mote has recording at 0, so this message must leave no entry.
    appMoteMessageLogAdd(mote.get(), "ignored", APP_MSG_UPLINK);
    EXPECT_EQ(0u, mote->message_log.count);
    mote->message_log.recording = 1;
    for (int i = 0; i < 10; i++) {
        // Types cycle through 0 to 4, so the tenth message, i = 9, must be stored with type 4.
        appMoteMessageLogAdd(mote.get(), std::to_string(i).c_str(), i % 5);
    }
    ASSERT_EQ(10u, mote->message_log.count);
    EXPECT_STREQ("9", mote->message_log.entries[9].text);
    EXPECT_EQ(4, mote->message_log.entries[9].type);
    appMoteMessageLogAdd(mote.get(), "eleventh", APP_MSG_UPLINK);
    EXPECT_EQ(0u, mote->message_log.count);
    EXPECT_EQ(0, mote->message_log.recording);
    // Emptying the log also clears the entries' text pointers, not just the count.
    EXPECT_EQ(nullptr, mote->message_log.entries[0].text);
}

} // namespace
