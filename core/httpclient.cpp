// HTTP client pool on libcurl's multi interface. libcurl tells us which sockets to watch and
// when to wake it; the event loop does the waiting. Nothing here blocks.
#include "core/httpclient.h"

#include "core/dbg.h"
#include "core/internal.h"

#include <cstdlib>
#include <cstring>
#include <new>

// The loop's view of one libcurl socket. libcurl keeps a pointer to the record through
// curl_multi_assign and hands it back as `socketp`, while `next` chains it to its connection so
// that httpInstanceDestroy can find it. Each direction has its own entry, so one watch can be
// switched off without touching the other.
struct HttpSocket {
    HttpSocket *next;
    int fd;
    HttpConnectInstance *instance;
    EvloopReady readEntry;
    EvloopReady writeEntry;
};

namespace {

// Two flags because set-up has two steps: httpClientInit registers the log module, and
// httpCurlInit adds libcurl's global set-up on first need.
struct HttpClientState {
    bool initialised;
    bool curlReady; // curl_global_init done
    DbgModule *log;
};
HttpClientState gHttpClient;

// The types made here hold libcurl handles or lists in unique_ptr members, so they need real
// construction, not the memset used for HttpSocket and HttpRequest. `T{}` also nulls the plain
// pointers and counters, which the list and idle tests rely on.
template <typename T> T *httpNew() {
    return new (safe_malloc(sizeof(T))) T{};
}
// Counterpart of httpNew: the destructor releases what the unique_ptr members hold, then the block
// goes back to the allocator it came from.
template <typename T> void httpDelete(T *p) {
    p->~T();
    safe_free(p);
}

// Log form of a URL: credentials written into it ("user:pass@") are masked.
const char *httpUrlForLog(const char *url, char *out, size_t size) {
    if (!url) {
        return "";
    }
    const char *scheme = std::strstr(url, "://");
    const char *host = scheme ? scheme + 3 : url;
    // Credentials can only stand before the first "/", "?" or "#", so an "@" in a path or query
    // does not trigger masking.
    size_t authLen = std::strcspn(host, "/?#");
    const char *at = static_cast<const char *>(std::memchr(host, '@', authLen));
    if (!at) {
        return url;
    }
    snprintfLen(out, size, "%.*s...%s", static_cast<int>(host - url), url, at);
    return out;
}

// Every path that ends a request comes through here, whether it finished, failed to start, was
// dropped or lost its pool; that is how `done` runs once per request. The easy handle must be off
// the multi handle by then, because libcurl reads the body in place.
void httpRequestFree(HttpRequest *req) {
    if (!req) {
        return;
    }
    if (req->done) {
        req->done(req->context);
    }
    safe_free(req->url);
    safe_free(req->body);
    safe_free(req);
}

void httpEvReadCB(void *context);
void httpEvWriteCB(void *context);
void httpEvTimeoutCB(void *context);
void httpPoolIdleTimeoutClear(void *context);
void httpEvInfoCheck(HttpConnectInstance *inst);

// The loop entries live inside the record, so both watches are withdrawn before the memory goes.
// Walking by pointer to the link lets the first record be removed like any other.
void httpSocketFree(HttpConnectInstance *inst, HttpSocket *rec) {
    evloopReadyUnregister(&rec->readEntry);
    evloopReadyUnregister(&rec->writeEntry);
    for (HttpSocket **pp = &inst->sockets; *pp; pp = &(*pp)->next) {
        if (*pp == rec) {
            *pp = rec->next;
            break;
        }
    }
    safe_free(rec);
}

// libcurl's socket callback: the watches follow exactly what libcurl asks for. A write watch
// left behind on a connected socket would be ready on every pass.
int evFunc_cb(CURL *, curl_socket_t s, int what, void *userp, void *socketp) {
    auto *inst = static_cast<HttpConnectInstance *>(userp);
    auto *rec = static_cast<HttpSocket *>(socketp);
    dbgPrint(gHttpClient.log, DBG_DUMP, "%s : http client socket ev callback - Action : %d",
             __func__, what);
    if (what == CURL_POLL_REMOVE) {
        if (rec) {
            // The association goes first: libcurl must not hand a freed record back as `socketp`.
            curl_multi_assign(inst->multi.get(), s, nullptr);
            httpSocketFree(inst, rec);
        }
        return 0;
    }
    // First report of this socket: `socketp` is null until curl_multi_assign stores the record,
    // and later calls reuse it.
    if (!rec) {
        rec = static_cast<HttpSocket *>(safe_malloc(sizeof(HttpSocket)));
        std::memset(rec, 0, sizeof *rec);
        rec->fd = s;
        rec->instance = inst;
        evloopReadReadyCreate(&rec->readEntry, "HttpClientReadReady", s, httpEvReadCB, rec);
        evloopWriteReadyCreate(&rec->writeEntry, "HttpClientWriteReady", s, httpEvWriteCB, rec);
        rec->next = inst->sockets;
        inst->sockets = rec;
        curl_multi_assign(inst->multi.get(), s, rec);
    }
    // An unchanged direction is not registered twice. For example, CURL_POLL_INOUT turns both
    // watches on; a later CURL_POLL_IN leaves the read watch alone and drops the write watch.
    bool wantIn = what == CURL_POLL_IN || what == CURL_POLL_INOUT;
    bool wantOut = what == CURL_POLL_OUT || what == CURL_POLL_INOUT;
    if (wantIn && !evloopReadyIsRegistered(&rec->readEntry)) {
        evloopReadyRegister(&rec->readEntry);
    } else if (!wantIn) {
        evloopReadyUnregister(&rec->readEntry);
    }
    if (wantOut && !evloopReadyIsRegistered(&rec->writeEntry)) {
        evloopReadyRegister(&rec->writeEntry);
    } else if (!wantOut) {
        evloopReadyUnregister(&rec->writeEntry);
    }
    return 0;
}

// libcurl's timer callback. One timer per connection, re-armed each time; libcurl must not be
// called back from inside its own callback, so even "now" goes through the loop.
int evFunc_tmo(CURLM *, long timeoutMs, void *userp) {
    auto *inst = static_cast<HttpConnectInstance *>(userp);
    dbgPrint(gHttpClient.log, DBG_DUMP, "%s - attach - userp %p Timeout %ldms", __func__, userp,
             timeoutMs);
    // libcurl passes -1 when it needs no timer.
    if (timeoutMs < 0) {
        evloopTimeoutUnregister(&inst->curlTimer);
        return 0;
    }
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000.
    evloopTimeoutRegister(&inst->curlTimer, static_cast<int>(timeoutMs / 1000),
                          static_cast<int>(timeoutMs % 1000) * 1000);
    return 0;
}

// Tells libcurl that time has passed without a socket event. This also gets a new transfer moving,
// since adding a handle makes libcurl ask for a timer through evFunc_tmo. Finished transfers are
// collected straight after, which may start the next queued request on this connection.
void httpEvTimeoutCB(void *context) {
    auto *inst = static_cast<HttpConnectInstance *>(context);
    dbgPrint(gHttpClient.log, DBG_DUMP, "%s - attach httpCtx %p", __func__,
             static_cast<void *>(inst->ctx));
    int running = 0;
    curl_multi_socket_action(inst->multi.get(), CURL_SOCKET_TIMEOUT, 0, &running);
    httpEvInfoCheck(inst);
    // Loop timers count from the pass's time fix and may fire a little before libcurl's
    // deadline; libcurl then keeps that deadline and does not ask again. Re-arm from its view.
    long ms = -1;
    // Skipped when evFunc_tmo has already armed the timer during the calls above. A negative value
    // means libcurl has no deadline; one already due reads as 0 and is raised to 1 ms, so the
    // timer is not re-armed with no delay.
    if (!evloopTimeoutIsRegistered(&inst->curlTimer) &&
        curl_multi_timeout(inst->multi.get(), &ms) == CURLM_OK && ms >= 0) {
        ms = ms < 1 ? 1 : ms;
        evloopTimeoutRegister(&inst->curlTimer, static_cast<int>(ms / 1000),
                              static_cast<int>(ms % 1000) * 1000);
    }
}

// Only reports that the socket is readable; libcurl does the reading and passes body data to
// httpWriteCallback during the action. The check afterwards is needed because libcurl announces a
// finished transfer through its message queue.
void httpEvReadCB(void *context) {
    auto *rec = static_cast<HttpSocket *>(context);
    // The record may be freed by libcurl's socket callback during the action.
    HttpConnectInstance *inst = rec->instance;
    int fd = rec->fd;
    dbgPrint(gHttpClient.log, DBG_DUMP, "%s : Http Read Event ", __func__);
    int running = 0;
    curl_multi_socket_action(inst->multi.get(), fd, CURL_CSELECT_IN, &running);
    httpEvInfoCheck(inst);
}

void httpEvWriteCB(void *context) {
    auto *rec = static_cast<HttpSocket *>(context);
    // Copied out first, as in httpEvReadCB: `rec` must not be touched once the action has run.
    HttpConnectInstance *inst = rec->instance;
    int fd = rec->fd;
    dbgPrint(gHttpClient.log, DBG_DUMP, "%s : Http Write Event ", __func__);
    int running = 0;
    curl_multi_socket_action(inst->multi.get(), fd, CURL_CSELECT_OUT, &running);
    httpEvInfoCheck(inst);
}

// Gives the receiver a temporary copy, because libcurl's data has no terminating NUL; hence the
// extra byte. The copy is freed as soon as the callback returns, so a receiver that needs the text
// later must copy it.
size_t httpWriteCallback(char *data, size_t size, size_t nmemb, void *userdata) {
    auto *inst = static_cast<HttpConnectInstance *>(userdata);
    size_t total = size * nmemb;
    dbgPrint(gHttpClient.log, DBG_DUMP,
             "%s : Application %s http res data size[%d] nmemb[%d]: %.*s", __func__,
             inst->ctx->appName, static_cast<int>(size), static_cast<int>(nmemb),
             static_cast<int>(total), data);
    HttpRequest *req = inst->request;
    if (req && req->callback) {
        char *chunk = static_cast<char *>(safe_malloc(total + 1));
        std::memcpy(chunk, data, total);
        chunk[total] = '\0';
        req->callback(chunk, total, req->context);
        safe_free(chunk);
    }
    // Any other count would make libcurl fail the transfer with a write error, so the data counts
    // as consumed even when there is no callback.
    return total;
}

// Does not touch the pool's list or its size: the caller unlinks the instance first. The instance
// itself must outlive both handles, since libcurl's callbacks receive it as `userp`.
void httpInstanceDestroy(HttpConnectInstance *inst) {
    evloopTimeoutUnregister(&inst->idleTimer);
    evloopTimeoutUnregister(&inst->curlTimer);
    // A transfer is still running. The handle leaves the multi handle before the request is freed,
    // because it points at the request's body.
    if (inst->request) {
        curl_multi_remove_handle(inst->multi.get(), inst->easy.get());
        httpRequestFree(inst->request);
        inst->request = nullptr;
    }
    inst->easy.reset();
    // Closes the connection; libcurl may report its socket removed on the way.
    inst->multi.reset();
    while (inst->sockets) {
        httpSocketFree(inst, inst->sockets);
    }
    // Cancelled a second time because evFunc_tmo may have armed it again while the handles were
    // being closed, and it would then fire on freed memory.
    evloopTimeoutUnregister(&inst->curlTimer);
    httpDelete(inst);
}

// A new connection slot: its easy handle, its multi handle bound to the loop, its idle timer.
HttpConnectInstance *httpPoolInitInstance(HttpCtx *ctx) {
    // Held in locals until both exist, so if one fails the other is released on return.
    std::unique_ptr<CURL, CurlEasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, CurlMultiDeleter> multi(curl_multi_init());
    if (!easy || !multi) {
        dbgPrint(gHttpClient.log, DBG_ERR, "%s - CURL Easy Init ERR", __func__);
        return nullptr;
    }
    auto *inst = httpNew<HttpConnectInstance>();
    inst->easy = std::move(easy);
    inst->multi = std::move(multi);
    inst->ctx = ctx;
    CURL *e = inst->easy.get();
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 120L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 60L);
    // libcurl stores only the pointer to this list. The list belongs to `ctx`, which must
    // therefore outlive its connections.
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, ctx->headers.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, httpWriteCallback);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, inst);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    CURLM *m = inst->multi.get();
    curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, evFunc_cb);
    curl_multi_setopt(m, CURLMOPT_SOCKETDATA, inst);
    curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, evFunc_tmo);
    curl_multi_setopt(m, CURLMOPT_TIMERDATA, inst);
    evloopTimeoutInit(&inst->idleTimer, "Http Connect Instance IDLE Timeout",
                      httpPoolIdleTimeoutClear, inst);
    evloopTimeoutInit(&inst->curlTimer, "HttpEvTimeout", httpEvTimeoutCB, inst);
    // The idle period starts at creation and is cancelled once a request has been added, so a
    // connection whose first request fails to start still expires.
    evloopTimeoutRegister(&inst->idleTimer, ctx->idleTimeoutMs / 1000,
                          (ctx->idleTimeoutMs % 1000) * 1000);
    inst->next = ctx->connections;
    if (ctx->connections) {
        ctx->connections->previous = inst;
    }
    ctx->connections = inst;
    // Must change together with the list, because httpRequest compares it with maxConnections.
    ctx->poolSize++;
    dbgPrint(gHttpClient.log, DBG_INFO, "%s - Application [%s] HTTP Connect Pool Size %d", __func__,
             ctx->appName, ctx->poolSize);
    return inst;
}

