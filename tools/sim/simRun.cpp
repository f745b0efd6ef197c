// The run: places gateways and devices, paces joins and uplinks from one tick timer, decides
// which gateways hear each transmission, and routes each PULL_RESP to the device it is for,
// checking its timing against the device's receive windows.
#include "tools/sim/sim.h"

#include "lorawan/lorawan.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace {

// Distance between neighbouring gateways on the grid that simRunInit lays out. The size of the
// area, and so the distance of devices from gateways, follows from it.
constexpr double kGatewaySpacingMetres = 2500.0;
constexpr double kNoiseFloorDbm = -117.0; // 125 kHz channel, 6 dB noise figure
constexpr uint32_t kJoinRx1Us = 5000000;  // EU868 JOIN_ACCEPT_DELAY1
constexpr int64_t kJoinRetryUs = 7000000; // a device retries after both join windows closed
constexpr int32_t kTooLateUs = 30000;     // a packet forwarder refuses less lead than this
// A class A downlink with at least this lead before RX1 counts as early, in the totals and per
// step.
constexpr int32_t kEarlyUs = 500000;
constexpr uint32_t kChannels[] = {868100000, 868300000, 868500000};

// SNR a demodulator needs per spreading factor, SF7..SF12.
constexpr double kSnrFloor[] = {-7.5, -10.0, -12.5, -15.0, -17.5, -20.0};

// Every gateway has its own counter, so the same tmst on two gateways names different moments. The
// gateway goes into the high 32 bits to keep them apart: gateway 2 with tmst 5 gives 0x200000005.
uint64_t joinKey(int gateway, uint32_t tmst) {
    return static_cast<uint64_t>(gateway) << 32 | tmst;
}

// Sends one frame over the simulated air: picks the gateways that hear it, the channel and the
// rate, and queues an rxpk at each of those gateways. The list left in d->heard is what
// simRunDownlink later measures the receive windows against, so it describes the last transmission
// only.
void transmit(SimRun *r, SimDevice *d, const uint8_t *phy, size_t size, bool join) {
    int gw[SIM_MAX_HEARD];
    float rssi[SIM_MAX_HEARD], snr[SIM_MAX_HEARD];
    int n = simRunHearing(r, d, gw, rssi, snr);
    // The EU868 mapping, where DR 5 is SF7 and DR 0 is SF12. Under a band plan simRegionTransmit
    // replaces it, together with the channel and the bandwidth.
    int sf = 12 - d->dr;
    uint32_t freq = kChannels[r->rng() % 3];
    int bw = 125;
    if (d->radio.plan && !simRegionTransmit(r, d, size, &freq, &sf, &bw)) {
        n = 0; // on a channel no gateway listens on
    }
    d->heardCount = n;
    // Set even when no gateway hears the frame, since the join retry and the gap between uplinks
    // run from the device's own transmission.
    d->lastTxUs = simNowUs();
    for (int i = 0; i < n; i++) {
        SimGateway *g = &r->gateways[static_cast<size_t>(gw[i])];
        SimRxpk x{};
        x.tmst = simGwTmst(g);
        x.freqHz = freq;
        x.chan = static_cast<int>(freq == kChannels[0] ? 0 : freq == kChannels[1] ? 1 : 2);
        x.sf = sf;
        x.bwKHz = bw;
        x.rssi = rssi[i];
        x.snr = snr[i];
        x.phy = phy;
        x.size = size;
        simGwQueueRxpk(g, x);
        d->heard[i] = SimHeard{gw[i], x.tmst};
        if (join) {
            // The accept may arrive for RX1 or for RX2 one second later, at any gateway that heard
            // the request, so both times are entered for each. The sum wraps at 32 bits as the
            // gateway counter does: tmst 4294000000 plus 5000000 becomes 4032704.
            r->joinWait[joinKey(gw[i], x.tmst + kJoinRx1Us)] = d->index;
            r->joinWait[joinKey(gw[i], x.tmst + kJoinRx1Us + 1000000)] = d->index;
        }
    }
}

// Removes the entries transmit made for the device's last join request, by rebuilding the same
// keys from d->heard. It must therefore run before the next transmission overwrites that list, or
// the old entries would stay in the map.
void forgetJoinWait(SimRun *r, const SimDevice *d) {
    for (int i = 0; i < d->heardCount; i++) {
        r->joinWait.erase(joinKey(d->heard[i].gateway, d->heard[i].tmst + kJoinRx1Us));
        r->joinWait.erase(joinKey(d->heard[i].gateway, d->heard[i].tmst + kJoinRx1Us + 1000000));
    }
}

