// Reading the JSON of one PUSH_DATA: the single-pass scanner against json-c (tree, then member
// look-ups), on packet-forwarder documents of one and eight frames and of a status report with
// one frame. The records go to a sink that drops them.
#include "gwbridge/gwBridgeJsonScan.h"

#include "nwksrv/nwksrv.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// The index changes only two fields: tmst starts at 3512348611 and rises by 1000 per frame, and
// chan is i % 8, so eight frames use channels 0 to 7. The data text is 32 Base64 characters with
// one padding sign, which decodes to the 23 bytes that size announces.
std::string element(int i) {
    return R"({"tmst":)" + std::to_string(3512348611u + 1000u * i) +
           R"(,"time":"2013-03-31T16:21:17.528002Z","tmms":1048258895528,"chan":)" +
           std::to_string(i % 8) +
           R"(,"rfch":0,"freq":868.100000,"stat":1,"modu":"LORA","datr":"SF7BW125",)"
           R"("codr":"4/5","lsnr":-7.2,"rssi":-95,"size":23,)"
           R"("data":"QAQDAgGAAQABZty1fGbkFDy6Rdn8+Xg="})";
}

const std::string &document(int64_t which) {
    // Built once, on the first call, so no string work falls inside a timed loop. The index is not
    // checked: it must stay within 0 to 2, as DenseRange(0, 2) ensures.
    static const std::string docs[] = {
        R"({"rxpk":[)" + element(0) + "]}",
        [] {
            std::string s = R"({"rxpk":[)";
            for (int i = 0; i < 8; ++i) {
                s += (i ? "," : "") + element(i);
            }
            return s + "]}";
        }(),
        R"({"rxpk":[)" + element(0) +
            R"(],"stat":{"time":"2014-01-12 08:59:28 GMT","lati":46.24000,"long":3.25230,)"
            R"("alti":145,"rxnb":2,"rxok":2,"rxfw":2,"ackr":100.0,"dwnb":2,"txnb":2}})",
    };
    return docs[which];
}

// Same order as the documents above, since one index picks both.
const char *const kLabels[] = {"1 rxpk", "8 rxpk", "stat + 1 rxpk"};

// Both readers report to this same sink, so its cost is equal for them. Neither callback reads its
// first argument.
const GwPushSink kDrop = {
    nullptr,
    [](void *, Gateway *gw) { benchmark::DoNotOptimize(gw->rxPacketsReceived); },
    [](void *, Gateway *, const UplinkFrameRecord *f) { benchmark::DoNotOptimize(f->size); },
};

void BM_PushDataJsonc(benchmark::State &state) {
    const std::string &doc = document(state.range(0));
    const auto *text = reinterpret_cast<const uint8_t *>(doc.data());
    Gateway gw{};
    for (auto _ : state) {
        // The tree lives for one pass, so its destruction is timed along with the parsing and the
        // look-ups.
        JsonPtr root = gwBridgeJsonParse(text, doc.size());
        gwBridgeReadPush(root.get(), &gw, kDrop);
    }
    state.SetLabel(kLabels[state.range(0)]);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_PushDataJsonc)->DenseRange(0, 2);

void BM_PushDataScanner(benchmark::State &state) {
    const std::string &doc = document(state.range(0));
    const auto *text = reinterpret_cast<const uint8_t *>(doc.data());
    Gateway gw{};
    // A trial run before timing: a document the scanner refuses would otherwise be timed as a very
    // quick read. After SkipWithError the loop below is not entered.
    if (!gwBridgeScanPush(text, doc.size(), &gw, kDrop)) {
        state.SkipWithError("document not taken by the scanner");
    }
    for (auto _ : state) {
        bool taken = gwBridgeScanPush(text, doc.size(), &gw, kDrop);
        benchmark::DoNotOptimize(taken);
    }
    state.SetLabel(kLabels[state.range(0)]);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_PushDataScanner)->DenseRange(0, 2);

} // namespace