// Needs an idle connection, as an easy handle can be in a multi handle only once. On success the
// instance owns `req`; on -1 the caller still does and must free it.
int httpConnectInstanceDoRequest(HttpConnectInstance *inst, HttpRequest *req) {
    char urlLog[512];
    dbgPrint(gHttpClient.log, DBG_DEBUG, "%s : http Request %s-%s", __func__,
             httpUrlForLog(req->url, urlLog, sizeof urlLog), req->body);
    CURL *e = inst->easy.get();
    curl_easy_setopt(e, CURLOPT_URL, req->url);
    // Set for each request so that a changed limit applies to the next one. libcurl takes 0 as no
    // limit.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(inst->ctx->requestTimeoutMs));
    if (req->method == HTTP_METHOD_POST) {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        // With an explicit length the body may contain NUL bytes. libcurl does not copy it, so
        // `req` must stay alive until the handle is removed.
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req->bodyLen));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, req->body);
    } else {
        // The easy handle is reused, so this also undoes the POST setting of an earlier request.
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    }
    // Set before adding: the response callback may run during the add.
    inst->request = req;
    CURLMcode rc = curl_multi_add_handle(inst->multi.get(), e);
    if (rc != CURLM_OK) {
        dbgPrint(gHttpClient.log, DBG_ERR, "%s : http push ERR code : %d", __func__,
                 static_cast<int>(rc));
        inst->request = nullptr;
        return -1;
    }
    // Off until httpEvInfoCheck arms it again, so a long transfer is not taken for an idle
    // connection.
    evloopTimeoutUnregister(&inst->idleTimer);
    return 0;
}

