// Large-payload transfer for devices with "lptp" 1: uplink messages of up to 1024 bytes arrive
// in numbered fragments and are reassembled before they are published; downlink messages are
// cut into fragments of at most 40 data bytes, each sent confirmed and acknowledged before the
// next one goes out.
//
// Memory per device: one context, a 1024-byte receive buffer only while a message is being
// received, and the capped downlink queue. No fragment value sizes an allocation.
#include "appsrv/appInternal.h"

#include "core/internal.h"
#include "core/module.h"
#include "core/textfmt.h"
#include "records/moteRecords.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

constexpr int kDefaultQueueMax = 8;
constexpr int kDefaultQueueTotal = 1024;
constexpr int kDefaultRxIdleSec = 3600;
constexpr int kDefaultAckTimeoutMs = 10000;

constexpr uint8_t kLtypeOpenEnded = 1;

// Fragment header bytes.
enum { H_FLAGS = 0, H_MSER = 1, H_FCNT = 2, H_FSER = 3, H_FSIZE = 4 };

} // namespace

// One downlink message waiting or being sent; its data follows the record.
struct LptpDownlink {
    LptpDownlink *next;
    LptpContext *ctx;
    EvloopTimeout ackTimer; // "LPTP: Downlink ACK Timeout"
    uint32_t tag;           // tag of the fragment in flight; its ACK carries it back
    uint16_t size;
    uint16_t sent; // bytes of the fragments acknowledged
    uint16_t fragPos;
    uint8_t fragSize;
    uint8_t fport;
    uint8_t serial;
    uint8_t fragCount;
    uint8_t fragNo; // 1 for the first fragment
    uint8_t started;
    uint8_t timeouts; // per message, not per fragment
    uint8_t header[APP_LPTP_HEADER_SIZE];
    uint8_t *data() { return reinterpret_cast<uint8_t *>(this + 1); }
};

// Per-device transfer state, allocated at the device's first LPTP use.
struct LptpContext {
    LptpContext *next; // all contexts, for teardown
    Mote *mote;

    // Receive side. receiving: after an accepted FSER 1 until the message is published,
    // abandoned or idle too long; the buffer exists only then.
    uint8_t *rxBuf;
    uint16_t rxSize;   // bytes of the fragments before the last stored one
    uint16_t writePos; // where the last stored fragment begins
    uint16_t fport;
    uint8_t mser;
    uint8_t ltype;
    uint8_t fcnt;
    uint8_t lastFser;
    uint8_t lastSize;
    uint8_t receiving;
    EvloopTimeout rxIdleTimer; // "LPTP: Uplink Idle"

    // Send side.
    LptpDownlink *dlHead;
    LptpDownlink **dlTail;
    uint32_t dlCount;
    uint8_t dlSerial; // serial of the last downlink message
};

namespace {

struct AppLptpState {
    DbgModule *log;
    LptpContext *contexts;
    size_t queuedTotal;
    uint32_t lastTag;
};

AppLptpState gAppLptp;

DbgModule *lptpLog() {
    if (!gAppLptp.log) {
        gAppLptp.log = dbgModuleRegister("LPTP");
    }
    return gAppLptp.log;
}

int setting(int value, int fallback) {
    return value > 0 ? value : fallback;
}

const char *euiText(const Mote *mote, char (&out)[17]) {
    eui64ToHexStr(mote->dev_eui, out);
    return out;
}

void rxIdleCB(void *context);
void ackTimeoutCB(void *context);

LptpContext *contextOf(Mote *mote) {
    if (mote->lptp_ctx) {
        return mote->lptp_ctx;
    }
    auto *c = static_cast<LptpContext *>(safe_malloc(sizeof(LptpContext)));
    *c = LptpContext{};
    c->mote = mote;
    c->dlTail = &c->dlHead;
    evloopTimeoutInit(&c->rxIdleTimer, "LPTP: Uplink Idle", rxIdleCB, c);
    c->next = gAppLptp.contexts;
    gAppLptp.contexts = c;
    mote->lptp_ctx = c;
    return c;
}

// Back to idle: the message in progress (if any) is forgotten and its buffer freed.
void rxReset(LptpContext *c) {
    evloopTimeoutUnregister(&c->rxIdleTimer);
    if (c->rxBuf) {
        safe_free(c->rxBuf);
        c->rxBuf = nullptr;
    }
    c->receiving = 0;
    c->rxSize = 0;
    c->writePos = 0;
    c->lastFser = 0;
    c->lastSize = 0;
}

void rxIdleCB(void *context) {
    appLptpRxIdle(static_cast<LptpContext *>(context)->mote);
}

// Takes the first entry out of the queue and frees it.
void dlDropHead(LptpContext *c) {
    LptpDownlink *e = c->dlHead;
    if (!e) {
        return;
    }
    evloopTimeoutUnregister(&e->ackTimer);
    c->dlHead = e->next;
    if (!c->dlHead) {
        c->dlTail = &c->dlHead;
    }
    c->dlCount--;
    gAppLptp.queuedTotal--;
    safe_free(e);
}

// The next entry, if any, starts.
void dlNext(LptpContext *c) {
    if (c->dlHead) {
        appLptpTx(c->mote);
    }
}

void ackTimeoutCB(void *context) {
    appLptpAckTimeout(static_cast<LptpDownlink *>(context)->ctx->mote);
}

uint32_t nextTag() {
    if (++gAppLptp.lastTag == 0) {
        gAppLptp.lastTag = 1; // 0 means "no tag"
    }
    return gAppLptp.lastTag;
}

} // namespace

