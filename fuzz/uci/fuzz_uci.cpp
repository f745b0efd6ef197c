// Arbitrary text through the UCI reader. A package read without errors must export to text
// that reads back to the same sections, options and values without errors. The input is also
// set, piece by piece, as option and list values through the change functions (values may hold
// any text but NUL), and that package must survive the same round trip.
#include "platform/uci/uci.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void check(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

bool same(const char *a, const char *b) {
    return a && b && std::strcmp(a, b) == 0;
}

// Same sections, options and values in the same order.
void checkEqual(const QwUciPackage *a, const QwUciPackage *b) {
    check(qwUciSectionCount(a) == qwUciSectionCount(b));
    for (int i = 0; i < qwUciSectionCount(a); ++i) {
        QwUciSection *sa = qwUciSectionAt(a, i);
        QwUciSection *sb = qwUciSectionAt(b, i);
        check(same(qwUciSectionType(sa), qwUciSectionType(sb)));
        check(same(qwUciSectionName(sa), qwUciSectionName(sb)));
        check(qwUciOptionCount(sa) == qwUciOptionCount(sb));
        for (int j = 0; j < qwUciOptionCount(sa); ++j) {
            int listA = -1, listB = -1;
            const char *name = qwUciOptionNameAt(sa, j, &listA);
            check(same(name, qwUciOptionNameAt(sb, j, &listB)) && listA == listB);
            if (listA) {
                int n = qwUciListCount(sa, name);
                check(n == qwUciListCount(sb, name));
                for (int k = 0; k < n; ++k) {
                    check(same(qwUciListGet(sa, name, k), qwUciListGet(sb, name, k)));
                }
            } else {
                check(same(qwUciOptionGet(sa, name), qwUciOptionGet(sb, name)));
            }
        }
    }
}

void roundTrip(const QwUciPackage *pkg) {
    char *text = qwUciExport(pkg);
    check(text != nullptr);
    QwUciPackage *back = qwUciLoadText("fuzz", text, std::strlen(text));
    check(qwUciErrorCount(back) == 0);
    checkEqual(pkg, back);
    qwUciUnload(back);
    std::free(text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *text = reinterpret_cast<const char *>(data);
    QwUciPackage *pkg = qwUciLoadText("fuzz", text, size);
    for (int i = 0; i < qwUciErrorCount(pkg); ++i) {
        check(qwUciErrorText(pkg, i) != nullptr);
    }
    if (qwUciErrorCount(pkg) == 0) {
        roundTrip(pkg);
    }
    qwUciUnload(pkg);

    // Values set through the change functions: the input cut at NULs and newlines alternately
    // into option and list values.
    QwUciPackage *made = qwUciCreate("fuzz");
    QwUciSection *s = qwUciSectionAdd(made, "section_type", "name");
    check(s != nullptr);
    std::string cur;
    int piece = 0;
    for (size_t i = 0; i <= size; ++i) {
        if (i < size && data[i] != 0 && data[i] != 0xff) {
            cur.push_back(static_cast<char>(data[i]));
            continue;
        }
        std::string opt = "o" + std::to_string(piece % 4);
        if (piece % 2) {
            check(qwUciListAdd(s, opt.c_str(), cur.c_str()) == 0);
        } else {
            check(qwUciOptionSet(s, opt.c_str(), cur.c_str()) == 0);
        }
        cur.clear();
        ++piece;
    }
    roundTrip(made);
    qwUciUnload(made);
    return 0;
}