// Hands the connection the next queued request that starts; the others are dropped.
void httpQueueFeed(HttpConnectInstance *inst) {
    HttpCtx *ctx = inst->ctx;
    // With A, B and C queued and A failing to start, A is freed, B starts and sets inst->request,
    // and C stays queued.
    while (ctx->queueHead && !inst->request) {
        HttpRequest *req = ctx->queueHead;
        ctx->queueHead = req->next;
        // httpRequest tells an empty queue by its null tail, so the tail must not keep pointing at
        // the request just taken.
        if (!ctx->queueHead) {
            ctx->queueTail = nullptr;
        }
        ctx->queueLen--;
        req->next = nullptr;
        if (httpConnectInstanceDoRequest(inst, req) != 0) {
            httpRequestFree(req);
        }
    }
}

// Collects finished transfers and recycles the connection: free the request, arm the idle timer,
// feed from the queue. Without a finished transfer it changes nothing.
void httpEvInfoCheck(HttpConnectInstance *inst) {
    CURLMsg *msg;
    int left = 0;
    bool finished = false;
    while ((msg = curl_multi_info_read(inst->multi.get(), &left)) != nullptr) {
        if (msg->msg != CURLMSG_DONE) {
            continue;
        }
        // Read out now, because `msg` is no longer valid after the handle is removed below.
        CURL *e = msg->easy_handle;
        CURLcode result = msg->data.result;
        char *effective = nullptr;
        curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &effective);
        char urlLog[512];
        const char *url = httpUrlForLog(effective, urlLog, sizeof urlLog);
        dbgPrint(gHttpClient.log, DBG_DEBUG, "%s : HTTP POST - [%s] Done", __func__, url);
        if (result != CURLE_OK) {
            dbgPrint(gHttpClient.log, DBG_INFO, "%s : Application [%s] HTTP POST - [%s] failed: %s",
                     __func__, inst->ctx->appName, url, curl_easy_strerror(result));
        }
        // Removal lets the same easy handle be added again for the next request, while the multi
        // handle can keep the connection open for reuse.
        curl_multi_remove_handle(inst->multi.get(), e);
        finished = true;
    }
    if (!finished) {
        return;
    }
    // While `done` runs, inst->request is still set, so a request made from that callback sees
    // this connection as busy. If it is queued, the feed below can pick it up.
    httpRequestFree(inst->request);
    inst->request = nullptr;
    int ms = inst->ctx->idleTimeoutMs;
    // Armed before the feed, because a request that starts cancels it. The reverse order would
    // leave the idle timer running during a transfer.
    evloopTimeoutRegister(&inst->idleTimer, ms / 1000, (ms % 1000) * 1000);
    httpQueueFeed(inst);
}

