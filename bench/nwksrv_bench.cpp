// DevAddr lookup with a realistic registry: 10,000 joined motes in 128 buckets.
#include "nwksrv/nwksrv.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

// Times DevAddr lookups that hit and lookups that miss against one shared registry. Both
// benchmarks call registry() ahead of their loop, so the first call fills it outside the timed
// part and later calls reuse it.
constexpr uint32_t kMotes = 10000;
constexpr uint32_t kNetIdBits = 0x26000000; // OTAA addresses: NetID above a counter

struct Registry {
    std::vector<std::unique_ptr<Mote>> motes;
    Registry() {
        regionSelect("EU868");
        for (uint32_t i = 0; i < kMotes; i++) {
            // Each mote is its own heap object, so the raw pointers given to nsMoteAdd stay valid
            // while the vector grows.
            motes.push_back(std::make_unique<Mote>());
            Mote *m = motes.back().get();
            nsMoteInit(m);
            m->dev_eui = 0x70B3D57ED0000000ull + i;
            m->dev_addr = kNetIdBits | (i + 1);
            nsMoteAdd(m);
            nsMoteIndexByAddr(m);
        }
    }
};

Registry &registry() {
    static Registry r;
    return r;
}

void BM_nsMoteFindByAddr(benchmark::State &state) {
    registry();
    uint32_t i = 0;
    for (auto _ : state) {
        // 7919 shares no factor with 10,000, so the first 10,000 passes look up each address once:
        // i = 7919 gives 7920, address 0x26001EF0.
        Mote *m = nsMoteFindByAddr(kNetIdBits | (i % kMotes + 1));
        benchmark::DoNotOptimize(m);
        i += 7919; // spread over every bucket and chain depth
    }
    state.counters["sizeof(Mote)"] = sizeof(Mote);
    state.counters["motes"] = kMotes;
}
BENCHMARK(BM_nsMoteFindByAddr);

void BM_nsMoteFindByAddrMiss(benchmark::State &state) {
    registry();
    uint32_t i = 0;
    for (auto _ : state) {
        // The upper bits differ from kNetIdBits, so none of these addresses is registered.
        Mote *m = nsMoteFindByAddr(0x04000000 | (i & 0xFFFF));
        benchmark::DoNotOptimize(m);
        i += 13;
    }
}
BENCHMARK(BM_nsMoteFindByAddrMiss);

} // namespace
