// quenwick-ctl: the operator's client of the daemon's control socket. Sends one request (a
// 444-byte command frame or a provisioning text), prints the JSON reply, and exits 0 only when
// the reply's "status" is 0. Keys in replies are masked unless --show-keys is given; keys for
// provisioning may come from a file or standard input, since command lines are visible to all.
#include <json-c/json.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

// Turns the command line into one complete request, sends it over TCP and turns the JSON reply
// into output and an exit status. Lookups, counter resets and downlinks become binary frames of
// fixed size, while provisioning becomes a line of JSON text. The request is built in full before
// a connection is made, so usage errors end the program without contacting the daemon. A single
// deadline bounds the waits for connecting, sending and receiving, and the daemon closing the
// connection marks the end of the reply. Helpers that meet bad input exit the process themselves,
// so their callers do not check for failure.
constexpr size_t kFrameSize = 444;
// Bounded by the frame layout: the payload starts at byte 198, and 198 + 242 = 440 is where its
// length field begins.
constexpr size_t kPayloadMax = 242;
// EXIT_USAGE also covers an input file that cannot be opened, and EXIT_STATUS a reply that is not
// a JSON object.
enum Exit { EXIT_OK = 0, EXIT_STATUS = 1, EXIT_USAGE = 2, EXIT_CONNECT = 3 };

const char kUsage[] =
    "Usage: quenwick-ctl [--host H] [--port P] [--timeout S] [--show-keys] COMMAND ...\n"
    "  mote DEVEUI                 device details\n"
    "  log DEVEUI                  recorded messages of the device (recording starts here)\n"
    "  gateway GWEUI               gateway details\n"
    "  stats                       server statistics\n"
    "  fcnt-reset DEVEUI           sets both frame counters to 0\n"
    "  downlink DEVEUI --fport N (--hex HEX | --text TEXT) [--confirmed]\n"
    "  provision --app ID --start-eui EUI --count N [--step N] [--class A|B|C]\n"
    "            [--abp --start-addr ADDR] [--keys-file FILE|-] [--app-key HEX]\n"
    "            [--apps-key HEX] [--nwks-key HEX]\n"
    "  provision --file FILE|-     a request (or its \"data\" object) as JSON\n"
    "Defaults: --host 127.0.0.1 --port 57000 --timeout 10. Keys given with --keys-file (JSON\n"
    "object or NAME=VALUE lines, names AppKey, AppsKey, NwksKey; - reads standard input) stay\n"
    "off the command line. Exit status 0 only for \"status\" 0; 1 another status; 2 usage;\n"
    "3 no connection or no reply in time.\n";

// Holds the settings given before the command word. The defaults are repeated in the usage text,
// so change both together.
struct Options {
    std::string host = "127.0.0.1";
    int port = 57000;
    int timeoutMs = 10000;
    bool showKeys = false;
};

// Never returns, which lets callers go on to use a parsed value without an else branch. Without a
// reason it prints only the usage text, as for a missing command.
[[noreturn]] void usage(const char *why = nullptr) {
    if (why) {
        std::fprintf(stderr, "quenwick-ctl: %s\n", why);
    }
    std::fputs(kUsage, stderr);
    std::exit(EXIT_USAGE);
}

// The whole text must be a number no greater than max. Text without digits leaves end at its
// start, where *end is not zero, so it is refused too. strtoull would wrap "-1" to the largest
// value instead of failing, hence the test for a leading minus. *out is set only on success.
bool parseU64(const char *text, int base, uint64_t max, uint64_t *out) {
    if (!text || !*text) {
        return false;
    }
    char *end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text, &end, base);
    if (errno || *end || v > max || text[0] == '-') {
        return false;
    }
    *out = v;
    return true;
}

