// Device role: identity and keys from the scenario seed, join requests, data uplinks with MAC
// answers, and the checks a LoRaWAN 1.0 device makes on join accepts and data downlinks.
#include "tools/sim/sim.h"

#include "lorawan/lorawan.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace {

// splitmix64: a small, good mixer for deriving identities and keys from (seed, index).
uint64_t mix(uint64_t x) {
    // The added constant moves input 0 off a fixed point: the shifts and multiplications below
    // turn 0 into 0.
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// The same seed, index and which give the same key on each run. which keeps the keys of one device
// apart (1 AppKey, 2 NwkSKey, 3 AppSKey) and must stay below 7, because index 0 with 7 would mix
// the same input as index 1 with 0.
void fillKey(std::array<uint8_t, 16> *k, uint64_t seed, uint64_t index, uint64_t which) {
    uint64_t a = mix(seed * 1000003u + index * 7 + which);
    uint64_t b = mix(a ^ which);
    for (int i = 0; i < 8; i++) {
        (*k)[i] = static_cast<uint8_t>(a >> (8 * i));
        (*k)[8 + i] = static_cast<uint8_t>(b >> (8 * i));
    }
}

// LoRaWAN sends EUIs least significant byte first, the reverse of the order they are printed in.
void putEuiLe(uint8_t *p, uint64_t eui) {
    for (int i = 0; i < 8; i++) {
        p[i] = static_cast<uint8_t>(eui >> (8 * i));
    }
}

// Appends a MAC answer when it fits in the next uplink's FOpts; answers that do not fit are
// dropped, as a device with a full FOpts buffer would.
void answer(SimDevice *d, const uint8_t *cmd, size_t len) {
    // An answer goes in whole or not at all, since a cut-off one would make the network misread
    // the bytes after it. The test also keeps foptsLen within the buffer until simDeviceDataUplink
    // sends the answers and resets it to 0.
    if (d->foptsLen + len <= SIM_FOPTS_MAX) {
        memcpy(d->fopts + d->foptsLen, cmd, len);
        d->foptsLen = static_cast<uint8_t>(d->foptsLen + len);
    }
}

// Network-to-device MAC commands (LoRaWAN 1.0.2 §5): answers every request it understands and
// stops at the first unknown CID, whose length it cannot know. Returns the requests answered.
int macRequests(SimDevice *d, const uint8_t *p, size_t len) {
    int answered = 0;
    size_t i = 0;
    while (i < len) {
        // The band plan sees each command first. What it returns is the full length consumed, CID
        // included, so the loop moves on without adding anything; 0 leaves the command to the
        // switch below.
        if (size_t used = simRegionMac(d, p + i, len - i); used > 0) {
            i += used; // the band plan's requests (--region)
            answered++;
            continue;
        }
        uint8_t cid = p[i];
        // Counts the payload bytes after the CID, so a whole command takes 1 + need bytes.
        size_t need = 0;
        switch (cid) {
        case 0x02:
            need = 2;
            break; // LinkCheckAns
        case 0x03:
            need = 4;
            break; // LinkADRReq
        case 0x04:
            need = 1;
            break; // DutyCycleReq
        case 0x05:
            need = 4;
            break; // RXParamSetupReq
        case 0x06:
            need = 0;
            break; // DevStatusReq
        case 0x07:
            need = 5;
            break; // NewChannelReq
        case 0x08:
            need = 1;
            break; // RXTimingSetupReq
        case 0x09:
            need = 1;
            break; // TxParamSetupReq
        case 0x0A:
            need = 4;
            break; // DlChannelReq
        case 0x0D:
            need = 5;
            break; // DeviceTimeAns
        default:
            return answered;
        }
        // A truncated command ends the parse, while commands before it stay applied and answered.
        // A LinkADRReq needs 5 bytes, so with 4 left it is not read and a[] stays inside the
        // input.
        if (i + 1 + need > len) {
            return answered;
        }
        const uint8_t *a = p + i + 1;
        switch (cid) {
        case 0x03: {
            // The data rate sits in the high four bits: 0x50 gives 5. A value above 5 leaves the
            // current rate as it is.
            int dr = a[0] >> 4;
            if (dr <= 5) {
                d->dr = dr;
            }
            const uint8_t ans[] = {0x03, 0x07};
            answer(d, ans, sizeof ans);
            answered++;
            break;
        }
        case 0x04: {
            const uint8_t ans[] = {0x04};
            answer(d, ans, sizeof ans);
            answered++;
            break;
        }
        case 0x05: {
            // One byte holds both settings, the RX1 offset in bits 6 to 4 and the RX2 data rate in
            // bits 3 to 0: 0x23 gives offset 2 and rate 3.
            d->rx1DrOffset = static_cast<uint8_t>((a[0] >> 4) & 0x07);
            d->rx2Dr = static_cast<uint8_t>(a[0] & 0x0F);
            const uint8_t ans[] = {0x05, 0x07};
            answer(d, ans, sizeof ans);
            answered++;
            break;
        }
        case 0x06: {
            // Fixed status: battery 200 on the scale from 1 to 254, and a demodulation margin of
            // 10 dB.
            const uint8_t ans[] = {0x06, 200, 10};
            answer(d, ans, sizeof ans);
            answered++;
            break;
        }
        case 0x07:
        case 0x0A: {
            // Both channel requests are answered in the same form, the CID echoed and two status
            // bits set, which accepts the channel.
            const uint8_t ans[] = {cid, 0x03};
            answer(d, ans, sizeof ans);
            answered++;
            break;
        }
        case 0x08: {
            // A delay of 0 means one second, as 1 does; 5 gives 5000000 microseconds. joinAccept
            // decodes its delay byte the same way.
            int s = a[0] & 0x0F;
            d->rxDelayUs = static_cast<uint32_t>(s == 0 ? 1 : s) * 1000000u;
            const uint8_t ans[] = {0x08};
            answer(d, ans, sizeof ans);
            answered++;
            break;
        }
        case 0x09: {
            const uint8_t ans[] = {0x09};
            answer(d, ans, sizeof ans);
            answered++;
            break;
        }
        // LinkCheckAns and DeviceTimeAns are themselves answers to a device, so they are stepped
        // over without a reply and left out of the count.
        default:
            break;
        }
        i += 1 + need;
    }
    return answered;
}

// Returns SIM_DL_OK once the new session is in place. An accept is 17 bytes (1 header, 12 of
// fields, 4 of MIC), or 33 with the 16-byte channel list.
SimDownResult joinAccept(SimDevice *d, const uint8_t *phy, size_t size, SimDownInfo *info) {
    if (size != 17 && size != 33) {
        return SIM_DL_FORMAT;
    }
    // The network ran the inverse cipher; the device recovers the message with the forward one.
    uint8_t plain[33];
    // The header byte travels in clear, yet the MIC covers it, so it is copied in front of the
    // recovered fields.
    plain[0] = phy[0];
    LwAesSchedule ks;
    lwAesSetKey(d->keys.appKey.data(), 16, &ks);
    for (size_t off = 1; off < size; off += 16) {
        lwAesEncrypt(phy + off, plain + off, &ks);
    }
    lwWipe(&ks, sizeof ks);
    uint8_t mic[4];
    // The MIC covers the recovered text up to itself, 13 or 29 bytes. Nothing in the device has
    // changed by this point, so an accept that fails here leaves its state as it was.
    lwJoinComputeMic(d->keys.appKey.data(), plain, size - 4, mic);
    if (memcmp(mic, plain + size - 4, 4) != 0) {
        return SIM_DL_MIC;
    }
    // Multi-byte fields are little-endian: AppNonce at 1, NetID at 4, DevAddr at 7, then the
    // downlink settings at 11, the delay at 12 and the optional channel list at 13.
    uint32_t appNonce = lwGet24(plain + 1);
    uint32_t netId = lwGet24(plain + 4);
    d->keys.devAddr = lwGet32(plain + 7);
    d->rx1DrOffset = static_cast<uint8_t>((plain[11] >> 4) & 0x07);
    d->rx2Dr = static_cast<uint8_t>(plain[11] & 0x0F);
    int delay = plain[12] & 0x0F;
    d->rxDelayUs = static_cast<uint32_t>(delay == 0 ? 1 : delay) * 1000000u;
    d->netId = netId;
    // Both session keys mix in d->devNonce, so it must still be the nonce of the request this
    // accept answers; the network derives its copies from the same value.
    lwDeriveSessionKey(1, d->keys.appKey.data(), netId, appNonce, d->devNonce,
                       d->keys.nwkSKey.data());
    lwDeriveSessionKey(0, d->keys.appKey.data(), netId, appNonce, d->devNonce,
                       d->keys.appSKey.data());
    // A null list tells the band plan that the accept was the short form. A refusal returns before
    // the join is marked complete.
    if (simRegionJoinAccept(d, size == 33 ? plain + 13 : nullptr) != 0) {
        return SIM_DL_FORMAT;
    }
    // A new session restarts both counters, with -1 meaning no downlink yet, and drops MAC answers
    // and acknowledgements that belonged to the old one.
    d->joined = true;
    d->isJoinPending = false;
    d->fcntUp = 0;
    d->fcntDownLast = -1;
    d->foptsLen = 0;
    d->ackPending = false;
    d->awaitingAck = false;
    info->joinAccept = true;
    return SIM_DL_OK;
}

} // namespace

