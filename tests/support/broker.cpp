/*
 * Gives tests loopback peers whose progress they control. The broker is a forked child: start()
 * writes its configuration, launches it and polls the port until it accepts, so TLS settings have
 * to be given earlier. The MQTT client moves when its network loop is pumped, and its static
 * callbacks find the object through the user pointer and record state that the waiting methods
 * check. The HTTP server lives on the event loop: accepting creates a connection, reading collects
 * requests, and answers leave at once, in timed pieces or when enough requests are held. Client
 * and server state is shared without locks, so both belong on the thread that runs the loop.
 */
#include "tests/support/broker.h"

#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace qwtest {

// Opens a connection and drops it at once. On loopback a port without a listener refuses
// immediately, which makes this cheap enough for Broker::start() to poll with.
bool tcpAccepts(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

namespace {

// The parentheses make the redirection cover the whole command chain; without them it would apply
// to the last command after && alone.
bool run(const std::string &cmd) {
    return std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()) == 0;
}

// The name serves as both the subject and the file stem, giving name.key and name.crt. -nodes
// leaves the key unencrypted, so openssl does not stop to ask for a passphrase.
bool makeCa(const std::string &dir, const std::string &name) {
    return run("cd '" + dir + "' && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=" +
               name + "' -keyout " + name + ".key -out " + name + ".crt");
}

} // namespace

// The CAs come first because ca.key signs the server certificate. The paths in out are filled in
// after every step has succeeded, so on failure it is left as it was.
bool makeTlsFiles(const std::string &dir, TlsFiles *out) {
    if (!makeCa(dir, "ca") || !makeCa(dir, "otherca")) {
        return false;
    }
    // The names go in a separate file for -extfile, as openssl x509 -req does not carry extensions
    // over from the request by default.
    writeFile(dir + "/san.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    if (!run("cd '" + dir +
             "' && openssl req -newkey rsa:2048 -nodes -subj '/CN=127.0.0.1' -keyout server.key "
             "-out server.csr && openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key "
             "-CAcreateserial -days 2 -extfile san.ext -out server.crt")) {
        return false;
    }
    out->caCert = dir + "/ca.crt";
    out->serverCert = dir + "/server.crt";
    out->serverKey = dir + "/server.key";
    out->otherCaCert = dir + "/otherca.crt";
    return true;
}

Broker::Broker(int port, bool anonymous) : port_(port), anonymous_(anonymous) {
    conf_ = dir_.file("mosquitto.conf");
}

Broker::~Broker() {
    stop(SIGTERM);
}

// Just stores the lines. start() places them directly after the listener line, because mosquitto
// applies these options to the listener they follow.
void Broker::useTls(const TlsFiles &files) {
    tls_ = "cafile " + files.caCert + "\ncertfile " + files.serverCert + "\nkeyfile " +
           files.serverKey + "\n";
}

