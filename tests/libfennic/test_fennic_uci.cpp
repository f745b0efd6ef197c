// UCI access of libfennic: per-section getters and setters on our own handles, the dotted
// path functions, section types, refused saves and concurrent writers.
#include "libfennic/fennicInternal.h"
#include "tests/libfennic/fennicfixture.h"

#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Adds nothing to Dirs and gives these tests their own suite name.
class FennicUci : public fennictest::Dirs {};

// Two sections have the type sx1301: the named one has index 0 and the unnamed one index 1. The
// tests reach the second by type and index. hosts is a list, there to show that the single-value
// getters refuse it.
const char kPackage[] = "config gateway_conf 'gateway_conf'\n"
                        "\toption num '42'\n"
                        "\toption big '4000000000'\n"
                        "\toption flag '7'\n"
                        "\toption zero '0'\n"
                        "\toption text 'hello world'\n"
                        "\tlist hosts 'a'\n"
                        "config sx1301 'sx1301_0'\n"
                        "\toption radio_0_freq '867500000'\n"
                        "config sx1301\n"
                        "\toption radio_0_freq '1'\n";

// The getters differ in what they leave behind when an option is missing, so the variables start
// with values that would reveal a write.
TEST_F(FennicUci, SectionGettersTable) {
    uciFile("lora_pkt_fwd", kPackage);
    fennic_uci_context *ctx = fennic_uci_alloc_context();
    ASSERT_NE(ctx, nullptr);
    fennic_uci_package *pkg = fennic_uci_load(ctx, "lora_pkt_fwd");
    ASSERT_NE(pkg, nullptr);
    fennic_uci_section *s = fennic_uci_find_section(pkg, "gateway_conf");
    ASSERT_NE(s, nullptr);
    // A negative index counts from the end: with two sections of the type, -1 and 1 are the same
    // one.
    EXPECT_EQ(fennic_uci_find_section(pkg, "@sx1301[-1]") ==
                  fennic_uci_find_section(pkg, "@sx1301[1]"),
              true);
    EXPECT_EQ(fennic_uci_find_section(pkg, "nosuch"), nullptr);

    int i = -5;
    EXPECT_EQ(UCI_GET_INT_VAL(ctx, s, "num", &i), 0);
    EXPECT_EQ(i, 42);
    i = -5;
    EXPECT_EQ(UCI_GET_INT_VAL(ctx, s, "missing", &i), 2);
    EXPECT_EQ(i, -5);                                   // untouched
    EXPECT_EQ(UCI_GET_INT_VAL(ctx, s, "hosts", &i), 2); // lists are not found

    int32_t v = 0;
    // The default is stored, but the result still says that the option is missing. A caller that
    // treats 2 as fatal would therefore ignore a usable value.
    EXPECT_EQ(UCI_GET_INT32_VAL_DEF(ctx, s, "missing", &v, 99), 2);
    EXPECT_EQ(v, 99);
    // Without a default this getter stores 0, unlike UCI_GET_INT_VAL above, which leaves the
    // variable alone.
    EXPECT_EQ(UCI_GET_INT32_VAL(ctx, s, "missing", &v), 2);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(UCI_GET_INT32_VAL(ctx, s, "num", &v), 0);
    EXPECT_EQ(v, 42);

    int b = 5;
    EXPECT_EQ(UCI_GET_BOOL_VAL(ctx, s, "flag", &b), 0);
    // Any non-zero number is meant to read as true, so 7 becomes 1.
    EXPECT_EQ(b, 1);
    EXPECT_EQ(UCI_GET_BOOL_VAL(ctx, s, "zero", &b), 0);
    EXPECT_EQ(b, 0);

    char buf[64] = "old";
    int len = 0;
    EXPECT_EQ(UCI_GET_STRING_VAL(ctx, s, "text", buf, &len), 0);
    EXPECT_STREQ(buf, "hello world");
    EXPECT_EQ(len, 11);
    EXPECT_EQ(UCI_GET_STRING_VAL(ctx, s, "hosts", buf, &len), 2);
    EXPECT_STREQ(buf, ""); // emptied first
    // The bounded form never writes past its size: 11 characters need 12 bytes.
    char small[12];
    EXPECT_EQ(UCI_GET_STRING_VAL_N(ctx, s, "text", small, sizeof small, &len), 0);
    EXPECT_STREQ(small, "hello world");
    // One byte too short for the text and its NUL. The getter reports 2 and gives an empty string,
    // not a cut one.
    char tiny[11] = "xxxxxxxxxx";
    EXPECT_EQ(UCI_GET_STRING_VAL_N(ctx, s, "text", tiny, sizeof tiny, &len), 2);
    EXPECT_STREQ(tiny, "");
    EXPECT_EQ(UCI_GET_INT_VAL(ctx, nullptr, "num", &i), 2);
    EXPECT_EQ(UCI_GET_INT_VAL(ctx, s, nullptr, &i), 2);
    fennic_uci_free_context(ctx); // unloads the package and releases its lock
    // Setting an option through the path function right after the free checks that the context no
    // longer holds the package.
    EXPECT_EQ(uci_set_config_option("lora_pkt_fwd.gateway_conf.num", "43"), 0);
}

