// Control socket: the loopback listener and its connections. One request per connection,
// answered with one pretty-printed JSON text, then the connection is closed.
//
// Framing: bytes are gathered until one whole request is in: a JSON object (first non-blank
// byte "{", whole when its braces close and it parses) or a 444-byte command frame. A
// connection is closed when it does not bring a whole request, or does not take its reply,
// within the idle time, and at once when the connection cap is reached.
#include "control/srvCtrl.h"

#include "core/dbg.h"
#include "nwksrv/nsProvision.h"

#include <json-c/json.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

SrvCtrlState gSrvCtrl = {};

// An environment value in [min, max]; `def` when absent, else logged and `def` when invalid.
int envSetting(const char *name, int min, int max, int def) {
    const char *text = getenv(name);
    if (!text || !*text) {
        return def;
    }
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < min || v > max) {
        dbgPrint(gSrvCtrl.log, DBG_ERR, "%s: %s is not %d..%d, %d used", "srvCtrlInit", name, min,
                 max, def);
        return def;
    }
    return static_cast<int>(v);
}

void clientClose(SrvCtrlClient *c) {
    evloopTimeoutUnregister(&c->idleTimer);
    evloopTimeoutUnregister(&c->retryTimer);
    if (c->pending) {
        json_object_put(c->pending);
    }
    if (c->batchRunning) {
        nsBatchDetach(c); // its devices are still created
    }
    // Both halves share the descriptor: it is closed once, here (descriptor 0 included).
    c->rd.entry.descriptor = -1;
    c->wr.entry.descriptor = -1;
    bufrdDestroy(&c->rd);
    bufwrDestroy(&c->wr);
    close(c->fd);
    if (c->next) {
        c->next->pprev = c->pprev;
    }
    *c->pprev = c->next;
    gSrvCtrl.clientCount--;
    safe_free(c);
}

void reply(SrvCtrlClient *c, json_object *r) {
    const char *text = json_object_to_json_string_ext(r, JSON_C_TO_STRING_PRETTY);
    bufwrWrite(&c->wr, text, strlen(text));
    json_object_put(r);
    c->closeAfterReply = 1;
    // The reply has its own time to drain.
    evloopTimeoutRegister(&c->idleTimer, gSrvCtrl.settings.idleMs / 1000,
                          gSrvCtrl.settings.idleMs % 1000 * 1000);
}

void idleExpired(void *context) {
    auto *c = static_cast<SrvCtrlClient *>(context);
    dbgPrint(gSrvCtrl.log, DBG_INFO, "%s: connection from %s closed: %s", "srvCtrlIdle",
             c->peerText, c->closeAfterReply ? "reply not taken" : "no whole request");
    clientClose(c);
}

void provisionDone(void *context, json_object *r) {
    auto *c = static_cast<SrvCtrlClient *>(context);
    c->batchRunning = 0;
    reply(c, r);
}

// Provisioning: with the UCI package locked elsewhere the request waits (never the loop); the
// devices of a batch are created over several loop passes, the reply follows the last one.
void provision(SrvCtrlClient *c) {
    bool mayWait = c->retriesLeft > 0;
    json_object *r = nullptr;
    int state = NsBatchAddDeviceStart(c->pending, mayWait, provisionDone, c, &r);
    if (state == NS_BATCH_UCI_WAIT) {
        c->retriesLeft--;
        evloopTimeoutRegister(&c->retryTimer, 0, SRVCTRL_LOCK_RETRY_MS * 1000);
        return;
    }
    json_object_put(c->pending);
    c->pending = nullptr;
    if (state == NS_BATCH_SLICED) {
        // The idle time does not run out while the server works for this client.
        evloopTimeoutUnregister(&c->idleTimer);
        c->batchRunning = 1;
        return;
    }
    reply(c, r);
}

void retryExpired(void *context) {
    provision(static_cast<SrvCtrlClient *>(context));
}

void acceptResume(void *) {
    gSrvCtrl.acceptPaused = false;
    evloopReadyRegister(&gSrvCtrl.listenEntry);
}

} // namespace

