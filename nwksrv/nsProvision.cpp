// Frame-counter reset and batch provisioning of devices, each written to the session store.
#include "nwksrv/nsProvision.h"

#include "core/dbg.h"
#include "core/evloop.h"
#include "core/internal.h"
#include "nwksrv/nsInternal.h"
#include "store/store.h"

#include <json-c/json.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <strings.h>

// Resets a mote's frame counters, creates motes from provisioning records and carries out batch
// requests given as JSON. NsBatchAddDeviceStart reads the request, checks the devices against the
// running server, saves them to UCI and then fills gNsBatch. From there a timer runs slice after
// slice, creating motes through nsMoteAddProvisioned, until finish builds the reply for the done
// callback. NsBatchAddDevice runs the same steps in one blocking call. One batch runs at a time;
// nsBatchHoldsEui and nsBatchHoldsAddr tell the join code which identities it has still to create.
int nsMoteResetFcnt(uint64_t eui) {
    Mote *m = nsMoteFindByEui(eui);
    if (!m) {
        dbgPrint(nsLog(), DBG_INFO, "%s: unknown device %016llx", "nsMoteResetFcnt",
                 (unsigned long long)eui);
        return -1;
    }
    // The counters in memory are 0 even when the store write fails; the result tells of the write
    // alone.
    m->fcnt_down = 0;
    m->fcnt_up = 0;
    return dbUpdateMoteEntry(m);
}

// Gives null when the record cannot be used. The checks come before the allocation, so a refusal
// has nothing to free.
Mote *nsMoteAddProvisioned(const NsProvisionRecord *record) {
    if (!record) {
        return nullptr;
    }
    Application *app = nsAppFindById(record->app_id);
    if (!app) {
        dbgPrint(nsLog(), DBG_INFO, "%s: no application %u", "nsMoteAddProvisioned",
                 (unsigned)record->app_id);
        return nullptr;
    }
    // A second mote with the same DevEUI would shadow the first in the index and its row
    // could never be written: refused for ABP as for OTAA.
    if (nsMoteFindByEui(record->dev_eui)) {
        dbgPrint(nsLog(), DBG_INFO, "%s: device %016llx exists", "nsMoteAddProvisioned",
                 (unsigned long long)record->dev_eui);
        return nullptr;
    }
    bool abp = !record->otaa;
    if (abp) {
        if ((record->dev_addr & NS_DEVADDR_NONE) == NS_DEVADDR_NONE ||
            nsMoteFindByAddr(record->dev_addr)) {
            dbgPrint(nsLog(), DBG_INFO, "%s: address %08x missing or taken", "nsMoteAddProvisioned",
                     (unsigned)record->dev_addr);
            return nullptr;
        }
    }
    Mote *m = static_cast<Mote *>(safe_malloc(sizeof(Mote)));
    // nsMoteInit sets just part of the fields and relies on the rest being zero, the index links
    // above all.
    std::memset(static_cast<void *>(m), 0, sizeof(Mote));
    m->application = app;
    m->Class = record->Class;
    // Comes before the identity below, because it resets dev_addr to the no-address value.
    nsMoteInit(m);
    m->activation = abp ? MOTE_ABP : MOTE_OTAA;
    m->dev_eui = record->dev_eui;
    m->app_key = record->app_key;
    m->dev_addr = record->dev_addr;
    m->nwks_key = record->nwks_key;
    m->apps_key = record->apps_key;
    // An ABP device has its address and session keys from the start, so it is indexed and stored
    // now; an OTAA device enters the address index when it joins.
    if (abp) {
        nsMoteIndexByAddr(m);
        dbUpdateMoteEntry(m); // a refused row is logged there; the device still works
    }
    nsMoteAdd(m);
    return m;
}

// ---------------------------------------------------------------------------------------------
// Batch provisioning.

