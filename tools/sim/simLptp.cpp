// Large-payload transfer in the simulator: LPTP devices send one message in fragments sized to
// their data rate, reassemble the application's downlink messages fragment by fragment
// (CHK, FCNT and FSER checked) and acknowledge each fragment with an uplink; the application
// role checks each reassembled "data" and "size" and sends the downlink messages.
#include "tools/sim/sim.h"

#include "core/base64.h"

#include <json-c/json.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace {

// Per device.
struct SimLptpDevice {
    // Uplink message being sent.
    bool upDone;
    // Bytes already handed out, and so the position where the next fragment starts.
    size_t upOffset;
    // Number of the last fragment built, counted from 1; 0 means the message has not started.
    uint8_t upFser;
    size_t upFragSize; // LTYPE 0: fixed when the message starts, so that FCNT holds
    uint8_t upFcnt;
    // Set by the device and read by simLptpAppRx, which measures the transfer from here to the
    // arrival of the whole message.
    int64_t upStartUs;
    // Downlink reassembly.
    std::vector<uint8_t> rx;
    // True from the first fragment of a message until its last one is in.
    bool rxActive;
    // Serial and fragment count of the message being assembled, and the number of the last
    // fragment held; 0 means none yet.
    uint8_t rxSerial, rxFcnt, rxFser;
    int deafSerial; // -1: none seen yet
    int doneSerial; // last message completed; -1: none
    int downGot;
    int64_t ackDueUs; // 0: no ACK owed
    bool done;
    // Application side.
    int upGot;
    // Counts successful publications, so a deaf device can reach 2.
    int downSent;
    // Time of the first publication only. For a deaf device the measured transfer therefore
    // includes the wait for the message that goes unacknowledged.
    int64_t downSentUs;
};

struct SimLptpState {
    std::vector<SimLptpDevice> dev;
    uint64_t errors;
    uint64_t upBytes, downBytes;
    // 0 stands for an event that has not happened yet.
    int64_t firstUs, lastUpUs, lastDownUs;
    double upDeviceSeconds, downDeviceSeconds; // sums of per-message transfer times
    uint64_t upMessages, downMessages, failedDown;
};

// One state for the whole process, shared by the device and application roles, so only one run can
// be active at a time. simLptpInit clears it.
SimLptpState gSimLptp;

// The five bytes in front of the data: type, message serial, FCNT, FSER and data size.
constexpr size_t kHeader = 5;
constexpr size_t kFoptsMax = 15;
constexpr size_t kMaxPayloadByDr[] = {51, 51, 51, 115, 222, 222, 222, 222}; // EU868 N

// Depends on d->index being the device's position in r->devices, and on simLptpInit having run for
// that list.
SimLptpDevice &of(const SimDevice *d) {
    return gSimLptp.dev[static_cast<size_t>(d->index)];
}

uint8_t upByte(const SimDevice *d, size_t j) {
    // Sender and checker both compute the message from this. The j >> 8 term stops the pattern
    // from repeating after 256 bytes, so a block misplaced by that distance is noticed. Device 2,
    // byte 300: 62 + 2100 + 1 + 3 = 2166, stored as 118.
    return static_cast<uint8_t>(d->index * 31 + j * 7 + (j >> 8) + 3);
}

// Downlink message k of a device (the deaf device's first one is k = 0 and never arrives).
uint8_t downByte(const SimDevice *d, int k, size_t j) {
    // k shifts the whole pattern by 29, so a deaf device's two messages differ in content. Device
    // 1, message 1, byte 2: 13 + 29 + 10 + 90 = 142.
    return static_cast<uint8_t>(d->index * 13 + k * 29 + j * 5 + 0x5A);
}

// At most one message per device counts. The extra one sent to a deaf device is meant to fail and
// is left out, here and in simLptpMissing.
int downExpected(const SimDevice *d) {
    return d->kind.lptpDown > 0 ? 1 : 0;
}

// Raises the total on each call but prints only in verbose runs.
void error(SimRun *r, const SimDevice *d, const char *what) {
    gSimLptp.errors++;
    if (r->sc.verbose) {
        printf("[sim] %016llx LPTP error: %s\n", static_cast<unsigned long long>(d->keys.devEui),
               what);
    }
}