void sendJoin(SimRun *r, SimDevice *d) {
    // A request still pending here was never answered. Its windows are dropped first, so that a
    // late accept for it is counted as unmatched and not given to the device.
    if (d->isJoinPending) {
        forgetJoinWait(r, d);
        r->st.joinTimeouts++;
    }
    uint8_t phy[LW_JOIN_REQUEST_SIZE];
    size_t n = simDeviceJoinRequest(d, phy);
    d->isJoinPending = true;
    transmit(r, d, phy, n, true);
    r->st.joinRequests++;
}

void sendUplink(SimRun *r, SimDevice *d) {
    uint8_t phy[LW_PHY_MAX];
    // The counter and the ACK flag are taken before simDeviceDataUplink runs, so they are the
    // values this frame is built from.
    uint32_t fcnt = d->fcntUp;
    bool acking = d->ackPending;
    // A ring of 16 send times, indexed by the low four bits of the frame counter: FCnt 35 goes to
    // slot 3 and replaces FCnt 19. After transmit the entry is set to lastTxUs, the same time that
    // decides the uplink's step.
    d->sentUsByFcnt[fcnt & 15] = simNowUs();
    size_t n = simDeviceDataUplink(d, phy);
    transmit(r, d, phy, n, false);
    d->sentUsByFcnt[fcnt & 15] = d->lastTxUs;
    d->uplinksSent++;
    // Compared for equality so that a device is counted once, at its last planned uplink. Devices
    // with LPTP uplinks are not limited by this number and are not counted here.
    if (d->uplinksSent == r->sc.uplinksPerDevice && d->kind.lptpUp == 0) {
        r->devicesDone++;
    }
    if (d->kind.confirmed) {
        d->confirmedSent++;
    }
    if (acking) {
        d->ackUplinks++;
    }
    r->st.uplinks++;
    if (r->sc.verbose) {
        printf("[sim] %016llx uplink FCnt %u%s, port %d, %d bytes, heard by %d gateway(s)\n",
               static_cast<unsigned long long>(d->keys.devEui), fcnt,
               d->kind.confirmed ? " confirmed" : "", d->kind.fport, d->kind.payloadLen,
               d->heardCount);
    }
    int step = simRunStepOf(r, d->lastTxUs);
    // Step -1 lies before the uplink phase, and a step equal to the count lies after a timed run.
    // Such uplinks enter the totals but no step.
    if (step >= 0 && static_cast<size_t>(step) < r->stepUplinks.size()) {
        r->stepUplinks[static_cast<size_t>(step)]++;
    }
}

// User plus system time of the process so far, or -1 when there is no pid or /proc cannot be read.
// The value is cumulative, so only the difference of two samples says anything about a step.
long daemonCpuUs(int pid) {
    if (pid <= 0) {
        return -1;
    }
    char path[64], buf[1024];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE *f = fopen(path, "r");
    if (f == nullptr) {
        return -1;
    }
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    // The command name stands in parentheses and may itself hold spaces or parentheses, so the
    // fields are counted from the last closing one.
    const char *p = strrchr(buf, ')');
    unsigned long utime = 0, stime = 0;
    // Fields after the command: state, then 10 numbers before utime (field 14) and stime (15).
    if (p == nullptr ||
        sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) {
        return -1;
    }
    // The kernel counts in clock ticks. At 100 ticks per second one tick is 10000 us, so 250 ticks
    // give 2500000 us.
    return static_cast<long>((utime + stime) * (1000000 / sysconf(_SC_CLK_TCK)));
}

long daemonRssKb(int pid) {
    if (pid <= 0) {
        return -1;
    }
    char path[64], line[256];
    snprintf(path, sizeof path, "/proc/%d/status", pid);
    FILE *f = fopen(path, "r");
    if (f == nullptr) {
        return -1;
    }
    long kb = -1;
    while (fgets(line, sizeof line, f) != nullptr) {
        // On other lines sscanf matches nothing and leaves kb at -1, which is also the result when
        // the process has no VmRSS line.
        if (sscanf(line, "VmRSS: %ld", &kb) == 1) {
            break;
        }
    }
    fclose(f);
    return kb;
}

