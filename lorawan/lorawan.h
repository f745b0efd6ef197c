// LoRaWAN 1.0 frame layout and cryptography: AES, AES-CMAC, MICs, FRMPayload and join-accept
// encryption, session keys, and bounded accessors on a PHYPayload held in a byte buffer.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Frame layout (LoRaWAN 1.0.2 §4) ----

enum LwMType : uint8_t {
    LW_MTYPE_JOIN_REQUEST = 0,
    LW_MTYPE_JOIN_ACCEPT = 1,
    LW_MTYPE_UNCONFIRMED_UP = 2,
    LW_MTYPE_UNCONFIRMED_DOWN = 3,
    LW_MTYPE_CONFIRMED_UP = 4,
    LW_MTYPE_CONFIRMED_DOWN = 5,
    LW_MTYPE_PROPRIETARY = 7,
};

constexpr size_t LW_MIC_SIZE = 4;
constexpr size_t LW_KEY_SIZE = 16;
constexpr size_t LW_PHY_MAX = 256; // largest PHYPayload a frame record carries
constexpr size_t LW_JOIN_REQUEST_SIZE = 23;
constexpr size_t LW_DATA_MIN_SIZE = 12; // MHDR + FHDR without FOpts + MIC
constexpr size_t LW_OFF_DEVADDR = 1;
constexpr size_t LW_OFF_FCTRL = 5;
constexpr size_t LW_OFF_FCNT = 6;
constexpr size_t LW_OFF_FOPTS = 8;
constexpr int LW_NO_PORT = 254; // lwFramePort when the frame carries no FPort

constexpr uint8_t LW_DIR_UP = 0;
constexpr uint8_t LW_DIR_DOWN = 1;

// FCtrl bits.
constexpr uint8_t LW_FCTRL_ADR = 0x80;
constexpr uint8_t LW_FCTRL_ADRACKREQ = 0x40;
constexpr uint8_t LW_FCTRL_ACK = 0x20;
constexpr uint8_t LW_FCTRL_FPENDING = 0x10;
constexpr uint8_t LW_FCTRL_FOPTSLEN = 0x0F;

inline uint8_t lwMhdrMType(uint8_t mhdr) {
    return static_cast<uint8_t>(mhdr >> 5);
}
inline uint8_t lwMhdrMajor(uint8_t mhdr) {
    return static_cast<uint8_t>(mhdr & 0x03);
}

// Little-endian writers: store 1, 2 or 3 bytes at `cursor` and return the advanced cursor.
uint8_t *lwPut8(uint8_t *cursor, uint32_t value);
uint8_t *lwPut16(uint8_t *cursor, uint32_t value);
uint8_t *lwPut24(uint8_t *cursor, uint32_t value);
uint8_t *lwPut32(uint8_t *cursor, uint32_t value);
// Little-endian readers.
uint16_t lwGet16(const uint8_t *p);
uint32_t lwGet24(const uint8_t *p);
uint32_t lwGet32(const uint8_t *p);

// Data-frame accessors on a PHYPayload of `size` bytes. None reads past `size`, and a size above
// LW_PHY_MAX (a gateway that reported more than the record holds) counts as no frame at all.
// FPort byte, or LW_NO_PORT when the frame has no room for one (FPort offset not below size - 4).
int lwFramePort(const uint8_t *phy, size_t size);
// FRMPayload length (0 without a port), and its address (null without a port).
size_t lwFramePayloadSize(const uint8_t *phy, size_t size);
const uint8_t *lwFramePayload(const uint8_t *phy, size_t size);
// FOpts of a data frame: their address, or null when the frame is too short to hold FOptsLen
// bytes of options ahead of the MIC; *len receives the count (0 when null is returned).
const uint8_t *lwFrameFOpts(const uint8_t *phy, size_t size, size_t *len);
// DevAddr, FCtrl and the 16-bit FCnt of a data frame: 0 and the value stored, or -1 when the
// frame is shorter than LW_DATA_MIN_SIZE or longer than LW_PHY_MAX.
int lwFrameHeader(const uint8_t *phy, size_t size, uint32_t *devaddr, uint8_t *fctrl,
                  uint16_t *fcnt16);

