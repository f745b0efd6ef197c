// Journal files of any content through the reader: it must never read past the data, and
// every record it hands over must be exactly the bytes it was read from (encode(read) ==
// input slice), so a damaged file can only lose records, never change them.
#include "store/dbJournal.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

struct Walk {
    const uint8_t *data;
    size_t at;
};

void visit(const DbJournalRecord &r, void *context) {
    auto *w = static_cast<Walk *>(context);
    uint8_t buf[DBJ_RECORD_MAX];
    size_t n = dbJournalEncode(r, buf);
    if (n == 0) {
        std::abort();
    }
    // Unknown kinds are skipped by the reader: move past intact records of any kind.
    while (w->data[w->at] != r.kind || std::memcmp(buf, w->data + w->at, n) != 0) {
        size_t body = (size_t)w->data[w->at + 2] | (size_t)w->data[w->at + 3] << 8;
        if (w->data[w->at] == DBJ_SESSION || w->data[w->at] == DBJ_MARKS ||
            w->data[w->at] == DBJ_NONCE) {
            std::abort(); // a known record handed over with other bytes than it was read from
        }
        w->at += DBJ_HEADER + body + DBJ_TRAILER;
    }
    w->at += n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Walk w = {data, 0};
    DbJournalScan scan = dbJournalScan(data, size, visit, &w);
    if (scan.goodBytes > size || w.at > scan.goodBytes) {
        std::abort();
    }
    if (scan.stopped == nullptr && scan.goodBytes != size) {
        std::abort();
    }
    return 0;
}