// The step must not be negative. A step past the last one keeps the last rate.
double offeredRate(const SimRun *r, int step) {
    if (r->sc.rateSteps.empty()) {
        return r->sc.rate;
    }
    return r->sc.rateSteps[static_cast<size_t>(
        std::min<int>(step, static_cast<int>(r->sc.rateSteps.size()) - 1))];
}

// Runs once, when uplinks may begin, and sizes the per-step counters that the other functions
// index. A run without rate steps is a single step. The CPU and memory lists get one entry more
// than there are steps, for the end of the last one, and entry 0 is sampled here.
void startUplinkPhase(SimRun *r, int64_t now) {
    r->uplinkPhase = true;
    r->uplinkStartUs = now;
    size_t steps = r->sc.rateSteps.empty() ? 1 : r->sc.rateSteps.size();
    double stepUs = r->sc.rateSteps.empty() ? r->sc.duration * 1e6 : r->sc.stepSeconds * 1e6;
    for (size_t i = 0; i < steps; i++) {
        r->stepStartUs.push_back(now + static_cast<int64_t>(stepUs * static_cast<double>(i)));
    }
    r->stepUplinks.assign(steps, 0);
    r->stepRx.assign(steps, 0);
    r->stepClassA.assign(steps, 0);
    r->stepEarly.assign(steps, 0);
    r->stepMissed.assign(steps, 0);
    r->stepLatency.assign(steps, {});
    r->stepCpuUs.assign(steps + 1, -1);
    r->stepRssKb.assign(steps + 1, -1);
    r->stepCpuUs[0] = daemonCpuUs(r->sc.daemonPid);
    r->stepRssKb[0] = daemonRssKb(r->sc.daemonPid);
}

// No join or uplink is sent after this. The loop keeps running for the drain time so that
// downlinks and application messages still under way can arrive.
void finishUplinks(SimRun *r, int64_t now) {
    r->uplinksDone = true;
    r->endUs = now + static_cast<int64_t>(r->sc.drainMs) * 1000;
}

