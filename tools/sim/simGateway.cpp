// Packet-forwarder role: one UDP socket per gateway towards the server, PUSH_DATA with batched
// "rxpk" elements, PULL_DATA keep-alives, acknowledgement checks, PULL_RESP and TX_ACK.
#include "tools/sim/sim.h"

#include "core/base64.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <json-c/json.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr size_t kDatagramMax = 4096;   // a PUSH_DATA stays below the server's 4550 bytes
constexpr int kStatEveryKeepalives = 6; // a "stat" report every sixth keep-alive

void gwRead(void *context);
void gwKeepalive(void *context);

// The socket does not block, so a full send buffer shows up as false. Nothing is retried; callers
// simply leave the datagram out of their counts.
bool sendDatagram(SimGateway *g, const void *buf, size_t len) {
    ssize_t n = send(g->fd.get(), buf, len, 0);
    return n == static_cast<ssize_t>(len);
}

void sendPull(SimGateway *g) {
    uint8_t buf[12];
    // Only the newest token is kept, so a PULL_ACK that arrives after the next PULL_DATA has gone
    // out counts as bad.
    g->pullToken = g->nextToken++;
    simGwHeader(buf, g->pullToken, SIM_PULL_DATA, g->eui);
    if (sendDatagram(g, buf, sizeof buf)) {
        g->pullSent++;
        // Holds the send time until the matching PULL_ACK resets it to 0, so a nonzero value means
        // an answer is outstanding.
        g->pullSentUs = simNowUs();
    }
}

void sendPush(SimGateway *g, const char *json, size_t len) {
    // The spare 64 bytes take the 12-byte header. The copy below has no length check, so callers
    // must keep len within kDatagramMax, as simGwQueueRxpk does for batches.
    uint8_t buf[kDatagramMax + 64];
    uint16_t token = g->nextToken++;
    size_t n = simGwHeader(buf, token, SIM_PUSH_DATA, g->eui);
    memcpy(buf + n, json, len);
    if (sendDatagram(g, buf, n + len)) {
        g->pushSent++;
        // The token stays in the map until its PUSH_ACK arrives, so what remains there is the
        // unacknowledged datagrams with their send times. Tokens have 16 bits and come round again
        // after 65536 datagrams.
        g->pushOutstanding[token] = simNowUs();
    }
}

void sendStat(SimGateway *g) {
    char json[512];
    time_t now = time(nullptr);
    struct tm tmv;
    gmtime_r(&now, &tmv);
    char when[32];
    strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S GMT", &tmv);
    // The position is an offset from a fixed point: x = 500 gives longitude 4.5. The receive
    // counters are taken from pushSent and dwnb from the PULL_RESP count.
    int n = snprintf(
        json, sizeof json,
        "{\"stat\":{\"time\":\"%s\",\"lati\":%.5f,\"long\":%.5f,\"alti\":%d,"
        "\"rxnb\":%llu,\"rxok\":%llu,\"rxfw\":%llu,\"ackr\":100.0,\"dwnb\":%llu,"
        "\"txnb\":%llu}}",
        when, 52.0 + g->y / 1000.0, 4.0 + g->x / 1000.0, 10,
        static_cast<unsigned long long>(g->pushSent), static_cast<unsigned long long>(g->pushSent),
        static_cast<unsigned long long>(g->pushSent), static_cast<unsigned long long>(g->pullResp),
        static_cast<unsigned long long>(g->txAcks));
    sendPush(g, json, static_cast<size_t>(n));
}

// The token is the one from the PULL_RESP, which lets the server pair the result with its request.
// error is placed in the JSON unescaped, so it must be a plain word such as NONE.
void sendTxAck(SimGateway *g, uint16_t token, const char *error) {
    uint8_t buf[128];
    size_t n = simGwHeader(buf, token, SIM_TX_ACK, g->eui);
    n += static_cast<size_t>(snprintf(reinterpret_cast<char *>(buf + n), sizeof buf - n,
                                      "{\"txpk_ack\":{\"error\":\"%s\"}}", error));
    if (sendDatagram(g, buf, n)) {
        g->txAcks++;
    }
}

