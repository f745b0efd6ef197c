// Messages per second through the MQTT adapter (QoS 0 and 1) to a local mosquitto broker and
// posts per second through an HTTP pool of 4 to a local keep-alive server. mosquitto_pub -l
// and curl --parallel-max 4 run against the same broker and server as the reference.
#include "core/dbg.h"
#include "core/httpclient.h"
#include "core/mqttev.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Messages or posts in one timed pass. Benchmarks that send a batch report iterations times this
// as their item count, so both sides of a comparison must send exactly this many.
const int kBatch = 2000;
// The ports and the directory are filled in by startServers, which has to run before any benchmark
// builds a URL or a command from them.
int g_brokerPort;
int g_httpPort;
std::string g_dir;

// The port in the zeroed address is 0, so the kernel picks a free one at bind and getsockname
// reads it back. On failure the socket is closed, -1 is returned and *port keeps its old value.
int listenLoopback(int *port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0 || listen(fd, 64) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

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

// Keep-alive HTTP/1.1 server answering every request with "ok"; runs in a child process.
[[noreturn]] void httpServerChild(int lfd) {
    // The listening socket stays in slot 0 and clients are appended behind it.
    std::vector<pollfd> fds{{lfd, POLLIN, 0}};
    std::map<int, std::string> in;
    const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    for (;;) {
        if (poll(fds.data(), fds.size(), -1) < 0) {
            continue;
        }
        // Going backwards lets a closed client be erased in place: only entries already visited
        // move down. The listener in slot 0 comes last, so a client it adds waits for the next
        // poll.
        for (size_t i = fds.size(); i-- > 0;) {
            if (!fds[i].revents) {
                continue;
            }
            if (fds[i].fd == lfd) {
                int c = accept(lfd, nullptr, nullptr);
                if (c >= 0) {
                    fds.push_back({c, POLLIN, 0});
                }
                continue;
            }
            int fd = fds[i].fd;
            char buf[65536];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                close(fd);
                // The kernel may give the same descriptor number to a later client, which must not
                // inherit the unfinished request of this one.
                in.erase(fd);
                fds.erase(fds.begin() + static_cast<long>(i));
                continue;
            }
            // A request may arrive in several pieces, so bytes collect here per connection until
            // the headers and the body are complete.
            std::string &s = in[fd];
            s.append(buf, static_cast<size_t>(n));
            // One read can also bring several requests; each complete one is removed and answered
            // before the next poll.
            for (;;) {
                size_t end = s.find("\r\n\r\n");
                if (end == std::string::npos) {
                    break;
                }
                size_t length = 0;
                // p steps from line start to line start. For "POST /push HTTP/1.1" followed by
                // "Content-Length: 51", it takes 0 and 21, then 41, which lies past end (39) and
                // stops the loop.
                for (size_t p = 0; p < end; p = s.find("\r\n", p) + 2) {
                    if (strncasecmp(s.c_str() + p, "Content-Length:", 15) == 0) {
                        length = std::strtoul(s.c_str() + p + 15, nullptr, 10);
                    }
                }
                // The 4 is the blank-line terminator. In the example above, 39 + 4 + 51 means that
                // 94 bytes must be there before the request is answered.
                if (s.size() < end + 4 + length) {
                    break;
                }
                s.erase(0, end + 4 + length);
                // MSG_NOSIGNAL turns a write to a closed connection into an error return; SIGPIPE
                // would end the whole server process.
                if (send(fd, reply, sizeof reply - 1, MSG_NOSIGNAL) < 0) {
                    break;
                }
            }
        }
    }
}

std::vector<pid_t> g_children;

// Starts the broker and the HTTP server as child processes and returns true once the broker
// accepts connections. The HTTP server needs no such wait: its socket is already listening before
// the fork, so early connections queue in the backlog.
bool startServers() {
    char tmpl[] = "/tmp/netbench.XXXXXX";
    if (!mkdtemp(tmpl)) {
        return false;
    }
    g_dir = tmpl;
    int lfd = listenLoopback(&g_brokerPort);
    close(lfd); // the broker binds it again
    std::string conf = g_dir + "/mosquitto.conf";
    FILE *f = std::fopen(conf.c_str(), "w");
    // The benchmark clients connect without a user name, so anonymous access has to be allowed.
    std::fprintf(f, "listener %d 127.0.0.1\nallow_anonymous true\nmax_queued_messages 0\n",
                 g_brokerPort);
    std::fclose(f);
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = ::open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execl("/usr/sbin/mosquitto", "mosquitto", "-c", conf.c_str(), (char *)nullptr);
        // Reached only when execl fails. _exit leaves without running the exit handlers or
        // flushing the stdio buffers copied from the parent.
        _exit(127);
    }
    g_children.push_back(pid);
    int hfd = listenLoopback(&g_httpPort);
    pid = fork();
    if (pid == 0) {
        httpServerChild(hfd);
    }
    // The child keeps its own copy of the listening socket; the parent needs only the port number.
    close(hfd);
    g_children.push_back(pid);
    // Up to 300 probes with 10 ms between them, so about 3 seconds for the broker to come up. The
    // probe after the loop decides the result.
    for (int i = 0; i < 300 && !tcpAccepts(g_brokerPort); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return tcpAccepts(g_brokerPort);
}

