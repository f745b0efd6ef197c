// Real peers for tests of the MQTT and HTTP integrations: a mosquitto broker in a child process
// (plain or TLS, with certificates made by the openssl command line), an MQTT client that the
// test drives by hand, and an HTTP/1.1 server served on the test's event loop.
#pragma once

#include "core/evloop.h"
#include "tests/support/testsupport.h"

#include <mosquitto.h>

#include <string>
#include <sys/types.h>
#include <vector>

namespace qwtest {

// True when something accepts TCP connections on the loopback port.
bool tcpAccepts(int port);

// Certificates for a TLS broker on 127.0.0.1: a self-signed CA, a server certificate it signed
// (subject alternative name IP 127.0.0.1 and DNS localhost) and a second, unrelated CA.
struct TlsFiles {
    std::string caCert;
    std::string serverCert;
    std::string serverKey;
    std::string otherCaCert;
};
// Runs openssl in `dir`; false when a step fails.
bool makeTlsFiles(const std::string &dir, TlsFiles *out);

// mosquitto on 127.0.0.1:port. The broker runs as the user starting it ("user root"), so key
// files in a private temporary directory stay readable after it would drop privileges.
class Broker {
  public:
    explicit Broker(int port, bool anonymous = true);
    ~Broker();
    Broker(const Broker &) = delete;
    Broker &operator=(const Broker &) = delete;
    // TLS listener with these files; call before start().
    void useTls(const TlsFiles &files);
    bool start();
    void stop(int sig);
    int port() const { return port_; }

  private:
    TempDir dir_;
    std::string conf_;
    int port_;
    bool anonymous_;
    std::string tls_;
    pid_t pid_ = -1;
};

// A plain MQTT client for the test's side; pump() runs its network loop without blocking.
class MqttProbe {
  public:
    MqttProbe(int port, const char *id);
    ~MqttProbe();
    MqttProbe(const MqttProbe &) = delete;
    MqttProbe &operator=(const MqttProbe &) = delete;
    struct Message {
        std::string topic;
        std::string payload;
    };
    // Connects and subscribes, pumping for at most `ms`; true when the broker granted it.
    bool connectAndSubscribe(const char *pattern, int ms = 3000);
    bool publish(const std::string &topic, const std::string &payload, int qos = 1);
    void pump();
    std::vector<Message> &messages() { return messages_; }
    // Messages received on an exact topic.
    std::vector<std::string> on(const std::string &topic) const;
    // Runs the event loop, pumping, until `n` messages stand on the topic or `ms` pass; returns
    // those received on it.
    std::vector<std::string> await(const std::string &topic, size_t n = 1, int ms = 3000);
    // Runs the event loop for `ms`, pumping, so that nothing more arrives unseen.
    void settle(int ms = 300);

  private:
    static void onConnect(mosquitto *, void *obj, int rc);
    static void onSubscribe(mosquitto *, void *obj, int, int, const int *);
    static void onMessage(mosquitto *, void *obj, const mosquitto_message *m);
    mosquitto *m_;
    int port_;
    int connected_ = 0;
    int subscribed_ = 0;
    std::vector<Message> messages_;
};

// Loopback HTTP/1.1 server on the event loop: keep-alive, Content-Length request bodies. Each
// request is answered 200 with `answer`; with `pieces` > 1 the answer goes out chunked, one
// piece per 20 ms. With `holdUntil` > 0 requests wait unanswered until that many are waiting,
// and are then all answered at once (a slow server under load).
class HttpServer {
  public:
    HttpServer();
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;
    std::string url(const std::string &path) const;
    struct Request {
        std::string path;
        std::string body;
    };
    const std::vector<Request> &requests() const { return requests_; }
    std::string answer;
    int pieces = 1;
    size_t holdUntil = 0;

  private:
    struct Conn;
    static void onAccept(void *ctx);
    static void onRead(void *ctx);
    static void onPiece(void *ctx);
    void respond(Conn *c);
    int lfd_ = -1;
    int port_ = 0;
    EvloopReady accept_{};
    std::vector<Conn *> conns_;
    std::vector<Request> requests_;
    std::vector<Conn *> held_;
};

} // namespace qwtest