const SrvCtrlState *srvCtrlState() {
    return &gSrvCtrl;
}

void srvCtrlSettingsRead(SrvCtrlSettings *out) {
    out->port = envSetting("QW_CTRL_PORT", 0, 65535, SRVCTRL_PORT_DEFAULT);
    out->maxClients = envSetting("QW_CTRL_MAX_CLIENTS", 1, 1024, SRVCTRL_CLIENTS_DEFAULT);
    out->idleMs = envSetting("QW_CTRL_IDLE_MS", 10, 3600000, SRVCTRL_IDLE_MS_DEFAULT);
    nsBatchCountMaxSet(static_cast<uint32_t>(
        envSetting("QW_CTRL_BATCH_MAX", 0, 1000000, NS_BATCH_COUNT_MAX_DEFAULT)));
}

int srvCtrlListenSockCreate() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        dbgPrint(gSrvCtrl.log, DBG_ERR, "%s: create sock error", "srvCtrlListenSockCreate");
        std::exit(1);
    }
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK); // never another address
    addr.sin_port = htons(static_cast<uint16_t>(gSrvCtrl.settings.port));
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        dbgPrint(gSrvCtrl.log, DBG_ERR, "%s: bind sock error", "srvCtrlListenSockCreate");
        close(fd);
        std::exit(1);
    }
    if (listen(fd, 5) != 0) {
        dbgPrint(gSrvCtrl.log, DBG_ERR, "%s: listen sock error", "srvCtrlListenSockCreate");
        close(fd);
        std::exit(1);
    }
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    gSrvCtrl.port = ntohs(addr.sin_port);
    dbgPrint(gSrvCtrl.log, DBG_INFO, "%s: listening on 127.0.0.1:%u", "srvCtrlListenSockCreate",
             gSrvCtrl.port);
    return fd;
}

void srvCtrlInit() {
    if (gSrvCtrl.initialised) {
        return;
    }
    gSrvCtrl.log = dbgModuleRegister("srvCtrl");
    dbgPrint(gSrvCtrl.log, DBG_DEBUG, "Enter %s", "srvCtrlInit");
    srvCtrlSettingsRead(&gSrvCtrl.settings);
    gSrvCtrl.clients = nullptr;
    gSrvCtrl.clientCount = 0;
    gSrvCtrl.listenFd = srvCtrlListenSockCreate();
    evloopTimeoutInit(&gSrvCtrl.acceptPause, "srvctl accept pause", acceptResume, nullptr);
    evloopReadReadyCreate(&gSrvCtrl.listenEntry, "srvctl Listen Ready", gSrvCtrl.listenFd,
                          srvCtrlAccept, nullptr);
    evloopReadyRegister(&gSrvCtrl.listenEntry);
    gSrvCtrl.initialised = true;
}

void srvCtrlTeardown() {
    if (!gSrvCtrl.initialised) {
        return;
    }
    while (gSrvCtrl.clients) {
        clientClose(gSrvCtrl.clients);
    }
    evloopTimeoutUnregister(&gSrvCtrl.acceptPause);
    evloopReadyUnregister(&gSrvCtrl.listenEntry);
    close(gSrvCtrl.listenFd);
    gSrvCtrl.listenFd = -1;
    gSrvCtrl.acceptPaused = false;
    gSrvCtrl.initialised = false;
}