namespace {

// Monotonic, so that setting the system clock during a batch does not bend the measured times or
// the slice limit.
int64_t monotonicUs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

json_object *reply(int status) {
    json_object *o = json_object_new_object();
    json_object_object_add(o, "status", json_object_new_int(status));
    return o;
}

// A refusal: status, "error" and, for one device, its "devEUI". Logged without request text.
json_object *refuse(int status, const std::string &error, const uint64_t *eui = nullptr) {
    json_object *o = reply(status);
    json_object_object_add(o, "error", json_object_new_string(error.c_str()));
    // Room for 16 hex digits and the terminator; without a device it stays empty and the log
    // prints nothing for it.
    char text[17] = "";
    if (eui) {
        eui64ToHexStr(*eui, text);
        json_object_object_add(o, "devEUI", json_object_new_string(text));
    }
    dbgPrint(nsLog(), DBG_INFO, "%s: refused (status %d): %s%s%s", "NsBatchAddDevice", status,
             error.c_str(), eui ? " " : "", text);
    return o;
}

bool hexDigits(const char *text, size_t len) {
    for (size_t i = 0; i < len; i++) {
        // isxdigit is undefined for negative values other than EOF, which a plain char may hold.
        if (!isxdigit(static_cast<unsigned char>(text[i]))) {
            return false;
        }
    }
    return true;
}

// 1..maxDigits hex digits, nothing else.
bool hexNumber(json_object *v, size_t maxDigits, uint64_t *out) {
    if (!json_object_is_type(v, json_type_string)) {
        return false;
    }
    const char *text = json_object_get_string(v);
    size_t len = static_cast<size_t>(json_object_get_string_len(v));
    // The strlen test refuses text with a NUL inside. hexDigits refuses signs, blanks and 0x,
    // which strtoull would accept, and maxDigits keeps the number in range: 8 digits fit an
    // address, 16 a DevEUI.
    if (len == 0 || len > maxDigits || strlen(text) != len || !hexDigits(text, len)) {
        return false;
    }
    *out = std::strtoull(text, nullptr, 16);
    return true;
}

// A key: exactly 32 hex digits, not all zero.
bool keyValue(json_object *v, std::array<uint8_t, 16> *key) {
    if (!json_object_is_type(v, json_type_string)) {
        return false;
    }
    const char *text = json_object_get_string(v);
    size_t len = static_cast<size_t>(json_object_get_string_len(v));
    if (len != 32 || strlen(text) != 32 || !hexDigits(text, 32) ||
        hexStrToBytes(key->data(), text, 16) != 16) {
        return false;
    }
    for (uint8_t b : *key) {
        if (b) {
            return true;
        }
    }
    return false;
}

// Decimal 0..65535, as text of digits or as a JSON integer; never cut to 16 bits.
bool appIdValue(json_object *v, uint16_t *id) {
    // Stays -1 for any other JSON type, and the range check below then refuses it.
    int64_t n = -1;
    if (json_object_is_type(v, json_type_int)) {
        n = json_object_get_int64(v);
    } else if (json_object_is_type(v, json_type_string)) {
        const char *text = json_object_get_string(v);
        size_t len = static_cast<size_t>(json_object_get_string_len(v));
        // Up to five digits, so 00012 reads as 12, and 65536 gets as far as the range check, which
        // refuses it.
        if (len == 0 || len > 5 || strlen(text) != len || strspn(text, "0123456789") != len) {
            return false;
        }
        n = std::strtol(text, nullptr, 10);
    }
    if (n < 0 || n > 65535) {
        return false;
    }
    *id = static_cast<uint16_t>(n);
    return true;
}

// A JSON integer in [min, max].
bool intValue(json_object *v, int64_t min, int64_t max, int64_t *out) {
    if (!json_object_is_type(v, json_type_int)) {
        return false;
    }
    // Cleared first because a successful call may leave an older error code in place.
    errno = 0;
    int64_t n = json_object_get_int64(v);
    // json-c clamps values beyond int64 and reports it through errno; an unsigned beyond
    // INT64_MAX reads as INT64_MAX.
    if (errno != 0 || n < min || n > max) {
        return false;
    }
    *out = n;
    return true;
}

// Device i has the DevEUI and, for ABP, the DevAddr of first plus i * step; the rest of the record
// is the same for the whole batch.
struct Batch {
    NsProvisionRecord first; // DevEUI and DevAddr of device 0, keys, class, mode
    uint64_t count;
    uint64_t step;
};

// Reads and checks the parameters. Null with the batch filled, or the refusal reply.
json_object *readBatch(json_object *data, Batch *b, uint32_t countMax) {
    json_object *v = nullptr;
    NsProvisionRecord &r = b->first;
    r = NsProvisionRecord{};
    // An absent ApplicationID, StartDevEUI, Class, count, step or ABP StartDevAddr gives
    // NS_BATCH_MISSING without text; a malformed one gives NS_BATCH_REFUSED with the reason. The
    // first problem ends the reading.
    if (!json_object_object_get_ex(data, "ApplicationID", &v)) {
        return reply(NS_BATCH_MISSING);
    }
    if (!appIdValue(v, &r.app_id)) {
        return refuse(NS_BATCH_REFUSED, "ApplicationID is not a decimal number 0..65535");
    }
    if (!json_object_object_get_ex(data, "StartDevEUI", &v)) {
        return reply(NS_BATCH_MISSING);
    }
    if (!hexNumber(v, 16, &r.dev_eui)) {
        return refuse(NS_BATCH_REFUSED, "StartDevEUI is not 1 to 16 hex digits");
    }
    if (!json_object_object_get_ex(data, "Class", &v)) {
        return reply(NS_BATCH_MISSING);
    }
    if (!json_object_is_type(v, json_type_string)) {
        return refuse(NS_BATCH_REFUSED, "Class is not a text");
    }
    // The first character decides, in capitals: both "C" and "Class C" give class C, while "c"
    // gives class A.
    switch (json_object_get_string(v)[0]) {
    case 'B':
        r.Class = MOTE_CLASS_B;
        break;
    case 'C':
        r.Class = MOTE_CLASS_C;
        break;
    default:
        r.Class = MOTE_CLASS_A;
        break;
    }
    r.otaa = 1;
    if (json_object_object_get_ex(data, "JoinMode", &v) &&
        json_object_is_type(v, json_type_string) &&
        strcasecmp(json_object_get_string(v), "ABP") == 0) {
        r.otaa = 0;
    }
    int64_t n = 0;
    if (!json_object_object_get_ex(data, "count", &v)) {
        return reply(NS_BATCH_MISSING);
    }
    if (!intValue(v, 0, countMax, &n)) {
        return refuse(NS_BATCH_REFUSED, "count is not an integer 0.." + std::to_string(countMax));
    }
    b->count = static_cast<uint64_t>(n);
    if (!json_object_object_get_ex(data, "step", &v)) {
        return reply(NS_BATCH_MISSING);
    }
    if (!intValue(v, 0, INT64_MAX, &n)) {
        return refuse(NS_BATCH_REFUSED, "step is not an integer of 0 or more");
    }
    b->step = static_cast<uint64_t>(n);
    if (b->step == 0 && b->count > 1) {
        return refuse(NS_BATCH_REFUSED, "step 0 would repeat one device");
    }
    if (r.otaa) {
        r.dev_addr = 0;
    } else {
        uint64_t addr = 0;
        if (!json_object_object_get_ex(data, "StartDevAddr", &v)) {
            return reply(NS_BATCH_MISSING);
        }
        if (!hexNumber(v, 8, &addr)) {
            return refuse(NS_BATCH_REFUSED, "StartDevAddr is not 1 to 8 hex digits");
        }
        r.dev_addr = static_cast<uint32_t>(addr);
    }
    struct KeyParam {
        const char *name;
        std::array<uint8_t, 16> *key;
    };
    const KeyParam keys[] = {
        {"AppKey", &r.app_key}, {"AppsKey", &r.apps_key}, {"NwksKey", &r.nwks_key}};
    for (const KeyParam &k : keys) {
        if (json_object_object_get_ex(data, k.name, &v) && !keyValue(v, k.key)) {
            return refuse(NS_BATCH_REFUSED,
                          std::string(k.name) + " is not 32 hex digits or is all zero");
        }
    }
    if (!r.otaa && (!json_object_object_get_ex(data, "AppsKey", &v) ||
                    !json_object_object_get_ex(data, "NwksKey", &v))) {
        return refuse(NS_BATCH_REFUSED, "ABP needs AppsKey and NwksKey");
    }
    r.own_app_key = json_object_object_get_ex(data, "AppKey", &v) ? 1 : 0;
    // The last device must not wrap around.
    if (b->count > 0) {
        // In 64 bits (no 128-bit integers on 32-bit targets): a product that overflows wraps.
        uint64_t span = 0;
        // The last device lies (count - 1) * step after the first. From FFFFFFFFFFFFFFF0 with step
        // 8, two devices give a span of 8 and pass, while three give 16, more than the 15 left,
        // and are refused.
        if (__builtin_mul_overflow(b->count - 1, b->step, &span) || span > UINT64_MAX - r.dev_eui) {
            return refuse(NS_BATCH_REFUSED, "DevEUI range wraps");
        }
        if (!r.otaa && span > UINT32_MAX - static_cast<uint64_t>(r.dev_addr)) {
            return refuse(NS_BATCH_REFUSED, "DevAddr range wraps");
        }
    }
    return nullptr;
}

// From StartDevEUI 10 hex with step 2, device 3 is 16 hex. The sums cannot wrap and the cast loses
// nothing, since readBatch has bounded the offset of the last device.
NsProvisionRecord deviceAt(const Batch &b, uint64_t i) {
    NsProvisionRecord r = b.first;
    uint64_t offset = i * b.step;
    r.dev_eui += offset;
    if (!r.otaa) {
        r.dev_addr += static_cast<uint32_t>(offset);
    }
    return r;
}

// The batch whose devices are being created, a slice per loop pass.
struct NsBatchState {
    uint32_t countMax = NS_BATCH_COUNT_MAX_DEFAULT;
    // Set once the UCI records are saved, cleared by finish or nsBatchTeardown. While it is false,
    // pendingIndex ignores what an earlier batch left in the other fields.
    bool running;
    Batch batch;
    uint64_t next; // first device not yet created
    uint64_t created;
    EvloopTimeout sliceTimer; // "NsBatchAddDevice slice"
    NsBatchDoneCB done;       // null once the client went away
    void *context;
    int64_t checksUs, uciUs, createUs, longestUs;
    uint32_t slices;
};

NsBatchState gNsBatch;

// Closes the batch before the reply is built. With 98 of 100 created the reply is a refusal that
// still carries created 98.
json_object *finish() {
    NsBatchState &s = gNsBatch;
    s.running = false;
    dbgPrint(nsLog(), DBG_INFO,
             "%s: %llu of %llu devices created (checks %lld us, UCI %lld us, creation %lld us in "
             "%u slices, longest %lld us)",
             "NsBatchAddDevice", (unsigned long long)s.created, (unsigned long long)s.batch.count,
             (long long)s.checksUs, (long long)s.uciUs, (long long)s.createUs, s.slices,
             (long long)s.longestUs);
    json_object *o = s.created == s.batch.count
                         ? reply(NS_BATCH_OK)
                         : refuse(NS_BATCH_REFUSED, "not every device was created");
    json_object_object_add(o, "created", json_object_new_int64(static_cast<int64_t>(s.created)));
    return o;
}

// One slice: at most NS_BATCH_SLICE devices and about NS_BATCH_SLICE_US of work (at least one
// device). The UCI records are saved already: a device the server now refuses (a join took
// its address meanwhile) is counted as not created.
bool slice() {
    NsBatchState &s = gNsBatch;
    const int64_t t0 = monotonicUs();
    int64_t now = t0;
    // The first device is exempt from the time limit, so slow work cannot stall the batch. The
    // clock is read after a device is done, so a slice may overrun by the time of its last device.
    for (int n = 0;
         s.next < s.batch.count && n < NS_BATCH_SLICE && (n == 0 || now - t0 < NS_BATCH_SLICE_US);
         n++) {
        NsProvisionRecord r = deviceAt(s.batch, s.next);
        // Advanced before the outcome is known, so a refused device is passed over and the loop
        // still ends.
        s.next++;
        if (nsMoteAddProvisioned(&r)) {
            s.created++;
        }
        now = monotonicUs();
    }
    s.createUs += now - t0;
    s.longestUs = now - t0 > s.longestUs ? now - t0 : s.longestUs;
    s.slices++;
    return s.next < s.batch.count;
}

void sliceTimerCB(void *) {
    if (slice()) {
        // Due in the next pass, after the descriptors of this one were served.
        evloopTimeoutRegister(&gNsBatch.sliceTimer, 0, 1);
        return;
    }
    // Taken out before the callback is called: by then finish has closed the batch, so the
    // callback may start another one.
    NsBatchDoneCB done = gNsBatch.done;
    void *context = gNsBatch.context;
    gNsBatch.done = nullptr;
    json_object *o = finish();
    if (done) {
        done(context, o);
    } else {
        json_object_put(o);
    }
}

// Index of `value` in the batch's devices not yet created (`start` + i * step), else false.
bool pendingIndex(uint64_t value, uint64_t start) {
    const NsBatchState &s = gNsBatch;
    // With start 100, step 10, count 5 and next 2, the value 130 is index 3 and pending; 110 is
    // index 1 and already handled; 115 lies between two devices. A value below start would wrap in
    // the subtraction.
    if (!s.running || value < start) {
        return false;
    }
    uint64_t off = value - start;
    // Kept apart because the remainder below cannot be taken by 0; readBatch lets step 0 through
    // for no more than one device.
    if (s.batch.step == 0) {
        return off == 0 && s.next == 0;
    }
    if (off % s.batch.step != 0) {
        return false;
    }
    uint64_t i = off / s.batch.step;
    return i >= s.next && i < s.batch.count;
}

// The request is answered with `o` in this pass.
int answered(json_object **out, json_object *o) {
    *out = o;
    return NS_BATCH_ANSWERED;
}

} // namespace

