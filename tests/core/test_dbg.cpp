/*
 * Checks how level settings are parsed and applied to modules, and what a printed line looks like
 * in the captured log, in syslog and in a redirected file. A test registers a module, sets levels
 * through dbgLevelsParse or an environment variable read by dbgInit1, prints, and then inspects
 * the text. A message passes when its number is not above the module's level, so 0, the error
 * level, is the hardest to silence. Levels, sink and output target are state of the whole process.
 */
#include "core/dbg.h"
#include "tests/support/testsupport.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <syslog.h>
#include <vector>

namespace {

// Each ctest entry runs in a process of its own, so the logging state starts fresh per test.

TEST(DbgLevels, AllThenModuleAndModuleThenAllDiffer) {
    DbgModule *a = dbgModuleRegister("nwkSrvA");
    // Items apply from left to right and the later one wins. Here the module's own item comes last
    // and gives 0; in the second string "all" comes last and lifts nwkSrvB to 2, even though that
    // module registers only afterwards.
    EXPECT_EQ(dbgLevelsParse("all=debug,nwkSrvA=ERR"), 0);
    EXPECT_EQ(dbgModuleLevelGet(a), 0);
    EXPECT_EQ(dbgModuleLevelGet(dbgModuleRegister("laterOne")), 2);

    EXPECT_EQ(dbgLevelsParse("nwkSrvB=ERR,all=debug"), 0);
    EXPECT_EQ(dbgModuleLevelGet(dbgModuleRegister("nwkSrvB")), 2);
}

TEST(DbgLevels, ValuesNamesAndErrors) {
    struct Case {
        const char *text;
        int errors;
        int level; // of module "m" afterwards
    } cases[] = {
        {"m=DEBUG", 0, 2},   {"m=dump", 0, 3},      {"m=-1", 0, -1},  {"m=none", 0, -1},
        {"m=verbose", 1, 1}, {"m = \t info", 0, 1}, {"m==ERR", 0, 0}, {"m=5", 0, 5},
        {"m=", 0, 1},        {"m=-x", 1, 1},        {"m=3x", 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        DbgModule *m = dbgModuleRegister("m");
        // Resets the level to 1 before each case, so a rejected value can be seen to leave it
        // alone: "m=3x" counts one error and the level stays 1, not 3. An empty value also keeps
        // the level, but is no error.
        dbgLevelsParse("m=1");
        EXPECT_EQ(dbgLevelsParse(c.text), c.errors);
        EXPECT_EQ(dbgModuleLevelGet(m), c.level);
    }
    EXPECT_EQ(dbgLevelsParse("all=bogus"), 1);
    EXPECT_EQ(dbgLevelsParse("all="), 0);
    // Blanks around items and empty items between commas are skipped without counting as errors.
    EXPECT_EQ(dbgLevelsParse(" a=1 , b=2,,"), 0);
    EXPECT_EQ(dbgModuleLevelGet(dbgModuleRegister("b")), 2);
}

TEST(DbgLevels, EnvironmentLevelKeptWhenModuleRegistersLater) {
    // Must be set before dbgInit1, which gets the variable's name through the configuration.
    setenv("QW_TEST_LEVELS", "lateMod=dump,Case=ERR", 1);
    DbgConfig cfg{"QUENWICK", "QW_TEST_LEVELS", 0, 1};
    dbgInit1(&cfg);
    EXPECT_EQ(dbgModuleLevelGet(dbgModuleRegister("lateMod")), 3);
    // Module names are case sensitive.
    EXPECT_EQ(dbgModuleLevelGet(dbgModuleRegister("case")), 1);
    EXPECT_EQ(dbgModuleLevelGet(dbgModuleRegister("Case")), 0);
}

TEST(DbgPrint, LineShapeNewlinesAndNumericLevels) {
    qwtest::LogCapture log;
    dbgPrefixSet("QW");
    DbgModule *m = dbgModuleRegister("lorawan");
    // Level 5 lets message 4 through and stops message 6. Levels 1 and 2 print as names, while 4
    // has none and prints as its number.
    dbgLevelsParse("lorawan=5");
    dbgPrint(m, 1, "hello %d", 42);
    dbgPrint(m, 2, "already ends\n");
    dbgPrint(m, 4, "numbered");
    dbgPrint(m, 6, "too verbose");
    dbgPrint(m, 0, "%s", "");
    std::string t = log.text();
    EXPECT_NE(t.find("QW   lorawan  info : hello 42\n"), std::string::npos) << t;
    EXPECT_NE(t.find("lorawan  debug: already ends\n"), std::string::npos) << t;
    EXPECT_EQ(t.find("already ends\n\n"), std::string::npos) << t;
    EXPECT_NE(t.find("lorawan  4    : numbered\n"), std::string::npos) << t;
    EXPECT_EQ(t.find("too verbose"), std::string::npos);
    // Time stamp "hh.mm.ss.uuuuuu " starts the line.
    ASSERT_GE(t.size(), 16u);
    // The stamp takes 15 characters, indexes 0 to 14, so the first dot is at 2 and the blank at
    // 15.
    EXPECT_EQ(t[2], '.');
    EXPECT_EQ(t[15], ' ');
}

TEST(DbgPrint, NoneSilencesErrors) {
    qwtest::LogCapture log;
    DbgModule *m = dbgModuleRegister("quiet");
    // "none" is level -1, below even the errors at 0.
    dbgLevelsParse("quiet=none");
    dbgPrint(m, 0, "must not appear");
    EXPECT_EQ(log.text(), "");
}

// Global because the sink is a plain function without a context argument.
std::vector<std::pair<std::string, int>> gSyslog;
void sink(const char *ident, int prio, const char *msg) {
    gSyslog.emplace_back(std::string(ident) + ":" + msg, prio);
}

TEST(DbgPrint, SyslogPriorities) {
    // Installed before syslog is enabled, so the lines go to the list and not to the system log.
    dbgSyslogSinkSet(sink);
    dbgSyslogEnable(1);
    DbgModule *m = dbgModuleRegister("gwBridge");
    dbgLevelsParse("gwBridge=debug");
    dbgPrint(m, 2, "debug line");
    dbgPrint(m, 0, "error line %d", 7);
    ASSERT_EQ(gSyslog.size(), 2u);
    EXPECT_EQ(gSyslog[0].first, "gwBridge:debug line");
    // A debug message is sent as LOG_INFO, not LOG_DEBUG.
    EXPECT_EQ(gSyslog[0].second, LOG_INFO);
    EXPECT_EQ(gSyslog[1].first, "gwBridge:error line 7");
    EXPECT_EQ(gSyslog[1].second, LOG_ERR);
}

TEST(DbgRedirect, FileFromEnvironmentAndFailure) {
    qwtest::TempDir dir;
    std::string path = dir.file("out.log");
    setenv("DBG_OUT_FILE_PATH", path.c_str(), 1);
    DbgConfig cfg{"QUENWICK", "NO_SUCH_VAR", 0, 1};
    dbgInit1(&cfg);
    dbgPrint(dbgModuleRegister("x"), 1, "to the file");
    std::string text = qwtest::readFile(path);
    EXPECT_NE(text.find("Debug output redirected to " + path + " (rewrite)"), std::string::npos);
    EXPECT_NE(text.find("to the file"), std::string::npos);

    // A failed redirection returns 1 and keeps the earlier file as the target, which is why the
    // failure message is found there.
    EXPECT_EQ(dbgRedirectToFile("/nonexistent-dir/x.log", 0), 1);
    EXPECT_NE(
        qwtest::readFile(path).find("Debug output redirection to /nonexistent-dir/x.log FAILED"),
        std::string::npos);
}

TEST(SafeAlloc, FailuresEndTheProcess) {
    // EXPECT_EXIT runs each call in a child process and matches its exit code and error output, so
    // the test itself survives. Unlike free, safe_free ends the process on a null pointer. The
    // size requested from safe_malloc is half the range of size_t, more than can be allocated.
    EXPECT_EXIT(safe_strdup(nullptr), testing::ExitedWithCode(1), "safe_strdup called with NULL");
    EXPECT_EXIT(safe_free(nullptr), testing::ExitedWithCode(1), "");
    EXPECT_EXIT(safe_malloc(static_cast<size_t>(-1) / 2), testing::ExitedWithCode(1),
                "Failed to safe_malloc");
    char *p = safe_strdup("abc");
    EXPECT_STREQ(p, "abc");
    safe_free(p);
}

} // namespace