// Fewer than 16 digits are taken as the low end of the number: "1A" gives 0x1A with the upper
// bytes zero. Separators such as colons are refused because parseU64 wants every character
// consumed.
uint64_t eui(const char *text) {
    uint64_t v = 0;
    if (!text || std::strlen(text) > 16 || !parseU64(text, 16, UINT64_MAX, &v)) {
        usage("an EUI is up to 16 hex digits");
    }
    return v;
}

// A path of "-" means standard input, which is left open at the end; a file opened here is closed
// here. Failure to open ends the program, so an empty result means that nothing was read.
std::string readAll(const char *path) {
    FILE *f = std::strcmp(path, "-") == 0 ? stdin : std::fopen(path, "r");
    if (!f) {
        std::fprintf(stderr, "quenwick-ctl: %s: %s\n", path, std::strerror(errno));
        std::exit(EXIT_USAGE);
    }
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        text.append(buf, n);
    }
    if (f != stdin) {
        std::fclose(f);
    }
    return text;
}

// Uses the monotonic clock so that setting the system time during a request neither shortens nor
// extends the deadline.
int64_t nowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits for the descriptor until the deadline; false on timeout.
bool waitFd(int fd, short events, int64_t deadline) {
    // The time left is worked out anew on each pass, so a signal that interrupts poll does not
    // restart the full wait.
    for (;;) {
        int64_t left = deadline - nowMs();
        if (left <= 0) {
            return false;
        }
        pollfd p = {fd, events, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        // poll also returns above zero for an error or hang-up on the descriptor. True therefore
        // means "try the call now", and the caller's own send, recv or getsockopt reports what
        // happened.
        if (r > 0) {
            return true;
        }
        if (r < 0 && errno != EINTR) {
            return false;
        }
    }
}

// Sends the request and reads the reply until the daemon closes. Exits on failure.
std::string exchange(const Options &o, const std::string &request) {
    // Set once, before the name is resolved, and shared by all later waits: with 10 s allowed, a
    // connect that takes 4 s leaves 6 s for the rest.
    int64_t deadline = nowMs() + o.timeoutMs;
    addrinfo hints = {};
    // Must agree with the AF_INET socket created below. Only the first address returned is tried.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    std::string port = std::to_string(o.port);
    if (getaddrinfo(o.host.c_str(), port.c_str(), &hints, &res) != 0 || !res) {
        std::fprintf(stderr, "quenwick-ctl: cannot resolve %s\n", o.host.c_str());
        std::exit(EXIT_CONNECT);
    }
    // Non-blocking, so connect, send and recv return at once and the waiting is done in waitFd,
    // where the deadline applies.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int r = fd < 0 ? -1 : connect(fd, res->ai_addr, res->ai_addrlen);
    freeaddrinfo(res);
    // A non-blocking connect is normally still under way here. The socket turns writable when the
    // attempt ends, whether it worked or not, and SO_ERROR tells which; the result is copied to
    // errno for the message below.
    if (r != 0 && errno == EINPROGRESS) {
        int err = 0;
        socklen_t len = sizeof err;
        if (waitFd(fd, POLLOUT, deadline) &&
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0) {
            r = err == 0 ? 0 : -1;
            errno = err;
        } else {
            errno = ETIMEDOUT;
        }
    }
    if (r != 0) {
        std::fprintf(stderr, "quenwick-ctl: cannot connect to %s:%d: %s\n", o.host.c_str(), o.port,
                     std::strerror(errno));
        std::exit(EXIT_CONNECT);
    }
    size_t sent = 0;
    while (sent < request.size()) {
        // send may take only part of the request, so the loop continues from the count already
        // sent. MSG_NOSIGNAL turns a connection closed by the daemon into an error return instead
        // of a SIGPIPE that would end the program.
        ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!waitFd(fd, POLLOUT, deadline)) {
                break;
            }
        } else {
            break;
        }
    }
    std::string reply;
    // A request cut short gets no wait for an answer; it falls through to the failure message
    // below.
    if (sent == request.size()) {
        char buf[4096];
        while (waitFd(fd, POLLIN, deadline)) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n > 0) {
                reply.append(buf, static_cast<size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                close(fd);
                return reply;
            }
        }
    }
    close(fd);
    std::fprintf(stderr, "quenwick-ctl: no reply from %s:%d within %d ms\n", o.host.c_str(), o.port,
                 o.timeoutMs);
    std::exit(EXIT_CONNECT);
}

