// Results: the per-second progress line, the closing summary table, per-step figures, the
// JSON result file and the error count that decides the exit status.
#include "tools/sim/sim.h"

#include <algorithm>
#include <cstdio>

namespace {

// The samples are in microseconds and the reports show milliseconds, hence the division. The
// vector is copied inside simPercentile, so the run's samples keep their order.
double pctMs(const std::vector<uint32_t> &v, double pct) {
    return simPercentile(v, pct) / 1000.0;
}

// Per-step figures from the counters the run kept.
SimStepResult stepResult(const SimRun *r, size_t i) {
    // A step ends where the next one starts. The last step has no successor, so its end is its
    // start plus the planned length, and a run without a planned length takes the current time
    // instead. With steps of 10 s that start at 0, 10 and 20 s, the last one ends at 30 s.
    SimStepResult s{};
    s.offered = r->sc.rateSteps.empty() ? r->sc.rate : r->sc.rateSteps[i];
    int64_t end = i + 1 < r->stepStartUs.size() ? r->stepStartUs[i + 1] : 0;
    double len = r->sc.rateSteps.empty() ? r->sc.duration : r->sc.stepSeconds;
    if (end == 0) {
        end = len > 0 ? r->stepStartUs[i] + static_cast<int64_t>(len * 1e6) : simNowUs();
    }
    s.seconds = static_cast<double>(end - r->stepStartUs[i]) / 1e6;
    s.uplinks = r->stepUplinks[i];
    s.appRx = r->stepRx[i];
    s.uplinksPerSec = s.seconds > 0 ? static_cast<double>(s.uplinks) / s.seconds : 0;
    // The CPU and memory samples sit on the step boundaries, one more than there are steps, so
    // samples i and i + 1 enclose step i. A negative sample means that the process could not be
    // read, and the cost is then -1 instead of a false zero. From 2000000 to 2500000 us over 10000
    // uplinks gives 50 us each.
    long c0 = r->stepCpuUs[i], c1 = r->stepCpuUs[i + 1];
    s.cpuUsPerUplink = c0 >= 0 && c1 >= 0 && s.uplinks > 0
                           ? static_cast<double>(c1 - c0) / static_cast<double>(s.uplinks)
                           : -1;
    s.p50Ms = pctMs(r->stepLatency[i], 50);
    s.p99Ms = pctMs(r->stepLatency[i], 99);
    s.p999Ms = pctMs(r->stepLatency[i], 99.9);
    // Without any class A downlink in the step there is no share to give. The -1 keeps that apart
    // from 0, which says that none of them was early.
    s.early500Share = r->stepClassA[i] > 0 ? static_cast<double>(r->stepEarly[i]) /
                                                 static_cast<double>(r->stepClassA[i])
                                           : -1;
    s.missed = r->stepMissed[i];
    // The larger of the two boundary samples. An unread sample is -1 and so loses to a real one,
    // and the result is -1 only when both are unread.
    s.rssKb = std::max(r->stepRssKb[i], r->stepRssKb[i + 1]);
    return s;
}

// Adds up what was expected and has not come. Each difference is cut off at zero per device, so a
// surplus on one device, such as a message delivered twice, cannot hide a loss on another.
uint64_t missingCount(const SimRun *r) {
    uint64_t missing = 0;
    bool app = !r->sc.mqttHost.empty();
    for (const SimDevice &d : r->devices) {
        // An unjoined device counts as one missing item, whatever traffic it was meant to carry,
        // and its other counters are not looked at.
        if (!d.joined) {
            missing++;
            continue;
        }
        // These three need the application side, so they count only with an MQTT host. Devices
        // with LPTP uplinks are left out here because simLptpMissing adds theirs below.
        if (app && d.kind.lptpUp == 0) {
            missing += static_cast<uint64_t>(std::max(0, d.uplinksSent - d.rxGot));
            missing += static_cast<uint64_t>(std::max(0, d.ackUplinks - d.appAcks));
            missing += static_cast<uint64_t>(std::max(0, d.downlinkSeqSent - d.downlinkSeqGot));
        }
        // Network ACKs reach the device by radio, so they are expected with or without MQTT.
        missing += static_cast<uint64_t>(std::max(0, d.confirmedSent - d.acksGot));
    }
    if (app) {
        missing += simLptpMissing(r);
    }
    // Both counters are unsigned. The comparison keeps the subtraction from wrapping to a huge
    // number when the application saw more joins than the devices accepted.
    if (app && r->st.appJoin < r->st.joinAccepts) {
        missing += r->st.joinAccepts - r->st.appJoin;
    }
    return missing;
}

} // namespace

