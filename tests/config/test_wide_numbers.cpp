// Numbers wider than 32 bits read alike on the host and on the router, where long is 32 bits:
// one table, run by both builds.
#include "config/config.h"
#include "config/settings.h"

#include "core/dbg.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

struct WideCase {
    const char *doc; // a section of the document
    const char *key;
    long long integer;    // configIntGet
    bool flag;            // configFlagGet
    int rangedRc;         // settingsReadInt over 0..UINT32_MAX: 1 taken, 0 missing, -1 refused
    const char *rangeLog; // its log line, or null
};

TEST(WideNumbers, ReadAlikeOnEveryHost) {
    const WideCase cases[] = {
        // "enable" one past UINT32_MAX: non-zero, so on; not 0 from a cut to 32 bits.
        {R"({"enable":4294967296})", "enable", 4294967296LL, true, -1,
         "tst: enable 4294967296 out of range 0..4294967295, ignored"},
        {R"({"enable":"4294967296"})", "enable", 4294967296LL, true, -1,
         "tst: enable 4294967296 out of range 0..4294967295, ignored"},
        {R"({"enable":4294967296.0})", "enable", 4294967296LL, true, -1, nullptr},
        // An RX2 frequency of 5 GHz is refused by its range, not wrapped into one.
        {R"({"Rx2Frequency":5000000000})", "Rx2Frequency", 5000000000LL, true, -1,
         "tst: Rx2Frequency 5000000000 out of range 0..4294967295, ignored"},
        {R"({"Rx2Frequency":4294967295})", "Rx2Frequency", 4294967295LL, true, 1, nullptr},
        {R"({"Rx2Frequency":-5000000000})", "Rx2Frequency", -5000000000LL, true, -1, nullptr},
    };
    const SettingsPolicy policy = {.log = dbgModuleRegister("wideTest"),
                                   .prefix = "tst",
                                   .intRead = SETTINGS_INT_CONFIG,
                                   .nullIsZero = false,
                                   .rangeLog = SETTINGS_RANGE_IGNORED,
                                   .textFit = SETTINGS_TEXT_CUT};
    for (const WideCase &c : cases) {
        SCOPED_TRACE(c.doc);
        json_object *doc = json_tokener_parse(c.doc);
        ASSERT_NE(doc, nullptr);
        EXPECT_EQ(configIntGet(doc, c.key, -1), c.integer);
        EXPECT_EQ(configFlagGet(doc, c.key, false), c.flag);
        qwtest::LogCapture log;
        long long out = 7;
        bool taken = settingsReadInt(policy, doc, c.key, 0, UINT32_MAX, &out);
        EXPECT_EQ(taken ? 1 : -1, c.rangedRc);
        EXPECT_EQ(out, taken ? c.integer : 7);
        if (c.rangeLog) {
            EXPECT_TRUE(log.contains(c.rangeLog)) << log.text();
        }
        json_object_put(doc);
    }
}

} // namespace