// Writes the low byte first whatever the host's byte order: 0x01020304 is stored as 04 03 02 01.
void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// Layout: ID at 0, command at 4, EUI at 8, payload at 198, payload length at 440, port at 442,
// confirmed flag at 443. Bytes not set stay zero. The payload must not exceed kPayloadMax, which
// downlinkRequest checks; a longer one would overwrite the length field and then run past the
// array.
std::string frame(uint32_t cmd, uint64_t e, const std::vector<uint8_t> &payload = {},
                  uint8_t fport = 0, bool confirmed = false) {
    uint8_t f[kFrameSize] = {};
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    uint32_t id = static_cast<uint32_t>(ts.tv_nsec ^ getpid());
    // put32 stores the low byte first, so this is the first byte on the wire. Flipping its lowest
    // bit turns 0x7B into 0x7A.
    if ((id & 0xFF) == '{') {
        id ^= 1; // any ID works; this keeps old daemons from taking the frame for text
    }
    put32(f, id);
    put32(f + 4, cmd);
    // Low half first, each half low byte first, so the eight bytes together are the EUI as a
    // little-endian 64-bit number.
    put32(f + 8, static_cast<uint32_t>(e));
    put32(f + 12, static_cast<uint32_t>(e >> 32));
    if (!payload.empty()) {
        std::memcpy(f + 198, payload.data(), payload.size());
    }
    f[440] = static_cast<uint8_t>(payload.size());
    f[441] = static_cast<uint8_t>(payload.size() >> 8);
    f[442] = fport;
    f[443] = confirmed ? 1 : 0;
    // The length is passed explicitly because the frame contains zero bytes, at which a plain C
    // string would end.
    return std::string(reinterpret_cast<char *>(f), sizeof f);
}

// Covers both spellings, the underscore names and those used in provisioning requests. The match
// is exact and case-sensitive, so a key field under a new name prints in clear until it is listed
// here.
bool isKeyName(const char *k) {
    static const char *const kKeys[] = {"apps_key", "nwks_key", "app_key",
                                        "AppKey",   "AppsKey",  "NwksKey"};
    for (const char *n : kKeys) {
        if (std::strcmp(n, k) == 0) {
            return true;
        }
    }
    return false;
}

// Walks the reply recursively and changes it in place, so keys nested in arrays or inner objects
// are masked as well. Numbers, booleans and null have no members and end the recursion.
void maskKeys(json_object *o) {
    if (json_object_is_type(o, json_type_array)) {
        for (size_t i = 0; i < json_object_array_length(o); i++) {
            maskKeys(json_object_array_get_idx(o, i));
        }
        return;
    }
    if (!json_object_is_type(o, json_type_object)) {
        return;
    }
    json_object_object_foreach(o, key, val) {
        if (isKeyName(key) && json_object_is_type(val, json_type_string)) {
            // One asterisk per byte, so a 32-digit key shows as 32 asterisks and its length can
            // still be checked. The existing value is rewritten, not replaced, so the object is
            // not altered while it is being iterated.
            std::string masked(static_cast<size_t>(json_object_get_string_len(val)), '*');
            json_object_set_string(val, masked.c_str());
        } else {
            maskKeys(val);
        }
    }
}