void srvCtrlAccept(void *) {
    sockaddr_in peer = {};
    socklen_t len = sizeof peer;
    int fd = accept4(gSrvCtrl.listenFd, reinterpret_cast<sockaddr *>(&peer), &len,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
            return;
        }
        // Out of descriptors or memory: the listener stays readable, so it rests a while
        // instead of being called again at once.
        dbgPrint(gSrvCtrl.log, DBG_ERR, "%s: accept: %s; listener paused for %d ms",
                 "srvCtrlAccept", strerror(errno), SRVCTRL_ACCEPT_PAUSE_MS);
        evloopReadyUnregister(&gSrvCtrl.listenEntry);
        gSrvCtrl.acceptPaused = true;
        evloopTimeoutRegister(&gSrvCtrl.acceptPause, SRVCTRL_ACCEPT_PAUSE_MS / 1000,
                              SRVCTRL_ACCEPT_PAUSE_MS % 1000 * 1000);
        return;
    }
    char peerText[24];
    snprintf(peerText, sizeof peerText, "%s", inet_ntoa(peer.sin_addr));
    if (gSrvCtrl.clientCount >= gSrvCtrl.settings.maxClients) {
        dbgPrint(gSrvCtrl.log, DBG_INFO, "%s: %d connections open, %s closed", "srvCtrlAccept",
                 gSrvCtrl.clientCount, peerText);
        close(fd);
        return;
    }
    auto *c = static_cast<SrvCtrlClient *>(safe_malloc(sizeof(SrvCtrlClient)));
    std::memset(static_cast<void *>(c), 0, sizeof *c);
    c->fd = fd;
    c->peer = peer;
    std::memcpy(c->peerText, peerText, sizeof peerText);
    dbgPrint(gSrvCtrl.log, DBG_DEBUG, "accept new connet from %s", c->peerText);
    c->next = gSrvCtrl.clients;
    if (c->next) {
        c->next->pprev = &c->next;
    }
    c->pprev = &gSrvCtrl.clients;
    gSrvCtrl.clients = c;
    gSrvCtrl.clientCount++;
    evloopTimeoutInit(&c->idleTimer, "srvctl idle", idleExpired, c);
    evloopTimeoutInit(&c->retryTimer, "srvctl UCI retry", retryExpired, c);
    evloopTimeoutRegister(&c->idleTimer, gSrvCtrl.settings.idleMs / 1000,
                          gSrvCtrl.settings.idleMs % 1000 * 1000);
    bufrdCreate(&c->rd, "SrvCtrlClient Read buffer", fd, SRVCTRL_READ_BUFFER, srvCtrlFrameRecv, c,
                0);
    bufwrCreate(&c->wr, "SrvCtrlClient Write buffer", fd, 0, SrvCtrlClientWriteCB, c);
}

void srvCtrlFrameRecv(void *context) {
    auto *c = static_cast<SrvCtrlClient *>(context);
    if (c->served) {
        return;
    }
    json_object *json = nullptr;
    int what =
        c->rd.fill ? srvCtrlGather(c->rd.buffer, c->rd.fill, c->rd.capacity, &json) : SRVCTRL_MORE;
    switch (what) {
    case SRVCTRL_MORE:
        if (c->rd.end) {
            clientClose(c); // the client went before its request was whole
        }
        return;
    case SRVCTRL_TOO_LONG:
        dbgPrint(gSrvCtrl.log, DBG_ERR, "%s: request from %s beyond %zu bytes, closed",
                 "srvCtrlFrameRecv", c->peerText, c->rd.capacity);
        clientClose(c);
        return;
    default:
        break;
    }
    // One request per connection: the rest of the input is not read. A client that closed
    // its sending side still gets the reply.
    c->served = 1;
    evloopReadyUnregister(&c->rd.entry);
    if (what == SRVCTRL_FRAME) {
        dbgPrint(gSrvCtrl.log, DBG_DEBUG, "FrameRecv from %s", c->peerText);
        SrvCtrlFrame frame = srvCtrlFrameDecode(c->rd.buffer);
        reply(c, srvCtrlCommand(&frame));
        return;
    }
    dbgPrint(gSrvCtrl.log, DBG_DEBUG, "provisioning request from %s", c->peerText);
    c->pending = json;
    c->retriesLeft = SRVCTRL_LOCK_WAIT_MS / SRVCTRL_LOCK_RETRY_MS;
    provision(c);
}

void SrvCtrlClientWriteCB(void *context) {
    auto *c = static_cast<SrvCtrlClient *>(context);
    dbgPrint(gSrvCtrl.log, DBG_DEBUG, "%s call", "SrvCtrlClientWriteCB");
    if (c->closeAfterReply && (c->wr.pending == 0 || c->wr.error)) {
        clientClose(c);
    }
}
