// Text built from pieces in a caller's fixed buffer without printf: text, decimal and
// zero-padded hexadecimal integers, fixed-point doubles. Meant for the JSON messages built per
// packet, where vsnprintf's parsing and its floating-point path cost more than the rest.
#pragma once

#include <cassert>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>

// Appender over buf[0..cap). The buffer always holds a NUL-terminated text. A piece that does
// not fit together with the NUL is not written: the text is marked cut, keeps what it had, and
// takes no further pieces (the text of a builder that stops at the first truncated snprintf).
// Each call is one piece; after a cut the text ends at a piece boundary.
class TextFmt {
  public:
    // buf holds cap bytes (cap >= 1) and outlives the appender.
    TextFmt(char *buf, size_t cap) : buf_(buf), cap_(cap) {
        assert(cap >= 1);
        buf_[0] = '\0';
    }

    const char *data() const { return buf_; }
    size_t size() const { return len_; }
    size_t capacity() const { return cap_; }
    bool cut() const { return cut_; }

    // Text of n bytes (NUL bytes included as they are), or up to its NUL.
    TextFmt &str(const char *s, size_t n) {
        if (n < room()) {
            std::memcpy(buf_ + len_, s, n);
            len_ += n;
            buf_[len_] = '\0';
        } else {
            overflow();
        }
        return *this;
    }
    TextFmt &str(const char *s) { return str(s, std::strlen(s)); }
    TextFmt &chr(char c) { return str(&c, 1); }

    // Decimal like printf's %d / %u (%lld / %llu) of the value itself.
    template <std::signed_integral T> TextFmt &dec(T v) { return decSigned(v); }
    template <std::unsigned_integral T> TextFmt &dec(T v) { return decUnsigned(v); }

    // Lower-case hexadecimal, zero-padded to at least `width` digits (0..16): printf's %0<w>llx.
    TextFmt &hex(uint64_t v, int width);

    // `decimals` digits after the point, rounded as printf's "%.<decimals>f" rounds (C
    // locale); NaN and infinities print as printf prints them ("nan", "-inf").
    TextFmt &fixed(double v, int decimals);

    // Ends a list or object whose members each carry a trailing ',': that last ',' becomes c,
    // and c is appended when there is none (empty list).
    TextFmt &closeList(char c);

  private:
    // Bytes a piece may take, its NUL included; 0 once cut.
    size_t room() const { return cut_ ? 0 : cap_ - len_; }
    void overflow() {
        cut_ = true;
        buf_[len_] = '\0';
    }
    TextFmt &decSigned(long long v);
    TextFmt &decUnsigned(unsigned long long v);

    char *buf_;
    size_t cap_;
    size_t len_ = 0;
    bool cut_ = false;
};