void appLptpUplinkHandle(const AppUplinkRecord *rec) {
    if (!rec || !rec->mote) {
        dbgPrint(lptpLog(), DBG_ERR, "%s - ns data is NULL!", __func__);
        return;
    }
    dbgPrint(lptpLog(), DBG_DEBUG, "LPTP : uplink Handle - data size %d, ack %d",
             rec->payloadLength, rec->ack);
    if (rec->join) {
        return; // nothing is published for a join of an LPTP device
    }
    if (rec->ack) {
        appLptpAck(rec->mote, rec->ackTag);
    }
    size_t len = rec->payloadLength <= rec->payload.size() ? rec->payloadLength : 0;
    if (len > 0 && rec->fport != 0) {
        appLptpRx(rec->mote, rec->payload.data(), len, rec->fport);
    }
}

int appLptpRx(Mote *mote, const uint8_t *frag, size_t len, uint8_t fport) {
    DbgModule *log = lptpLog();
    char eui[17];
    if (len < APP_LPTP_HEADER_SIZE) {
        dbgPrint(log, DBG_ERR, "LPTP : %s fragment of %zu bytes has no header, dropped",
                 euiText(mote, eui), len);
        return -1;
    }
    uint8_t ltype = frag[H_FLAGS] & 1;
    uint8_t mser = frag[H_MSER];
    uint8_t fcnt = frag[H_FCNT];
    uint8_t fser = frag[H_FSER];
    uint8_t fsize = frag[H_FSIZE];
    dbgPrint(log, DBG_DEBUG, "LPTP : MAGIC %d - LTYPE %d - FSER %d - FCNT %d - FSIZE %d", mser,
             ltype, fser, fcnt, fsize);
    if (fser == 0) {
        dbgPrint(log, DBG_ERR, "LPTP : FSER ERROR");
        return -1;
    }
    // Only the bytes received are data: FSIZE may not reach past the payload.
    if (fsize > len - APP_LPTP_HEADER_SIZE) {
        dbgPrint(log, DBG_ERR, "LPTP : %s FSIZE %d beyond the %zu data bytes received, dropped",
                 euiText(mote, eui), fsize, len - APP_LPTP_HEADER_SIZE);
        return -1;
    }
    LptpContext *c = contextOf(mote);

    // Every check comes before any change: a dropped fragment leaves the message as it was.
    uint8_t msgLtype = c->ltype;
    uint8_t msgFcnt = c->fcnt;
    uint16_t base = c->rxSize;  // received size once this fragment is placed
    uint16_t pos = c->writePos; // where it is placed
    if (fser == 1) {
        msgLtype = ltype;
        msgFcnt = fcnt;
        base = 0;
        pos = 0;
    } else {
        if (!c->receiving) {
            // Idle (nothing started, or the last message already published): only a new
            // message's first fragment is taken.
            dbgPrint(log, DBG_INFO, "LPTP : %s FSER %d without a message in progress, dropped",
                     euiText(mote, eui), fser);
            return -1;
        }
        if (ltype != c->ltype) {
            dbgPrint(log, DBG_ERR, "%s %d : LTYPE ERROR\r\n", __func__, __LINE__);
        }
        if (mser != c->mser) {
            dbgPrint(log, DBG_ERR, "%s %d : MSER ERROR\r\n", __func__, __LINE__);
            return -1;
        }
        if (fser == c->lastFser) {
            dbgPrint(log, DBG_DEBUG, "LPTP: FSER %d Retrans", fser);
        } else if (fser == c->lastFser + 1) {
            base = static_cast<uint16_t>(c->rxSize + c->lastSize);
            pos = base;
        } else {
            dbgPrint(log, DBG_ERR, "LPTP: FSER ERROR");
            return -1;
        }
    }
    if (msgLtype != kLtypeOpenEnded && fser > msgFcnt) {
        dbgPrint(log, DBG_ERR, "LPTP : %s FSER %d above FCNT %d, dropped", euiText(mote, eui), fser,
                 msgFcnt);
        return -1;
    }
    if (base + fsize > APP_LPTP_MESSAGE_MAX) {
        dbgPrint(log, DBG_ERR, "LPTP: Payload size overflow");
        return -1;
    }

    if (fser == 1) {
        // A new message; one in progress is abandoned.
        if (c->receiving && c->rxBuf) {
            dbgPrint(log, DBG_DEBUG, "LPTP : %s message %d abandoned for message %d",
                     euiText(mote, eui), c->mser, mser);
        }
        if (!c->rxBuf) {
            c->rxBuf = static_cast<uint8_t *>(safe_malloc(APP_LPTP_MESSAGE_MAX));
        }
        c->receiving = 1;
        c->ltype = ltype;
        c->mser = mser;
        c->fcnt = fcnt;
        c->fport = fport;
    }
    c->rxSize = base;
    c->writePos = pos;
    memcpy(c->rxBuf + c->writePos, frag + APP_LPTP_HEADER_SIZE, fsize);
    c->lastFser = fser;
    c->lastSize = fsize;

    bool complete = c->ltype == kLtypeOpenEnded ? fcnt == 0 : fser == c->fcnt;
    if (!complete) {
        evloopTimeoutRegister(&c->rxIdleTimer,
                              setting(appState().cfg.lptpRxIdleSec, kDefaultRxIdleSec), 0);
        return 0;
    }
    c->rxSize = static_cast<uint16_t>(c->rxSize + c->lastSize);
    dbgPrint(log, DBG_DEBUG, "%s %d : LPTP FRAME END\r\n", __func__, __LINE__);
    // Published: back to idle, so that a repeat of the last fragment publishes nothing.
    uint8_t *buf = c->rxBuf;
    uint16_t size = c->rxSize;
    uint8_t port = static_cast<uint8_t>(c->fport);
    c->rxBuf = nullptr;
    rxReset(c);
    appLptpMosqPublish(mote, buf, size, port);
    safe_free(buf);
    return 0;
}