// Rebuilds the whole device, discarding earlier state. Identity, keys and position depend on seed
// and index alone, so they repeat between runs; the starting DevNonce does not. An ABP device
// comes out already joined, an OTAA device has only its AppKey until joinAccept runs.
void simDeviceInit(SimDevice *d, int index, const SimDeviceGroup &kind, const SimScenario &s) {
    *d = SimDevice{};
    d->index = index;
    d->kind = kind;
    uint64_t seed = s.seed;
    // The low seed byte goes in bits 24 to 31 and the index below it: seed 0x12 and index 5 give
    // 0x00A0B0C012000005. The index must stay under 2^24 or it would run into the seed byte.
    d->keys.devEui = 0x00A0B0C000000000ull | (static_cast<uint64_t>(seed & 0xFF) << 24) |
                     static_cast<uint64_t>(index);
    d->keys.appEui = s.appEui;
    fillKey(&d->keys.appKey, seed, index, 1);
    if (kind.activation == SIM_ABP) {
        fillKey(&d->keys.nwkSKey, seed, index, 2);
        fillKey(&d->keys.appSKey, seed, index, 3);
        // Above the range that join-time addresses count through, so the two never meet.
        d->keys.devAddr =
            (static_cast<uint32_t>(s.netId) << 25) | 0x01000000u | static_cast<uint32_t>(index);
        d->joined = true;
    }
    // Two separate 16-bit slices of one mixed value become coordinates from 0 to 1.
    uint64_t pos = mix(seed ^ (0xD00Dull << 32) ^ static_cast<uint64_t>(index));
    d->x = static_cast<double>(pos & 0xFFFF) / 65535.0;
    d->y = static_cast<double>((pos >> 16) & 0xFFFF) / 65535.0;
    d->netId = s.netId;
    d->rxDelayUs = 1000000;
    d->dr = 5;
    d->fcntDownLast = -1;
    // A fresh start per run: the network refuses a DevNonce it saw in the last ten minutes.
    d->devNonce = static_cast<uint16_t>(mix(static_cast<uint64_t>(getpid()) * 65537u +
                                            static_cast<uint64_t>(time(nullptr)) + index * 31u));
    simRegionDeviceInit(d, s.region.empty() ? nullptr : simPlanFind(s.region));
}

