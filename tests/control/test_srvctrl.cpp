// The control socket's handlers in this process: what counts as a whole request, a listener
// that runs out of descriptors, and a connection on descriptor 0.
#include "control/srvCtrl.h"
#include "core/dbg.h"
#include "core/evloop.h"

#include "tests/control/ctlclient.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Returns the verdict on one byte string and checks the output pointer on the way: an object must
// come back exactly when the result is SRVCTRL_JSON. The caller owns that object, so it is put
// here; json-c accepts a null pointer for this.
int gather(const std::string &bytes, size_t capacity = SRVCTRL_READ_BUFFER) {
    json_object *o = nullptr;
    int r =
        srvCtrlGather(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), capacity, &o);
    EXPECT_EQ(r == SRVCTRL_JSON, o != nullptr);
    json_object_put(o);
    return r;
}

TEST(SrvCtrlGather, WholeRequestsOnly) {
    std::string f = ctltest::frame(ctltest::fields(1, 7, 0));
    std::string brace = ctltest::frame(ctltest::fields(0x7B, 7, 0));
    // Stored low byte first, this ID puts 7B 22 22 7D at the front of the frame. The braces
    // balance after four bytes, yet a key without a value is not JSON, so the bytes must still
    // count as a frame.
    std::string quoted = ctltest::frame(ctltest::fields(0x7D22227B, 7, 0)); // {""} then binary
    // Six bytes of opening, 436 of filler and two of closing make 444, the length of a frame.
    // Length alone therefore cannot decide, and text that parses has to win.
    std::string pad = "{\"p\":\"" + std::string(444 - 8, 'x') + "\"}";
    struct Case {
        const char *what;
        std::string bytes;
        int result;
    };
    // Several rows sit on a boundary. 443 bytes are one short of a frame; the text that does not
    // parse is 7 bytes, so 437 blanks bring it to 444 and turn SRVCTRL_MORE into SRVCTRL_FRAME; 6
    // + 8186 gives 8192 bytes with the string still open. The explicit length 16 keeps the
    // trailing NUL, which a plain C string would lose.
    const Case cases[] = {
        {"nothing", "", SRVCTRL_MORE},
        {"blanks", " \n\t", SRVCTRL_MORE},
        {"frame part", f.substr(0, 443), SRVCTRL_MORE},
        {"frame", f, SRVCTRL_FRAME},
        {"two frames", f + f, SRVCTRL_FRAME},
        {"frame with ID 0x7B, part", brace.substr(0, 200), SRVCTRL_MORE},
        {"frame with ID 0x7B", brace, SRVCTRL_FRAME},
        {"frame that opens as JSON text", quoted, SRVCTRL_FRAME},
        {"JSON open", "{\"id\":\"x\",\"data\":{", SRVCTRL_MORE},
        {"JSON brace in a string", "{\"id\":\"}\"", SRVCTRL_MORE},
        {"JSON whole", "{\"id\":\"x\"}", SRVCTRL_JSON},
        {"JSON after blanks, extra NUL", std::string("\r\n {\"a\":[1,{}]}\0", 16), SRVCTRL_JSON},
        {"JSON of 444 bytes", pad, SRVCTRL_JSON},
        {"JSON that does not parse", "{\"a\" 1}", SRVCTRL_MORE},
        {"not JSON, 444 bytes", "{\"a\" 1}" + std::string(437, ' '), SRVCTRL_FRAME},
        {"text without brace", "hello", SRVCTRL_MORE},
        {"buffer full, no end", "{\"a\":\"" + std::string(8186, 'y'), SRVCTRL_TOO_LONG},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.result, gather(c.bytes));
    }
    EXPECT_EQ(SRVCTRL_FRAME, gather(f, 444)); // a frame fills a 444-byte buffer exactly
}