void httpPoolIdleTimeoutClear(void *context) {
    auto *inst = static_cast<HttpConnectInstance *>(context);
    HttpCtx *ctx = inst->ctx;
    // Destroying the instance here would cut off a running transfer.
    if (inst->request) {
        dbgPrint(gHttpClient.log, DBG_ERR, "%s : Idle timeout but request is NOT NULL", __func__);
        return;
    }
    // A null `previous` marks the head of the list, so the pool's own pointer has to move instead.
    if (inst->previous) {
        inst->previous->next = inst->next;
    } else {
        ctx->connections = inst->next;
    }
    if (inst->next) {
        inst->next->previous = inst->previous;
    }
    ctx->poolSize--;
    dbgPrint(gHttpClient.log, DBG_INFO, "%s - Application [%s] HTTP Connect Pool Size %d", __func__,
             ctx->appName, ctx->poolSize);
    httpInstanceDestroy(inst);
}

// Header lines are logged by name only: values often carry credentials.
void httpHeaderLog(const char *line) {
    const char *colon = std::strchr(line, ':');
    // "Authorization: abc" gives 13 and logs just the name; a line without a colon gives 0, so
    // none of its text is logged.
    int nameLen = colon ? static_cast<int>(colon - line) : 0;
    dbgPrint(gHttpClient.log, DBG_INFO, "%s : HTTP Client Add header - %.*s: ...",
             "httpApplicationClientInit", nameLen, line);
}

} // namespace