// One pass of the simulation, about every millisecond: joins, start of the uplink phase, step
// samples, uplinks, application, gateways, end of run. The timer fires once per registration, so
// each path that continues the run must register it again. Pacing uses the time that really
// passed, so a late tick does not lower the rate.
void tick(void *context) {
    auto *r = static_cast<SimRun *>(context);
    int64_t now = simNowUs();
    double dt = static_cast<double>(now - r->lastTickUs) / 1e6;
    r->lastTickUs = now;
    size_t count = r->devices.size();

    // Traffic waits until every gateway's PULL_DATA was answered (the server knows where to
    // send downlinks), for at most 15 s.
    if (!r->gatewaysReady) {
        bool all = true;
        for (const SimGateway &g : r->gateways) {
            all = all && g.pullAcked > 0;
        }
        if (!all && now - r->startUs < 15000000) {
            evloopTimeoutRegister(&r->tick, 0, 1000);
            return;
        }
        r->gatewaysReady = true;
        r->joinCredit = 0;
    }

    // Joins: every OTAA device that is not joined, paced, retried after both windows.
    r->joinCredit = std::min(r->joinCredit + r->sc.joinRate * dt, r->sc.joinRate * 0.05 + 1);
    // Counted over a full pass: the loop goes on after the credit is spent, because a partial
    // count could reach zero too soon and start a timed run's uplinks with devices still unjoined.
    size_t unjoined = 0;
    for (size_t visited = 0; !r->allJoined && visited < count; visited++) {
        SimDevice *d = &r->devices[r->joinCursor];
        r->joinCursor = (r->joinCursor + 1) % count;
        if (d->kind.activation != SIM_OTAA || d->joined) {
            continue;
        }
        unjoined++;
        // A device without credit, or whose join windows may still be open, is skipped but stays
        // in the unjoined count.
        if (r->joinCredit < 1 || (d->isJoinPending && now - d->lastTxUs < kJoinRetryUs)) {
            continue;
        }
        if (r->uplinksDone) {
            continue;
        }
        sendJoin(r, d);
        r->joinCredit -= 1;
    }

    // Timed runs start their uplinks once every OTAA device has joined (or after the join
    // phase's bound), so that rates are measured on a settled network; counted runs start at once
    // and each device sends as soon as it has a session.
    r->allJoined = r->allJoined || unjoined == 0;
    // Timed runs have a duration or rate steps and end by the clock. Counted runs end when the
    // devices have sent their number of uplinks.
    bool timed = r->sc.duration > 0 || !r->sc.rateSteps.empty();
    if (!r->uplinkPhase && (!timed || unjoined == 0 || now - r->startUs > 75000000)) {
        startUplinkPhase(r, now);
    }
    if (r->uplinkPhase) {
        int s = simRunStepOf(r, now);
        // Takes the sample of each boundary passed since the last tick. If a slow tick skipped
        // several, they all get the present reading, so no entry is left at -1. After a timed run,
        // s equals the number of steps and fills the closing entry.
        while (r->sampledStep < s && r->sampledStep + 1 < static_cast<int>(r->stepCpuUs.size())) {
            r->sampledStep++;
            r->stepCpuUs[static_cast<size_t>(r->sampledStep)] = daemonCpuUs(r->sc.daemonPid);
            r->stepRssKb[static_cast<size_t>(r->sampledStep)] = daemonRssKb(r->sc.daemonPid);
        }
    }
    if (r->uplinkPhase && !r->uplinksDone) {
        int step = simRunStepOf(r, now);
        size_t steps = r->stepStartUs.size();
        if (timed && step >= static_cast<int>(steps)) {
            finishUplinks(r, now);
        } else {
            double rate = offeredRate(r, step);
            // Credit for uplinks, one per frame, capped at 50 ms worth plus one so that a stall is
            // not followed by a large burst. At 2000 per second a 1 ms tick adds 2 and the cap is
            // 101. The extra one matters at low rates: at 10 per second the cap would otherwise be
            // 0.5 and nothing could ever be sent.
            r->credit = std::min(r->credit + rate * dt, rate * 0.05 + 1);
            int64_t minGap = static_cast<int64_t>(r->sc.minGapMs) * 1000;
            // The loop stops when the credit is spent and the cursor stays where it is, so the
            // next tick goes on with the following device and all get their turn. The bound lets a
            // device send at most once per tick.
            for (size_t visited = 0; visited < count && r->credit >= 1; visited++) {
                SimDevice *d = &r->devices[r->cursor];
                r->cursor = (r->cursor + 1) % count;
                if (d->kind.lptpUp > 0) { // paced by its fragments and ACKs
                    if (d->joined && simLptpWantsUplink(r, d, now)) {
                        sendUplink(r, d);
                        r->credit -= 1;
                    }
                    continue;
                }
                // The first uplink does not wait for the gap, since lastTxUs may then still be the
                // time of the join request.
                if (!d->joined || (d->uplinksSent > 0 && now - d->lastTxUs < minGap)) {
                    continue;
                }
                if (r->sc.uplinksPerDevice > 0 && d->uplinksSent >= r->sc.uplinksPerDevice) {
                    continue;
                }
                sendUplink(r, d);
                r->credit -= 1;
            }
            if (r->sc.uplinksPerDevice > 0 && r->devicesDone == count) {
                finishUplinks(r, now);
            }
        }
    }
    if (!r->sc.mqttHost.empty()) {
        simAppPoll(&r->app, now);
    }
    // Comes after the joins and uplinks of this tick, so that frames queued at the same gateway
    // can leave together.
    for (SimGateway &g : r->gateways) {
        simGwFlush(&g);
    }
    // The normal end is the drain running out. The hard end stops a run whose joins or uplinks
    // never complete. The tick is not registered again, and evloopAbort lets simRunExecute go on
    // to its cleanup.
    if ((r->uplinksDone && now >= r->endUs) || now >= r->hardEndUs) {
        evloopAbort();
        return;
    }
    evloopTimeoutRegister(&r->tick, 0, 1000);
}

void progress(void *context) {
    auto *r = static_cast<SimRun *>(context);
    simReportProgress(r, stdout);
    evloopTimeoutRegister(&r->progressTimer, 1, 0);
}

} // namespace