void nsBatchCountMaxSet(uint32_t max) {
    gNsBatch.countMax = max;
}

uint32_t nsBatchCountMaxGet() {
    return gNsBatch.countMax;
}

bool nsBatchHoldsEui(uint64_t eui) {
    return pendingIndex(eui, gNsBatch.batch.first.dev_eui);
}

bool nsBatchHoldsAddr(uint32_t addr) {
    return !gNsBatch.batch.first.otaa && pendingIndex(addr, gNsBatch.batch.first.dev_addr);
}

// NS_BATCH_ANSWERED comes with the reply in out. NS_BATCH_UCI_WAIT leaves out null and no device
// added, so the caller can repeat the call. NS_BATCH_SLICED means that the records are saved and
// the reply goes to done later.
int NsBatchAddDeviceStart(json_object *request, bool mayWait, NsBatchDoneCB done, void *context,
                          json_object **out) {
    *out = nullptr;
    json_object *v = nullptr;
    if (!request || !json_object_object_get_ex(request, "id", &v)) {
        return answered(out, reply(NS_BATCH_NO_ID));
    }
    if (!json_object_is_type(v, json_type_string) ||
        strcmp(json_object_get_string(v), "NsBatchAddDevice") != 0) {
        return answered(out, reply(NS_BATCH_OK));
    }
    dbgPrint(nullptr, DBG_DEBUG, "API NsBatchAddDevice Call");
    json_object *data = nullptr;
    if (!json_object_object_get_ex(request, "data", &data) ||
        !json_object_is_type(data, json_type_object)) {
        return answered(out, reply(NS_BATCH_MISSING));
    }
    NsBatchState &s = gNsBatch;
    if (s.running) {
        // Its devices are in UCI but not all in the server yet: checks against the server
        // would miss them.
        return answered(out, refuse(NS_BATCH_UCI_FAIL, "another batch is being created"));
    }
    const int64_t t0 = monotonicUs();
    // Kept local until the records are saved, so a refusal on the way leaves gNsBatch untouched.
    Batch b;
    if (json_object *r = readBatch(data, &b, s.countMax)) {
        return answered(out, r);
    }
    if (!nsAppFindById(b.first.app_id)) {
        return answered(out,
                        refuse(NS_BATCH_REFUSED, "application " + std::to_string(b.first.app_id) +
                                                     " is not known to the server"));
    }
    // Every device against the running server (the batch itself cannot repeat a DevEUI or an
    // address: the step is positive and the ranges do not wrap).
    for (uint64_t i = 0; i < b.count; i++) {
        // The whole range is checked before UCI is opened, so a clash at the last device leaves
        // nothing half written.
        NsProvisionRecord r = deviceAt(b, i);
        if (nsMoteFindByEui(r.dev_eui)) {
            return answered(out, refuse(NS_BATCH_REFUSED, "DevEUI exists", &r.dev_eui));
        }
        // nsMoteAddProvisioned would refuse this address too, but by then the records are already
        // saved.
        if (!r.otaa && (r.dev_addr & NS_DEVADDR_NONE) == NS_DEVADDR_NONE) {
            return answered(
                out, refuse(NS_BATCH_REFUSED, "DevAddr with the low 25 bits all set", &r.dev_eui));
        }
        if (!r.otaa && nsMoteFindByAddr(r.dev_addr)) {
            return answered(out, refuse(NS_BATCH_REFUSED, "DevAddr taken", &r.dev_eui));
        }
    }
    const int64_t t1 = monotonicUs();
    int busy = 0;
    if (uciDeviceOpen(&busy) != 0) {
        if (busy && mayWait) {
            return NS_BATCH_UCI_WAIT;
        }
        return answered(out, refuse(NS_BATCH_UCI_FAIL,
                                    busy ? "UCI busy" : "UCI package quenwick not readable"));
    }
    std::array<uint8_t, 16> appKey = {};
    int appKeyState = uciAppKeyGet(b.first.app_id, &appKey);
    if (appKeyState < 0) {
        // Error paths between the open and the commit abandon the package, so a refused batch does
        // not reach uciDeviceCommit.
        uciDeviceAbandon();
        return answered(out,
                        refuse(NS_BATCH_REFUSED, "application " + std::to_string(b.first.app_id) +
                                                     " has no UCI app section"));
    }
    // Devices without their own AppKey take the application's, which is usable in state 1 alone.
    // It goes into b before the loop, so the saved records and the created motes hold the same
    // key.
    if (b.first.otaa && !b.first.own_app_key) {
        if (appKeyState != 1) {
            uciDeviceAbandon();
            return answered(
                out, refuse(NS_BATCH_REFUSED, "OTAA needs an AppKey: the application has none"));
        }
        b.first.app_key = appKey;
    }
    for (uint64_t i = 0; i < b.count; i++) {
        NsProvisionRecord r = deviceAt(b, i);
        if (uciDeviceAdd(&r) != 0) {
            uciDeviceAbandon();
            return answered(out,
                            refuse(NS_BATCH_REFUSED, "UCI section cannot be written", &r.dev_eui));
        }
    }
    if (uciDeviceCommit() != 0) {
        return answered(out, refuse(NS_BATCH_UCI_FAIL, "UCI not saved"));
    }
    const int64_t t2 = monotonicUs();
    // The devices are created in slices from the next pass on, so the loop keeps serving
    // traffic in between; the reply waits for the last slice.
    s.running = true;
    s.batch = b;
    s.next = 0;
    s.created = 0;
    s.done = done;
    s.context = context;
    s.checksUs = t1 - t0;
    s.uciUs = t2 - t1;
    s.createUs = 0;
    s.longestUs = 0;
    s.slices = 0;
    // The timer does the first slice too, so done is not called before this function has returned.
    evloopTimeoutInit(&s.sliceTimer, "NsBatchAddDevice slice", sliceTimerCB, nullptr);
    evloopTimeoutRegister(&s.sliceTimer, 0, 1);
    return NS_BATCH_SLICED;
}