int printReply(const Options &o, const std::string &text) {
    // The length is passed along, so the parser does not depend on a terminator. An empty or
    // truncated reply yields no object and takes the error branch.
    json_tokener *tok = json_tokener_new();
    json_object *r = json_tokener_parse_ex(tok, text.data(), static_cast<int>(text.size()));
    json_tokener_free(tok);
    if (!r || !json_object_is_type(r, json_type_object)) {
        std::fprintf(stderr, "quenwick-ctl: reply is not a JSON object (%zu bytes)\n", text.size());
        json_object_put(r);
        return EXIT_STATUS;
    }
    // Has to come before the printing below, since masking changes the very object that is
    // printed.
    if (!o.showKeys) {
        maskKeys(r);
    }
    std::printf("%s\n", json_object_to_json_string_ext(r, JSON_C_TO_STRING_PRETTY));
    json_object *st = nullptr;
    // Success needs an integer "status" equal to 0. A missing field, or the string "0", gives
    // EXIT_STATUS.
    int rc = json_object_object_get_ex(r, "status", &st) &&
                     json_object_is_type(st, json_type_int) && json_object_get_int64(st) == 0
                 ? EXIT_OK
                 : EXIT_STATUS;
    json_object_put(r);
    return rc;
}

// Keys from a JSON object or NAME=VALUE lines.
void readKeys(const char *path, json_object *data) {
    std::string text = readAll(path);
    size_t first = text.find_first_not_of(" \t\r\n");
    // The first character that is not white space picks the format; an empty file goes to the line
    // parser and adds nothing.
    if (first != std::string::npos && text[first] == '{') {
        json_object *k = json_tokener_parse(text.c_str());
        if (!k || !json_object_is_type(k, json_type_object)) {
            usage("the keys file is not a JSON object");
        }
        // Only these three names are copied; other members of the object are ignored, whereas an
        // unknown name in the line format is a usage error.
        for (const char *n : {"AppKey", "AppsKey", "NwksKey"}) {
            json_object *v = nullptr;
            if (json_object_object_get_ex(k, n, &v)) {
                // json_object_object_add takes over a reference, and k still holds its own until
                // it is released below. The extra reference keeps the value alive in data.
                json_object_object_add(data, n, json_object_get(v));
            }
        }
        json_object_put(k);
        return;
    }
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string line =
            text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        // A last line without a newline moves pos to the end of the text, which stops the loop
        // after that line is handled.
        pos = end == std::string::npos ? text.size() : end + 1;
        // Drops the carriage return of files with CRLF line ends, which would otherwise become
        // part of the key.
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
            line.pop_back();
        }
        size_t eq = line.find('=');
        if (line.empty() || line[0] == '#') {
            continue;
        }
        // A line without '=' gets an empty name and so fails the test below; past that test eq is
        // a valid position.
        std::string name = eq == std::string::npos ? "" : line.substr(0, eq);
        if (name != "AppKey" && name != "AppsKey" && name != "NwksKey") {
            usage("keys file lines are AppKey=, AppsKey= or NwksKey=");
        }
        // Adding a name again replaces the earlier value, so the last line for a key wins.
        json_object_object_add(data, name.c_str(),
                               json_object_new_string(line.substr(eq + 1).c_str()));
    }
}

