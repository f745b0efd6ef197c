// PUSH_DATA JSON read in one pass over the datagram, without allocation: the common, plain
// documents of packet forwarders. Whatever the scanner is not certain to read exactly as
// json-c does goes to json-c before anything has been acted on.
#include "gwbridge/gwBridgeJsonScan.h"

#include "records/moteRecords.h"

#include <bit>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

// Far inside json-c's own limit (32), so depth never decides whether json-c takes a text.
constexpr int kMaxDepth = 8;
// Integers of up to 18 digits are int64 values in json-c whatever their sign.
constexpr size_t kMaxIntDigits = 18;
// Longest number text given to strtod from a terminated local copy.
constexpr size_t kMaxNumberText = 40;

// String bytes taken as they are: printable ASCII but the quote and the backslash.
constexpr std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x7F; ++c) {
        t[c] = c != '"' && c != '\\';
    }
    return t;
}();

// Member names compared as 4-byte words: every member the bridge reads has four letters.
template <size_t N> constexpr bool fourLetters(const std::array<std::string_view, N> &keys) {
    for (std::string_view k : keys) {
        if (k.size() != 4) {
            return false;
        }
    }
    return true;
}
static_assert(fourLetters(kGwRxpkKeys) && fourLetters(kGwStatKeys));

template <size_t N>
constexpr std::array<uint32_t, N> words(const std::array<std::string_view, N> &keys) {
    std::array<uint32_t, N> w{};
    for (size_t k = 0; k < N; ++k) {
        w[k] = std::bit_cast<uint32_t>(
            std::array<char, 4>{keys[k][0], keys[k][1], keys[k][2], keys[k][3]});
    }
    return w;
}
constexpr std::array<uint32_t, GW_RXPK_KEYS> kRxpkWords = words(kGwRxpkKeys);
constexpr std::array<uint32_t, GW_STAT_KEYS> kStatWords = words(kGwStatKeys);

class Scanner {
  public:
    Scanner(const uint8_t *text, size_t len) : p_(text), end_(text + len) {}

    // The top-level object with its "stat" and "rxpk" members, and white space to the end.
    bool push(GwPushScan *out) {
        out->hasStat = false;
        out->rxpkCount = 0;
        bool seenStat = false;
        bool seenRxpk = false;
        space();
        bool ok = object([&](std::string_view key) {
            if (key == "stat") {
                if (std::exchange(seenStat, true)) {
                    return false;
                }
                if (!at('{')) {
                    return skip();
                }
                out->hasStat = true;
                return members(kStatWords, &out->stat);
            }
            if (key == "rxpk") {
                if (std::exchange(seenRxpk, true)) {
                    return false;
                }
                if (!at('[')) {
                    return skip();
                }
                return array([&] {
                    if (!at('{')) {
                        return skip();
                    }
                    if (out->rxpkCount == out->rxpk.size()) {
                        return false;
                    }
                    return rxpkElement(&out->rxpk[out->rxpkCount++]);
                });
            }
            return skip();
        });
        space();
        return ok && p_ == end_;
    }

  private:
    const uint8_t *p_;
    const uint8_t *end_;
    int depth_ = 0;

    bool at(char c) const { return p_ < end_ && *p_ == static_cast<uint8_t>(c); }
    bool eat(char c) {
        if (!at(c)) {
            return false;
        }
        ++p_;
        return true;
    }
    void space() {
        while (p_ < end_ && *p_ <= ' ' &&
               (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) {
            ++p_;
        }
    }
    size_t digits() {
        const uint8_t *from = p_;
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
            ++p_;
        }
        return static_cast<size_t>(p_ - from);
    }
    bool word(std::string_view w) {
        if (static_cast<size_t>(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size())) {
            return false;
        }
        p_ += w.size();
        return true;
    }

    // A string of printable ASCII without escapes; its text is left in the datagram.
    bool string(std::string_view *text) {
        if (!eat('"')) {
            return false;
        }
        const uint8_t *from = p_;
        while (p_ < end_ && kPlain[*p_]) {
            ++p_;
        }
        if (!at('"')) {
            return false;
        }
        *text = {reinterpret_cast<const char *>(from), static_cast<size_t>(p_ - from)};
        ++p_;
        return true;
    }

    // An RFC 8259 number: an int when it has neither fraction nor exponent, as in json-c.
    bool number(GwJsonValue *v) {
        const uint8_t *from = p_;
        const bool negative = eat('-');
        const uint8_t *intFrom = p_;
        uint64_t x = 0; // wraps past 19 digits, but is only used up to 18
        if (!eat('0')) {
            for (; p_ < end_ && *p_ >= '0' && *p_ <= '9'; ++p_) {
                x = x * 10 + (*p_ - '0');
            }
            if (p_ == intFrom) {
                return false;
            }
        }
        const size_t intDigits = static_cast<size_t>(p_ - intFrom);
        bool isDouble = false;
        if (eat('.')) {
            if (digits() == 0) {
                return false;
            }
            isDouble = true;
        }
        if (eat('e') || eat('E')) {
            if (!eat('+')) {
                eat('-');
            }
            if (digits() == 0) {
                return false;
            }
            isDouble = true;
        }
        if (!isDouble) {
            if (intDigits > kMaxIntDigits) {
                return false;
            }
            v->type = GW_JSON_INT;
            v->i = negative ? -static_cast<int64_t>(x) : static_cast<int64_t>(x);
            v->d = static_cast<double>(v->i);
            return true;
        }
        v->type = GW_JSON_DOUBLE;
        const char *first = reinterpret_cast<const char *>(from);
        const char *last = reinterpret_cast<const char *>(p_);
        // from_chars rounds correctly, as strtod does; out of range it only reports the error,
        // and strtod gives json-c's value (an infinity or zero).
        if (std::from_chars(first, last, v->d).ec == std::errc()) {
            return true;
        }
        const size_t n = static_cast<size_t>(last - first);
        if (n >= kMaxNumberText) {
            return false;
        }
        char text[kMaxNumberText];
        std::memcpy(text, first, n);
        text[n] = '\0';
        v->d = std::strtod(text, nullptr);
        return true;
    }