// Also called after a failed start, when only some children may exist. Each child is reaped before
// the directory is removed, so the broker no longer uses its files there.
void stopServers() {
    for (pid_t pid : g_children) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    std::string cmd = "rm -rf '" + g_dir + "'";
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "could not remove %s\n", g_dir.c_str());
    }
}

// Runs passes until pred() holds; a self-arming tick keeps every poll() short, including
// the one of a pass whose timers completed the work.
template <typename Pred> bool spin(Pred pred, int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    EvloopTimeout tick;
    // The timer passes its own address as the callback argument, which is how the callback can
    // register it again.
    evloopTimeoutInit(
        &tick, "bench-tick",
        [](void *t) { evloopTimeoutRegister(static_cast<EvloopTimeout *>(t), 0, 10000); }, &tick);
    evloopTimeoutRegister(&tick, 0, 10000);
    while (!pred() && std::chrono::steady_clock::now() < deadline) {
        evloopOnce();
    }
    // tick lives on this stack frame, so it must leave the event loop before the function returns.
    evloopTimeoutUnregister(&tick);
    // Tested once more, so work completed by the last pass counts even if the deadline went by
    // meanwhile.
    return pred();
}

struct BenchClient {
    // Its address is the user object given to mosquitto_new, and comes back as obj in onConnect.
    MqttEvClient c;
    int published = 0;
};
BenchClient g_client;

// An rc of 0 means the broker accepted the connection. The adapter is told either way, and the
// benchmark waits for its connected flag.
void onConnect(mosquitto *, void *obj, int rc) {
    mqttEvConnectedCB(static_cast<MqttEvClient *>(obj), rc == 0);
}
void onPublish(mosquitto *, void *, int) {
    g_client.published++;
}