void handleDatagram(SimGateway *g, const uint8_t *buf, size_t len) {
    // Version, token and type fill the first 4 bytes; anything shorter cannot be sorted by type.
    if (len < 4) {
        g->badAcks++;
        return;
    }
    uint16_t token = static_cast<uint16_t>(buf[1] << 8 | buf[2]);
    switch (buf[3]) {
    case SIM_PUSH_ACK: {
        auto it = g->pushOutstanding.find(token);
        // The token must be outstanding and the datagram exactly an acknowledgement. Erasing the
        // entry makes a second PUSH_ACK for the same token count as bad.
        if (it != g->pushOutstanding.end() && simGwIsAck(buf, len, token, SIM_PUSH_ACK)) {
            g->pushAcked++;
            g->pushOutstanding.erase(it);
        } else {
            g->badAcks++;
        }
        break;
    }
    case SIM_PULL_ACK:
        if (simGwIsAck(buf, len, g->pullToken, SIM_PULL_ACK)) {
            g->pullAcked++;
            g->pullSentUs = 0;
        } else {
            g->badAcks++;
        }
        break;
    case SIM_PULL_RESP: {
        g->pullResp++;
        SimTxpk t;
        const char *error = "NONE";
        // The JSON starts right after the 4-byte head, since a PULL_RESP carries no gateway EUI.
        if (simGwParseTxpk(reinterpret_cast<const char *>(buf + 4), len - 4, &t) != 0) {
            g->run->st.formatErrors++;
            error = "TX_FREQ"; // the closest refusal a packet forwarder has for a bad txpk
        } else {
            error = simRunDownlink(g->run, g, t);
        }
        // Refused and accepted requests alike get a TX_ACK, so the server learns the outcome
        // either way.
        sendTxAck(g, token, error);
        break;
    }
    default:
        g->badAcks++;
        break;
    }
}

// Empties the socket on each wake-up, ending when recv reports an error, which includes having
// nothing left to read. An empty datagram returns 0, goes through handleDatagram and counts as
// bad.
void gwRead(void *context) {
    auto *g = static_cast<SimGateway *>(context);
    uint8_t buf[8192];
    for (;;) {
        ssize_t n = recv(g->fd.get(), buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) {
            break;
        }
        handleDatagram(g, buf, static_cast<size_t>(n));
    }
}

// A one-shot timer callback that arms itself again at the end, so returning early would end the
// keep-alives for this gateway.
void gwKeepalive(void *context) {
    auto *g = static_cast<SimGateway *>(context);
    sendPull(g);
    // The count is tested before it is raised, so the first keep-alive sends a report at once,
    // then the seventh and the thirteenth.
    if (g->keepalives++ % kStatEveryKeepalives == 0) {
        sendStat(g);
    }
    // Until the server first answers, ask often: it may still be starting.
    int ms = g->pullAcked > 0 ? g->run->sc.keepaliveMs : 200;
    // The timer takes seconds and microseconds separately: 1500 ms becomes 1 and 500000.
    evloopTimeoutRegister(&g->keepalive, ms / 1000, (ms % 1000) * 1000);
}

} // namespace

// Writes the 12-byte head shared by PUSH_DATA, PULL_DATA and TX_ACK: version 2, token, type and
// the EUI. Token and EUI go most significant byte first, unlike the little-endian EUIs in a
// LoRaWAN frame.
size_t simGwHeader(uint8_t *out, uint16_t token, uint8_t id, uint64_t eui) {
    out[0] = 2;
    out[1] = static_cast<uint8_t>(token >> 8);
    out[2] = static_cast<uint8_t>(token);
    out[3] = id;
    for (int i = 0; i < 8; i++) {
        out[4 + i] = static_cast<uint8_t>(eui >> (56 - 8 * i));
    }
    return 12;
}