// A device is finished when its message is sent, its downlink is in and no ACK is owed. The done
// flag keeps devicesDone from rising twice, since simLptpWantsUplink calls this on each poll.
void checkDone(SimRun *r, SimDevice *d) {
    SimLptpDevice &x = of(d);
    if (!x.done && x.upDone && x.downGot >= downExpected(d) && x.ackDueUs == 0) {
        x.done = true;
        r->devicesDone++;
    }
}

void publishDown(SimRun *r, SimDevice *d, int k) {
    SimLptpDevice &x = of(d);
    size_t n = static_cast<size_t>(d->kind.lptpDown);
    std::vector<uint8_t> msg(n);
    for (size_t j = 0; j < n; j++) {
        msg[j] = downByte(d, k, j);
    }
    // One byte more than the encoded length leaves space for a terminator; the resize afterwards
    // cuts the string to the characters actually written.
    std::string data(b64EncodedLen(n) + 1, '\0');
    int len = b64Encode(msg.data(), n, data.data(), data.size());
    data.resize(len > 0 ? static_cast<size_t>(len) : 0);
    char topic[96];
    snprintf(topic, sizeof topic, "application/%d/device/%016llx/tx", r->sc.appId,
             static_cast<unsigned long long>(d->keys.devEui));
    std::string body =
        "{\"fPort\":" + std::to_string(SIM_LPTP_DOWN_PORT) + ",\"data\":\"" + data + "\"}";
    if (mqttEvPublish(&r->app.client, nullptr, topic, static_cast<int>(body.size()), body.data(), 1,
                      false) == 0) {
        x.downSent++;
        if (x.downSentUs == 0) {
            x.downSentUs = simNowUs();
        }
    } else {
        error(r, d, "downlink not published");
    }
}

} // namespace

// Parses count:otaa|abp:A|C:0|1:up:down, followed by up to two optional fields in either order:
// the word deaf and an ACK delay in ms. "10:otaa:A:0:500:200:deaf:300" is a full example. On
// false, *g may already hold some of the values.
bool simLptpParseGroup(const std::string &text, SimDeviceGroup *g) {
    std::vector<std::string> f;
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ':')) {
        f.push_back(item);
    }
    if (f.size() < 6 || f.size() > 8) {
        return false;
    }
    *g = SimDeviceGroup{};
    g->count = atoi(f[0].c_str());
    if ((f[1] != "otaa" && f[1] != "abp") || (f[2] != "A" && f[2] != "C") ||
        (f[3] != "0" && f[3] != "1")) {
        return false;
    }
    g->activation = f[1] == "abp" ? SIM_ABP : SIM_OTAA;
    g->devClass = f[2][0];
    g->lptpType = static_cast<uint8_t>(f[3][0] - '0');
    g->lptpUp = atoi(f[4].c_str());
    g->lptpDown = atoi(f[5].c_str());
    for (size_t i = 6; i < f.size(); i++) {
        if (f[i] == "deaf") {
            g->lptpDeaf = true;
        } else {
            g->lptpAckMs = atoi(f[i].c_str());
        }
    }
    g->payloadLen = 0;
    // An uplink size of at least 1 matters beyond this check: simDeviceDataUplink and
    // simLptpReport recognise LPTP devices by lptpUp > 0. The limit of 1024 keeps messages within
    // the receive buffer of simLptpAppRx.
    return g->count > 0 && g->lptpUp >= 1 && g->lptpUp <= 1024 && g->lptpDown >= 0 &&
           g->lptpDown <= 1024 && g->lptpAckMs >= 0;
}

// Needs r->devices to be complete, because one entry is created per device and of() looks them up
// by index.
void simLptpInit(SimRun *r) {
    gSimLptp = SimLptpState{};
    gSimLptp.dev.assign(r->devices.size(), SimLptpDevice{});
    for (SimLptpDevice &x : gSimLptp.dev) {
        // Serial 0 can occur on the air, so the empty mark has to be -1.
        x.deafSerial = -1;
        x.doneSerial = -1;
    }
}