// ---- AES (FIPS-197) ----

struct LwAesSchedule {
    uint32_t rk[60]; // round keys, byte j of a word in bits 8j..8j+7
    int rounds;      // 10, 12 or 14
};

// Expands a 16-, 24- or 32-byte key. 0, or -1 (logged) for any other length.
int lwAesSetKey(const uint8_t *key, size_t length, LwAesSchedule *schedule);
// One 16-byte block through the cipher / inverse cipher; in and out may be the same buffer.
void lwAesEncrypt(const uint8_t in[16], uint8_t out[16], const LwAesSchedule *schedule);
void lwAesDecrypt(const uint8_t in[16], uint8_t out[16], const LwAesSchedule *schedule);

// ---- AES-CMAC (RFC 4493) ----

struct LwCmacCtx {
    LwAesSchedule sched;
    uint8_t k1[16];
    uint8_t k2[16];
    uint8_t x[16];   // running CBC-MAC value
    uint8_t buf[16]; // pending bytes, held back until it is known whether they are the last
    size_t bufLen;
};

void lwCmacInit(LwCmacCtx *ctx);
// Sets a 16-byte key and starts a new MAC.
void lwCmacSetKey(LwCmacCtx *ctx, const uint8_t key[16]);
void lwCmacUpdate(LwCmacCtx *ctx, const uint8_t *data, size_t len);
// Writes the 16-byte tag and wipes the key material held in ctx.
void lwCmacFinal(LwCmacCtx *ctx, uint8_t mac16[16]);

// ---- LoRaWAN cryptography (LoRaWAN 1.0.2 §4.3.3, §4.4, §6.2.5) ----

// MIC of a join request or join accept: the first four bytes of CMAC(key, msg).
void lwJoinComputeMic(const uint8_t key[16], const uint8_t *msg, size_t len, uint8_t mic[4]);
// MIC of a data frame: CMAC(key, B0 | msg) where msg runs from MHDR through FRMPayload.
void lwComputeMic(const uint8_t key[16], const uint8_t *msg, size_t len, uint32_t devaddr,
                  uint8_t direction, uint32_t fcnt, uint8_t mic[4]);
// Checks the last four bytes of an uplink PHYPayload. Join request: key = AppKey. Data frame:
// key = NwkSKey, DevAddr from the FHDR, `fcnt` the full 32-bit counter. 0 on a match, else -1.
int lwCheckMic(const uint8_t key[16], const uint8_t *phy, size_t size, bool isJoin, uint32_t fcnt);
// XORs len bytes with the FRMPayload keystream; encrypting and decrypting are the same.
// in and out may be the same buffer; len 0 does nothing.
void lwPayloadEncrypt(const uint8_t key[16], const uint8_t *in, size_t len, uint32_t devaddr,
                      uint8_t direction, uint32_t fcnt, uint8_t *out);
// which = 1: NwkSKey, 0: AppSKey, from AppKey, NetID (24 bits), AppNonce (24 bits), DevNonce.
void lwDeriveSessionKey(int which, const uint8_t appkey[16], uint32_t netid, uint32_t appnonce,
                        uint16_t devnonce, uint8_t out[16]);
// Network side of join-accept protection: the AES inverse cipher over the bytes after MHDR
// (MIC included), 16 or 32 bytes. in and out may be the same. 0, or -1 (logged) for other lengths.
int lwJoinAcceptEncrypt(const uint8_t appkey[16], const uint8_t *in, size_t len, uint8_t *out);

// Overwrites secret material so that the compiler cannot drop the stores.
void lwWipe(void *p, size_t len);