void httpClientInit() {
    if (gHttpClient.initialised) {
        return;
    }
    gHttpClient.log = dbgModuleRegister("httpClient");
    gHttpClient.initialised = true;
}

namespace {

// libcurl's global set-up brings up its TLS library, which costs a couple of megabytes of
// memory: done when the first application asks for HTTP, not by every daemon.
void httpCurlInit() {
    // The log module must exist before the error line below can use it.
    httpClientInit();
    if (gHttpClient.curlReady) {
        return;
    }
    if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
        dbgPrint(gHttpClient.log, DBG_ERR, "CURL Global init ERR");
        std::exit(1);
    }
    gHttpClient.curlReady = true;
}

} // namespace

HttpCtx *httpApplicationClientInit(const char *appName, const char *const *headers, int headerCount,
                                   int maxConnections, int maxQueue) {
    httpCurlInit();
    auto *ctx = httpNew<HttpCtx>();
    snprintfLen(ctx->appName, sizeof ctx->appName, "%s", appName ? appName : "");
    ctx->idleTimeoutMs = HTTP_IDLE_TIMEOUT_MS;
    ctx->requestTimeoutMs = HTTP_REQUEST_TIMEOUT_MS;
    ctx->maxConnections = maxConnections;
    ctx->maxQueue = maxQueue;
    curl_slist *list = curl_slist_append(nullptr, "Connection: keep-alive");
    if (list) {
        // `ctx` takes ownership at once. Later appends extend the same list and return the same
        // head, so the stored pointer stays right.
        ctx->headers.reset(list);
        list = curl_slist_append(list, "Content-Type: application/json;charset=UTF-8");
    }
    // A failed append returns null, which ends the loop and leads to the exit below. With "A: 1",
    // "" and "B: 2", only "A: 1" is added.
    for (int i = 0; list && headers && i < headerCount && i < HTTP_MAX_HEADERS; i++) {
        if (!headers[i] || !headers[i][0]) {
            break;
        }
        httpHeaderLog(headers[i]);
        list = curl_slist_append(list, headers[i]);
    }
    if (!list) {
        dbgPrint(gHttpClient.log, DBG_ERR, "%s: http client context alloc ERR", __func__);
        std::exit(1);
    }
    dbgPrint(gHttpClient.log, DBG_INFO, "%s : HTTP Client Init SUCCESS", __func__);
    dbgPrint(gHttpClient.log, DBG_INFO,
             "%s: Application %s Http Client Init SUCCESS - Pool size %d - Queue size %d", __func__,
             ctx->appName, maxConnections, maxQueue);
    return ctx;
}