bool simLptpWantsUplink(SimRun *r, SimDevice *d, int64_t nowUs) {
    SimLptpDevice &x = of(d);
    checkDone(r, d);
    // An owed ACK comes before everything else: until it is due the device stays quiet, and once
    // due it goes out without regard to the minimum gap.
    if (x.ackDueUs != 0) {
        return nowUs >= x.ackDueUs;
    }
    // The first uplink needs no gap. Afterwards minGapMs is scaled to microseconds, so 200 means
    // 200000 since the last transmission.
    bool gap = d->uplinksSent == 0 || nowUs - d->lastTxUs >= int64_t{r->sc.minGapMs} * 1000;
    if (!x.upDone) {
        return gap;
    }
    // A class A device hears its downlinks only after its own uplinks.
    return d->kind.devClass == 'A' && x.downGot < downExpected(d) && gap;
}

// Returns the bytes written to out, or 0 for an uplink without payload. The ACK bit itself comes
// from ackPending in simDeviceDataUplink; here only the due time is cleared, which lets checkDone
// finish the device.
size_t simLptpUplinkPayload(SimDevice *d, uint8_t *out, size_t room) {
    SimLptpDevice &x = of(d);
    if (x.ackDueUs != 0) {
        x.ackDueUs = 0; // this uplink carries the ACK
    }
    // Without space for the header and one data byte the transfer state stays as it is, and the
    // fragment waits for a later uplink.
    if (x.upDone || room <= kHeader) {
        return 0;
    }
    size_t total = static_cast<size_t>(d->kind.lptpUp);
    if (x.upFser == 0) {
        x.upStartUs = simNowUs();
        if (gSimLptp.firstUs == 0) {
            gSimLptp.firstUs = x.upStartUs;
        }
        size_t n = kMaxPayloadByDr[std::clamp(d->dr, 0, 7)];
        // Sized as if FOpts were full, so MAC answers queued later at this data rate do not shrink
        // a fragment. At rate 0 that is 51 - 15 - 5 = 31 bytes, and a 100-byte message takes (100
        // + 30) / 31 = 4 fragments. The cap of 255 is what the one-byte size field can hold.
        x.upFragSize = std::min<size_t>(n - kFoptsMax - kHeader, 255);
        x.upFcnt = static_cast<uint8_t>((total + x.upFragSize - 1) / x.upFragSize);
    }
    size_t left = total - x.upOffset;
    // Type 1 announces no total, so its fragments can follow the space of the moment: 222 bytes
    // without FOpts give 217 of data.
    size_t fsize = d->kind.lptpType == 0 ? x.upFragSize : std::min<size_t>(room - kHeader, 255);
    fsize = std::min({fsize, left, room - kHeader});
    bool last = fsize == left;
    x.upFser++;
    out[0] = d->kind.lptpType;
    out[1] = 1; // MSER: one message per device
    // For type 0 this byte is the total number of fragments; for type 1 it is a flag, 1 while more
    // follow and 0 on the last.
    out[2] = d->kind.lptpType == 0 ? x.upFcnt : (last ? 0 : 1);
    out[3] = x.upFser;
    out[4] = static_cast<uint8_t>(fsize);
    for (size_t j = 0; j < fsize; j++) {
        out[kHeader + j] = upByte(d, x.upOffset + j);
    }
    // Progress is recorded as the fragment is built, so the next call continues with the following
    // bytes.
    x.upOffset += fsize;
    x.upDone = last;
    return kHeader + fsize;
}

