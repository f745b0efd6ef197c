// Session store figures with 10,000 devices: row updates on the working copy (the network
// server's storage point after every uplink and downlink) and the restore at start-up.
#include "nwksrv/nwksrv.h"
#include "store/store.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Times writing device rows one by one and restoring 10,000 devices from the stored file. One
// shared fixture picks a directory, writes a row per device and closes the store, so each
// benchmark has to open it and close it again itself. The update run changes the fixture's own
// motes, while the restore run fills a separate set that starts with nothing but the EUI.
constexpr uint32_t kMotes = 10000;

struct Fixture {
    std::string dir;
    std::string persistent;
    std::vector<std::unique_ptr<Mote>> motes;

    Fixture() {
        const char *env = std::getenv("QW_STORE_WORKDIR");
        // A non-empty QW_STORE_WORKDIR wins, then /dev/shm when it is writable, then /tmp; the
        // choice decides which file system the figures measure.
        std::string base = env && *env ? env : access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string tmpl = base + "/qwstorebench.XXXXXX";
        // mkdtemp replaces the X characters in place, so it needs a writable, NUL-terminated copy.
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        dir = mkdtemp(buf.data()) ? buf.data() : "/tmp";
        persistent = dir + "/mote_db";
        dbWorkDirSet(dir.c_str());
        regionSelect("EU868");
        if (dbSqliteInit(persistent.c_str()) != 0) {
            std::abort();
        }
        for (uint32_t i = 0; i < kMotes; i++) {
            motes.push_back(std::make_unique<Mote>());
            Mote *m = motes.back().get();
            nsMoteInit(m);
            m->dev_eui = 0x70B3D57ED0000000ull + i;
            m->dev_addr = 0x26000000u | (i + 1);
            // The low byte of i fills both keys, inverted in the second: device 1 gets 0x01 and
            // 0xFE bytes. The patterns repeat every 256 devices.
            m->nwks_key.fill((uint8_t)i);
            m->apps_key.fill((uint8_t)~i);
            dbUpdateMoteEntry(m);
        }
        dbClose(); // flash copy for the restore figure
    }
    ~Fixture() {
        std::string cmd = "rm -rf '" + dir + "'";
        if (std::system(cmd.c_str()) != 0) {
            // best effort
        }
    }
};

Fixture &fixture() {
    static Fixture f;
    return f;
}

void BM_UpdateMoteEntry(benchmark::State &state) {
    Fixture &f = fixture();
    if (dbSqliteInit(f.persistent.c_str()) != 0) {
        state.SkipWithError("store did not open");
        return;
    }
    uint32_t i = 0;
    for (auto _ : state) {
        // The counters live in the shared fixture and keep rising when the library runs this
        // function again with more iterations, although i restarts at 0.
        Mote *m = f.motes[i % kMotes].get();
        m->fcnt_up++;
        m->fcnt_down++;
        m->uplink_count++;
        m->last_seen = 1700000000u + i;
        if (dbUpdateMoteEntry(m) != 0) {
            state.SkipWithError("update failed");
            break;
        }
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
    // kIsRate divides the iterations by the elapsed time and kInvert turns that into time per
    // update: 1,000 updates in 0.02 s are 50,000 per second, or 0.00002 s each.
    state.counters["us_per_update"] = benchmark::Counter(
        (double)state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    dbClose();
}
// Wall-clock time also counts waiting for file access, which CPU time would leave out.
BENCHMARK(BM_UpdateMoteEntry)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

// Start-up after a reboot: the working copy is gone and is seeded from flash, then every
// configured device is restored and the stored addresses are observed.
void BM_Restore10k(benchmark::State &state) {
    Fixture &f = fixture();
    std::vector<std::unique_ptr<Mote>> fresh;
    for (uint32_t i = 0; i < kMotes; i++) {
        fresh.push_back(std::make_unique<Mote>());
        nsMoteInit(fresh.back().get());
        // Nothing but the EUI is set after nsMoteInit, so the address and keys have to come from
        // the store.
        fresh.back()->dev_eui = 0x70B3D57ED0000000ull + i;
    }
    std::string working = f.dir + "/.mote_db";
    for (auto _ : state) {
        state.PauseTiming();
        // Removed with the clock stopped: the seeding of a new working copy belongs to the figure,
        // the deletion does not.
        unlink(working.c_str());
        state.ResumeTiming();
        if (dbSqliteInit(f.persistent.c_str()) != 0) {
            state.SkipWithError("store did not open");
            break;
        }
        for (auto &m : fresh) {
            // The same objects are restored in each iteration, so the mark left by the previous
            // pass is cleared first.
            m->stored = 0;
            dbRestoreMoteEntry(m.get());
        }
        dbRestoreNwkAddr(lwNwkAddrObserve);
        state.PauseTiming();
        dbClose();
        state.ResumeTiming();
    }
    state.counters["devices"] = kMotes;
}
BENCHMARK(BM_Restore10k)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

} // namespace