bool Broker::start() {
    // Written anew on each start, so a stopped broker can be started again on the same port with
    // changed TLS settings.
    writeFile(conf_, "user root\nlistener " + std::to_string(port_) + " 127.0.0.1\n" + tls_ +
                         "allow_anonymous " + (anonymous_ ? "true" : "false") + "\n");
    pid_ = fork();
    if (pid_ == 0) {
        int devnull = ::open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
        // execl returns only on failure. _exit then ends the child without running the exit
        // handlers or flushing the buffers it inherited from the test process.
        execl("/usr/sbin/mosquitto", "mosquitto", "-c", conf_.c_str(), (char *)nullptr);
        _exit(127);
    }
    // Up to 300 tries with 10 ms between them, so about 3 seconds. On a timeout pid_ stays set,
    // and stop() or the destructor still ends and reaps the child.
    for (int i = 0; i < 300; i++) {
        if (tcpAccepts(port_)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Waits for the child to end, so no zombie is left and start() may follow. Resetting pid_ turns a
// second call, such as the destructor's, into a no-op.
void Broker::stop(int sig) {
    if (pid_ > 0) {
        kill(pid_, sig);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

MqttProbe::MqttProbe(int port, const char *id) : port_(port) {
    mosquitto_lib_init();
    // The object itself is the user pointer that the callbacks cast back, which is why the class
    // cannot be copied. The true asks for a clean session, so nothing carries over from an earlier
    // client with the same id.
    m_ = mosquitto_new(id, true, this);
    mosquitto_connect_callback_set(m_, onConnect);
    mosquitto_subscribe_callback_set(m_, onSubscribe);
    mosquitto_message_callback_set(m_, onMessage);
}

MqttProbe::~MqttProbe() {
    mosquitto_disconnect(m_);
    mosquitto_destroy(m_);
}

void MqttProbe::onConnect(mosquitto *, void *obj, int rc) {
    // Three states: 0 while waiting, 1 accepted, -1 refused. The separate refusal value lets
    // connectAndSubscribe() give up early instead of waiting for the deadline.
    static_cast<MqttProbe *>(obj)->connected_ = rc == 0 ? 1 : -1;
}

void MqttProbe::onSubscribe(mosquitto *, void *obj, int, int, const int *) {
    static_cast<MqttProbe *>(obj)->subscribed_ = 1;
}

// Topic and payload are copied because libmosquitto frees the message after the callback returns.
// The explicit length keeps payloads containing zero bytes whole.
void MqttProbe::onMessage(mosquitto *, void *obj, const mosquitto_message *m) {
    static_cast<MqttProbe *>(obj)->messages_.push_back(
        {m->topic,
         std::string(static_cast<const char *>(m->payload), static_cast<size_t>(m->payloadlen))});
}

void MqttProbe::pump() {
    mosquitto_loop(m_, 0, 1);
}

bool MqttProbe::connectAndSubscribe(const char *pattern, int ms) {
    if (mosquitto_connect(m_, "127.0.0.1", port_, 10) != MOSQ_ERR_SUCCESS) {
        return false;
    }
    // One deadline covers both waits, so a slow connect leaves less time for the subscription.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (connected_ == 0 && std::chrono::steady_clock::now() < deadline) {
        mosquitto_loop(m_, 10, 1);
    }
    if (connected_ != 1 || mosquitto_subscribe(m_, nullptr, pattern, 1) != MOSQ_ERR_SUCCESS) {
        return false;
    }
    while (!subscribed_ && std::chrono::steady_clock::now() < deadline) {
        mosquitto_loop(m_, 10, 1);
    }
    return subscribed_ == 1;
}

// True means that libmosquitto took the message, not that the broker has acknowledged it; for QoS
// 1 the acknowledgement is handled by later pumps.
bool MqttProbe::publish(const std::string &topic, const std::string &payload, int qos) {
    int rc = mosquitto_publish(m_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                               payload.data(), qos, false);
    pump();
    return rc == MOSQ_ERR_SUCCESS;
}

std::vector<std::string> MqttProbe::on(const std::string &topic) const {
    std::vector<std::string> out;
    for (const Message &m : messages_) {
        if (m.topic == topic) {
            out.push_back(m.payload);
        }
    }
    return out;
}

// Allocated on the heap and kept until the server is destroyed, because the loop entries and held_
// keep pointers to it. An fd of -1 marks a connection that is already closed.
struct HttpServer::Conn {
    HttpServer *server;
    int fd;
    EvloopReady entry;
    EvloopTimeout pieceTimer;
    std::string in;
    std::vector<std::string> toSend; // chunked pieces still to go
};

HttpServer::HttpServer() {
    lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The address carries port 0, so the kernel picks a free one and getsockname reads it back for
    // url(). If a step fails, port_ stays 0.
    if (bind(lfd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(lfd_, reinterpret_cast<sockaddr *>(&a), &len) == 0 && listen(lfd_, 128) == 0) {
        port_ = ntohs(a.sin_port);
    }
    evloopReadReadyCreate(&accept_, "test-http-accept", lfd_, onAccept, this);
    evloopReadyRegister(&accept_);
}

HttpServer::~HttpServer() {
    evloopReadyUnregister(&accept_);
    close(lfd_);
    // Connections closed by onRead are still listed here, but have no descriptor or read entry
    // left to release.
    for (Conn *c : conns_) {
        evloopTimeoutUnregister(&c->pieceTimer);
        if (c->fd >= 0) {
            evloopReadyUnregister(&c->entry);
            close(c->fd);
        }
        delete c;
    }
}

std::string HttpServer::url(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpServer::onAccept(void *ctx) {
    auto *s = static_cast<HttpServer *>(ctx);
    int fd = accept4(s->lfd_, nullptr, nullptr, SOCK_NONBLOCK);
    if (fd < 0) {
        return;
    }
    auto *c = new Conn{s, fd, {}, {}, {}, {}};
    s->conns_.push_back(c);
    evloopReadReadyCreate(&c->entry, "test-http-conn", fd, onRead, c);
    evloopReadyRegister(&c->entry);
    evloopTimeoutInit(&c->pieceTimer, "test-http-piece", onPiece, c);
}

// Sends in a single call without retry, so a short write fails the test visibly. A closed
// connection (-1) is skipped, and MSG_NOSIGNAL keeps a vanished peer from killing the process with
// SIGPIPE.
static void sendText(int fd, const std::string &s) {
    if (fd >= 0 && send(fd, s.data(), s.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(s.size())) {
        ADD_FAILURE() << "short send in test HTTP server";
    }
}

void HttpServer::onRead(void *ctx) {
    auto *c = static_cast<Conn *>(ctx);
    char buf[65536];
    ssize_t n = recv(c->fd, buf, sizeof buf, 0);
    if (n <= 0) {
        evloopReadyUnregister(&c->entry);
        evloopTimeoutUnregister(&c->pieceTimer);
        close(c->fd);
        // The object is not deleted here: held_ may still point to it, and a later respond() then
        // sends nothing because of the -1.
        c->fd = -1;
        return;
    }
    c->in.append(buf, static_cast<size_t>(n));
    // One read may bring part of a request or several at once, so the loop takes complete requests
    // from the buffer until one is unfinished.
    for (;;) {
        size_t end = c->in.find("\r\n\r\n");
        if (end == std::string::npos) {
            return;
        }
        size_t length = 0;
        bool expect = false;
        size_t lineEnd = c->in.find("\r\n");
        std::string requestLine = c->in.substr(0, lineEnd);
        size_t pos = lineEnd + 2;
        // The last header line ends exactly at end, so pos becomes end + 2 and the loop stops.
        while (pos < end) {
            size_t eol = c->in.find("\r\n", pos);
            std::string line = c->in.substr(pos, eol - pos);
            if (strncasecmp(line.c_str(), "Content-Length:", 15) == 0) {
                length = std::stoul(line.substr(15));
            }
            if (strncasecmp(line.c_str(), "Expect: 100-continue", 20) == 0) {
                expect = true;
            }
            pos = eol + 2;
        }
        // A complete request is the headers, the 4 bytes of the blank line and the body. A client
        // that sent Expect holds its body back until it gets the 100 reply.
        if (c->in.size() < end + 4 + length) {
            if (expect) {
                sendText(c->fd, "HTTP/1.1 100 Continue\r\n\r\n");
            }
            return;
        }
        size_t sp1 = requestLine.find(' ');
        size_t sp2 = requestLine.find(' ', sp1 + 1);
        // For "POST /a HTTP/1.1" the spaces are at 4 and 7, so the path is the 2 characters from
        // position 5.
        c->server->requests_.push_back(
            {requestLine.substr(sp1 + 1, sp2 - sp1 - 1), c->in.substr(end + 4, length)});
        c->in.erase(0, end + 4 + length);
        HttpServer *s = c->server;
        if (s->holdUntil == 0) {
            s->respond(c);
            continue;
        }
        s->held_.push_back(c);
        // With holdUntil 3, two requests wait and the third releases them all. Swapping the list
        // out first leaves held_ empty, so the next batch counts from zero.
        if (s->held_.size() >= s->holdUntil) {
            std::vector<Conn *> held;
            held.swap(s->held_);
            for (Conn *h : held) {
                s->respond(h);
            }
        }
    }
}

void HttpServer::respond(Conn *c) {
    // An answer of fewer than two bytes cannot be split and goes out with a Content-Length.
    if (pieces <= 1 || answer.size() < 2) {
        sendText(c->fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(answer.size()) +
                            "\r\n\r\n" + answer);
        return;
    }
    sendText(c->fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    // Rounded up, so there are at most `pieces` chunks: 10 bytes in 3 pieces gives a step of 4 and
    // chunks of 4, 4 and 2.
    size_t step = (answer.size() + static_cast<size_t>(pieces) - 1) / static_cast<size_t>(pieces);
    for (size_t at = 0; at < answer.size(); at += step) {
        std::string piece = answer.substr(at, step);
        char head[32];
        snprintf(head, sizeof head, "%zx\r\n", piece.size());
        c->toSend.push_back(head + piece + "\r\n");
    }
    c->toSend.push_back("0\r\n\r\n");
    // Sends the first piece right away; the timer sends the rest.
    onPiece(c);
}

void HttpServer::onPiece(void *ctx) {
    auto *c = static_cast<Conn *>(ctx);
    if (c->toSend.empty()) {
        return;
    }
    sendText(c->fd, c->toSend.front());
    c->toSend.erase(c->toSend.begin());
    if (!c->toSend.empty()) {
        // 0 s and 20000 µs. The closing zero-length chunk is an entry of its own, so 3 chunks
        // finish about 60 ms after the first.
        evloopTimeoutRegister(&c->pieceTimer, 0, 20000);
    }
}

// Pumping inside the condition lets the client advance alongside the event loop on one thread.
// Messages that arrived before the call count towards n.
std::vector<std::string> MqttProbe::await(const std::string &topic, size_t n, int ms) {
    runLoopUntil(
        [&] {
            pump();
            return on(topic).size() >= n;
        },
        ms);
    return on(topic);
}

void MqttProbe::settle(int ms) {
    runLoopUntil(
        [&] {
            pump();
            // Never satisfied, so the loop runs for the full time; use this before checking that
            // nothing further was sent.
            return false;
        },
        ms);
}

} // namespace qwtest