// Writes 23 bytes to out: header, AppEUI at 1, DevEUI at 9, DevNonce at 17 and the MIC at 19.
// isJoinPending is not touched here, though simDeviceDownlink drops accepts while it is false.
size_t simDeviceJoinRequest(SimDevice *d, uint8_t *out) {
    // Stepping before use gives consecutive requests different nonces; 65535 wraps to 0.
    d->devNonce = static_cast<uint16_t>(d->devNonce + 1);
    out[0] = static_cast<uint8_t>(LW_MTYPE_JOIN_REQUEST << 5);
    putEuiLe(out + 1, d->keys.appEui);
    putEuiLe(out + 9, d->keys.devEui);
    lwPut16(out + 17, d->devNonce);
    lwJoinComputeMic(d->keys.appKey.data(), out, 19, out + 19);
    return LW_JOIN_REQUEST_SIZE;
}

// The bytes follow from index, counter and position, so a receiver can recompute them without a
// stored copy. Index 1, counter 2, position 3 gives 131 + 34 + 87 = 252.
void simDevicePayload(const SimDevice *d, uint16_t fcnt16, uint8_t *out, size_t len) {
    for (size_t i = 0; i < len; i++) {
        out[i] = static_cast<uint8_t>(d->index * 131 + fcnt16 * 17 + i * 29);
    }
}