// The monotonic clock does not jump when the system time is set, which the pacing and the
// latencies depend on. It has no relation to the time of day.
int64_t simNowUs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Index of the step that contains the time. It is -1 before the uplink phase and the number of
// steps after a timed run, so callers must check both ends before using it as an index.
int simRunStepOf(const SimRun *r, int64_t us) {
    if (r->stepStartUs.empty() || us < r->stepStartUs[0]) {
        return -1;
    }
    // upper_bound finds the first start after the time, and the step before it is the one wanted.
    // With starts at 0, 10 and 20 s, a time of exactly 10 s belongs to step 1.
    auto it = std::upper_bound(r->stepStartUs.begin(), r->stepStartUs.end(), us);
    int step = static_cast<int>(it - r->stepStartUs.begin()) - 1;
    // Past the last step's length (timed runs) counts as after the run.
    double len = r->sc.rateSteps.empty() ? r->sc.duration : r->sc.stepSeconds;
    // With three steps of 10 s, 30 s after the start gives 3, one past the last index. A counted
    // run has no length, so its only step stays open.
    if (len > 0 && step == static_cast<int>(r->stepStartUs.size()) - 1 &&
        us >= r->stepStartUs.back() + static_cast<int64_t>(len * 1e6)) {
        return step + 1;
    }
    return step;
}

// Builds the run from the scenario. The generator is seeded before anything is drawn, and changing
// the order of the draws changes what a given seed produces. Gateways keep a pointer to the run,
// so the record must stay at its address afterwards.
void simRunInit(SimRun *r, const SimScenario &sc) {
    *r = SimRun{}; // counters start at zero wherever the record lives
    r->sc = sc;
    r->rng.seed(sc.seed);
    int g = std::max(1, sc.gateways);
    // The smallest near-square grid that holds all gateways: 5 give 3 columns and 2 rows, an area
    // of 7500 by 5000 m.
    int cols = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(g))));
    int rows = (g + cols - 1) / cols;
    double width = cols * kGatewaySpacingMetres, height = rows * kGatewaySpacingMetres;
    r->gateways = std::vector<SimGateway>(static_cast<size_t>(g));
    for (int i = 0; i < g; i++) {
        SimGateway &gw = r->gateways[static_cast<size_t>(i)];
        gw.run = r;
        gw.index = i;
        // The EUI carries the low byte of the seed and the gateway's number from 1, so runs whose
        // seeds differ in that byte use different gateways. Seed 7 gives the first one
        // 0xAA555A0000070001.
        gw.eui = 0xAA555A0000000000ull | (static_cast<uint64_t>(sc.seed & 0xFF) << 16) |
                 static_cast<uint64_t>(i + 1);
        // The middle of the grid cell, so the first gateway stands at 1250, 1250 m.
        gw.x = (i % cols + 0.5) * kGatewaySpacingMetres;
        gw.y = (i / cols + 0.5) * kGatewaySpacingMetres;
        gw.counterOffset = static_cast<uint32_t>(r->rng());
        gw.nextToken = static_cast<uint16_t>(r->rng());
    }
    int index = 0;
    for (const SimDeviceGroup &grp : sc.groups) {
        for (int k = 0; k < grp.count; k++) {
            SimDevice d;
            simDeviceInit(&d, index, grp, sc);
            // Turns the device's position from a share of the area into metres, the unit
            // simRunHearing measures in. This comes before push_back, which stores a copy.
            d.x *= width;
            d.y *= height;
            r->devices.push_back(d);
            r->byEui[d.keys.devEui] = index;
            // An ABP device has its address from the start. That of an OTAA device is entered by
            // simRunDownlink once its join accept is taken.
            if (grp.activation == SIM_ABP) {
                r->byAddr[d.keys.devAddr] = index;
            }
            index++;
        }
    }
    simLptpInit(r);
}