// Collects the options into a data object and wraps it as a batch request. Since a repeated name
// replaces its value, --app-key after --keys-file overrides the file's key, and the other way
// round.
std::string provisionRequest(int argc, char **argv, int i) {
    json_object *data = json_object_new_object();
    std::string file;
    bool abp = false;
    bool haveStep = false;
    // Takes the loop index by reference and moves it onto the value, so the loop's own increment
    // then goes to the next option.
    auto value = [&](int &k) -> const char * {
        if (k + 1 >= argc) {
            usage("an option lacks its value");
        }
        return argv[++k];
    };
    for (; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--file") {
            file = value(i);
        } else if (a == "--app") {
            json_object_object_add(data, "ApplicationID", json_object_new_string(value(i)));
        } else if (a == "--start-eui") {
            json_object_object_add(data, "StartDevEUI", json_object_new_string(value(i)));
        } else if (a == "--start-addr") {
            json_object_object_add(data, "StartDevAddr", json_object_new_string(value(i)));
        } else if (a == "--class") {
            json_object_object_add(data, "Class", json_object_new_string(value(i)));
        } else if (a == "--count" || a == "--step") {
            uint64_t n = 0;
            // Capped at INT64_MAX because the number is stored as a signed 64-bit JSON integer.
            if (!parseU64(value(i), 10, INT64_MAX, &n)) {
                usage("--count and --step take a number");
            }
            haveStep = haveStep || a == "--step";
            json_object_object_add(data, a == "--count" ? "count" : "step",
                                   json_object_new_int64(static_cast<int64_t>(n)));
        } else if (a == "--abp") {
            abp = true;
        } else if (a == "--keys-file") {
            readKeys(value(i), data);
        } else if (a == "--app-key") {
            json_object_object_add(data, "AppKey", json_object_new_string(value(i)));
        } else if (a == "--apps-key") {
            json_object_object_add(data, "AppsKey", json_object_new_string(value(i)));
        } else if (a == "--nwks-key") {
            json_object_object_add(data, "NwksKey", json_object_new_string(value(i)));
        } else {
            usage(("unknown provision option " + a).c_str());
        }
    }
    json_object *req = nullptr;
    // With --file the request comes from the file alone; what the other options collected is
    // released.
    if (!file.empty()) {
        json_object_put(data);
        std::string text = readAll(file.c_str());
        json_object *given = json_tokener_parse(text.c_str());
        if (!given || !json_object_is_type(given, json_type_object)) {
            usage("the provisioning file is not a JSON object");
        }
        // An object with an "id" is taken as a complete request and sent as it is. Anything else
        // is treated as the data part and wrapped; req then owns it, so one release at the end
        // frees both.
        if (json_object_object_get_ex(given, "id", nullptr)) {
            req = given;
        } else {
            req = json_object_new_object();
            json_object_object_add(req, "id", json_object_new_string("NsBatchAddDevice"));
            json_object_object_add(req, "data", given);
        }
    } else {
        // Defaults are filled in only after the loop, so they cannot override an option, wherever
        // it stood.
        if (!json_object_object_get_ex(data, "Class", nullptr)) {
            json_object_object_add(data, "Class", json_object_new_string("A"));
        }
        if (!haveStep) {
            json_object_object_add(data, "step", json_object_new_int(1));
        }
        json_object_object_add(data, "JoinMode", json_object_new_string(abp ? "ABP" : "OTAA"));
        req = json_object_new_object();
        json_object_object_add(req, "id", json_object_new_string("NsBatchAddDevice"));
        json_object_object_add(req, "data", data);
    }
    // The newline is the extra byte that daemons before whole-request framing dropped.
    std::string text = json_object_to_json_string_ext(req, JSON_C_TO_STRING_PLAIN);
    // Safe only after the copy into text, because the serialized string belongs to req.
    json_object_put(req);
    return text + "\n";
}