// Expects info from a downlink that simDeviceDownlink has accepted. A fragment is checked, matched
// to its message, stored, and given an ACK due time; the last one also triggers the comparison
// with the expected content.
void simLptpDownlink(SimRun *r, SimDevice *d, const SimDownInfo &info) {
    SimLptpDevice &x = of(d);
    if (info.port != SIM_LPTP_DOWN_PORT) {
        // Port 0 and frames without a port carry MAC traffic or a bare ACK, which is normal here
        // and passes silently.
        if (info.port > 0) {
            error(r, d, "downlink on another port");
        }
        return;
    }
    const uint8_t *p = info.payload;
    size_t len = info.payloadLen;
    // A fragment is 5 header bytes, the data and one CHK byte, so 20 data bytes make a length of
    // 26. FCNT and FSER count from 1, and FSER may not exceed FCNT.
    if (len < kHeader + 1 || p[4] + kHeader + 1 != len || p[0] != 0 || p[2] == 0 || p[3] == 0 ||
        p[3] > p[2] || !info.confirmed) {
        error(r, d, "malformed fragment");
        return;
    }
    // CHK is the sum of all bytes before it, modulo 256.
    uint8_t chk = 0;
    for (size_t i = 0; i + 1 < len; i++) {
        chk = static_cast<uint8_t>(chk + p[i]);
    }
    if (chk != p[len - 1]) {
        error(r, d, "CHK mismatch");
        return;
    }
    uint8_t serial = p[1], fcnt = p[2], fser = p[3], fsize = p[4];
    // The first serial heard becomes the one to ignore, repeats included. A later message has
    // another serial and is handled normally.
    if (d->kind.lptpDeaf && (x.deafSerial < 0 || x.deafSerial == serial)) {
        x.deafSerial = serial;
        d->ackPending = false; // never acknowledged: the network must fail this message
        return;
    }
    // The last fragment again after completion means the network missed the ACK. It is
    // acknowledged once more without counting the message twice.
    if (!x.rxActive && x.doneSerial == serial && fser == fcnt) {
        x.ackDueUs = simNowUs() + int64_t{d->kind.lptpAckMs} * 1000; // a repeat: ACK again
        return;
    }
    // Fragment 1 opens a message and discards an unfinished one. The exception is a repeat of the
    // first fragment just stored, which must not restart the assembly.
    if (fser == 1 && !(x.rxActive && x.rxSerial == serial && x.rxFser == 1)) {
        x.rx.clear();
        x.rxActive = true;
        x.rxSerial = serial;
        x.rxFcnt = fcnt;
        x.rxFser = 0;
    }
    if (!x.rxActive || serial != x.rxSerial || fcnt != x.rxFcnt) {
        error(r, d, "fragment of another message");
        return;
    }
    if (fser == x.rxFser + 1) {
        x.rx.insert(x.rx.end(), p + kHeader, p + kHeader + fsize);
        x.rxFser = fser;
    } else if (fser != x.rxFser) {
        error(r, d, "FSER out of order");
        return;
    } // else: a repeat of the last fragment, already held
    // New and repeated fragments both get here, so a lost ACK is made good. simLptpWantsUplink
    // holds the uplink back until this time.
    x.ackDueUs = simNowUs() + int64_t{d->kind.lptpAckMs} * 1000;
    if (x.rxFser < x.rxFcnt) {
        return;
    }
    x.rxActive = false;
    x.doneSerial = serial;
    // A deaf device ignored message 0, so the one it completes is message 1.
    int k = d->kind.lptpDeaf ? 1 : 0;
    bool ok = x.rx.size() == static_cast<size_t>(d->kind.lptpDown);
    for (size_t j = 0; ok && j < x.rx.size(); j++) {
        ok = x.rx[j] == downByte(d, k, j);
    }
    if (!ok) {
        error(r, d, "downlink message differs");
        return;
    }
    x.downGot++;
    gSimLptp.downMessages++;
    gSimLptp.downBytes += x.rx.size();
    int64_t now = simNowUs();
    gSimLptp.lastDownUs = now;
    if (x.downSentUs > 0) {
        gSimLptp.downDeviceSeconds += static_cast<double>(now - x.downSentUs) / 1e6;
    }
    if (r->sc.verbose) {
        printf("[sim] %016llx LPTP downlink message %d of %zu bytes received\n",
               static_cast<unsigned long long>(d->keys.devEui), serial, x.rx.size());
    }
}