    bool value(GwJsonValue *v) {
        if (p_ == end_) {
            return false;
        }
        switch (*p_) {
        case '"': {
            std::string_view text;
            if (!string(&text)) {
                return false;
            }
            v->type = GW_JSON_STRING;
            v->terminated = false;
            v->s = text.data();
            v->len = static_cast<uint32_t>(text.size());
            return true;
        }
        case '{':
            v->type = GW_JSON_OTHER;
            return object([this](std::string_view) { return skip(); });
        case '[':
            v->type = GW_JSON_OTHER;
            return array([this] { return skip(); });
        case 't':
            v->type = GW_JSON_OTHER;
            return word("true");
        case 'f':
            v->type = GW_JSON_OTHER;
            return word("false");
        case 'n':
            v->type = GW_JSON_OTHER;
            return word("null");
        default:
            return number(v);
        }
    }

    bool skip() {
        GwJsonValue v;
        return value(&v);
    }

    // An object; member(key) reads the value of each member.
    template <class Member> bool object(Member &&member) {
        if (!eat('{') || ++depth_ > kMaxDepth) {
            return false;
        }
        space();
        if (!eat('}')) {
            do {
                space();
                std::string_view key;
                if (!string(&key)) {
                    return false;
                }
                space();
                if (!eat(':')) {
                    return false;
                }
                space();
                if (!member(key)) {
                    return false;
                }
                space();
            } while (eat(','));
            if (!eat('}')) {
                return false;
            }
        }
        --depth_;
        return true;
    }

    // An array; element() reads each element.
    template <class Element> bool array(Element &&element) {
        if (!eat('[') || ++depth_ > kMaxDepth) {
            return false;
        }
        space();
        if (!eat(']')) {
            do {
                space();
                if (!element()) {
                    return false;
                }
                space();
            } while (eat(','));
            if (!eat(']')) {
                return false;
            }
        }
        --depth_;
        return true;
    }

    // An object's members named in `keys` into `out`; the others are only checked. Packet
    // forwarders write members in a fixed order: the search starts after the last one found.
    template <size_t N>
    bool members(const std::array<uint32_t, N> &keys, std::array<GwJsonValue, N> *out) {
        for (GwJsonValue &v : *out) {
            v.type = GW_JSON_ABSENT;
        }
        size_t next = 0;
        return object([&](std::string_view key) {
            if (key.size() != 4) {
                return skip();
            }
            uint32_t w;
            std::memcpy(&w, key.data(), 4);
            for (size_t n = 0, k = next; n < N; ++n, k = k + 1 < N ? k + 1 : 0) {
                if (w == keys[k]) {
                    next = k + 1 < N ? k + 1 : 0;
                    // json-c keeps the last of two; such a document is left to it.
                    return (*out)[k].type == GW_JSON_ABSENT && value(&(*out)[k]);
                }
            }
            return skip();
        });
    }

    bool rxpkElement(GwRxpkMembers *m) {
        if (!members(kRxpkWords, m)) {
            return false;
        }
        for (GwRxpkKey k : {GW_RXPK_CODR, GW_RXPK_MODU, GW_RXPK_DATR}) {
            if ((*m)[k].type == GW_JSON_STRING && (*m)[k].len >= GW_SCAN_TEXT_MAX) {
                return false;
            }
        }
        return true;
    }
};

} // namespace

bool gwBridgeJsonScan(const uint8_t *text, size_t len, GwPushScan *out) {
    return Scanner(text, len).push(out);
}

bool gwBridgeScanPush(const uint8_t *text, size_t len, Gateway *gw, const GwPushSink &sink) {
    GwPushScan scan;
    if (!gwBridgeJsonScan(text, len, &scan)) {
        return false;
    }
    if (scan.hasStat) {
        gwBridgeStatFromMembers(scan.stat, gw);
        sink.stat(sink.ctx, gw);
    }
    for (size_t i = 0; i < scan.rxpkCount; ++i) {
        UplinkFrameRecord frame{};
        frame.gatewayEui = gw->eui;
        if (gwBridgeRecordFromMembers(scan.rxpk[i], &frame) == 0) {
            sink.frame(sink.ctx, gw, &frame);
        }
    }
    return true;
}

bool gwBridgeReadPushText(const uint8_t *text, size_t len, Gateway *gw, const GwPushSink &sink) {
    if (gwBridgeScanPush(text, len, gw, sink)) {
        return true;
    }
    JsonPtr root = gwBridgeJsonParse(text, len);
    if (!root) {
        return false;
    }
    gwBridgeReadPush(root.get(), gw, sink);
    return true;
}
