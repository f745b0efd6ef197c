// LoRaWAN 1.0 cryptography: MICs, FRMPayload keystream, session keys and join-accept protection
// (LoRaWAN 1.0.2 §4.3.3, §4.4, §6.2.5). Every call expands its key afresh and wipes it after.
#include "lorawan/lorawan.h"

#include "core/dbg.h"

#include <cstring>

namespace {

DbgModule *lwLog() {
    static DbgModule *mod = dbgModuleRegister("lorawan");
    return mod;
}

// B0 (MIC) and Ai (keystream) share the layout: tag, 4 x 0, dir, DevAddr, FCnt, 0, last byte.
void frameBlock(uint8_t block[16], uint8_t tag, uint8_t direction, uint32_t devaddr, uint32_t fcnt,
                uint8_t last) {
    // The fields add up to 1+4+1+4+4+1+1 = 16 bytes, so every byte of the block is written and it
    // needs no clearing first. The writers are little-endian, so DevAddr and FCnt land in the same
    // byte order as in the frame.
    uint8_t *p = lwPut8(block, tag);
    p = lwPut32(p, 0);
    p = lwPut8(p, direction);
    p = lwPut32(p, devaddr);
    p = lwPut32(p, fcnt);
    p = lwPut8(p, 0);
    lwPut8(p, last);
}

} // namespace

void lwJoinComputeMic(const uint8_t key[16], const uint8_t *msg, size_t len, uint8_t mic[4]) {
    LwCmacCtx ctx;
    uint8_t tag[16];
    lwCmacInit(&ctx);
    lwCmacSetKey(&ctx, key);
    lwCmacUpdate(&ctx, msg, len);
    lwCmacFinal(&ctx, tag);
    std::memcpy(mic, tag, LW_MIC_SIZE);
}

void lwComputeMic(const uint8_t key[16], const uint8_t *msg, size_t len, uint32_t devaddr,
                  uint8_t direction, uint32_t fcnt, uint8_t mic[4]) {
    LwCmacCtx ctx;
    uint8_t b0[16];
    uint8_t tag[16];
    // The message length byte is the frame size, which LW_PHY_MAX keeps below 256.
    frameBlock(b0, 0x49, direction, devaddr, fcnt, static_cast<uint8_t>(len));
    lwCmacInit(&ctx);
    lwCmacSetKey(&ctx, key);
    // B0 goes in first and is exactly one block, so CMAC holds it back until message bytes follow.
    // This binds direction, address and the full 32-bit counter to the tag, although the frame
    // carries only part of them.
    lwCmacUpdate(&ctx, b0, sizeof b0);
    lwCmacUpdate(&ctx, msg, len);
    lwCmacFinal(&ctx, tag);
    std::memcpy(mic, tag, LW_MIC_SIZE);
}

int lwCheckMic(const uint8_t key[16], const uint8_t *phy, size_t size, bool isJoin, uint32_t fcnt) {
    // A join frame needs at least one byte ahead of the MIC. A data frame needs 12, which also
    // keeps the DevAddr read at offsets 1 to 4 inside the buffer.
    const size_t minSize = isJoin ? LW_MIC_SIZE + 1 : LW_DATA_MIN_SIZE;
    if (!phy || size < minSize || size > LW_PHY_MAX) {
        dbgPrint(lwLog(), DBG_DEBUG, "%s: frame size %zu out of range", __func__, size);
        return -1;
    }
    const size_t covered = size - LW_MIC_SIZE;
    uint8_t mic[4];
    if (isJoin) {
        lwJoinComputeMic(key, phy, covered, mic);
    } else {
        // The direction is fixed to uplink, so a MIC computed for a downlink does not match here.
        lwComputeMic(key, phy, covered, lwGet32(phy + LW_OFF_DEVADDR), LW_DIR_UP, fcnt, mic);
    }
    // Compare without an early exit so the time does not tell how many bytes matched.
    uint8_t diff = 0;
    for (size_t i = 0; i < LW_MIC_SIZE; i++) {
        diff |= static_cast<uint8_t>(mic[i] ^ phy[covered + i]);
    }
    return diff == 0 ? 0 : -1;
}

void lwPayloadEncrypt(const uint8_t key[16], const uint8_t *in, size_t len, uint32_t devaddr,
                      uint8_t direction, uint32_t fcnt, uint8_t *out) {
    if (len == 0) {
        return;
    }
    LwAesSchedule sched;
    lwAesSetKey(key, 16, &sched);
    uint8_t block[16];
    // Block numbers start at 1. For len 20, block 1 covers bytes 0 to 15 and block 2 the last 4,
    // its other 12 keystream bytes going unused. The block is rebuilt on each pass because the
    // encryption below overwrites it.
    for (size_t done = 0, i = 1; done < len; done += 16, i++) {
        frameBlock(block, 0x01, direction, devaddr, fcnt, static_cast<uint8_t>(i));
        lwAesEncrypt(block, block, &sched);
        size_t n = len - done < 16 ? len - done : 16;
        for (size_t k = 0; k < n; k++) {
            out[done + k] = static_cast<uint8_t>(in[done + k] ^ block[k]);
        }
    }
    // The last keystream block is wiped along with the key schedule, since XORing it with the
    // ciphertext would give back the plaintext.
    lwWipe(block, sizeof block);
    lwWipe(&sched, sizeof sched);
}

void lwDeriveSessionKey(int which, const uint8_t appkey[16], uint32_t netid, uint32_t appnonce,
                        uint16_t devnonce, uint8_t out[16]) {
    // The fields fill 1+3+3+2 = 9 bytes; the remaining 7 must be zero as padding, which this
    // initialiser provides.
    uint8_t block[16] = {};
    uint8_t *p = lwPut8(block, which == 1 ? 0x01 : 0x02);
    p = lwPut24(p, appnonce);
    p = lwPut24(p, netid);
    lwPut16(p, devnonce);
    LwAesSchedule sched;
    lwAesSetKey(appkey, 16, &sched);
    lwAesEncrypt(block, out, &sched);
    lwWipe(&sched, sizeof sched);
}

int lwJoinAcceptEncrypt(const uint8_t appkey[16], const uint8_t *in, size_t len, uint8_t *out) {
    // A body is 12 bytes plus the MIC, or 28 with the optional channel list, hence 16 or 32.
    if (len != 16 && len != 32) {
        dbgPrint(lwLog(), DBG_ERR, "%s: join accept body of %zu bytes (16 or 32 expected)",
                 __func__, len);
        return -1;
    }
    LwAesSchedule sched;
    lwAesSetKey(appkey, 16, &sched);
    for (size_t off = 0; off < len; off += 16) {
        // Running the inverse cipher here lets the device recover the message with the forward
        // cipher alone. Blocks are not chained.
        lwAesDecrypt(in + off, out + off, &sched);
    }
    lwWipe(&sched, sizeof sched);
    return 0;
}