// Changes are made through one context and saved. They are read back by path after that context is
// freed, so the values must come from the file.
TEST_F(FennicUci, SettersSaveAndDelete) {
    uciFile("lora_pkt_fwd", kPackage);
    fennic_uci_context *ctx = fennic_uci_alloc_context();
    fennic_uci_package *pkg = fennic_uci_load(ctx, "lora_pkt_fwd");
    ASSERT_NE(pkg, nullptr);
    EXPECT_EQ(UCI_SET_INT32_VAL(ctx, pkg, "sx1301_0", "radio_1_freq", -868500000), 0);
    // The unnamed section can be reached for writing by type and index.
    EXPECT_EQ(UCI_SET_STRING_VAL(ctx, pkg, "@sx1301[1]", "note", "two words"), 0);
    EXPECT_EQ(UCI_SET_STRING_VAL(ctx, pkg, nullptr, "x", "1"), 2);  // option without section
    EXPECT_EQ(UCI_SET_STRING_VAL(ctx, pkg, "nosuch", "x", "1"), 2); // no such section
    EXPECT_EQ(UCI_SET_STRING_VAL(ctx, pkg, "sx1301_0", "x", nullptr), 2);
    // With no option name the value is taken as the section's type, and the section is created.
    EXPECT_EQ(UCI_SET_STRING_VAL(ctx, pkg, "sx1301_9", nullptr, "sx1301"), 0); // new section
    EXPECT_EQ(UCI_DELETE_OPTION(ctx, "lora_pkt_fwd", "gateway_conf", "num"), 0);
    // Deleting an option that does not exist counts as success, so a delete may be repeated.
    EXPECT_EQ(UCI_DELETE_OPTION(ctx, "lora_pkt_fwd", "gateway_conf", "nosuch"), 0);
    EXPECT_EQ(fennic_uci_save(ctx, pkg), 0);
    fennic_uci_unload(ctx, pkg);
    fennic_uci_free_context(ctx);

    // The returned string belongs to the caller, hence the free after each value found.
    char *v = uci_get_config_option("lora_pkt_fwd.sx1301_0.radio_1_freq");
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "-868500000");
    std::free(v);
    // The order is now sx1301_0, the unnamed section, sx1301_9. Index -1 has moved on to sx1301_9,
    // which has no options, while index 1 still means the unnamed one.
    v = uci_get_config_option("lora_pkt_fwd.@sx1301[-1].radio_0_freq");
    EXPECT_EQ(v, nullptr); // the new section is the last one now
    v = uci_get_config_option("lora_pkt_fwd.@sx1301[1].note");
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "two words");
    std::free(v);
    EXPECT_EQ(uci_get_config_option("lora_pkt_fwd.gateway_conf.num"), nullptr);
    EXPECT_EQ(uci_get_config_option("lora_pkt_fwd.gateway_conf.hosts"), nullptr); // a list
}