// Two digits make one byte, so "0aFF" gives 0x0A, 0xFF. An empty text gives no bytes.
std::vector<uint8_t> hexBytes(const char *text) {
    size_t len = std::strlen(text);
    if (len % 2) {
        usage("--hex takes pairs of hex digits");
    }
    std::vector<uint8_t> out;
    for (size_t i = 0; i < len; i += 2) {
        char pair[3] = {text[i], text[i + 1], 0};
        uint64_t v = 0;
        if (!parseU64(pair, 16, 255, &v)) {
            usage("--hex takes pairs of hex digits");
        }
        out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}

// Takes the DevEUI first, then options in any order. --hex and --text each replace the whole
// payload, so the last one given counts; with neither, the frame carries a length of 0.
std::string downlinkRequest(int argc, char **argv, int i) {
    if (i >= argc) {
        usage("downlink needs a DevEUI");
    }
    uint64_t e = eui(argv[i++]);
    uint64_t fport = 0;
    bool havePort = false;
    bool confirmed = false;
    std::vector<uint8_t> payload;
    for (; i < argc; i++) {
        std::string a = argv[i];
        // The test for a following argument is part of each match, so a value option standing last
        // is reported as unknown.
        if (i + 1 < argc && a == "--fport") {
            if (!parseU64(argv[++i], 10, 255, &fport) || fport == 0) {
                usage("--fport takes 1..255");
            }
            havePort = true;
        } else if (i + 1 < argc && a == "--hex") {
            payload = hexBytes(argv[++i]);
        } else if (i + 1 < argc && a == "--text") {
            const char *t = argv[++i];
            payload.assign(t, t + std::strlen(t));
        } else if (a == "--confirmed") {
            confirmed = true;
        } else {
            usage(("unknown downlink option " + a).c_str());
        }
    }
    if (!havePort) {
        usage("downlink needs --fport");
    }
    // Protects the copy in frame(), which does no length check of its own.
    if (payload.size() > kPayloadMax) {
        usage("a downlink payload is at most 242 bytes");
    }
    return frame(9, e, payload, static_cast<uint8_t>(fport), confirmed);
}

} // namespace

int main(int argc, char **argv) {
    Options o;
    int i = 1;
    // Only options before the command word are read here; later ones are left to the command's own
    // parser.
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; i++) {
        std::string a = argv[i];
        uint64_t v = 0;
        if (a == "--show-keys") {
            o.showKeys = true;
        } else if (a == "--help") {
            std::fputs(kUsage, stdout);
            return EXIT_OK;
        } else if (i + 1 >= argc) {
            usage("an option lacks its value");
        } else if (a == "--host") {
            o.host = argv[++i];
        } else if (a == "--port") {
            if (!parseU64(argv[++i], 10, 65535, &v) || v == 0) {
                usage("--port takes 1..65535");
            }
            o.port = static_cast<int>(v);
        } else if (a == "--timeout") {
            char *end = nullptr;
            double s = std::strtod(argv[++i], &end);
            // Written as a negated range so that NaN, for which every comparison is false, is
            // refused too. The upper limit keeps the milliseconds within an int: 3600 s is
            // 3600000, and 0.5 s gives 500.
            if (*end || !(s > 0 && s <= 3600)) {
                usage("--timeout takes seconds, more than 0");
            }
            o.timeoutMs = static_cast<int>(s * 1000);
        } else {
            usage(("unknown option " + a).c_str());
        }
    }
    if (i >= argc) {
        usage();
    }
    std::string cmd = argv[i++];
    std::string request;
    // Consumes the EUI and insists that it is the last argument. It advances the shared index i,
    // so it may be called only once per run.
    auto euiArg = [&]() {
        if (i >= argc) {
            usage((cmd + " needs an EUI").c_str());
        }
        uint64_t e = eui(argv[i++]);
        if (i != argc) {
            usage("too many arguments");
        }
        return e;
    };
    if (cmd == "mote") {
        request = frame(0, euiArg());
    } else if (cmd == "log") {
        request = frame(3, euiArg());
    } else if (cmd == "gateway") {
        request = frame(4, euiArg());
    } else if (cmd == "stats") {
        if (i != argc) {
            usage("too many arguments");
        }
        // This request concerns no single device, so the EUI field is sent as 0.
        request = frame(7, 0);
    } else if (cmd == "fcnt-reset") {
        request = frame(8, euiArg());
    } else if (cmd == "downlink") {
        request = downlinkRequest(argc, argv, i);
    } else if (cmd == "provision") {
        request = provisionRequest(argc, argv, i);
    } else {
        usage(("unknown command " + cmd).c_str());
    }
    // exchange returns only with a reply in hand; its failures exit with EXIT_CONNECT. The exit
    // status here therefore depends on the reply alone.
    return printReply(o, exchange(o, request));
}
