// AES-128 (FIPS-197) with ECB, CBC and CTR (NIST SP 800-38A), and the library-key helpers.
#include "libfennic/fennicInternal.h"
#include "libfennic/fennic_key.h" // generated: the build's key and IV (never in the tree)

#include <cstring>

namespace {

constexpr int kRounds = 10;

// Indexed by the byte to replace. It must stay a permutation of 0 to 255, since kInv is built by
// inverting it.
constexpr uint8_t kSbox[256] = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76,
    0xca, 0x82, 0xc9, 0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0,
    0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f, 0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15,
    0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07, 0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75,
    0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3, 0x29, 0xe3, 0x2f, 0x84,
    0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58, 0xcf,
    0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8,
    0x51, 0xa3, 0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2,
    0xcd, 0x0c, 0x13, 0xec, 0x5f, 0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73,
    0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88, 0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb,
    0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac, 0x62, 0x91, 0x95, 0xe4, 0x79,
    0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a, 0xae, 0x08,
    0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a,
    0x70, 0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e,
    0xe1, 0xf8, 0x98, 0x11, 0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf,
    0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16};

// Inverts kSbox at compile time, so the two tables cannot drift apart: kSbox[0] is 0x63, hence
// t[0x63] is 0.
struct InvSbox {
    uint8_t t[256];
    constexpr InvSbox() : t() {
        for (int i = 0; i < 256; i++) {
            t[kSbox[i]] = static_cast<uint8_t>(i);
        }
    }
};
constexpr InvSbox kInv;

// keyExpansion reads entries 1 to 10 only. Each of those is xtime of the one before, which is why
// 0x80 is followed by 0x1b.
constexpr uint8_t kRcon[11] = {0x8d, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};

// Doubles x in GF(2^8). A top bit shifted out is folded back as 0x1b: 0x57 gives 0xae, and 0xae
// gives 0x47.
uint8_t xtime(uint8_t x) {
    return static_cast<uint8_t>((x << 1) ^ (((x >> 7) & 1) * 0x1b));
}

// Shift-and-add multiplication with XOR as the addition. For y = 13 (binary 1101) the result is x
// ^ 4x ^ 8x.
uint8_t mul(uint8_t x, uint8_t y) {
    uint8_t r = 0;
    while (y) {
        if (y & 1) {
            r ^= x;
        }
        x = xtime(x);
        y >>= 1;
    }
    return r;
}

// Fills 44 four-byte words, so rk needs room for 176 bytes. The first four words are the key
// itself; each later one is the word four back XORed with the previous word, which is transformed
// first at every fourth step.
void keyExpansion(uint8_t *rk, const uint8_t *k) {
    std::memcpy(rk, k, 16);
    for (int i = 4; i < 4 * (kRounds + 1); i++) {
        uint8_t t[4];
        std::memcpy(t, rk + (i - 1) * 4, 4);
        if (i % 4 == 0) {
            // t[0] is overwritten on the next line, but the rotation still needs its old value for
            // t[3].
            uint8_t first = t[0];
            t[0] = static_cast<uint8_t>(kSbox[t[1]] ^ kRcon[i / 4]);
            t[1] = kSbox[t[2]];
            t[2] = kSbox[t[3]];
            t[3] = kSbox[first];
        }
        for (int j = 0; j < 4; j++) {
            rk[i * 4 + j] = rk[(i - 4) * 4 + j] ^ t[j];
        }
    }
}

void addRoundKey(uint8_t *s, const uint8_t *rk, int round) {
    for (int i = 0; i < 16; i++) {
        s[i] ^= rk[round * 16 + i];
    }
}

// State bytes in column order: s[4 * column + row].
void subShift(uint8_t *s, const uint8_t *box, bool inverse) {
    // Source and target cells overlap once rows move, so the result is gathered here first.
    uint8_t t[16];
    for (int c = 0; c < 4; c++) {
        for (int r = 0; r < 4; r++) {
            // Row r moves by r columns. The + 4 keeps the inverse index from going negative: c =
            // 0, r = 1 reads column 3.
            int from = inverse ? (c - r + 4) % 4 : (c + r) % 4;
            t[4 * c + r] = box[s[4 * from + r]];
        }
    }
    std::memcpy(s, t, 16);
}

void mixColumns(uint8_t *s, bool inverse) {
    for (int c = 0; c < 4; c++) {
        uint8_t *a = s + 4 * c;
        // Each output byte depends on all four old bytes of the column, and a[] is overwritten as
        // the loop runs.
        uint8_t b[4] = {a[0], a[1], a[2], a[3]};
        for (int r = 0; r < 4; r++) {
            if (inverse) {
                a[r] = mul(b[r], 14) ^ mul(b[(r + 1) % 4], 11) ^ mul(b[(r + 2) % 4], 13) ^
                       mul(b[(r + 3) % 4], 9);
            } else {
                // Coefficients 2, 3, 1, 1; the 3 is formed as xtime(b) ^ b.
                a[r] = static_cast<uint8_t>(xtime(b[r]) ^ xtime(b[(r + 1) % 4]) ^ b[(r + 1) % 4] ^
                                            b[(r + 2) % 4] ^ b[(r + 3) % 4]);
            }
        }
    }
}