// Returns the length of the JSON element without its terminator, or -1 when it cannot be built.
// The frequency is written in MHz, so 868100000 Hz becomes 868.100000.
int simGwFormatRxpk(char *out, size_t cap, const SimRxpk &r) {
    char data[b64EncodedLen(256) + 1];
    if (b64Encode(r.phy, r.size, data, sizeof data) < 0) {
        return -1;
    }
    int n = snprintf(out, cap,
                     "{\"tmst\":%u,\"chan\":%d,\"rfch\":0,\"freq\":%.6f,\"stat\":1,"
                     "\"modu\":\"LORA\",\"datr\":\"SF%dBW%d\",\"codr\":\"4/5\",\"lsnr\":%.1f,"
                     "\"rssi\":%.0f,\"size\":%zu,\"data\":\"%s\"}",
                     r.tmst, r.chan, r.freqHz / 1e6, r.sf, r.bwKHz, r.snr, r.rssi, r.size, data);
    // snprintf returns the length it wanted to write, so a value of cap or more means the text was
    // cut. Half an element would spoil the whole batch, so it is refused.
    if (n < 0 || static_cast<size_t>(n) >= cap) {
        return -1;
    }
    return n;
}

// Succeeds only if txpk is an object whose data decodes to at least one byte and agrees with size.
// Absent fields keep the defaults of an empty SimTxpk, so callers must judge those themselves.
int simGwParseTxpk(const char *json, size_t len, SimTxpk *t) {
    *t = SimTxpk{};
    json_tokener *tok = json_tokener_new();
    // The length is passed along because the text comes straight from a datagram and has no
    // terminator.
    json_object *root = json_tokener_parse_ex(tok, json, static_cast<int>(len));
    // The parsed tree is independent of the tokener, so the tokener can go before the failure test
    // and both paths release it.
    json_tokener_free(tok);
    if (root == nullptr) {
        return -1;
    }
    int rc = -1;
    json_object *txpk, *v;
    if (json_object_object_get_ex(root, "txpk", &txpk) &&
        json_object_is_type(txpk, json_type_object)) {
        if (json_object_object_get_ex(txpk, "imme", &v)) {
            t->imme = json_object_get_boolean(v);
        }
        if (json_object_object_get_ex(txpk, "tmst", &v)) {
            // Read as 64 bits because json_object_get_int stops at 2147483647, while the counter
            // uses the full 32-bit range, such as 3000000000.
            t->tmst = static_cast<uint32_t>(json_object_get_int64(v));
        }
        if (json_object_object_get_ex(txpk, "freq", &v)) {
            t->freqMHz = json_object_get_double(v);
        }
        if (json_object_object_get_ex(txpk, "rfch", &v)) {
            t->rfch = json_object_get_int(v);
        }
        if (json_object_object_get_ex(txpk, "powe", &v)) {
            t->powe = json_object_get_int(v);
        }
        if (json_object_object_get_ex(txpk, "modu", &v)) {
            t->modu = json_object_get_string(v);
        }
        if (json_object_object_get_ex(txpk, "datr", &v)) {
            t->datr = json_object_get_string(v);
        }
        if (json_object_object_get_ex(txpk, "codr", &v)) {
            t->codr = json_object_get_string(v);
        }
        if (json_object_object_get_ex(txpk, "ipol", &v)) {
            t->ipol = json_object_get_boolean(v);
        }
        if (json_object_object_get_ex(txpk, "size", &v)) {
            t->size = json_object_get_int(v);
        }
        if (json_object_object_get_ex(txpk, "data", &v) &&
            json_object_is_type(v, json_type_string)) {
            const char *text = json_object_get_string(v);
            int n = b64Decode(text, strlen(text), t->phy, sizeof t->phy);
            // A size of 0 stands for an absent field and skips the comparison; otherwise 20
            // announced bytes must decode to exactly 20.
            if (n > 0 && (t->size == 0 || t->size == n)) {
                t->phyLen = static_cast<size_t>(n);
                rc = 0;
            }
        }
    }
    // Frees the whole tree, including the objects and strings borrowed through v and text, so it
    // must follow the last use of them.
    json_object_put(root);
    return rc;
}