// The library may call this more than once per QoS while it settles the iteration count, so each
// call sets up and closes its own client. Connecting happens before the timed loop.
void BM_MqttAdapterPublish(benchmark::State &state) {
    int qos = static_cast<int>(state.range(0));
    mqttEvClientInit(&g_client.c, "bench");
    g_client.c.client.reset(mosquitto_new("bench-adapter", true, &g_client.c));
    mosquitto_connect_callback_set(g_client.c.client.get(), onConnect);
    mosquitto_publish_callback_set(g_client.c.client.get(), onPublish);
    // At QoS 1 at most 20 messages await their PUBACK and the rest of the batch queues in the
    // library, so the rate depends on how fast acknowledgements return.
    mosquitto_max_inflight_messages_set(g_client.c.client.get(), 20);
    mqttEvConnectStart(&g_client.c, "127.0.0.1", g_brokerPort, 30);
    if (!spin([] { return g_client.c.connected == 1; }, 3000)) {
        state.SkipWithError("no broker");
        return;
    }
    const char payload[64] = "0123456789012345678901234567890123456789012345678901234567890";
    for (auto _ : state) {
        // The wait below tests for exactly kBatch, so every pass has to count from zero.
        g_client.published = 0;
        for (int i = 0; i < kBatch; i++) {
            mqttEvPublish(&g_client.c, nullptr, "bench/adapter", sizeof payload, payload, qos,
                          false);
        }
        // QoS 0: done once everything left the socket; QoS 1: once every PUBACK is in.
        spin(
            [&] {
                return g_client.published == kBatch &&
                       !mosquitto_want_write(g_client.c.client.get());
            },
            30000);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    mqttEvClientClose(&g_client.c);
}
// The arguments are the QoS levels. Real time is used because much of a pass is spent waiting for
// the broker, which this process's CPU time would not show.
BENCHMARK(BM_MqttAdapterPublish)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The input file is written before timing. With -l, one process sends each line as a message over
// one connection, so process start and connect are timed too but spread over kBatch messages.
void BM_MosquittoPubReference(benchmark::State &state) {
    int qos = static_cast<int>(state.range(0));
    std::string lines = g_dir + "/lines.txt";
    FILE *f = std::fopen(lines.c_str(), "w");
    for (int i = 0; i < kBatch; i++) {
        std::fprintf(f, "%s\n", "012345678901234567890123456789012345678901234567890123456789012");
    }
    std::fclose(f);
    std::string cmd = "mosquitto_pub -h 127.0.0.1 -p " + std::to_string(g_brokerPort) +
                      " -t bench/ref -q " + std::to_string(qos) + " -l < " + lines;
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError("mosquitto_pub failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_MosquittoPubReference)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One mosquitto_pub process per message, as a shell script would push readings.
void BM_MosquittoPubLoopReference(benchmark::State &state) {
    const int kLoop = 100;
    // The "|| exit 1" makes one failed publish fail the whole command; otherwise the shell would
    // report only the status of the last one.
    std::string cmd = "for i in $(seq " + std::to_string(kLoop) +
                      "); do mosquitto_pub -h 127.0.0.1 -p " + std::to_string(g_brokerPort) +
                      " -t bench/loop -q " + std::to_string(state.range(0)) +
                      " -m 0123456789012345678901234567890123456789012345678901234567890123"
                      " || exit 1; done";
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError("mosquitto_pub failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * kLoop);
}
// The fixed count keeps the run short: 2 passes of 100 messages start 200 mosquitto_pub processes
// per QoS.
BENCHMARK(BM_MosquittoPubLoopReference)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

int g_answers;
// Counts callbacks, not posts. The wait for g_answers == kBatch therefore relies on exactly one
// callback per post.
void onAnswer(const char *, size_t, void *) {
    g_answers++;
}

void BM_HttpPoolPost(benchmark::State &state) {
    // The pool is created once and outlives the passes, so later batches can reuse its open
    // connections. Its size of 4 matches parallel-max in the curl reference.
    HttpCtx *ctx = httpApplicationClientInit("bench", nullptr, 0, 4, kBatch);
    std::string url = "http://127.0.0.1:" + std::to_string(g_httpPort) + "/push";
    const char body[] = "{\"devEUI\":\"0011223344556677\",\"fPort\":1,\"data\":\"AQID\"}";
    for (auto _ : state) {
        g_answers = 0;
        for (int i = 0; i < kBatch; i++) {
            httpRequest(ctx, url.c_str(), body, sizeof body - 1, HTTP_METHOD_POST, onAnswer,
                        nullptr);
        }
        // The whole batch is handed over first; these event-loop passes then run until the answers
        // are in, or for 30 seconds at most.
        spin([] { return g_answers == kBatch; }, 30000);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    httpApplicationClientFree(ctx);
}
BENCHMARK(BM_HttpPoolPost)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlParallelReference(benchmark::State &state) {
    std::string cfg = g_dir + "/curl.cfg";
    FILE *f = std::fopen(cfg.c_str(), "w");
    // The quotes are escaped twice, once for C and once for curl: the file holds \" inside the
    // quoted data value, and curl reads that as a plain quote.
    std::fprintf(f, "silent\nparallel\nparallel-max = 4\n"
                    "header = \"Content-Type: application/json;charset=UTF-8\"\n"
                    "data = \"{\\\"devEUI\\\":\\\"0011223344556677\\\",\\\"fPort\\\":1}\"\n");
    // One url line per post, so a single curl process sends the whole batch.
    for (int i = 0; i < kBatch; i++) {
        std::fprintf(f, "url = \"http://127.0.0.1:%d/push\"\n", g_httpPort);
    }
    std::fclose(f);
    std::string cmd = "curl -s -K " + cfg + " > /dev/null 2>&1";
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError("curl failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_CurlParallelReference)->Unit(benchmark::kMillisecond)->UseRealTime();

// One curl process per post.
void BM_CurlLoopReference(benchmark::State &state) {
    const int kLoop = 100;
    std::string cmd = "for i in $(seq " + std::to_string(kLoop) +
                      "); do curl -s -o /dev/null -H 'Content-Type: application/json' "
                      "-d '{\"fPort\":1}' http://127.0.0.1:" +
                      std::to_string(g_httpPort) + "/push || exit 1; done";
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError("curl failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * kLoop);
}
BENCHMARK(BM_CurlLoopReference)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

} // namespace

int main(int argc, char **argv) {
    dbgLevelsParse("mqttEv=ERR,httpClient=ERR,evloop=ERR");
    // Parsed after the defaults, so the environment can override the quiet levels that keep
    // logging out of the timings.
    if (const char *levels = std::getenv("NETBENCH_DBG_LEVELS")) {
        dbgLevelsParse(levels);
    }
    mqttEvInit();
    httpClientInit();
    if (!startServers()) {
        std::fprintf(stderr, "broker did not start\n");
        // The children may already have been forked when the start is reported as failed, so they
        // are stopped on this path too.
        stopServers();
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    stopServers();
    return 0;
}