// Runs when the application receives a reassembled uplink message. A correct one is counted and
// triggers the downlink for that device; a wrong one is an error and triggers nothing.
void simLptpAppRx(SimRun *r, SimDevice *d, json_object *root) {
    SimLptpDevice &x = of(d);
    json_object *v = nullptr;
    // Static and shared by all devices, so calls must not overlap. Its 1100 bytes exceed the 1024
    // that simLptpParseGroup allows.
    static uint8_t got[1100];
    int n = -1;
    if (json_object_object_get_ex(root, "data", &v)) {
        n = b64Decode(json_object_get_string(v), static_cast<size_t>(json_object_get_string_len(v)),
                      got, sizeof got);
    }
    // A missing size becomes -1, and a missing data field leaves n at -1, which cannot equal a
    // valid message length.
    int size = json_object_object_get_ex(root, "size", &v) ? json_object_get_int(v) : -1;
    // The test on upGot makes a second delivery of the same message an error.
    bool ok = n == d->kind.lptpUp && size == n && x.upGot == 0;
    for (int j = 0; ok && j < n; j++) {
        ok = got[j] == upByte(d, static_cast<size_t>(j));
    }
    if (!ok) {
        error(r, d, "uplink message differs");
        return;
    }
    x.upGot++;
    int64_t now = simNowUs();
    gSimLptp.upMessages++;
    gSimLptp.upBytes += static_cast<uint64_t>(n);
    gSimLptp.lastUpUs = now;
    gSimLptp.upDeviceSeconds += static_cast<double>(now - x.upStartUs) / 1e6;
    if (d->kind.lptpDown > 0) {
        if (d->kind.lptpDeaf) {
            // Must be published before the real message, because the device ignores whichever
            // serial it hears first.
            publishDown(r, d, 0); // the message the device never acknowledges
        }
        publishDown(r, d, d->kind.lptpDeaf ? 1 : 0);
    }
}

void simLptpReport(const SimRun *r, FILE *out) {
    const SimLptpState &g = gSimLptp;
    size_t devices = 0;
    uint64_t upSent = 0, downSent = 0;
    for (const SimDevice &d : r->devices) {
        if (d.kind.lptpUp > 0) {
            devices++;
            upSent += of(&d).upDone ? 1 : 0;
            // Counts the messages that should arrive, not the publications, so a deaf device adds
            // one.
            downSent += static_cast<uint64_t>(downExpected(&d));
        }
    }
    if (devices == 0) {
        return;
    }
    auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    // Both spans start at the first uplink fragment of the run. A span of 0 marks missing data and
    // keeps the divisions below from running.
    double upSpan = g.lastUpUs > g.firstUs ? static_cast<double>(g.lastUpUs - g.firstUs) / 1e6 : 0;
    double downSpan =
        g.lastDownUs > g.firstUs ? static_cast<double>(g.lastDownUs - g.firstUs) / 1e6 : 0;
    fprintf(out, "%-34s %7llu/%-5llu\n", "LPTP uplink messages got/sent", u(g.upMessages),
            u(upSent));
    fprintf(out, "%-34s %7llu/%-5llu\n", "LPTP downlink messages got/sent", u(g.downMessages),
            u(downSent));
    fprintf(out, "%-34s %12llu\n", "ERR LPTP failures", u(g.errors));
    fprintf(out, "%-34s %12.1f\n", "LPTP uplink bytes/s (total)",
            upSpan > 0 ? static_cast<double>(g.upBytes) / upSpan : 0.0);
    // Total divides by elapsed time, per device by the summed transfer times. Two devices moving
    // 1000 bytes each in the same 10 seconds give 200 in total and 100 per device.
    fprintf(out, "%-34s %12.1f\n", "LPTP uplink bytes/s per device",
            g.upDeviceSeconds > 0 ? static_cast<double>(g.upBytes) / g.upDeviceSeconds : 0.0);
    fprintf(out, "%-34s %12.1f\n", "LPTP downlink bytes/s (total)",
            downSpan > 0 ? static_cast<double>(g.downBytes) / downSpan : 0.0);
    fprintf(out, "%-34s %12.1f\n", "LPTP downlink bytes/s per device",
            g.downDeviceSeconds > 0 ? static_cast<double>(g.downBytes) / g.downDeviceSeconds : 0.0);
}

uint64_t simLptpErrors(const SimRun *) {
    return gSimLptp.errors;
}

uint64_t simLptpMissing(const SimRun *r) {
    uint64_t missing = 0;
    for (const SimDevice &d : r->devices) {
        // Skips devices that do not use LPTP, and the case where no per-device state exists, in
        // which of() would read outside the vector.
        if (d.kind.lptpUp == 0 || gSimLptp.dev.empty()) {
            continue;
        }
        const SimLptpDevice &x = of(&d);
        missing += static_cast<uint64_t>(std::max(0, 1 - x.upGot));
        missing += static_cast<uint64_t>(std::max(0, downExpected(&d) - x.downGot));
    }
    return missing;
}