// Fills gw, rssi and snr with the gateways that receive one transmission, strongest first, and
// returns their number. The arrays must hold SIM_MAX_HEARD entries. Fading is drawn anew for every
// gateway on each call, so the same device is heard by different gateways from one frame to the
// next.
int simRunHearing(SimRun *r, const SimDevice *d, int *gw, float *rssi, float *snr) {
    // 14 dBm through a suburban log-distance loss (125 dB at 1 km, exponent 3.8) with 6 dB of
    // fading per reception: with gateways 2.5 km apart a third of the uplinks reach one gateway.
    std::normal_distribution<double> fading(0.0, 6.0);
    // DR 5 gives index 0 and DR 0 index 5. The clamp keeps data rates above 5 inside the table.
    int sfIndex = std::clamp(12 - d->dr, 7, 12) - 7;
    struct Cand {
        int g;
        double rssi;
    };
    std::vector<Cand> all;
    all.reserve(r->gateways.size());
    for (const SimGateway &g : r->gateways) {
        // At least 10 m, because the logarithm of a zero distance would be minus infinity. Without
        // fading the level is -111 dBm at 1 km and about -122.4 dBm at 2 km.
        double km = std::max(0.01, std::hypot(g.x - d->x, g.y - d->y) / 1000.0);
        all.push_back({g.index, 14.0 - 125.0 - 38.0 * std::log10(km) + fading(r->rng)});
    }
    std::sort(all.begin(), all.end(), [](const Cand &a, const Cand &b) { return a.rssi > b.rssi; });
    // The scenario's limit is held within the size of the caller's arrays, and at least one
    // gateway hears.
    int k = std::clamp(r->sc.maxGatewaysPerUplink, 1, static_cast<int>(SIM_MAX_HEARD));
    int n = 0;
    for (const Cand &c : all) {
        // The SNR is the level above the noise floor, capped at 10 dB: -122.4 dBm gives -5.4 dB,
        // enough for SF7, which needs -7.5. As the list is sorted, the first gateway that falls
        // short ends it.
        double s = std::min(10.0, c.rssi - kNoiseFloorDbm);
        if (n > 0 && (n >= k || s < kSnrFloor[sfIndex])) {
            break;
        }
        // The strongest gateway always hears: scenarios place devices within coverage.
        double rs = std::max(c.rssi, -125.0);
        gw[n] = c.g;
        rssi[n] = static_cast<float>(std::round(rs));
        // The strongest gateway may lie below the floor, so its SNR is raised to half a decibel
        // above what the rate needs. At SF7 a computed -12 is reported as -7.0.
        snr[n] = static_cast<float>(std::round(std::max(s, kSnrFloor[sfIndex] + 0.5) * 10) / 10);
        n++;
    }
    return n;
}

