// Package texts that must read back to the same values after export: cases found by fuzzing.
#include "platform/uci/uci.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A NUL inside any word of a statement: the statement is an error of the package (so it is
// never saved) rather than a value that a C string and the written file would cut short.
TEST(UciRobust, NulInsideAWordMakesTheLineAnError) {
    struct Case {
        const char *name;
        std::string text;
    };
    const Case cases[] = {
        {"quoted value", std::string("config a\n\toption o 'x\0y'\n", 25)},
        {"bare value", std::string("config a\n\toption o x\0y\n", 23)},
        {"option name", std::string("config a\n\toption o\0p v\n", 23)},
        {"section name", std::string("config a 'n\0m'\n", 15)},
        {"list value", std::string("config a\n\tlist l 'x\0'\n", 22)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QwUciPackage *pkg = qwUciLoadText("t", c.text.data(), c.text.size());
        ASSERT_EQ(qwUciErrorCount(pkg), 1);
        EXPECT_NE(std::strstr(qwUciErrorText(pkg, 0), "NUL"), nullptr);
        qwUciUnload(pkg);
    }
}

// Texts that read without errors export to text that reads back the same.
TEST(UciRobust, ExportReadsBackTheSameValues) {
    const char *texts[] = {
        "config t 'n'\n\toption a 'it'\\''s'\n\tlist l \"x\\\"y\"\n\tlist l 'multi\nline'\n",
        "config t\n\toption joined 'a'\"b\"c\n\toption cont first\\\n",
        "config t ''\n\toption e ''\n\toption hash 'a#b'\n",
    };
    for (const char *text : texts) {
        SCOPED_TRACE(text);
        QwUciPackage *pkg = qwUciLoadText("t", text, std::strlen(text));
        ASSERT_EQ(qwUciErrorCount(pkg), 0);
        char *out = qwUciExport(pkg);
        QwUciPackage *back = qwUciLoadText("t", out, std::strlen(out));
        EXPECT_EQ(qwUciErrorCount(back), 0);
        char *again = qwUciExport(back);
        EXPECT_STREQ(out, again);
        ASSERT_EQ(qwUciSectionCount(back), qwUciSectionCount(pkg));
        for (int i = 0; i < qwUciSectionCount(pkg); ++i) {
            QwUciSection *a = qwUciSectionAt(pkg, i), *b = qwUciSectionAt(back, i);
            EXPECT_STREQ(qwUciSectionName(a), qwUciSectionName(b));
            ASSERT_EQ(qwUciOptionCount(a), qwUciOptionCount(b));
            for (int j = 0; j < qwUciOptionCount(a); ++j) {
                int list = 0;
                const char *name = qwUciOptionNameAt(a, j, &list);
                if (!list) {
                    EXPECT_STREQ(qwUciOptionGet(a, name), qwUciOptionGet(b, name));
                }
            }
        }
        std::free(again);
        std::free(out);
        qwUciUnload(back);
        qwUciUnload(pkg);
    }
}

} // namespace
