// UCI reader/writer: file format coverage, awkward values, saving and path lookups.
#include "platform/uci/uci.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Tests the UCI package reader and writer through its C interface, in memory and on disk. Texts go
// through the parser, are queried by section and option, and in the write tests are exported or
// saved and read again, so reader and writer check one another. Tests on files run in a fixture
// that points the library at a temporary directory. That directory setting is process-wide and is
// inherited across fork, which lets child processes compete for the same file. Packages held in
// the parent are released by a smart pointer, while child processes unload theirs by hand.
struct PkgDeleter {
    void operator()(QwUciPackage *p) const { qwUciUnload(p); }
};
using Pkg = std::unique_ptr<QwUciPackage, PkgDeleter>;

// The length is passed along, so the parser works from a size rather than a terminator. The
// package name is fixed to "t", the same name the first test gives in its package line.
Pkg parse(const std::string &text) {
    return Pkg(qwUciLoadText("t", text.data(), text.size()));
}

// The exported buffer belongs to the caller and is released with free, so it is copied into a
// string first. A null export would be undefined behaviour here, so callers pass a package that
// can be exported.
std::string exportText(const QwUciPackage *p) {
    char *t = qwUciExport(p);
    std::string s = t;
    std::free(t);
    return s;
}

class ConfDir : public ::testing::Test {
  protected:
    // The directory member is built before SetUp and destroyed after TearDown, so it exists for as
    // long as the library points at it. Passing null drops the override again, leaving the next
    // test with the environment or the default.
    void SetUp() override { qwUciConfDirSet(dir.path().c_str()); }
    void TearDown() override { qwUciConfDirSet(nullptr); }
    qwtest::TempDir dir;
};

TEST(UciParse, QuotingEscapesCommentsAndLists) {
    Pkg p = parse("package t\n"
                  "# comment line\n"
                  "config gwbridge 'gwbridge'   # trailing comment\n"
                  "\toption bare value\n"
                  "\toption single 'a \"b\" #c'\n"
                  "\toption dbl \"x \\\"y\\\" \\\\ z\"\n"
                  "\toption joined 'ab'\"cd\"ef\n"
                  "\toption esc a\\ b\n"
                  "\toption multi 'line1\nline2'\n"
                  "\toption cont \\\n  one\n"
                  "\tlist hdr 'A: 1'\n"
                  "\tlist hdr \"B: 2\"\n"
                  "config app\n"
                  "\toption name anon\r\n");
    EXPECT_EQ(qwUciErrorCount(p.get()), 0) << qwUciErrorText(p.get(), 0);
    ASSERT_EQ(qwUciSectionCount(p.get()), 2);
    QwUciSection *s = qwUciSectionFind(p.get(), "gwbridge", "gwbridge");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(qwUciOptionGet(s, "bare"), "value");
    EXPECT_STREQ(qwUciOptionGet(s, "single"), "a \"b\" #c");
    EXPECT_STREQ(qwUciOptionGet(s, "dbl"), "x \"y\" \\ z");
    EXPECT_STREQ(qwUciOptionGet(s, "joined"), "abcdef");
    EXPECT_STREQ(qwUciOptionGet(s, "esc"), "a b");
    EXPECT_STREQ(qwUciOptionGet(s, "multi"), "line1\nline2");
    EXPECT_STREQ(qwUciOptionGet(s, "cont"), "one");
    EXPECT_EQ(qwUciOptionGet(s, "hdr"), nullptr); // a list is not a plain option
    ASSERT_EQ(qwUciListCount(s, "hdr"), 2);
    EXPECT_STREQ(qwUciListGet(s, "hdr", 1), "B: 2");
    QwUciSection *anon = qwUciSectionOfType(p.get(), "app", 0);
    ASSERT_NE(anon, nullptr);
    EXPECT_STREQ(qwUciSectionName(anon), "");
    EXPECT_STREQ(qwUciOptionGet(anon, "name"), "anon");
    // An anonymous section reports an empty name, yet looking up the empty name does not find it;
    // it is reached by type and index.
    EXPECT_EQ(qwUciSectionFind(p.get(), "app", ""), nullptr);
    // Negative indexes count from the end, so with a single app section -1 and 0 give the same
    // one.
    EXPECT_EQ(qwUciSectionOfType(p.get(), "app", -1), anon);
}

