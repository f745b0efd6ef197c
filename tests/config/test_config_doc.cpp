// The configuration document: loading with its fallbacks, and the readers' conversions.
#include "config/config.h"
#include "platform/uci/uci.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

namespace {

// Checks how lenient the configuration readers are about JSON types, and where the document comes
// from when the given file is unusable. The value tests parse a literal, read members through the
// typed readers and release the object at the end. The loading tests write files into temporary
// directories, point the UCI reader at one of them and look at the one process-wide document,
// which has to be released again before the next test.
json_object *parse(const char *text) {
    return json_tokener_parse(text);
}

TEST(ConfigValue, ConversionsOfWrongTypes) {
    json_object *o = parse(R"({"num": 1, "str": "1", "lead": "12abc", "word": "abc",
        "neg": "-5", "t": true, "f": false, "obj": {}, "arr": [1], "nul": null, "dbl": 2.9,
        "huge": "99999999999999999999999"})");
    ASSERT_NE(o, nullptr);
    struct Case {
        const char *key;
        long value;
    };
    // A member that is present never yields the default 77, even when it holds null or no number:
    // those read 0. Text is read up to its first non-digit, so "12abc" gives 12, 2.9 is cut to 2,
    // and text too large for the type reads 0 instead of a limit.
    const Case cases[] = {{"num", 1}, {"str", 1},  {"lead", 12},   {"word", 0}, {"neg", -5},
                          {"t", 1},   {"f", 0},    {"obj", 0},     {"arr", 0},  {"nul", 0},
                          {"dbl", 2}, {"huge", 0}, {"missing", 77}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(configIntGet(o, c.key, 77), c.value);
    }
    // "adr_enable": 1 and "adr_enable": "1" read the same.
    EXPECT_TRUE(configFlagGet(o, "num", false));
    EXPECT_TRUE(configFlagGet(o, "str", false));
    // The default true does not apply because the member exists: "abc" reads as 0, hence false.
    EXPECT_FALSE(configFlagGet(o, "word", true));
    EXPECT_TRUE(configFlagGet(o, "missing", true));
    EXPECT_STREQ(configStringGet(o, "str"), "1");
    EXPECT_STREQ(configStringGet(o, "num"), "1");
    EXPECT_EQ(configStringGet(o, "obj"), nullptr);
    EXPECT_EQ(configStringGet(o, "missing"), nullptr);
    EXPECT_TRUE(configBoolGet(o, "missing", true));
    EXPECT_FALSE(configBoolGet(o, "f", true));
    EXPECT_TRUE(configBoolGet(o, "num", false));
    EXPECT_NE(configObjectGet(o, "obj"), nullptr);
    EXPECT_EQ(configObjectGet(o, "arr"), nullptr);
    EXPECT_NE(configArrayGet(o, "arr"), nullptr);
    // A null object, or an array in place of an object, counts as having no members, so the
    // default comes back.
    EXPECT_EQ(configIntGet(nullptr, "x", 3), 3);
    EXPECT_EQ(configIntGet(configMember(o, "arr"), "x", 3), 3);
    json_object_put(o);
}

class ConfigLoad : public ::testing::Test {
  protected:
    void SetUp() override { qwUciConfDirSet(uciDir.path().c_str()); }
    // Fixture members are destroyed only after TearDown, so the UCI reader is turned away from
    // uciDir while the directory still exists.
    void TearDown() override {
        configDocumentRelease();
        qwUciConfDirSet(nullptr);
    }
    qwtest::TempDir uciDir;
    qwtest::TempDir files;
};

TEST_F(ConfigLoad, FileIsUsedAndReleased) {
    ASSERT_TRUE(qwtest::writeFile(files.file("c.json"), R"({"gwbridge": {"udp_port": "1700"}})"));
    ASSERT_EQ(configDocumentLoad(files.file("c.json").c_str()), 0);
    json_object *gw = configObjectGet(configDocumentGet(), "gwbridge");
    EXPECT_EQ(configIntGet(gw, "udp_port", 0), 1700);
    configDocumentRelease();
    EXPECT_EQ(configDocumentGet(), nullptr);
}

TEST_F(ConfigLoad, BadFilesFallBackToUci) {
    // This section exists only in UCI, so finding gwbridge after a failed load proves which source
    // was used.
    ASSERT_TRUE(qwtest::writeFile(uciDir.file("quenwick"), "config gwbridge gwbridge\n"));
    // Besides malformed and cut-off text, this covers valid JSON whose top level is no object, and
    // an object followed by more text.
    const char *bad[] = {"not json", "{\"a\": 1} trailing", "[1, 2]", "\"text\"", "{\"a\": ", ""};
    for (const char *text : bad) {
        SCOPED_TRACE(text);
        qwtest::LogCapture log;
        ASSERT_TRUE(qwtest::writeFile(files.file("bad.json"), text));
        // A bad file is not an error to the caller: the load still returns 0. Each pass also loads
        // over the previous pass's document without releasing it first.
        ASSERT_EQ(configDocumentLoad(files.file("bad.json").c_str()), 0);
        EXPECT_TRUE(log.contains("Cannot load config file " + files.file("bad.json") +
                                 " - load config from UCI"));
        EXPECT_NE(configObjectGet(configDocumentGet(), "gwbridge"), nullptr); // from UCI
    }
    qwtest::LogCapture log;
    ASSERT_EQ(configDocumentLoad(files.file("missing.json").c_str()), 0);
    EXPECT_TRUE(log.contains("Cannot load config file"));
}

TEST_F(ConfigLoad, NoFileBuildsFromUciEvenWhenEmpty) {
    qwtest::LogCapture log;
    // A null path asks for UCI directly, so no warning is due, and an empty UCI directory gives an
    // empty object, not null.
    ASSERT_EQ(configDocumentLoad(nullptr), 0);
    EXPECT_FALSE(log.contains("Cannot load config file"));
    ASSERT_NE(configDocumentGet(), nullptr);
    EXPECT_EQ(json_object_object_length(configDocumentGet()), 0);
}

TEST(MoteDbPath, DefaultAndSet) {
    EXPECT_STREQ(moteDbPathGet(), "/etc/quenwick/mote_db");
    moteDbPathSet("/tmp/db");
    EXPECT_STREQ(moteDbPathGet(), "/tmp/db");
    // Null brings the built-in path back, which also keeps the changed path from reaching later
    // tests.
    moteDbPathSet(nullptr);
    EXPECT_STREQ(moteDbPathGet(), "/etc/quenwick/mote_db");
}

} // namespace