void nsBatchDetach(void *context) {
    // The context check keeps another client's departure from silencing this one. Creation goes
    // on, and sliceTimerCB releases the reply.
    if (gNsBatch.running && gNsBatch.context == context) {
        gNsBatch.done = nullptr;
    }
}

void nsBatchTeardown() {
    if (!gNsBatch.running) {
        return;
    }
    // Stopped so that no slice runs after teardown; the motes created so far stay, and done is not
    // called.
    evloopTimeoutUnregister(&gNsBatch.sliceTimer);
    gNsBatch.done = nullptr;
    dbgPrint(nsLog(), DBG_ERR, "%s: stopped with %llu of %llu devices created (all are in UCI)",
             "NsBatchAddDevice", (unsigned long long)gNsBatch.created,
             (unsigned long long)gNsBatch.batch.count);
    gNsBatch.running = false;
}

json_object *NsBatchAddDevice(json_object *request) {
    json_object *out = nullptr;
    if (NsBatchAddDeviceStart(request, false, nullptr, nullptr, &out) == NS_BATCH_SLICED) {
        // The slices run right here, so the timer must not fire later on a finished batch. The
        // caller is blocked until the last device is done.
        evloopTimeoutUnregister(&gNsBatch.sliceTimer);
        while (slice()) {
        }
        gNsBatch.done = nullptr;
        out = finish();
    }
    return out;
}