TEST(UciParse, BadLinesAreSkippedAndCounted) {
    struct Case {
        const char *name, *text;
        int errors, sections;
        const char *kept; // option "ok" of the last section, when any
    };
    // An unreadable line costs one error and parsing goes on. The bare config line costs two,
    // because the option after it has no section to belong to. Quoted values may span lines, so
    // the unterminated quote comes last, where it cannot swallow the good option.
    const Case cases[] = {
        {"option before section", "option x 1\nconfig a 'b'\noption ok yes\n", 1, 1, "yes"},
        {"unknown keyword", "config a b\nfrobnicate x\noption ok yes\n", 1, 1, "yes"},
        {"unterminated quote", "config a b\noption ok yes\noption bad 'open\n", 1, 1, "yes"},
        {"too many words", "config a b\noption bad 1 2\noption ok yes\n", 1, 1, "yes"},
        {"config without type", "config\noption x 1\nconfig a b\noption ok yes\n", 2, 1, "yes"},
        {"binary junk", "config a b\noption ok yes\n\x01\x02 \xff\n", 1, 1, "yes"},
        {"empty", "", 0, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Pkg p = parse(c.text);
        EXPECT_EQ(qwUciErrorCount(p.get()), c.errors);
        ASSERT_EQ(qwUciSectionCount(p.get()), c.sections);
        // The empty text has no sections, so its null value also keeps the lookup from using index
        // -1.
        if (c.kept) {
            EXPECT_STREQ(qwUciOptionGet(qwUciSectionAt(p.get(), c.sections - 1), "ok"), c.kept);
        }
    }
}

TEST(UciWrite, AwkwardValuesRoundTripAndCannotInject) {
    // These hold the characters the format itself uses: quotes, backslashes, hashes, newlines, and
    // a value that reads like a config section of its own. The last one is plain UTF-8 bytes.
    const std::string values[] = {
        "plain",
        "it's",
        "'",
        "''\\''",
        "a\"b\\c",
        "line1\nconfig evil 'x'\n\toption injected '1'",
        "trailing newline\n",
        "# not a comment",
        "  spaced  ",
        "",
        "tab\there",
        "\\",
        "\xc3\xa9t\xc3\xa9",
    };
    Pkg p(qwUciCreate("t"));
    QwUciSection *s = qwUciSectionAdd(p.get(), "device", "dev1");
    ASSERT_NE(s, nullptr);
    for (size_t i = 0; i < std::size(values); ++i) {
        // Every value is stored twice, as option v0, v1 and so on and as an item of one list, so
        // both ways of writing a value are covered.
        std::string name = "v" + std::to_string(i);
        ASSERT_EQ(qwUciOptionSet(s, name.c_str(), values[i].c_str()), 0);
        ASSERT_EQ(qwUciListAdd(s, "l", values[i].c_str()), 0);
    }
    Pkg back = parse(exportText(p.get()));
    EXPECT_EQ(qwUciErrorCount(back.get()), 0);
    ASSERT_EQ(qwUciSectionCount(back.get()), 1); // nothing injected
    QwUciSection *r = qwUciSectionAt(back.get(), 0);
    // The list counts as one option however many items it has: 13 values give 13 options plus the
    // list, 14 in all.
    EXPECT_EQ(qwUciOptionCount(r), static_cast<int>(std::size(values)) + 1);
    for (size_t i = 0; i < std::size(values); ++i) {
        SCOPED_TRACE(i);
        std::string name = "v" + std::to_string(i);
        // This has to stop the test on null, because the next line builds a std::string from the
        // pointer.
        ASSERT_NE(qwUciOptionGet(r, name.c_str()), nullptr);
        EXPECT_EQ(std::string(qwUciOptionGet(r, name.c_str())), values[i]);
        EXPECT_EQ(std::string(qwUciListGet(r, "l", static_cast<int>(i))), values[i]);
    }
    EXPECT_EQ(qwUciOptionGet(r, "injected"), nullptr);
}

TEST(UciWrite, NamesAreValidatedAndSectionsReused) {
    Pkg p(qwUciCreate("t"));
    // A space in the name, a quote in the type and an empty type are all refused with null, before
    // any of them can reach a written file.
    EXPECT_EQ(qwUciSectionAdd(p.get(), "app", "1 x"), nullptr);
    EXPECT_EQ(qwUciSectionAdd(p.get(), "app'", "x"), nullptr);
    EXPECT_EQ(qwUciSectionAdd(p.get(), "", "x"), nullptr);
    QwUciSection *a = qwUciSectionAdd(p.get(), "app", "1");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(qwUciSectionAdd(p.get(), "app", "1"), a);          // same section again
    EXPECT_EQ(qwUciSectionAdd(p.get(), "device", "1"), nullptr); // name taken by another type
    EXPECT_EQ(qwUciOptionSet(a, "bad name", "v"), -1);
    // A newline in an option name would start a second statement in the exported text.
    EXPECT_EQ(qwUciOptionSet(a, "x\noption", "v"), -1);
    EXPECT_EQ(qwUciOptionSet(a, "ok", nullptr), -1);
    // A plain option becomes a list when appended to, and a list is replaced by a set.
    ASSERT_EQ(qwUciOptionSet(a, "device", "A"), 0);
    ASSERT_EQ(qwUciListAdd(a, "device", "B"), 0);
    EXPECT_EQ(qwUciListCount(a, "device"), 2);
    ASSERT_EQ(qwUciOptionSet(a, "device", "C"), 0);
    EXPECT_STREQ(qwUciOptionGet(a, "device"), "C");
    EXPECT_EQ(qwUciOptionDelete(a, "device"), 0);
    EXPECT_EQ(qwUciOptionDelete(a, "device"), -1);
    EXPECT_EQ(qwUciSectionDelete(p.get(), a), 0);
    EXPECT_EQ(qwUciSectionCount(p.get()), 0);
    // The package name doubles as the file name inside the configuration directory, so names that
    // climb out of it are refused on create and on load.
    EXPECT_EQ(qwUciCreate("../etc/passwd"), nullptr);
    EXPECT_EQ(qwUciLoad("../x"), nullptr);
}

TEST_F(ConfDir, SaveIsAtomicKeepsModeAndReloads) {
    ASSERT_TRUE(qwtest::writeFile(dir.file("quenwick"), "config app '1'\n\toption name old\n"));
    // The narrow mode is set so that a save which replaced the file without carrying the mode over
    // would show up in the stat check below.
    chmod(dir.file("quenwick").c_str(), 0600);
    Pkg p(qwUciLoad("quenwick"));
    ASSERT_NE(p, nullptr);
    QwUciSection *a = qwUciSectionFind(p.get(), "app", "1");
    ASSERT_EQ(qwUciOptionSet(a, "name", "new 'one'"), 0);
    QwUciSection *d = qwUciSectionAdd(p.get(), "device", "0004A30B001C0530");
    // The first section is used again after another was added, so section pointers have to survive
    // an add to the same package.
    ASSERT_EQ(qwUciListAdd(a, "device", "0004A30B001C0530"), 0);
    ASSERT_EQ(qwUciOptionSet(d, "mode", "abp"), 0);
    ASSERT_EQ(qwUciSave(p.get()), 0) << qwUciLastError();

    struct stat st;
    ASSERT_EQ(stat(dir.file("quenwick").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    Pkg again(qwUciLoad("quenwick"));
    ASSERT_NE(again, nullptr);
    EXPECT_STREQ(qwUciOptionGet(qwUciSectionFind(again.get(), "app", "1"), "name"), "new 'one'");
    // A null name matches on the type alone, which is enough here because the package has one
    // device section.
    EXPECT_STREQ(qwUciOptionGet(qwUciSectionFind(again.get(), "device", nullptr), "mode"), "abp");
    // No temporary file is left behind; only the package and its lock file remain.
    std::string ls = qwtest::readFile(dir.file("quenwick"));
    EXPECT_NE(ls.find("list device '0004A30B001C0530'"), std::string::npos) << ls;
    // ls -A includes dot files, so a hidden temporary file would be counted too. The shell's test
    // exits with 0 when exactly two entries are found.
    EXPECT_EQ(system(("test $(ls -A " + dir.path() + " | wc -l) -eq 2").c_str()), 0);
}

TEST_F(ConfDir, SaveRefusesPackageWithUnreadableLines) {
    std::string text = "config a b\n\toption x 'unterminated\n";
    ASSERT_TRUE(qwtest::writeFile(dir.file("broken"), text));
    Pkg p(qwUciLoad("broken"));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(qwUciErrorCount(p.get()), 1);
    // The package holds just what could be read, so saving it would drop the broken line from the
    // file. The save fails instead and the text on disk stays the same byte for byte.
    EXPECT_EQ(qwUciSave(p.get()), -1);
    EXPECT_EQ(qwtest::readFile(dir.file("broken")), text);
}

TEST_F(ConfDir, ConcurrentWritersNeverInterleave) {
    // Several processes save large packages at once; the file is always one whole package.
    constexpr int kWriters = 4;
    pid_t pids[kWriters];
    for (int w = 0; w < kWriters; ++w) {
        pids[w] = fork();
        ASSERT_GE(pids[w], 0);
        // The child leaves through _exit, so the fixture's destructors and the test framework's
        // own shutdown run in the parent alone. Its failures travel back as the exit status.
        if (pids[w] == 0) {
            for (int round = 0; round < 20; ++round) {
                QwUciPackage *p = qwUciCreate("shared");
                QwUciSection *s = qwUciSectionAdd(p, "writer", "w");
                for (int i = 0; i < 300; ++i) {
                    // All 300 options carry the writer's number, so a file mixed from two writers
                    // would show different values.
                    qwUciOptionSet(s, ("o" + std::to_string(i)).c_str(), std::to_string(w).c_str());
                }
                int rc = qwUciSave(p);
                qwUciUnload(p);
                if (rc != 0) {
                    _exit(1);
                }
            }
            _exit(0);
        }
    }
    for (int i = 0; i < 50; ++i) {
        std::string text = qwtest::readFile(dir.file("shared"));
        // The reader starts while the children may not have saved yet, so empty text is skipped
        // rather than treated as a failure.
        if (text.empty()) {
            continue;
        }
        Pkg p = parse(text);
        ASSERT_EQ(qwUciErrorCount(p.get()), 0);
        QwUciSection *s = qwUciSectionAt(p.get(), 0);
        ASSERT_EQ(qwUciOptionCount(s), 300);
        std::string first = qwUciOptionGet(s, "o0");
        // First and last option must come from the same writer, and the count of 300 above catches
        // a file that was cut short.
        EXPECT_EQ(std::string(qwUciOptionGet(s, "o299")), first);
    }
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        // A child killed by a signal fails this too, because the exit code is looked at only after
        // a normal exit.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

TEST_F(ConfDir, LockedReadModifyWriteLosesNoUpdate) {
    // Each process adds its own sections one save at a time; none of them may be lost.
    constexpr int kWriters = 3, kRounds = 15;
    pid_t pids[kWriters];
    for (int w = 0; w < kWriters; ++w) {
        pids[w] = fork();
        ASSERT_GE(pids[w], 0);
        if (pids[w] == 0) {
            for (int round = 0; round < kRounds; ++round) {
                // No file exists at the start, so the locked load must hand the first writer a
                // package, not null. Without a lock held from load to save, two processes could
                // start from the same content and the later save would drop the earlier section.
                QwUciPackage *p = qwUciLoadLocked("quenwick");
                if (!p) {
                    _exit(1);
                }
                // Names such as d2_14 are unique per writer and round, so no add reuses a section
                // and the final count must be 3 * 15 = 45.
                std::string name = "d" + std::to_string(w) + "_" + std::to_string(round);
                QwUciSection *s = qwUciSectionAdd(p, "device", name.c_str());
                int rc = s ? qwUciSave(p) : -1;
                qwUciUnload(p);
                if (rc != 0) {
                    _exit(1);
                }
            }
            _exit(0);
        }
    }
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    Pkg p(qwUciLoad("quenwick"));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(qwUciSectionCount(p.get()), kWriters * kRounds);
}

TEST_F(ConfDir, PathLookupsAndSet) {
    ASSERT_TRUE(qwtest::writeFile(dir.file("lora_pkt_fwd"),
                                  "config gateway_conf 'gateway_conf'\n"
                                  "\toption gateway_ID 'AA555A0000000101'\n"
                                  "config sx1301 'sx1301_0'\n\toption radio_0_freq 867500000\n"
                                  "config sx1301 'sx1301_1'\n\toption radio_0_freq 868500000\n"
                                  "\tlist l a\n"));
    struct Case {
        const char *path, *value;
    };
    // A section is given by name or as @type[n], where a negative n counts from the end and a
    // missing index means the first. Lists, a path without an option, an index out of range and a
    // malformed index all give null.
    const Case cases[] = {
        {"lora_pkt_fwd.gateway_conf.gateway_ID", "AA555A0000000101"},
        {"lora_pkt_fwd.@sx1301[0].radio_0_freq", "867500000"},
        {"lora_pkt_fwd.@sx1301[-1].radio_0_freq", "868500000"},
        {"lora_pkt_fwd.@sx1301.radio_0_freq", "867500000"},
        {"lora_pkt_fwd.@sx1301[2].radio_0_freq", nullptr},
        {"lora_pkt_fwd.sx1301_1.l", nullptr}, // a list
        {"lora_pkt_fwd.gateway_conf.missing", nullptr},
        {"lora_pkt_fwd.gateway_conf", nullptr},
        {"missing.a.b", nullptr},
        {"lora_pkt_fwd.@sx1301[x].radio_0_freq", nullptr},
        {"", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        char *v = qwUciPathGet(c.path);
        if (c.value) {
            ASSERT_NE(v, nullptr);
            EXPECT_STREQ(v, c.value);
        } else {
            EXPECT_EQ(v, nullptr);
        }
        // The caller owns the returned string; free accepts null, so the failing cases need no
        // branch.
        std::free(v);
    }
    // Setting creates a missing option in an existing section but does not create a missing
    // section.
    EXPECT_EQ(qwUciPathSet("lora_pkt_fwd.gateway_conf.server_address", "127.0.0.1"), 0);
    EXPECT_EQ(qwUciPathSet("lora_pkt_fwd.nosection.server_address", "x"), -1);
    char *v = qwUciPathGet("lora_pkt_fwd.gateway_conf.server_address");
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "127.0.0.1");
    std::free(v);
}

TEST(UciConfDir, EnvironmentAndSetter) {
    // Both sources are cleared first, since the environment of the test run may already define the
    // variable. The order shown is setter, then environment, then the built-in default.
    qwUciConfDirSet(nullptr);
    unsetenv("QW_UCI_CONFDIR");
    EXPECT_STREQ(qwUciConfDirGet(), "/etc/config");
    setenv("QW_UCI_CONFDIR", "/tmp/x", 1);
    EXPECT_STREQ(qwUciConfDirGet(), "/tmp/x");
    qwUciConfDirSet("/tmp/y");
    EXPECT_STREQ(qwUciConfDirGet(), "/tmp/y");
    // Setter and variable are process-wide, so both are cleared again for the tests that follow.
    qwUciConfDirSet(nullptr);
    unsetenv("QW_UCI_CONFDIR");
}

} // namespace