// Builds the frame front to back, encrypts the payload in place, then computes the MIC over the
// encrypted bytes. Building it uses up the queued MAC answers, the pending ACK and one counter
// value, so a second call yields a new frame and not a repeat.
size_t simDeviceDataUplink(SimDevice *d, uint8_t *out) {
    uint8_t mtype = d->kind.confirmed ? LW_MTYPE_CONFIRMED_UP : LW_MTYPE_UNCONFIRMED_UP;
    uint8_t *p = out;
    *p++ = static_cast<uint8_t>(mtype << 5);
    p = lwPut32(p, d->keys.devAddr);
    // The low four bits of FCtrl are the FOpts length, so the count can serve as the starting
    // value.
    uint8_t fctrl = d->foptsLen;
    size_t room = d->foptsLen; // LPTP: the fragment fills what FOpts leave
    if (d->ackPending) {
        fctrl |= LW_FCTRL_ACK;
        d->ackPending = false;
    }
    *p++ = fctrl;
    p = lwPut16(p, d->fcntUp & 0xFFFF);
    memcpy(p, d->fopts, d->foptsLen);
    p += d->foptsLen;
    d->foptsLen = 0;
    size_t len = d->kind.payloadLen;
    if (d->kind.lptpUp > 0) {
        static constexpr size_t kN[] = {51, 51, 51, 115, 222, 222, 222, 222}; // EU868
        // At data rate 3 with 4 bytes of FOpts, 115 - 4 leaves 111 bytes for the fragment and its
        // header.
        room = kN[d->dr < 0 ? 0 : d->dr > 7 ? 7 : d->dr] - room;
        // The fragment is written one byte ahead, leaving a gap for the port, which is filled in
        // only if there is a payload.
        len = simLptpUplinkPayload(d, p + 1, room);
        if (len > 0) {
            *p++ = d->kind.fport; // no FPort on an ACK-only uplink
        }
    } else {
        *p++ = d->kind.fport;
        simDevicePayload(d, static_cast<uint16_t>(d->fcntUp), p, len);
    }
    // Port 0 carries MAC commands and takes the network key; other ports take the application key.
    const uint8_t *key = d->kind.fport == 0 ? d->keys.nwkSKey.data() : d->keys.appSKey.data();
    lwPayloadEncrypt(key, p, len, d->keys.devAddr, LW_DIR_UP, d->fcntUp, p);
    p += len;
    size_t msgLen = static_cast<size_t>(p - out);
    // The header holds 16 counter bits, but encryption and MIC use the full value, so fcntUp may
    // advance only after both.
    lwComputeMic(d->keys.nwkSKey.data(), out, msgLen, d->keys.devAddr, LW_DIR_UP, d->fcntUp, p);
    if (d->kind.confirmed) {
        d->awaitingAck = true;
    }
    d->fcntUp++;
    // p was not moved past the MIC, hence the 4 extra bytes.
    return msgLen + 4;
}

