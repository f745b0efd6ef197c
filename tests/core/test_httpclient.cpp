// HTTP client pool against a small HTTP/1.1 server of our own, served on the same event loop.
#include "core/httpclient.h"

#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using qwtest::LogCapture;
using qwtest::runLoopUntil;

namespace {

enum class Mode { Ok, Hold, TwoChunks, Error, CloseMid };

struct ServerRequest {
    int conn;
    std::vector<std::string> headers;
    std::string body;
};

// Loopback HTTP/1.1 server: keep-alive, Content-Length bodies, and a few ways to misbehave.
class LoopServer {
  public:
    explicit LoopServer(Mode mode = Mode::Ok) : mode_(mode) {
        lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        int on = 1;
        setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (bind(lfd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            getsockname(lfd_, reinterpret_cast<sockaddr *>(&a), &len) == 0 &&
            listen(lfd_, 16) == 0) {
            port_ = ntohs(a.sin_port);
        }
        evloopReadReadyCreate(&accept_, "test-accept", lfd_, onAccept, this);
        evloopReadyRegister(&accept_);
        evloopTimeoutInit(&chunkTimer_, "test-chunk", onChunkTimer, this);
    }
    ~LoopServer() {
        evloopReadyUnregister(&accept_);
        evloopTimeoutUnregister(&chunkTimer_);
        close(lfd_);
        for (Conn *c : conns_) {
            if (c->fd >= 0) {
                evloopReadyUnregister(&c->entry);
                close(c->fd);
            }
            delete c;
        }
    }
    std::string url(const std::string &path = "/push") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // Answers the request held on the given connection (all held ones when -1).
    void release(int conn = -1) {
        for (Conn *c : conns_) {
            if (c->held && (conn < 0 || c->id == conn) && c->fd >= 0) {
                c->held = false;
                sendAll(c, okResponse());
            }
        }
    }
    int port() const { return port_; }
    int accepted() const { return static_cast<int>(conns_.size()); }
    int closed() const { return closed_; }
    const std::vector<ServerRequest> &requests() const { return requests_; }

  private:
    struct Conn {
        LoopServer *server;
        int id;
        int fd;
        EvloopReady entry;
        std::string in;
        bool held = false;
        bool continued = false;
    };

    static std::string okResponse() { return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"; }
    static void sendAll(Conn *c, const std::string &s) {
        if (c->fd >= 0 && send(c->fd, s.data(), s.size(), MSG_NOSIGNAL) != (ssize_t)s.size()) {
            ADD_FAILURE() << "short send in test server";
        }
    }
    void drop(Conn *c) {
        evloopReadyUnregister(&c->entry);
        close(c->fd);
        c->fd = -1;
        closed_++;
    }
    static void onAccept(void *ctx) {
        auto *s = static_cast<LoopServer *>(ctx);
        int fd = accept4(s->lfd_, nullptr, nullptr, SOCK_NONBLOCK);
        if (fd < 0) {
            return;
        }
        auto *c = new Conn{s, static_cast<int>(s->conns_.size()), fd, {}, {}};
        s->conns_.push_back(c);
        evloopReadReadyCreate(&c->entry, "test-conn", fd, onRead, c);
        evloopReadyRegister(&c->entry);
    }
    static void onRead(void *ctx) {
        auto *c = static_cast<Conn *>(ctx);
        LoopServer *s = c->server;
        char buf[65536];
        ssize_t n = recv(c->fd, buf, sizeof buf, 0);
        if (n <= 0) {
            s->drop(c);
            return;
        }
        c->in.append(buf, static_cast<size_t>(n));
        for (;;) {
            size_t end = c->in.find("\r\n\r\n");
            if (end == std::string::npos) {
                return;
            }
            ServerRequest req{c->id, {}, {}};
            size_t length = 0;
            bool expect = false;
            size_t pos = c->in.find("\r\n") + 2; // skip the request line
            while (pos < end) {
                size_t eol = c->in.find("\r\n", pos);
                std::string line = c->in.substr(pos, eol - pos);
                if (strncasecmp(line.c_str(), "Content-Length:", 15) == 0) {
                    length = std::stoul(line.substr(15));
                }
                if (strncasecmp(line.c_str(), "Expect: 100-continue", 20) == 0) {
                    expect = true;
                }
                req.headers.push_back(line);
                pos = eol + 2;
            }
            if (c->in.size() < end + 4 + length) {
                if (expect && !c->continued) {
                    c->continued = true;
                    sendAll(c, "HTTP/1.1 100 Continue\r\n\r\n");
                }
                return;
            }
            req.body = c->in.substr(end + 4, length);
            c->in.erase(0, end + 4 + length);
            c->continued = false;
            s->requests_.push_back(req);
            s->answer(c);
            if (c->fd < 0) {
                return;
            }
        }
    }
    void answer(Conn *c) {
        switch (mode_) {
        case Mode::Ok:
            sendAll(c, okResponse());
            break;
        case Mode::Hold:
            c->held = true;
            break;
        case Mode::TwoChunks:
            sendAll(c, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n");
            chunkConn_ = c;
            evloopTimeoutRegister(&chunkTimer_, 0, 100000);
            break;
        case Mode::Error:
            sendAll(c, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n\r\nfail");
            break;
        case Mode::CloseMid:
            sendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
            drop(c);
            break;
        }
    }
    static void onChunkTimer(void *ctx) {
        auto *s = static_cast<LoopServer *>(ctx);
        sendAll(s->chunkConn_, "6\r\nsecond\r\n0\r\n\r\n");
    }

    Mode mode_;
    int lfd_ = -1;
    int port_ = 0;
    int closed_ = 0;
    EvloopReady accept_{};
    EvloopTimeout chunkTimer_{};
    Conn *chunkConn_ = nullptr;
    std::vector<Conn *> conns_;
    std::vector<ServerRequest> requests_;
};

struct Responses {
    std::vector<std::string> chunks;
    bool terminated = true;
};

void onResponse(const char *chunk, size_t len, void *context) {
    auto *r = static_cast<Responses *>(context);
    r->chunks.emplace_back(chunk, len);
    r->terminated = r->terminated && chunk[len] == '\0';
}

class HttpClientTest : public ::testing::Test {
  protected:
    void TearDown() override {
        for (HttpCtx *ctx : pools_) {
            httpApplicationClientFree(ctx);
        }
    }
    HttpCtx *pool(int maxConnections, int maxQueue, std::vector<const char *> headers = {}) {
        HttpCtx *ctx = httpApplicationClientInit(
            "app-1", headers.data(), static_cast<int>(headers.size()), maxConnections, maxQueue);
        pools_.push_back(ctx);
        return ctx;
    }
    void post(HttpCtx *ctx, const std::string &url, const std::string &body) {
        httpRequest(ctx, url.c_str(), body.data(), body.size(), HTTP_METHOD_POST, onResponse,
                    &responses_);
    }
    static bool idle(HttpCtx *ctx) {
        for (HttpConnectInstance *i = ctx->connections; i; i = i->next) {
            if (i->request) {
                return false;
            }
        }
        return ctx->queueLen == 0;
    }
    std::vector<HttpCtx *> pools_;
    Responses responses_;
};

TEST_F(HttpClientTest, ThirdPostWaitsForTheFirstFreeConnection) {
    LogCapture log("httpClient=debug");
    LoopServer server(Mode::Hold);
    HttpCtx *ctx = pool(2, 4);
    post(ctx, server.url(), "{\"n\":1}");
    post(ctx, server.url(), "{\"n\":2}");
    post(ctx, server.url(), "{\"n\":3}");
    EXPECT_EQ(2, ctx->poolSize);
    EXPECT_EQ(1, ctx->queueLen);
    EXPECT_TRUE(log.contains("app-1 HTTP Instance ERROR : MAX connection 2"));
    EXPECT_TRUE(log.contains("Enqueue Http post request - Queue size 1"));
    ASSERT_TRUE(runLoopUntil([&] { return server.requests().size() == 2; }, 3000));

    int first = server.requests()[1].conn;
    server.release(first);
    ASSERT_TRUE(runLoopUntil([&] { return server.requests().size() == 3; }, 3000));
    EXPECT_EQ("{\"n\":3}", server.requests()[2].body);
    EXPECT_EQ(first, server.requests()[2].conn); // the kept-alive connection, no new one
    EXPECT_EQ(2, server.accepted());
    EXPECT_EQ(0, ctx->queueLen);

    server.release();
    ASSERT_TRUE(runLoopUntil([&] { return responses_.chunks.size() == 3 && idle(ctx); }, 3000));
    EXPECT_EQ(2, ctx->poolSize);
    EXPECT_TRUE(log.contains("HTTP POST - [" + server.url() + "] Done"));
}

TEST_F(HttpClientTest, FullQueueDropsThePost) {
    LogCapture log("httpClient=debug");
    LoopServer server(Mode::Hold);
    HttpCtx *ctx = pool(1, 1);
    post(ctx, server.url(), "one");
    post(ctx, server.url(), "two");
    post(ctx, server.url(), "three");
    EXPECT_TRUE(log.contains("httpRequest: Enqueue Http post request - Queue FULL, drop it"));
    EXPECT_EQ(1, ctx->queueLen);
    ASSERT_TRUE(runLoopUntil([&] { return server.requests().size() == 1; }, 3000));
    server.release();
    ASSERT_TRUE(runLoopUntil([&] { return server.requests().size() == 2; }, 3000));
    server.release();
    ASSERT_TRUE(runLoopUntil([&] { return idle(ctx) && responses_.chunks.size() == 2; }, 3000));
    EXPECT_FALSE(runLoopUntil([&] { return server.requests().size() > 2; }, 200));
    EXPECT_EQ("two", server.requests()[1].body);
}

TEST_F(HttpClientTest, ReusesTheConnectionThenClosesItWhenIdle) {
    LogCapture log("httpClient=info");
    LoopServer server;
    HttpCtx *ctx = pool(4, 4);
    httpClientIdleTimeoutSet(ctx, 300);
    post(ctx, server.url(), "a");
    ASSERT_TRUE(runLoopUntil([&] { return idle(ctx) && responses_.chunks.size() == 1; }, 3000));
    post(ctx, server.url(), "b");
    ASSERT_TRUE(runLoopUntil([&] { return idle(ctx) && responses_.chunks.size() == 2; }, 3000));
    EXPECT_EQ(1, server.accepted());
    EXPECT_EQ(1, ctx->poolSize);

    // The server sees the connection go once the idle time has passed.
    ASSERT_TRUE(runLoopUntil([&] { return server.closed() == 1; }, 3000));
    EXPECT_EQ(0, ctx->poolSize);
    EXPECT_TRUE(
        log.contains("httpPoolIdleTimeoutClear - Application [app-1] HTTP Connect Pool Size 0"));
    post(ctx, server.url(), "c");
    ASSERT_TRUE(runLoopUntil([&] { return idle(ctx) && responses_.chunks.size() == 3; }, 3000));
    EXPECT_EQ(2, server.accepted());
    EXPECT_EQ(1, ctx->poolSize);
}

TEST_F(HttpClientTest, ResponseInTwoChunksGivesTwoCalls) {
    LoopServer server(Mode::TwoChunks);
    HttpCtx *ctx = pool(1, 1);
    post(ctx, server.url(), "{}");
    ASSERT_TRUE(runLoopUntil([&] { return idle(ctx); }, 3000));
    EXPECT_EQ((std::vector<std::string>{"first", "second"}), responses_.chunks);
    EXPECT_TRUE(responses_.terminated);
}

TEST_F(HttpClientTest, FixedAndApplicationHeadersOnTheWireValuesNotLogged) {
    LogCapture log("httpClient=dump");
    LoopServer server;
    HttpCtx *ctx = pool(1, 1,
                        {"X-Gateway: gw-7", "Authorization: Bearer s3cret-token", "X-Trace: on", "",
                         "X-After-Empty: no"});
    std::string url = "http://user:pa55word@127.0.0.1:" + std::to_string(server.port()) + "/p";
    post(ctx, url, "{\"x\":1}");
    ASSERT_TRUE(runLoopUntil([&] { return idle(ctx) && !server.requests().empty(); }, 3000));
    const std::vector<std::string> want = {
        "Connection: keep-alive", "Content-Type: application/json;charset=UTF-8", "X-Gateway: gw-7",
        "Authorization: Bearer s3cret-token", "X-Trace: on"};
    std::vector<std::string> seen;
    for (const std::string &h : server.requests()[0].headers) {
        for (const std::string &w : want) {
            if (h == w) {
                seen.push_back(h);
            }
        }
        EXPECT_EQ(std::string::npos, h.find("X-After-Empty"));
    }
    EXPECT_EQ(want, seen);
    EXPECT_TRUE(log.contains("HTTP Client Add header - Authorization: ..."));
    EXPECT_TRUE(log.contains("HTTP Client Add header - X-Trace: ..."));
    EXPECT_FALSE(log.contains("s3cret"));
    EXPECT_FALSE(log.contains("pa55word"));
    EXPECT_TRUE(log.contains("http Request http://...@127.0.0.1"));
}

TEST_F(HttpClientTest, LargeBodyGoesOutWhole) {
    LoopServer server;
    HttpCtx *ctx = pool(1, 1);
    std::string body(4 << 20, 'x');
    post(ctx, server.url(), body);
    ASSERT_TRUE(runLoopUntil([&] { return idle(ctx) && !server.requests().empty(); }, 5000));
    EXPECT_EQ(body.size(), server.requests()[0].body.size());
}

// A misbehaving server ends its transfer without stalling the pool: the one connection comes
// free and the next post goes to a healthy server.
TEST_F(HttpClientTest, MisbehavingServersFreeTheConnection) {
    struct Case {
        const char *name;
        Mode mode;
        bool down;
    };
    const Case cases[] = {{"down", Mode::Ok, true},
                          {"error status", Mode::Error, false},
                          {"closes mid-response", Mode::CloseMid, false},
                          {"never answers", Mode::Hold, false}};
    LoopServer good;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log("httpClient=info");
        responses_ = {};
        LoopServer bad(c.mode);
        HttpCtx *ctx = pool(1, 2);
        httpClientRequestTimeoutSet(ctx, 300);
        std::string badUrl =
            c.down ? "http://127.0.0.1:" + std::to_string(qwtest::freeTcpPort()) + "/" : bad.url();
        post(ctx, badUrl, "lost");
        post(ctx, good.url(), "kept");
        size_t before = good.requests().size();
        ASSERT_TRUE(
            runLoopUntil([&] { return idle(ctx) && good.requests().size() > before; }, 3000));
        EXPECT_EQ("kept", good.requests().back().body);
        EXPECT_EQ(1, ctx->poolSize);
        EXPECT_TRUE(log.contains("failed") || c.mode == Mode::Error);
    }
}

} // namespace