// Plays the gateway and the device for one PULL_RESP and returns the error text for the TX_ACK.
// Only a lead under 30 ms gives TOO_LATE, and such a frame never reaches the device. Other faults
// are counted and answered with NONE, since a real gateway would have sent the frame.
const char *simRunDownlink(SimRun *r, SimGateway *g, const SimTxpk &t) {
    SimStats &st = r->st;
    st.downlinks++;
    if (t.phyLen < 1) {
        st.formatErrors++;
        return "NONE";
    }
    // The subtraction is done in 32 bits and read as signed, so it stays right when the counter
    // wraps: tmst 100 against a counter of 4294967196 is a lead of 200 us. A negative lead means
    // the time has passed.
    int32_t lead = static_cast<int32_t>(t.tmst - simGwTmst(g));
    uint8_t mtype = lwMhdrMType(t.phy[0]);
    SimDevice *d = nullptr;
    if (mtype == LW_MTYPE_JOIN_ACCEPT) {
        // A join accept carries no readable address, so the device is found by the gateway and the
        // exact time of the window. One a single microsecond off, or sent at once, matches no
        // request.
        auto it = r->joinWait.find(joinKey(g->index, t.tmst));
        if (t.imme || it == r->joinWait.end()) {
            st.unmatched++;
            return "NONE";
        }
        d = &r->devices[static_cast<size_t>(it->second)];
        if (lead < kTooLateUs) {
            st.missed++;
            return "TOO_LATE";
        }
        // A wrong frequency or rate is counted, but the frame is still handed to the device, so
        // that its contents are checked too.
        if (!simRegionDownOk(d, g->index, t, true)) {
            st.slotErrors++; // not the plan's RX1 or RX2 frequency and data rate
        }
        SimDownInfo info;
        SimDownResult res = simDeviceDownlink(d, t.phy, t.phyLen, &info);
        if (res == SIM_DL_MIC) {
            st.micErrors++;
        } else if (res != SIM_DL_OK) {
            st.formatErrors++;
        } else {
            // From here a second accept for the same request is unmatched. The address is entered
            // only now because it comes from the accept, and data downlinks find the device
            // through it.
            forgetJoinWait(r, d);
            st.joinAccepts++;
            r->byAddr[d->keys.devAddr] = d->index;
            if (r->sc.verbose) {
                printf("[sim] %016llx joined: DevAddr %08x, join accept %.0f ms before RX1\n",
                       static_cast<unsigned long long>(d->keys.devEui), d->keys.devAddr,
                       lead / 1000.0);
            }
        }
        return "NONE";
    }
    uint32_t devaddr;
    uint8_t fctrl;
    uint16_t f16;
    if (lwFrameHeader(t.phy, t.phyLen, &devaddr, &fctrl, &f16) != 0) {
        st.formatErrors++;
        return "NONE";
    }
    auto it = r->byAddr.find(devaddr);
    if (it == r->byAddr.end()) {
        st.unmatched++;
        return "NONE";
    }
    d = &r->devices[static_cast<size_t>(it->second)];
    if (!simRegionDownOk(d, g->index, t, false)) {
        st.slotErrors++; // not the plan's frequency and data rate for this window
    }
    if (t.imme) {
        st.classCDown++;
        // Immediate frames have no window to check, so the lead is not looked at in this branch.
        if (d->kind.devClass != 'C') {
            st.slotErrors++; // a class A device only listens after its own uplinks
        }
    } else {
        // The window this downlink aims at, as seen by the gateway that heard the uplink.
        const SimHeard *h = nullptr;
        for (int i = 0; i < d->heardCount; i++) {
            // Windows are counted in the clock of the gateway that sends. One that did not hear
            // the last uplink has no time to aim at, and a downlink through it is a slot error.
            if (d->heard[i].gateway == g->index) {
                h = &d->heard[i];
            }
        }
        uint32_t rx1 = h != nullptr ? h->tmst + d->rxDelayUs : 0;
        // Only the exact start of RX1, or of RX2 one second later, is accepted. An RX2 downlink
        // passes without entering the class A figures, which describe the lead before RX1.
        if (h == nullptr || (t.tmst != rx1 && t.tmst != rx1 + 1000000)) {
            st.slotErrors++;
        } else if (t.tmst == rx1) {
            st.classADown++;
            st.leadUs.push_back(lead);
            // The downlink belongs to the step in which its uplink was sent. With steps of 10 s,
            // an uplink at 9.9 s answered at 10.2 s counts for step 0, so that a step's load is
            // judged by its own answers.
            int step = simRunStepOf(r, d->lastTxUs);
            bool inStep = step >= 0 && static_cast<size_t>(step) < r->stepClassA.size();
            if (inStep) {
                r->stepClassA[static_cast<size_t>(step)]++;
            }
            if (lead >= kEarlyUs) {
                st.early500++;
                if (inStep) {
                    r->stepEarly[static_cast<size_t>(step)]++;
                }
            } else {
                st.late++;
            }
            if (lead < kTooLateUs && inStep) {
                r->stepMissed[static_cast<size_t>(step)]++;
            }
        }
        if (lead < kTooLateUs) {
            st.missed++;
            return "TOO_LATE";
        }
    }
    SimDownInfo info;
    // The device checks the frame against its session. A rejected frame adds to exactly one error
    // counter and ends here, so the counters below see accepted frames only.
    switch (simDeviceDownlink(d, t.phy, t.phyLen, &info)) {
    case SIM_DL_OK:
        break;
    case SIM_DL_MIC:
        st.micErrors++;
        return "NONE";
    case SIM_DL_FCNT:
        st.fcntErrors++;
        return "NONE";
    case SIM_DL_NOT_MINE:
        st.unmatched++;
        return "NONE";
    case SIM_DL_FORMAT:
        st.formatErrors++;
        return "NONE";
    }
    st.macAnswered += static_cast<uint64_t>(info.macCommands);
    if (r->sc.verbose) {
        printf("[sim] %016llx downlink FCnt %u%s%s, port %d, %zu bytes, %d MAC requests%s\n",
               static_cast<unsigned long long>(d->keys.devEui), info.fcnt,
               info.confirmed ? " confirmed" : "", info.ackBit ? " ACK" : "", info.port,
               info.payloadLen, info.macCommands, t.imme ? " (class C, immediate)" : "");
    }
    if (info.ackBit) {
        st.acksGot++;
        d->acksGot++;
    }
    // This counts the confirmed downlink taken. The ACK itself goes out with a later uplink, which
    // sendUplink counts in ackUplinks.
    if (info.confirmed) {
        st.acksSent++;
    }
    // Devices with LPTP uplinks hand every accepted downlink to their own protocol, whatever its
    // port. For the others only the application port carries a payload that can be checked.
    if (d->kind.lptpUp > 0) {
        simLptpDownlink(r, d, info);
    } else if (info.port == SIM_APP_DOWN_PORT) {
        if (simAppDownlinkCheck(d, info.payload, info.payloadLen)) {
            st.appDownGot++;
            d->downlinkSeqGot++;
        } else {
            st.payloadErrors++;
        }
    }
    return "NONE";
}

