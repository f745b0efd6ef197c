// AES-CMAC (RFC 4493) on the AES-128 block cipher.
#include "lorawan/lorawan.h"

#include <cstring>

namespace {

// Doubling in GF(2^128) as RFC 4493 §2.3 defines it for the subkeys; branch-free.
void cmacDouble(const uint8_t in[16], uint8_t out[16]) {
    const uint8_t carry = static_cast<uint8_t>(-(in[0] >> 7) & 0x87);
    for (int i = 0; i < 15; i++) {
        out[i] = static_cast<uint8_t>((in[i] << 1) | (in[i + 1] >> 7));
    }
    out[15] = static_cast<uint8_t>((in[15] << 1) ^ carry);
}

inline void xorBlock(uint8_t *dst, const uint8_t *src) {
    for (int i = 0; i < 16; i++) {
        dst[i] ^= src[i];
    }
}

} // namespace

void lwWipe(void *p, size_t len) {
    std::memset(p, 0, len);
    // The empty statement claims to read the memory, so the stores above cannot be dropped.
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

void lwCmacInit(LwCmacCtx *ctx) {
    std::memset(ctx, 0, sizeof *ctx);
}

void lwCmacSetKey(LwCmacCtx *ctx, const uint8_t key[16]) {
    lwAesSetKey(key, 16, &ctx->sched);
    uint8_t l[16] = {};
    lwAesEncrypt(l, l, &ctx->sched);
    cmacDouble(l, ctx->k1);
    cmacDouble(ctx->k1, ctx->k2);
    lwWipe(l, sizeof l);
    std::memset(ctx->x, 0, sizeof ctx->x);
    ctx->bufLen = 0;
}

void lwCmacUpdate(LwCmacCtx *ctx, const uint8_t *data, size_t len) {
    if (len == 0) {
        return;
    }
    // The last block is treated apart, so a full buffer is only processed once more data follows.
    if (ctx->bufLen > 0) {
        size_t take = 16 - ctx->bufLen;
        if (take > len) {
            take = len;
        }
        std::memcpy(ctx->buf + ctx->bufLen, data, take);
        ctx->bufLen += take;
        data += take;
        len -= take;
        if (len == 0) {
            return;
        }
        xorBlock(ctx->x, ctx->buf);
        lwAesEncrypt(ctx->x, ctx->x, &ctx->sched);
        ctx->bufLen = 0;
    }
    while (len > 16) {
        xorBlock(ctx->x, data);
        lwAesEncrypt(ctx->x, ctx->x, &ctx->sched);
        data += 16;
        len -= 16;
    }
    std::memcpy(ctx->buf, data, len);
    ctx->bufLen = len;
}

void lwCmacFinal(LwCmacCtx *ctx, uint8_t mac16[16]) {
    if (ctx->bufLen == 16) {
        xorBlock(ctx->x, ctx->buf);
        xorBlock(ctx->x, ctx->k1);
    } else {
        // Incomplete (or empty) last block: pad with 10..0 and use K2.
        ctx->buf[ctx->bufLen] = 0x80;
        std::memset(ctx->buf + ctx->bufLen + 1, 0, 15 - ctx->bufLen);
        xorBlock(ctx->x, ctx->buf);
        xorBlock(ctx->x, ctx->k2);
    }
    lwAesEncrypt(ctx->x, mac16, &ctx->sched);
    lwWipe(ctx, sizeof *ctx);
}