int appLptpMosqPublish(Mote *mote, const uint8_t *data, size_t size, uint8_t fport) {
    AppSrvState &s = appState();
    Application *app = mote ? mote->application : nullptr;
    if (!app) {
        dbgPrint(lptpLog(), DBG_ERR, "%s - ns mote app is NULL!", __func__);
        return -1;
    }
    char topic[APP_TOPIC_MAX + 1];
    topic[0] = '\0';
    if (app->topic_uplink[0]) {
        appTopicExpand(app->topic_uplink, mote->dev_eui, moteName(mote), topic, sizeof topic);
    }
    static char text[APP_MESSAGE_MAX]; // single-threaded; kept off the stack
    static char encoded[APP_ENCODED_MAX];
    TextFmt t(text, sizeof text);
    size_t nameLen = strnlen(moteName(mote), NS_MOTE_NAME_SIZE - 1);
    t.str("{\"applicationID\":\"").dec(app->id).str("\",");
    t.str("\"applicationName\":\"");
    appJsonEscaped(t, app->name, strnlen(app->name, sizeof app->name));
    t.str("\",\"devEUI\":\"").hex(mote->dev_eui, 16).str("\",");
    t.str("\"deviceName\":\"");
    appJsonEscaped(t, moteName(mote), nameLen);
    t.str("\",\"timestamp\":").dec(static_cast<unsigned>(time(nullptr))).chr(',');
    t.str("\"fPort\":").dec(fport).chr(',');
    int n = appDataEncode(app->data_encode, data, size, encoded, sizeof encoded);
    if (n >= 0) {
        t.str("\"data\":\"").str(encoded, static_cast<size_t>(n)).str("\",");
    }
    t.str("\"size\":").dec(size).chr(',');
    t.str("\"data_encode\":\"").str(appDataEncodeLabel(app->data_encode)).str("\",");
    t.closeList('}');
    if (t.cut()) {
        dbgPrint(lptpLog(), DBG_ERR, "%s: message longer than %zu bytes, dropped", __func__,
                 sizeof text - 1);
        return -1;
    }
    dbgPrint(lptpLog(), DBG_INFO, "[Uplink] - %s", t.data());
    appMoteMessageLogAdd(mote, t.data(), APP_MSG_UPLINK);
    s.stats.uplink_nb++;
    if (topic[0] && mqttEvPublish(&s.mqtt, nullptr, topic, static_cast<int>(t.size()), t.data(),
                                  s.cfg.qos, s.cfg.retain) != MOSQ_ERR_SUCCESS) {
        dbgPrint(lptpLog(), DBG_DEBUG, "%s: message not published", __func__);
    }
    if (app->http_enable == 1 && app->http && app->UplinkUrl && app->UplinkUrl[0]) {
        appHttpPush(app, mote, app->UplinkUrl, t.data(), t.size());
    }
    return 0;
}

