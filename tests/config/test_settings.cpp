// The table-driven settings reader: each kind's reading, ranges and their log lines, the
// policies' number readings and null handling, text fitting, defaults.
#include "config/settings.h"

#include "core/dbg.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

namespace {

// Drives the settings reader with small tables of rows, each tying a JSON key to a kind, a field,
// a range and a default. Every read takes a policy built by the helper here, which settles how
// numbers, null, range messages and overlong text are treated. A test fills fields with known
// start values, runs the reader on a parsed object, then compares the fields, the return code and
// the captured log. The rows hold pointers to local variables, so the results appear directly in
// those variables. Parsed objects belong to the test, which releases them after use.
SettingsPolicy policy(SettingsIntRead intRead, bool nullIsZero, SettingsRangeLog rangeLog,
                      SettingsTextFit textFit = SETTINGS_TEXT_CUT) {
    return {.log = dbgModuleRegister("settingsTest"),
            .prefix = "tst",
            .intRead = intRead,
            .nullIsZero = nullIsZero,
            .rangeLog = rangeLog,
            .textFit = textFit};
}

// {"k": <value>}, or {} when value is null.
json_object *section(const char *value) {
    // The value is pasted in as raw JSON, so the caller decides its type: 12 gives {"k":12}, while
    // "12" with its quotes gives {"k":"12"}. The caller must release the returned object.
    std::string text = value ? std::string("{\"k\":") + value + "}" : "{}";
    return json_tokener_parse(text.c_str());
}

// One number reading: the input, the row's range and the policy, followed by the expected field,
// return code and log line. As the field does not start at 0, a kept field can be told from one
// that was read as 0.
struct NumberCase {
    const char *name;
    SettingKind kind;
    const char *value; // JSON text of "k"; null: missing
    // Only the SETTING_INT cases give a real range. The other kinds pass 0, 0 and are not held to
    // it: the wrap case stores -1 with these bounds.
    long long min, max;
    SettingsIntRead intRead;
    bool nullIsZero;
    SettingsRangeLog rangeLog;
    int expect; // the field starts at 42
    // -1 is expected only where a value is refused as out of range. A missing member leaves the
    // field alone and still returns 0.
    int rc;
    const char *log; // expected line, or null for none
};

constexpr auto CFG = SETTINGS_INT_CONFIG;
constexpr auto SAT = SETTINGS_INT_SATURATE;
// Both range modes refuse the value, keep the field and return -1; they differ in wording. IGN
// prints the allowed range, KEEP prints the value the field retains.
constexpr auto IGN = SETTINGS_RANGE_IGNORED;
constexpr auto KEEP = SETTINGS_RANGE_KEEPING;

TEST(Settings, NumberKindsRangesAndLogLines) {
    // Null shows the policy at work: with nullIsZero it becomes 0, which the range 1..100 refuses,
    // and without it the same null counts as missing and returns 0. The three yes/no kinds differ
    // too: a flag turns any non-zero number into 1, so "2" gives 1; SETTING_ONE accepts 1 alone,
    // so 2 gives 0; SETTING_BOOL looks at the text, so "false" and "0" give 0, although json-c
    // itself treats every non-empty string as true.
    const NumberCase cases[] = {
        {"string number", SETTING_INT, "\"12\"", 0, 100, CFG, false, IGN, 12, 0, nullptr},
        {"JSON number", SETTING_INT, "12", 0, 100, SAT, false, IGN, 12, 0, nullptr},
        {"leading number", SETTING_INT, "\" 12abc\"", 0, 100, SAT, false, IGN, 12, 0, nullptr},
        {"no number reads 0", SETTING_INT, "\"abc\"", 0, 100, CFG, false, IGN, 0, 0, nullptr},
        {"boolean", SETTING_INT, "true", 0, 100, SAT, false, IGN, 1, 0, nullptr},
        {"fraction cut", SETTING_INT, "1.9", 0, 100, CFG, false, IGN, 1, 0, nullptr},
        {"object reads 0", SETTING_INT, "{}", 0, 100, SAT, false, IGN, 0, 0, nullptr},
        {"missing keeps", SETTING_INT, nullptr, 0, 100, CFG, true, IGN, 42, 0, nullptr},
        {"null missing", SETTING_INT, "null", 1, 100, SAT, false, IGN, 42, 0, nullptr},
        {"null as 0, out of range", SETTING_INT, "null", 1, 100, CFG, true, IGN, 42, -1,
         "tst: k 0 out of range 1..100, ignored"},
        {"above max", SETTING_INT, "\"101\"", 0, 100, SAT, false, IGN, 42, -1,
         "tst: k 101 out of range 0..100, ignored"},
        {"below min", SETTING_INT, "-1", 0, 100, CFG, false, IGN, 42, -1,
         "tst: k -1 out of range 0..100, ignored"},
        {"keeping wording", SETTING_INT, "\"70000\"", 0, 65535, CFG, false, KEEP, 42, -1,
         "tst: k 70000 out of range, keeping 42"},
        {"bounds inclusive", SETTING_INT, "\"100\"", 0, 100, SAT, false, IGN, 100, 0, nullptr},
        // Overflowing text: 0 as configIntGet reads it, the largest value when saturating.
        {"overflow as config", SETTING_INT, "\"99999999999999999999\"", 0, 100, CFG, false, IGN, 0,
         0, nullptr},
        {"overflow saturates", SETTING_INT, "\"-99999999999999999999\"", 0, 100, SAT, false, IGN,
         42, -1, "tst: k 9223372036854775807 out of range 0..100, ignored"},
        {"huge double as config", SETTING_INT, "1e30", 0, 100, CFG, false, IGN, 0, 0, nullptr},
        {"huge double saturates", SETTING_INT, "1e30", 0, 100, SAT, false, IGN, 42, -1,
         "tst: k 9223372036854775807 out of range 0..100, ignored"},
        {"wrap never logs", SETTING_WRAP, "\"-1\"", 0, 0, CFG, false, IGN, -1, 0, nullptr},
        {"wrap null as 0", SETTING_WRAP, "null", 0, 0, CFG, true, IGN, 0, 0, nullptr},
        {"flag non-zero", SETTING_FLAG, "\"2\"", 0, 0, SAT, false, IGN, 1, 0, nullptr},
        {"flag text", SETTING_FLAG, "\"abc\"", 0, 0, CFG, false, IGN, 0, 0, nullptr},
        // Flags read as configIntGet even under the saturating policy: overflow is 0.
        {"flag overflow", SETTING_FLAG, "\"99999999999999999999\"", 0, 0, SAT, false, IGN, 0, 0,
         nullptr},
        {"flag null missing", SETTING_FLAG, "null", 0, 0, CFG, false, IGN, 42, 0, nullptr},
        {"one is 1", SETTING_ONE, "\"1\"", 0, 0, CFG, false, IGN, 1, 0, nullptr},
        {"one not 2", SETTING_ONE, "2", 0, 0, CFG, false, IGN, 0, 0, nullptr},
        {"bool false text", SETTING_BOOL, "\"false\"", 0, 0, CFG, false, IGN, 0, 0, nullptr},
        {"bool true text", SETTING_BOOL, "\"true\"", 0, 0, CFG, false, IGN, 1, 0, nullptr},
        {"bool number", SETTING_BOOL, "\"0\"", 0, 0, CFG, false, IGN, 0, 0, nullptr},
    };
    for (const NumberCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture for each case keeps a line logged by one case from satisfying the next,
        // and makes the check for an empty log meaningful.
        qwtest::LogCapture log;
        int field = 42;
        const SettingRow rows[] = {{"k", c.kind, &field, c.min, c.max, SETTING_KEEP}};
        json_object *obj = section(c.value);
        EXPECT_EQ(c.rc, settingsRead(policy(c.intRead, c.nullIsZero, c.rangeLog), rows, obj));
        EXPECT_EQ(c.expect, field);
        if (c.log) {
            // The added newline pins the end of the message, so extra text after the expected
            // wording fails the case.
            EXPECT_TRUE(log.contains(std::string(c.log) + "\n")) << log.text();
        } else {
            EXPECT_EQ("", log.text());
        }
        json_object_put(obj);
    }
}

TEST(Settings, FieldWidthsTakeTheValueCutToTheirType) {
    // The pointer type in a row decides how wide the store is. SETTING_WRAP keeps the low bits, so
    // 65537 (0x10001) becomes 1 in 16 bits. The SETTING_INT rows use the full range of their type
    // as bounds, so the extreme values must arrive unchanged, including 4294967295, which does not
    // fit a 32-bit int.
    uint8_t u8 = 0;
    int8_t i8 = 0;
    uint16_t u16 = 0;
    int16_t i16 = 0;
    uint32_t u32 = 0;
    const SettingRow rows[] = {
        {"a", SETTING_WRAP, &u8, 0, 0, SETTING_KEEP},
        {"b", SETTING_INT, &i8, INT8_MIN, INT8_MAX, SETTING_KEEP},
        {"c", SETTING_WRAP, &u16, 0, 0, SETTING_KEEP},
        {"d", SETTING_INT, &i16, INT16_MIN, INT16_MAX, SETTING_KEEP},
        {"e", SETTING_INT, &u32, 0, UINT32_MAX, SETTING_KEEP},
    };
    json_object *obj =
        json_tokener_parse(R"({"a":"257","b":"-128","c":65537,"d":"-32768","e":"4294967295"})");
    EXPECT_EQ(0, settingsRead(policy(SAT, false, IGN), rows, obj));
    EXPECT_EQ(1, u8); // & 0xff
    EXPECT_EQ(-128, i8);
    EXPECT_EQ(1, u16);
    EXPECT_EQ(-32768, i16);
    EXPECT_EQ(UINT32_MAX, u32);
    json_object_put(obj);
}

TEST(Settings, TextsIntoEveryFieldKind) {
    qwtest::LogCapture log;
    char chars[4] = "old";
    char cut[4] = "old";
    std::string str = "old";
    std::optional<std::string> opt;
    std::optional<std::string> keptOpt = "old";
    char *heap = safe_strdup("old"); // replaced, and the old copy freed
    // The character arrays carry their size: four bytes hold three characters and the terminator,
    // so "abcd" is cut to "abc". The key "empty" is read twice to show the two text kinds apart:
    // SETTING_TEXT stores the empty text, SETTING_TEXT_SET skips it and keeps "old".
    const SettingRow rows[] = {
        {"fits", SETTING_TEXT, chars, 0, 0, SETTING_KEEP},
        {"long", SETTING_TEXT, cut, 0, 0, SETTING_KEEP},
        {"number", SETTING_TEXT, &str, 0, 0, SETTING_KEEP},
        {"empty", SETTING_TEXT, &opt, 0, 0, SETTING_KEEP},
        {"empty", SETTING_TEXT_SET, &keptOpt, 0, 0, SETTING_KEEP},
        {"fits", SETTING_TEXT_SET, &heap, 0, 0, SETTING_KEEP},
    };
    json_object *obj = json_tokener_parse(R"({"fits":"abc","long":"abcd","number":12,"empty":""})");
    EXPECT_EQ(0, settingsRead(policy(CFG, false, IGN, SETTINGS_TEXT_CUT), rows, obj));
    EXPECT_STREQ("abc", chars);
    EXPECT_STREQ("abc", cut);
    EXPECT_EQ("12", str);
    EXPECT_EQ(std::optional<std::string>(""), opt);
    EXPECT_EQ(std::optional<std::string>("old"), keptOpt);
    EXPECT_STREQ("abc", heap);
    EXPECT_EQ("", log.text());

    // Refused: the field is left empty, the read fails, the key is named.
    std::strcpy(cut, "old");
    // The same four-byte field and five-byte text as before, now under the refusing policy. The 3
    // in the message is the room left beside the terminator.
    const SettingRow refuse[] = {{"long", SETTING_TEXT, cut, 0, 0, SETTING_KEEP}};
    EXPECT_EQ(-1, settingsRead(policy(CFG, false, IGN, SETTINGS_TEXT_REFUSE), refuse, obj));
    EXPECT_STREQ("", cut);
    EXPECT_TRUE(log.contains("tst: setting \"long\" longer than 3 characters\n")) << log.text();
    json_object_put(obj);

    // Objects, arrays and null are no text: the field is kept.
    str = "old";
    const SettingRow keep[] = {{"k", SETTING_TEXT, &str, 0, 0, SETTING_KEEP}};
    for (const char *value : {"{}", "[1]", "null"}) {
        SCOPED_TRACE(value);
        obj = section(value);
        // nullIsZero is on here to show that it concerns numbers only: a null text is not turned
        // into "0" or an empty string.
        EXPECT_EQ(0, settingsRead(policy(CFG, true, IGN), keep, obj));
        EXPECT_EQ("old", str);
        json_object_put(obj);
    }
    safe_free(heap);
}

TEST(Settings, DefaultsFillOnlyRowsThatHaveOne) {
    uint16_t port = 7;
    int8_t kept = -3;
    char host[8] = "x";
    std::string id;
    const SettingRow rows[] = {
        {"port", SETTING_INT, &port, 0, 65535, 1883},
        {"kept", SETTING_INT, &kept, 0, 15, SETTING_KEEP},
        {"host", SETTING_TEXT, host, 0, 0, "0.0.0.0"},
        {"id", SETTING_TEXT, &id, 0, 0, "ostrand-1"},
    };
    settingsDefaults(rows);
    EXPECT_EQ(1883, port);
    EXPECT_EQ(-3, kept);
    EXPECT_STREQ("0.0.0.0", host);
    EXPECT_EQ("ostrand-1", id);
    // A read without the members leaves the defaults.
    json_object *obj = json_tokener_parse("{}");
    EXPECT_EQ(0, settingsRead(policy(CFG, true, IGN), rows, obj));
    EXPECT_EQ(1883, port);
    EXPECT_STREQ("0.0.0.0", host);
    json_object_put(obj);
}

TEST(Settings, SingleIntegerOutsideATable) {
    qwtest::LogCapture log;
    json_object *obj = json_tokener_parse(R"({"f":"868100000","g":"-5"})");
    // The output is written on success only. After the first read sets 868100000, neither the
    // out-of-range "g" nor the absent "h" may change it, and both return false.
    long long v = 9;
    EXPECT_TRUE(settingsReadInt(policy(SAT, false, IGN), obj, "f", 0, UINT32_MAX, &v));
    EXPECT_EQ(868100000, v);
    EXPECT_FALSE(settingsReadInt(policy(SAT, false, IGN), obj, "g", 0, UINT32_MAX, &v));
    EXPECT_FALSE(settingsReadInt(policy(SAT, false, IGN), obj, "h", 0, UINT32_MAX, &v));
    EXPECT_EQ(868100000, v);
    EXPECT_TRUE(log.contains("tst: g -5 out of range 0..4294967295, ignored\n")) << log.text();
    json_object_put(obj);
}

} // namespace