// Nearest rank on a zero-based index. For 100 values, percentile 99 gives 0.99 * 99 + 0.5 = 98.51,
// so index 98, the 99th smallest, and 99.9 gives index 99, the largest. No samples give 0. The
// vector is taken by value because nth_element reorders it, and that partial ordering is enough to
// place element k without a full sort.
double simPercentile(std::vector<uint32_t> v, double pct) {
    if (v.empty()) {
        return 0;
    }
    size_t k = static_cast<size_t>(pct / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
    k = std::min(k, v.size() - 1);
    std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
    return v[k];
}

// Computed afresh from the counters at each call, so the progress line, the table, the JSON file
// and the exit status share one definition of an error. A new kind of error must be added here to
// fail a run.
uint64_t simErrorCount(const SimRun *r) {
    const SimStats &s = r->st;
    uint64_t n = s.micErrors + s.fcntErrors + s.formatErrors + s.slotErrors + s.missed +
                 s.payloadErrors + s.unmatched + s.regionErrors;
    for (const SimGateway &g : r->gateways) {
        n += g.badAcks;
    }
    n += simLptpErrors(r);
    // Missing items are errors only when the scenario expects everything to arrive. The sum can
    // then fall during a run, as devices join and outstanding messages come in.
    if (r->sc.expectAll) {
        n += missingCount(r);
    }
    return n;
}

void simReportProgress(SimRun *r, FILE *out) {
    const SimStats &s = r->st;
    size_t joined = 0;
    for (const SimDevice &d : r->devices) {
        joined += d.joined ? 1 : 0;
    }
    double secs = static_cast<double>(simNowUs() - r->startUs) / 1e6;
    // The uplinks since the previous call, which read as a rate per second because the progress
    // timer fires once a second. This remembered count is why the run is not const here.
    uint64_t rate = s.uplinks - r->lastProgressUplinks;
    r->lastProgressUplinks = s.uplinks;
    fprintf(out,
            "[%5.1fs] joined %zu/%zu  uplinks %llu (%llu/s)  app rx %llu  downlinks %llu  "
            "missed %llu  errors %llu\n",
            secs, joined, r->devices.size(), static_cast<unsigned long long>(s.uplinks),
            static_cast<unsigned long long>(rate), static_cast<unsigned long long>(s.appRx),
            static_cast<unsigned long long>(s.downlinks), static_cast<unsigned long long>(s.missed),
            static_cast<unsigned long long>(simErrorCount(r)));
    fflush(out);
}

void simReportTable(const SimRun *r, FILE *out) {
    const SimStats &s = r->st;
    // The width of uint64_t's underlying type differs between platforms, and the cast makes the
    // values fit %llu on all of them.
    auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    uint64_t pushSent = 0, pushAcked = 0, pullSent = 0, pullAcked = 0, badAcks = 0, txAcks = 0;
    for (const SimGateway &g : r->gateways) {
        pushSent += g.pushSent;
        pushAcked += g.pushAcked;
        pullSent += g.pullSent;
        pullAcked += g.pullAcked;
        badAcks += g.badAcks;
        txAcks += g.txAcks;
    }
    // min_element on an empty vector returns its end, which must not be dereferenced, so a run
    // without RX1 downlinks shows 0. The value can be negative when a downlink came after its
    // window had opened.
    int32_t minLead = s.leadUs.empty() ? 0 : *std::min_element(s.leadUs.begin(), s.leadUs.end());
    fprintf(out, "\n%-34s %12s\n", "quenwick-sim summary", "count");
    fprintf(out, "%-34s %12zu\n", "gateways", r->gateways.size());
    fprintf(out, "%-34s %12zu\n", "devices", r->devices.size());
    fprintf(out, "%-34s %12llu\n", "join requests", u(s.joinRequests));
    fprintf(out, "%-34s %12llu\n", "join accepts (checked)", u(s.joinAccepts));
    fprintf(out, "%-34s %12llu\n", "join retries", u(s.joinTimeouts));
    fprintf(out, "%-34s %12llu\n", "data uplinks", u(s.uplinks));
    fprintf(out, "%-34s %12llu\n", "rxpk sent (all gateways)", u(s.rxpkSent));
    fprintf(out, "%-34s %7llu/%-5llu\n", "PUSH_DATA acked/sent", u(pushAcked), u(pushSent));
    fprintf(out, "%-34s %7llu/%-5llu\n", "PULL_DATA acked/sent", u(pullAcked), u(pullSent));
    fprintf(out, "%-34s %12llu\n", "PULL_RESP (TX_ACK sent)", u(txAcks));
    fprintf(out, "%-34s %12llu\n", "downlinks", u(s.downlinks));
    fprintf(out, "%-34s %12llu\n", "  class A RX1", u(s.classADown));
    fprintf(out, "%-34s %12llu\n", "  >= 500 ms before RX1", u(s.early500));
    fprintf(out, "%-34s %12.1f\n", "  least lead before RX1, ms", minLead / 1000.0);
    fprintf(out, "%-34s %12llu\n", "  class C (immediate)", u(s.classCDown));
    fprintf(out, "%-34s %12llu\n", "MAC requests answered", u(s.macAnswered));
    uint64_t acked = 0;
    for (const SimDevice &d : r->devices) {
        acked += static_cast<uint64_t>(d.ackUplinks);
    }
    // Despite its name, acksSent counts the confirmed downlinks that devices took, in
    // simRunDownlink. The uplinks that carried the ACK bit are summed from the devices above, so
    // the two can differ while an ACK still waits for its uplink.
    fprintf(out, "%-34s %7llu/%-5llu\n", "confirmed downlinks acked/got", u(acked), u(s.acksSent));
    fprintf(out, "%-34s %12llu\n", "network ACKs of confirmed uplinks", u(s.acksGot));
    if (!r->sc.mqttHost.empty()) {
        fprintf(out, "%-34s %12llu\n", "MQTT join messages", u(s.appJoin));
        fprintf(out, "%-34s %12llu\n", "MQTT rx messages (checked)", u(s.appRx));
        fprintf(out, "%-34s %12llu\n", "MQTT ack messages", u(s.appAck));
        fprintf(out, "%-34s %12llu\n", "MQTT status messages", u(s.appStatus));
        fprintf(out, "%-34s %7llu/%-5llu\n", "app downlinks received/sent", u(s.appDownGot),
                u(s.appDown));
        fprintf(out, "%-34s %12.2f\n", "latency beyond gather p50, ms", pctMs(s.latencyUs, 50));
        fprintf(out, "%-34s %12.2f\n", "latency beyond gather p99, ms", pctMs(s.latencyUs, 99));
        fprintf(out, "%-34s %12.2f\n", "latency beyond gather p99.9, ms", pctMs(s.latencyUs, 99.9));
    }
    simLptpReport(r, out);
    if (!r->sc.region.empty()) {
        fprintf(out, "%-34s %12s\n", "region", r->sc.region.c_str());
        fprintf(out, "%-34s %12llu\n", "uplinks on unheard channels", u(s.unheard));
        fprintf(out, "%-34s %12llu\n", "ERR band plan", u(s.regionErrors));
    }
    fprintf(out, "%-34s %12llu\n", "ERR MIC", u(s.micErrors));
    fprintf(out, "%-34s %12llu\n", "ERR frame counter", u(s.fcntErrors));
    fprintf(out, "%-34s %12llu\n", "ERR missed RX window (deadline)", u(s.missed));
    fprintf(out, "%-34s %12llu\n", "ERR wrong slot timing", u(s.slotErrors));
    fprintf(out, "%-34s %12llu\n", "ERR payload mismatch", u(s.payloadErrors));
    fprintf(out, "%-34s %12llu\n", "ERR malformed", u(s.formatErrors));
    fprintf(out, "%-34s %12llu\n", "ERR unmatched downlink/message", u(s.unmatched));
    fprintf(out, "%-34s %12llu\n", "ERR bad PUSH_ACK/PULL_ACK", u(badAcks));
    fprintf(out, "%-34s %12llu%s\n", "missing (expected, never came)", u(missingCount(r)),
            r->sc.expectAll ? "" : " (not an error)");
    // A single step would mostly repeat the summary, so the table appears for several steps or
    // when a daemon process is sampled. In the CPU and early500 columns -1 stands for no value.
    if (r->stepStartUs.size() > 1 || r->sc.daemonPid > 0) {
        fprintf(out, "\n%9s %9s %9s %9s %9s %8s %8s %8s %8s %7s %8s\n", "offered/s", "uplinks/s",
                "uplinks", "app rx", "cpu us/up", "p50 ms", "p99 ms", "p99.9 ms", "early500",
                "missed", "RSS kB");
        for (size_t i = 0; i < r->stepStartUs.size(); i++) {
            SimStepResult x = stepResult(r, i);
            fprintf(out, "%9.0f %9.0f %9llu %9llu %9.1f %8.2f %8.2f %8.2f %8.3f %7llu %8ld\n",
                    x.offered, x.uplinksPerSec, u(x.uplinks), u(x.appRx), x.cpuUsPerUplink, x.p50Ms,
                    x.p99Ms, x.p999Ms, x.early500Share, u(x.missed), x.rssKb);
        }
    }
    // The verdict rests on the same count that simRunExecute turns into its exit status.
    fprintf(out, "\nresult: %s (%llu errors)\n", simErrorCount(r) == 0 ? "PASS" : "FAIL",
            u(simErrorCount(r)));
}

// Replaces the file at the path with a single JSON object and returns -1 when it cannot be opened.
// The steps array is written whatever the number of steps, and is empty when the uplink phase
// never began.
int simReportJson(const SimRun *r, const std::string &path) {
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr) {
        return -1;
    }
    const SimStats &s = r->st;
    auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    fprintf(f,
            "{\"devices\":%zu,\"gateways\":%zu,\"joins\":%llu,\"uplinks\":%llu,\"app_rx\":%llu,"
            "\"downlinks\":%llu,\"class_a\":%llu,\"early500\":%llu,\"missed\":%llu,"
            "\"errors\":%llu,\"missing\":%llu,\"p50_ms\":%.3f,\"p99_ms\":%.3f,\"p999_ms\":%.3f,"
            "\"fcnt_errors\":%llu,\"mic_errors\":%llu,\"unmatched\":%llu,\"steps\":[",
            r->devices.size(), r->gateways.size(), u(s.joinAccepts), u(s.uplinks), u(s.appRx),
            u(s.downlinks), u(s.classADown), u(s.early500), u(s.missed), u(simErrorCount(r)),
            u(missingCount(r)), pctMs(s.latencyUs, 50), pctMs(s.latencyUs, 99),
            pctMs(s.latencyUs, 99.9), u(s.fcntErrors), u(s.micErrors), u(s.unmatched));
    for (size_t i = 0; i < r->stepStartUs.size(); i++) {
        SimStepResult x = stepResult(r, i);
        fprintf(f,
                "%s{\"offered\":%.1f,\"seconds\":%.2f,\"uplinks_per_s\":%.1f,\"uplinks\":%llu,"
                "\"app_rx\":%llu,\"cpu_us_per_uplink\":%.2f,\"p50_ms\":%.3f,\"p99_ms\":%.3f,"
                "\"p999_ms\":%.3f,\"early500_share\":%.4f,\"missed\":%llu,\"rss_kb\":%ld}",
                i ? "," : "", x.offered, x.seconds, x.uplinksPerSec, u(x.uplinks), u(x.appRx),
                x.cpuUsPerUplink, x.p50Ms, x.p99Ms, x.p999Ms, x.early500Share, u(x.missed),
                x.rssKb);
    }
    fprintf(f, "]}\n");
    fclose(f);
    return 0;
}