// Connections go before `ctx`, because their easy handles use its header list. Requests still
// queued are never sent, but their `done` is called.
void httpApplicationClientFree(HttpCtx *ctx) {
    if (!ctx) {
        return;
    }
    while (ctx->connections) {
        HttpConnectInstance *inst = ctx->connections;
        ctx->connections = inst->next;
        httpInstanceDestroy(inst);
    }
    while (ctx->queueHead) {
        HttpRequest *req = ctx->queueHead;
        ctx->queueHead = req->next;
        httpRequestFree(req);
    }
    httpDelete(ctx);
}

// Zero and negative values become 1 ms. An idle timer already running keeps its old delay.
void httpClientIdleTimeoutSet(HttpCtx *ctx, int ms) {
    ctx->idleTimeoutMs = ms > 0 ? ms : 1;
}

// Negative values become 0, which switches the limit off.
void httpClientRequestTimeoutSet(HttpCtx *ctx, int ms) {
    ctx->requestTimeoutMs = ms > 0 ? ms : 0;
}

void httpRequest(HttpCtx *ctx, const char *url, const char *body, size_t bodyLen, int method,
                 HttpResponseCallback callback, void *context, HttpDoneCallback done) {
    auto *req = static_cast<HttpRequest *>(safe_malloc(sizeof(HttpRequest)));
    std::memset(req, 0, sizeof *req);
    req->method = method;
    req->url = safe_strdup(url ? url : "");
    req->body = static_cast<char *>(safe_malloc(bodyLen + 1));
    // With a zero length `body` is not read, so it may then be null.
    if (bodyLen) {
        std::memcpy(req->body, body, bodyLen);
    }
    req->body[bodyLen] = '\0';
    req->bodyLen = bodyLen;
    req->callback = callback;
    req->context = context;
    req->done = done;

    // Order of choice: an idle connection, a new one, the queue. With maxConnections 2 and
    // maxQueue 1, and no transfer finishing meanwhile, two requests run, the third waits and the
    // fourth is dropped.
    HttpConnectInstance *inst = ctx->connections;
    while (inst && inst->request) {
        inst = inst->next;
    }
    if (!inst && ctx->poolSize < ctx->maxConnections) {
        inst = httpPoolInitInstance(ctx);
    }
    if (inst) {
        if (httpConnectInstanceDoRequest(inst, req) != 0) {
            dbgPrint(gHttpClient.log, DBG_ERR, "%s : Application [%s] http request ERROR", __func__,
                     ctx->appName);
            httpRequestFree(req);
        }
        return;
    }
    dbgPrint(gHttpClient.log, DBG_INFO, "%s : %s HTTP Instance ERROR : MAX connection %d", __func__,
             ctx->appName, ctx->maxConnections);
    if (ctx->queueLen >= ctx->maxQueue) {
        dbgPrint(gHttpClient.log, DBG_ERR, "%s: Enqueue Http post request - Queue FULL, drop it",
                 __func__);
        httpRequestFree(req);
        return;
    }
    if (ctx->queueTail) {
        ctx->queueTail->next = req;
    } else {
        ctx->queueHead = req;
    }
    ctx->queueTail = req;
    ctx->queueLen++;
    dbgPrint(gHttpClient.log, DBG_DEBUG, "%s: Enqueue Http post request - Queue size %d", __func__,
             ctx->queueLen);
}