TEST_F(FennicUci, PathSetterResultsAndSectionTypes) {
    uciFile("lora_pkt_fwd", kPackage);
    // The whole text is compared afterwards, so even a rewrite with the same meaning but another
    // layout would be noticed.
    std::string before = uciText("lora_pkt_fwd");
    // Missing or unresolvable: 2 and nothing written.
    EXPECT_EQ(uci_set_config_option("lora_pkt_fwd.nosuch.opt", "1"), 2);
    EXPECT_EQ(uci_set_config_option("lora_pkt_fwd.gateway_conf.num", nullptr), 2);
    EXPECT_EQ(uci_set_config_option(nullptr, "1"), 2);
    // A path needs two or three parts: one part and four parts are both refused, as is a package
    // name with a slash.
    EXPECT_EQ(uci_set_config_option("lora_pkt_fwd", "1"), 2);
    EXPECT_EQ(uci_set_config_option("lora_pkt_fwd.a.b.c", "1"), 2);
    EXPECT_EQ(uci_set_config_option("bad/name.gateway_conf.num", "1"), 2);
    EXPECT_EQ(uciText("lora_pkt_fwd"), before);

    // "pkg.section" sets the section's type, creating the section when it is missing.
    EXPECT_EQ(uci_set_config_option("lora_pkt_fwd.beacon", "beacon_conf"), 0);
    // This works because the line before created the section. An option alone does not create one,
    // as the nosuch case showed.
    EXPECT_EQ(uci_set_config_option("lora_pkt_fwd.beacon.period", "128"), 0);
    EXPECT_EQ(uci_set_config_option("lora_pkt_fwd.sx1301_0", "concentrator"), 0);
    QwUciPackage *p = qwUciLoad("lora_pkt_fwd");
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(qwUciSectionType(qwUciSectionFind(p, nullptr, "beacon")), "beacon_conf");
    QwUciSection *s0 = qwUciSectionFind(p, nullptr, "sx1301_0");
    EXPECT_STREQ(qwUciSectionType(s0), "concentrator");
    EXPECT_STREQ(qwUciOptionGet(s0, "radio_0_freq"), "867500000"); // options kept
    qwUciUnload(p);
    // A missing section given by type and index cannot be created, in contrast to the named one
    // above.
    EXPECT_EQ(uci_set_config_option("lora_pkt_fwd.@nosuch[0]", "x"), 2);

    // A package with unreadable lines is never saved: the set reports it.
    uciFile("lora_pkt_fwd", std::string(kPackage) + "garbage here\n");
    // Taken again because the file was just replaced.
    before = uciText("lora_pkt_fwd");
    EXPECT_EQ(uci_set_config_option("lora_pkt_fwd.gateway_conf.num", "1"), 3);
    EXPECT_EQ(uciText("lora_pkt_fwd"), before);
}

// Two processes setting 200 options each: every one of the 400 is in the file at the end.
TEST_F(FennicUci, ConcurrentWritersLoseNoChange) {
    // The section must exist beforehand, since setting an option does not create it.
    uciFile("race", "config opts 'opts'\n");
    pid_t kids[2];
    for (int k = 0; k < 2; k++) {
        // Separate processes share no memory, so they can be kept apart by nothing but what the
        // library does on the files.
        kids[k] = fork();
        ASSERT_GE(kids[k], 0);
        if (kids[k] == 0) {
            int bad = 0;
            for (int i = 0; i < 200; i++) {
                // The child's number is part of the name, as in k1_199, so the two never write the
                // same option and a lower total means a lost change.
                std::string path = "race.opts.k" + std::to_string(k) + "_" + std::to_string(i);
                bad += uci_set_config_option(path.c_str(), std::to_string(i).c_str()) != 0;
            }
            // _exit ends the child here without running destructors or the rest of the test
            // program, which belong to the parent. The failure count is reduced to 0 or 1 because
            // an exit status carries just 8 bits.
            _exit(bad ? 1 : 0);
        }
    }
    for (pid_t kid : kids) {
        int status = 0;
        ASSERT_EQ(waitpid(kid, &status, 0), kid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    QwUciPackage *p = qwUciLoad("race");
    ASSERT_NE(p, nullptr);
    // If one process saved a copy loaded before the other's change, that change would vanish and
    // the count would fall below 2 x 200.
    EXPECT_EQ(qwUciOptionCount(qwUciSectionFind(p, nullptr, "opts")), 400);
    qwUciUnload(p);
}

} // namespace