int appLptpDownlinkHandle(Mote *mote, const uint8_t *payload, size_t size, uint8_t fport) {
    DbgModule *log = lptpLog();
    const AppSrvConfig &cfg = appState().cfg;
    char eui[17];
    dbgPrint(log, DBG_DEBUG, "LPTP : %s new lptp downlink enqueue - size %d - fPort %d", __func__,
             static_cast<int>(size), fport);
    if (size == 0 || size > APP_LPTP_MESSAGE_MAX) {
        dbgPrint(log, DBG_ERR, "LPTP : %s downlink of %zu bytes refused (1..%zu)",
                 euiText(mote, eui), size, APP_LPTP_MESSAGE_MAX);
        return -1;
    }
    LptpContext *c = contextOf(mote);
    if (c->dlCount >= static_cast<uint32_t>(setting(cfg.lptpQueueMax, kDefaultQueueMax))) {
        dbgPrint(log, DBG_ERR, "LPTP : %s downlink queue full (%u messages), new one dropped",
                 euiText(mote, eui), c->dlCount);
        return -1;
    }
    if (gAppLptp.queuedTotal >=
        static_cast<size_t>(setting(cfg.lptpQueueTotal, kDefaultQueueTotal))) {
        dbgPrint(log, DBG_ERR,
                 "LPTP : %s downlink queues full (%zu messages in all), new one dropped",
                 euiText(mote, eui), gAppLptp.queuedTotal);
        return -1;
    }
    auto *e = static_cast<LptpDownlink *>(safe_malloc(sizeof(LptpDownlink) + size));
    *e = LptpDownlink{};
    e->ctx = c;
    e->size = static_cast<uint16_t>(size);
    e->fport = fport;
    memcpy(e->data(), payload, size);
    evloopTimeoutInit(&e->ackTimer, "LPTP: Downlink ACK Timeout", ackTimeoutCB, e);
    bool wasEmpty = c->dlHead == nullptr;
    *c->dlTail = e;
    c->dlTail = &e->next;
    c->dlCount++;
    gAppLptp.queuedTotal++;
    if (wasEmpty) {
        appLptpTx(mote);
    }
    return 0;
}

void appLptpTx(Mote *mote) {
    LptpContext *c = mote->lptp_ctx;
    LptpDownlink *e = c ? c->dlHead : nullptr;
    if (!e) {
        return;
    }
    if (!e->started) {
        e->started = 1;
        e->serial = ++c->dlSerial;
        e->fragCount = static_cast<uint8_t>((e->size + APP_LPTP_FRAGMENT_DATA_MAX - 1) /
                                            APP_LPTP_FRAGMENT_DATA_MAX);
        e->fragNo = 1;
        e->fragPos = 0;
        e->sent = 0;
        e->header[H_FLAGS] = 0;
        e->header[H_MSER] = e->serial;
        e->header[H_FCNT] = e->fragCount;
    }
    if (e->tag == 0) {
        e->tag = nextTag(); // a retry keeps its fragment's tag
    }
    dbgPrint(lptpLog(), DBG_DEBUG, "LPTP : %s - Downlink %d Tx", __func__, e->serial);
    size_t left = e->size - e->fragPos;
    e->fragSize =
        static_cast<uint8_t>(left < APP_LPTP_FRAGMENT_DATA_MAX ? left : APP_LPTP_FRAGMENT_DATA_MAX);
    e->header[H_FSER] = e->fragNo;
    e->header[H_FSIZE] = e->fragSize;

    static AppDownlinkRequest req; // 1 KiB payload: kept off the stack; single-threaded
    req = AppDownlinkRequest{};
    req.mote = mote;
    req.fport = e->fport;
    req.confirmed = 1;
    req.tag = e->tag;
    uint8_t *p = req.payload.data();
    memcpy(p, e->header, APP_LPTP_HEADER_SIZE);
    memcpy(p + APP_LPTP_HEADER_SIZE, e->data() + e->fragPos, e->fragSize);
    size_t n = APP_LPTP_HEADER_SIZE + e->fragSize;
    uint8_t chk = 0;
    for (size_t i = 0; i < n; i++) {
        chk = static_cast<uint8_t>(chk + p[i]);
    }
    p[n] = chk;
    req.payloadSize = static_cast<uint16_t>(n + 1);
    if (mdCreateEvent(mdModuleID_AppSrv, mdEventPriority_Normal, appSrvEvent_Downlink, &req,
                      sizeof req) < 0) {
        dbgPrint(lptpLog(), DBG_ERR, "%s: downlink event not queued", __func__);
    }
    // Counted from the hand-off: a class A device must send an uplink within it.
    int ms = setting(appState().cfg.lptpAckTimeoutMs, kDefaultAckTimeoutMs);
    evloopTimeoutRegister(&e->ackTimer, ms / 1000, (ms % 1000) * 1000);
}