class SrvCtrlSocket : public ::testing::Test {
  protected:
    void SetUp() override {
        // Port 0 lets the kernel pick a free port, so the real number has to be read back from the
        // state after srvCtrlInit.
        setenv("QW_CTRL_PORT", "0", 1);
        srvCtrlInit();
        port_ = srvCtrlState()->port;
        ASSERT_GT(port_, 0);
    }
    void TearDown() override {
        srvCtrlTeardown();
        unsetenv("QW_CTRL_PORT");
    }
    int clientSocket() {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        return fd;
    }
    // The result is ignored because a non-blocking connect normally reports EINPROGRESS. The
    // kernel finishes the handshake through the listen backlog, before the loop accepts anything.
    void connectNb(int fd) {
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
    // Sends a command-5 frame and runs the loop until the reply and the close arrive.
    std::string request(int fd) {
        std::string f = ctltest::frame(ctltest::fields(0x55, 5, 0));
        EXPECT_EQ(444, send(fd, f.data(), f.size(), MSG_NOSIGNAL));
        std::string reply;
        bool closed = false;
        // Client and server share this thread, so the client polls with MSG_DONTWAIT between loop
        // passes. A negative result means no data yet and keeps the loop going; zero is the
        // server's close.
        qwtest::runLoopUntil(
            [&] {
                char buf[1024];
                ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0) {
                    reply.append(buf, static_cast<size_t>(n));
                } else if (n == 0) {
                    closed = true;
                }
                return closed;
            },
            3000);
        EXPECT_TRUE(closed);
        return reply;
    }
    int port_ = 0;
};

// Out of descriptors: the listener rests (one log line) instead of being called in every pass;
// once descriptors are free again the waiting connection is served.
TEST_F(SrvCtrlSocket, AcceptOutOfDescriptorsPausesTheListener) {
    qwtest::LogCapture log("srvCtrl=debug");
    // Created before the descriptors run out, since connecting later needs no new one.
    int client = clientSocket();
    rlimit old;
    getrlimit(RLIMIT_NOFILE, &old);
    rlimit low = old;
    // Just the soft limit drops, so it can be raised again without privileges, and a low value
    // keeps the filling short.
    low.rlim_cur = 64;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
    std::vector<int> filler;
    // Needs descriptor 0 to be open: dup then hands out free numbers until the limit makes it
    // fail.
    for (int fd; (fd = dup(0)) >= 0;) {
        filler.push_back(fd);
    }
    connectNb(client);
    qwtest::runLoopFor(300);
    EXPECT_TRUE(srvCtrlState()->acceptPaused);
    std::string text = log.text();
    size_t lines = 0;
    for (size_t at = text.find("listener paused"); at != std::string::npos;
         at = text.find("listener paused", at + 1)) {
        lines++;
    }
    EXPECT_EQ(1u, lines) << text;
    for (int fd : filler) {
        close(fd);
    }
    setrlimit(RLIMIT_NOFILE, &old);
    // The connection made during the shortage has been waiting in the backlog, so the client does
    // not connect again.
    qwtest::runLoopUntil([] { return srvCtrlState()->clientCount == 1; }, 3000);
    EXPECT_FALSE(srvCtrlState()->acceptPaused);
    std::string reply = request(client);
    // request sends ID 0x55, which is 85 in the decimal text of the reply.
    EXPECT_NE(std::string::npos, reply.find("\"id\":85")) << reply;
    close(client);
}

// A connection accepted on descriptor 0 is served and closed like any other.
TEST_F(SrvCtrlSocket, DescriptorZeroIsAConnection) {
    // The order matters: the client socket and the copy of descriptor 0 must exist before the
    // close, or one of them would take number 0. accept returns the lowest free number, which is
    // then 0.
    int client = clientSocket();
    int saved = dup(0);
    close(0);
    connectNb(client);
    ASSERT_TRUE(qwtest::runLoopUntil([] { return srvCtrlState()->clientCount == 1; }, 3000));
    EXPECT_EQ(0, srvCtrlState()->clients->fd);
    std::string reply = request(client);
    EXPECT_NE(std::string::npos, reply.find("\"id\":85")) << reply;
    EXPECT_EQ(0, srvCtrlState()->clientCount);
    EXPECT_EQ(-1, fcntl(0, F_GETFD)); // closed once, by the control socket
    dup2(saved, 0);
    close(saved);
    close(client);
}

} // namespace