// Tests run from cheap to costly: format, type, address, counter, then MIC. For data frames,
// device state changes only after the MIC matches, so a rejected frame has no effect on the
// session.
SimDownResult simDeviceDownlink(SimDevice *d, const uint8_t *phy, size_t size, SimDownInfo *info) {
    *info = SimDownInfo{};
    info->port = -1;
    if (size < 1 || lwMhdrMajor(phy[0]) != 0) {
        return SIM_DL_FORMAT;
    }
    uint8_t mtype = lwMhdrMType(phy[0]);
    if (mtype == LW_MTYPE_JOIN_ACCEPT) {
        if (d->kind.activation != SIM_OTAA || !d->isJoinPending) {
            return SIM_DL_NOT_MINE;
        }
        return joinAccept(d, phy, size, info);
    }
    if (mtype != LW_MTYPE_UNCONFIRMED_DOWN && mtype != LW_MTYPE_CONFIRMED_DOWN) {
        return SIM_DL_NOT_MINE;
    }
    uint32_t devaddr;
    uint8_t fctrl;
    uint16_t f16;
    if (lwFrameHeader(phy, size, &devaddr, &fctrl, &f16) != 0) {
        return SIM_DL_FORMAT;
    }
    // Checked before counter and MIC so that another device's frame counts as not ours and not as
    // a MIC failure.
    if (!d->joined || devaddr != d->keys.devAddr) {
        return SIM_DL_NOT_MINE;
    }
    // 32-bit counter from the 16 bits on the air: the nearest value above the last one.
    uint32_t fcnt = f16;
    // With the last counter at 0x1FFFE and 0x0003 received, the first guess 0x10003 lies below it,
    // so 0x10000 is added: 0x20003, a step of 5. A repeated counter lands 65536 ahead and the gap
    // limit refuses it. The first downlink of a session is taken at its 16-bit value.
    if (d->fcntDownLast >= 0) {
        uint32_t last = static_cast<uint32_t>(d->fcntDownLast);
        fcnt = (last & 0xFFFF0000u) | f16;
        if (fcnt <= last) {
            fcnt += 0x10000u;
        }
        if (fcnt - last > 16384) {
            return SIM_DL_FCNT;
        }
    }
    uint8_t mic[4];
    lwComputeMic(d->keys.nwkSKey.data(), phy, size - 4, devaddr, LW_DIR_DOWN, fcnt, mic);
    if (memcmp(mic, phy + size - 4, 4) != 0) {
        return SIM_DL_MIC;
    }
    // Stored only once the MIC has matched; otherwise a corrupted counter could shut out the valid
    // frames that follow.
    d->fcntDownLast = fcnt;
    info->fcnt = fcnt;
    info->confirmed = mtype == LW_MTYPE_CONFIRMED_DOWN;
    info->ackBit = (fctrl & LW_FCTRL_ACK) != 0;
    if (info->ackBit) {
        d->awaitingAck = false;
    }
    size_t foptsLen = 0;
    const uint8_t *fopts = lwFrameFOpts(phy, size, &foptsLen);
    int port = lwFramePort(phy, size);
    if (port != LW_NO_PORT) {
        info->port = port;
        info->payloadLen = lwFramePayloadSize(phy, size);
        const uint8_t *key = port == 0 ? d->keys.nwkSKey.data() : d->keys.appSKey.data();
        // The cipher XORs a key stream, so the encrypting call also decrypts. The result goes to
        // info->payload and the received frame stays unchanged.
        lwPayloadEncrypt(key, lwFramePayload(phy, size), info->payloadLen, devaddr, LW_DIR_DOWN,
                         fcnt, info->payload);
    }
    // Commands come from either the port 0 payload or the FOpts, and the answers wait for the next
    // uplink.
    if (port == 0) {
        info->macCommands = macRequests(d, info->payload, info->payloadLen);
    } else if (fopts != nullptr && foptsLen > 0) {
        info->macCommands = macRequests(d, fopts, foptsLen);
    }
    if (info->confirmed) {
        // The next data uplink carries the ACK bit. simLptpDownlink may clear this flag again for
        // a device that must stay silent, so it has to run after this function.
        d->ackPending = true;
    }
    return SIM_DL_OK;
}