void appLptpAck(Mote *mote, uint32_t tag) {
    LptpContext *c = mote->lptp_ctx;
    LptpDownlink *e = c ? c->dlHead : nullptr;
    if (!e) {
        dbgPrint(lptpLog(), DBG_ERR, "LPTP: %s %d Downlink Queue is Empty", __func__, __LINE__);
        return;
    }
    // The ACK answers the last confirmed downlink the network sent: a retry's second copy, a
    // fragment of a failed message or a plain confirmed downlink is not the fragment in flight.
    if (tag == 0 || tag != e->tag) {
        char eui[17];
        dbgPrint(lptpLog(), DBG_INFO,
                 "LPTP : %s ACK of another downlink (tag %u, fragment %d of downlink %d in "
                 "flight), ignored",
                 euiText(mote, eui), tag, e->fragNo, e->serial);
        return;
    }
    evloopTimeoutUnregister(&e->ackTimer);
    e->fragNo++;
    e->sent = static_cast<uint16_t>(e->sent + e->fragSize);
    e->fragPos = static_cast<uint16_t>(e->fragPos + e->fragSize);
    e->tag = 0;
    if (e->sent < e->size) {
        appLptpTx(mote);
        return;
    }
    dbgPrint(lptpLog(), DBG_DEBUG, "LPTP : Downlink %d Send Done", e->serial);
    dlDropHead(c);
    dlNext(c);
}

void appLptpTeardown() {
    while (LptpContext *c = gAppLptp.contexts) {
        gAppLptp.contexts = c->next;
        while (c->dlHead) {
            dlDropHead(c);
        }
        rxReset(c);
        if (c->mote) {
            c->mote->lptp_ctx = nullptr;
        }
        safe_free(c);
    }
    gAppLptp.queuedTotal = 0;
}

void appLptpRxIdle(Mote *mote) {
    LptpContext *c = mote->lptp_ctx;
    if (!c || !c->receiving) {
        return;
    }
    char eui[17];
    dbgPrint(lptpLog(), DBG_ERR,
             "LPTP : %s uplink message %d idle for %d s after fragment %d (%d bytes), dropped",
             euiText(mote, eui), c->mser, setting(appState().cfg.lptpRxIdleSec, kDefaultRxIdleSec),
             c->lastFser, c->rxSize + c->lastSize);
    rxReset(c);
}

void appLptpAckTimeout(Mote *mote) {
    LptpContext *c = mote->lptp_ctx;
    LptpDownlink *e = c ? c->dlHead : nullptr;
    if (!e) {
        dbgPrint(lptpLog(), DBG_ERR, "LPTP : ACK timeout cb : LPTP downlink Queue is EMPTY!");
        return;
    }
    e->timeouts++;
    if (e->timeouts < APP_LPTP_ACK_TRIES) {
        dbgPrint(lptpLog(), DBG_INFO, "LPTP : Downlink %d Tx Timeout, Retry", e->serial);
        appLptpTx(mote);
        return;
    }
    dbgPrint(lptpLog(), DBG_ERR, "LPTP : Downlink %d Tx Failed", e->serial);
    dlDropHead(c);
    dlNext(c);
}

size_t appLptpQueuedTotal() {
    return gAppLptp.queuedTotal;
}