// Runs the prepared scenario to its end. Returns 0 for a run without errors, 1 when simErrorCount
// finds some, and 2 when the application connection or a gateway could not be started.
int simRunExecute(SimRun *r) {
    evloopInit();
    r->startUs = simNowUs();
    r->lastTickUs = r->startUs;
    double planned = r->sc.rateSteps.empty()
                         ? r->sc.duration
                         : r->sc.stepSeconds * static_cast<double>(r->sc.rateSteps.size());
    // A counted run has no set length, so it is estimated from the offered rate and the gaps. With
    // 1000 devices, 10 uplinks each, 100 per second and a 2000 ms gap that is 100 + 20 = 120 s,
    // and the hard end comes after 90 + 240 = 330 s plus the drain.
    if (planned <= 0 && r->sc.uplinksPerDevice > 0 && r->sc.rate > 0) {
        planned = static_cast<double>(r->sc.uplinksPerDevice) * r->devices.size() / r->sc.rate +
                  r->sc.uplinksPerDevice * r->sc.minGapMs / 1000.0;
    }
    // Bounded: the join phase, the planned uplinks twice over, and the drain.
    r->hardEndUs = r->startUs + static_cast<int64_t>((90 + 2 * planned) * 1e6) +
                   static_cast<int64_t>(r->sc.drainMs) * 1000;
    if (!r->sc.mqttHost.empty()) {
        r->app.run = r;
        if (simAppStart(&r->app) != 0) {
            return 2;
        }
        // Uplinks wait for the subscription so that no application message is missed.
        int64_t until = simNowUs() + 10000000;
        // The callback does nothing. The timer only wakes evloopOnce every 20 ms, so that the 10 s
        // limit is noticed even when nothing arrives from the broker.
        EvloopTimeout wake;
        evloopTimeoutInit(
            &wake, "sim-wait", [](void *) {}, nullptr);
        while (!r->app.subscribed && simNowUs() < until) {
            evloopTimeoutRegister(&wake, 0, 20000);
            evloopOnce();
        }
        // The timer is a local variable, so it must leave the event loop before its scope ends.
        evloopTimeoutUnregister(&wake);
        if (!r->app.subscribed) {
            fprintf(stderr, "quenwick-sim: no MQTT subscription at %s:%d\n", r->sc.mqttHost.c_str(),
                    r->sc.mqttPort);
            simAppStop(&r->app);
            return 2;
        }
    }
    for (SimGateway &g : r->gateways) {
        if (simGwStart(&g) != 0) {
            return 2;
        }
    }
    evloopTimeoutInit(&r->tick, "sim-tick", tick, r);
    evloopTimeoutRegister(&r->tick, 0, 1000);
    // A positive setting shows the progress line, zero hides it, and a negative one decides by
    // length: only runs planned for more than 5 s show it.
    bool showProgress = r->sc.progress > 0 || (r->sc.progress < 0 && planned > 5);
    evloopTimeoutInit(&r->progressTimer, "sim-progress", progress, r);
    if (showProgress) {
        evloopTimeoutRegister(&r->progressTimer, 1, 0);
    }
    // Returns after tick calls evloopAbort. Both timers are then taken out of the loop before the
    // gateways and the application connection are stopped.
    evloopRun();
    evloopTimeoutUnregister(&r->tick);
    evloopTimeoutUnregister(&r->progressTimer);
    if (!r->stepCpuUs.empty() && r->sampledStep + 1 < static_cast<int>(r->stepCpuUs.size())) {
        // A run that ended by its uplink count: the last sample is the end of the run.
        r->stepCpuUs.back() = daemonCpuUs(r->sc.daemonPid);
        r->stepRssKb.back() = daemonRssKb(r->sc.daemonPid);
    }
    for (SimGateway &g : r->gateways) {
        simGwStop(&g);
    }
    if (!r->sc.mqttHost.empty()) {
        simAppStop(&r->app);
    }
    return simErrorCount(r) == 0 ? 0 : 1;
}