// An acknowledgement is exactly 4 bytes with version 2; trailing bytes make it invalid.
bool simGwIsAck(const uint8_t *buf, size_t len, uint16_t token, uint8_t id) {
    return len == 4 && buf[0] == 2 && buf[1] == static_cast<uint8_t>(token >> 8) &&
           buf[2] == static_cast<uint8_t>(token) && buf[3] == id;
}

uint32_t simGwTmst(const SimGateway *g) {
    // Keeps the low 32 bits of the microsecond clock, shifted per gateway. The value wraps about
    // every 71.6 minutes, so two readings must be compared by their 32-bit difference.
    return static_cast<uint32_t>(simNowUs()) + g->counterOffset;
}

// Returns 0 with the gateway polling the server, or -1 with the socket closed. g->run and g->eui
// must be set beforehand, because the first PULL_DATA goes out from within this call.
int simGwStart(SimGateway *g) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        fprintf(stderr, "quenwick-sim: socket: %s\n", strerror(errno));
        return -1;
    }
    g->fd.reset(fd);
    // Asks for 4 MiB in each direction to ride out bursts. The kernel may grant less, and the
    // gateway then runs with what it gets.
    int size = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // Binding to loopback with port 0 lets the kernel choose a free port for each gateway; the
    // server is therefore expected on this host.
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(g->run->sc.serverPort));
    // inet_pton takes a numeric IPv4 address and no host name. Connecting the UDP socket fixes its
    // peer, so send and recv need no address and datagrams from other senders are not delivered.
    if (inet_pton(AF_INET, g->run->sc.serverHost.c_str(), &server.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
        connect(fd, reinterpret_cast<sockaddr *>(&server), sizeof server) != 0) {
        fprintf(stderr, "quenwick-sim: gateway socket towards %s:%d: %s\n",
                g->run->sc.serverHost.c_str(), g->run->sc.serverPort, strerror(errno));
        g->fd.reset();
        return -1;
    }
    evloopReadReadyCreate(&g->readEntry, "sim-gateway", fd, gwRead, g);
    evloopReadyRegister(&g->readEntry);
    evloopTimeoutInit(&g->keepalive, "sim-keepalive", gwKeepalive, g);
    // Called directly instead of waiting for the timer: it sends the first PULL_DATA and report
    // now and arms the timer for the next round.
    gwKeepalive(g);
    return 0;
}

// The timer and the reader are taken off the event loop before the descriptor closes, so no
// callback can run on a closed socket.
void simGwStop(SimGateway *g) {
    evloopTimeoutUnregister(&g->keepalive);
    if (evloopReadyIsRegistered(&g->readEntry)) {
        evloopReadyUnregister(&g->readEntry);
    }
    g->fd.reset();
}

void simGwQueueRxpk(SimGateway *g, const SimRxpk &r) {
    char elem[700];
    int n = simGwFormatRxpk(elem, sizeof elem, r);
    if (n < 0) {
        return;
    }
    // The 16 spare bytes cover the 9-byte opening, a comma and the closing two. With 3500 bytes
    // pending and a 600-byte element, 4116 exceeds 4096, so the batch is sent first and the
    // element opens a new one.
    if (g->pending.size() + static_cast<size_t>(n) + 16 > kDatagramMax) {
        simGwFlush(g);
    }
    if (g->pending.empty()) {
        g->pending = "{\"rxpk\":[";
    } else {
        g->pending += ',';
    }
    g->pending.append(elem, static_cast<size_t>(n));
    g->pendingCount++;
}

// Does nothing on an empty batch, so it may be called at any moment. The closing brackets are
// added only here, which is why pending is incomplete JSON until then.
void simGwFlush(SimGateway *g) {
    if (g->pending.empty()) {
        return;
    }
    g->pending += "]}";
    sendPush(g, g->pending.data(), g->pending.size());
    g->run->st.rxpkSent += static_cast<uint64_t>(g->pendingCount);
    g->pending.clear();
    g->pendingCount = 0;
}