void cipher(uint8_t *s, const uint8_t *rk) {
    addRoundKey(s, rk, 0);
    for (int round = 1; round <= kRounds; round++) {
        subShift(s, kSbox, false);
        if (round != kRounds) {
            mixColumns(s, false);
        }
        addRoundKey(s, rk, round);
    }
}

// Undoes cipher step by step from the last round key. The round key is added before the inverse
// mixColumns, which lets the encryption schedule be used unchanged; swapping the two would need
// transformed round keys.
void invCipher(uint8_t *s, const uint8_t *rk) {
    addRoundKey(s, rk, kRounds);
    for (int round = kRounds - 1; round >= 0; round--) {
        subShift(s, kInv.t, true);
        addRoundKey(s, rk, round);
        if (round != 0) {
            mixColumns(s, true);
        }
    }
}

void xorBlock(uint8_t *a, const uint8_t *b) {
    for (int i = 0; i < AES_BLOCKLEN; i++) {
        a[i] ^= b[i];
    }
}

} // namespace

extern "C" {

const uint8_t key[16] = FENNIC_KEY_BYTES;
const uint8_t iv[16] = FENNIC_IV_BYTES;

// Leaves Iv untouched, which is enough for ECB. CBC and CTR need AES_ctx_set_iv before the first
// buffer.
void AES_init_ctx(struct AES_ctx *ctx, const uint8_t *k) {
    keyExpansion(ctx->RoundKey, k);
}

void AES_init_ctx_iv(struct AES_ctx *ctx, const uint8_t *k, const uint8_t *v) {
    keyExpansion(ctx->RoundKey, k);
    std::memcpy(ctx->Iv, v, AES_BLOCKLEN);
}

void AES_ctx_set_iv(struct AES_ctx *ctx, const uint8_t *v) {
    std::memcpy(ctx->Iv, v, AES_BLOCKLEN);
}

void AES_ECB_encrypt(const struct AES_ctx *ctx, uint8_t *block) {
    cipher(block, ctx->RoundKey);
}

void AES_ECB_decrypt(const struct AES_ctx *ctx, uint8_t *block) {
    invCipher(block, ctx->RoundKey);
}

void AES_CBC_encrypt_buffer(struct AES_ctx *ctx, uint8_t *buf, size_t length) {
    // Whole blocks only: a trailing partial block is left as it is, never read past.
    for (size_t i = 0; i + AES_BLOCKLEN <= length; i += AES_BLOCKLEN) {
        xorBlock(buf + i, ctx->Iv);
        cipher(buf + i, ctx->RoundKey);
        // The last ciphertext block stays in Iv, so a following call continues the same chain.
        std::memcpy(ctx->Iv, buf + i, AES_BLOCKLEN);
    }
}

void AES_CBC_decrypt_buffer(struct AES_ctx *ctx, uint8_t *buf, size_t length) {
    uint8_t next[AES_BLOCKLEN];
    for (size_t i = 0; i + AES_BLOCKLEN <= length; i += AES_BLOCKLEN) {
        // Decryption works in place, yet this ciphertext block is still needed to unmask the next
        // one.
        std::memcpy(next, buf + i, AES_BLOCKLEN);
        invCipher(buf + i, ctx->RoundKey);
        xorBlock(buf + i, ctx->Iv);
        std::memcpy(ctx->Iv, next, AES_BLOCKLEN);
    }
}

// Encrypts and decrypts alike, for any length. Each started block uses up a counter value: 20
// bytes advance Iv by two and drop the last 12 stream bytes, so a message split over several calls
// must be cut at multiples of 16.
void AES_CTR_xcrypt_buffer(struct AES_ctx *ctx, uint8_t *buf, size_t length) {
    uint8_t stream[AES_BLOCKLEN];
    for (size_t i = 0; i < length; i += AES_BLOCKLEN) {
        std::memcpy(stream, ctx->Iv, AES_BLOCKLEN);
        cipher(stream, ctx->RoundKey);
        // Big-endian increment: the carry moves left only while a byte wraps to 0, so an ending of
        // 00 ff becomes 01 00.
        for (int b = AES_BLOCKLEN - 1; b >= 0; b--) {
            if (++ctx->Iv[b] != 0) {
                break;
            }
        }
        size_t n = length - i < AES_BLOCKLEN ? length - i : AES_BLOCKLEN;
        for (size_t j = 0; j < n; j++) {
            buf[i + j] ^= stream[j];
        }
    }
}

// The context is rebuilt on each call, so chaining restarts from iv and does not carry over
// between calls.
void encrypt_buffers(uint8_t *buf, size_t length) {
    struct AES_ctx ctx;
    AES_init_ctx_iv(&ctx, key, iv);
    AES_CBC_encrypt_buffer(&ctx, buf, length);
}

// Pass the same buffer boundaries as were given to encrypt_buffers, because the chain restarts at
// iv here too.
void decrypt_buffers(uint8_t *buf, size_t length) {
    struct AES_ctx ctx;
    AES_init_ctx_iv(&ctx, key, iv);
    AES_CBC_decrypt_buffer(&ctx, buf, length);
}

} // extern "C"
