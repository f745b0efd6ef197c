/*
 * Plays the end device's side of LoRaWAN 1.0: it builds and opens frames and follows the network's
 * MAC commands. A join accept that is adopted with a good MIC replaces the session keys and
 * address in Device, and later uplinks and downlinks depend on them. Data frames in both
 * directions share one keystream function and one MIC function, told apart by the direction byte,
 * 0 up and 1 down. MacDevice holds radio settings separately from the keys: joinEu868 must set
 * them up before handle changes them, and the answers from handle can be passed to dataUp as
 * FOpts.
 */
#include "tests/lorawan/lwdevice.h"

#include "tests/lorawan/lwref.h"

#include <algorithm>
#include <cstring>

namespace lwdev {

namespace {

// Appends the low n bytes of v, least significant first, the byte order of LoRaWAN fields: put(b,
// 0x0102, 2) appends 02 01.
void put(Bytes &b, uint64_t v, int n) {
    for (int i = 0; i < n; i++) {
        b.push_back((uint8_t)(v >> (8 * i)));
    }
}

// The reverse of put. The caller makes sure that n bytes are readable, and n may be at most 4 to
// fit the result.
uint32_t get(const uint8_t *p, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; i++) {
        v |= (uint32_t)p[i] << (8 * i);
    }
    return v;
}

Bytes cmac4(const Key &key, const Bytes &msg) {
    uint8_t out[16];
    lwref::cmac(key.data(), msg.data(), msg.size(), out);
    return Bytes(out, out + 4);
}

// One bare AES-128 block with no chaining or padding. The array parameter is really a pointer, so
// the caller must supply 16 bytes.
Key aesEncrypt(const Key &key, const uint8_t in[16]) {
    Key out{};
    lwref::aesBlock(key.data(), 16, in, out.data(), true);
    return out;
}

} // namespace

// XOR with a keystream is its own inverse, so the same call encrypts uplinks and decrypts
// downlinks. Key, address, direction and counter must all match the sender's.
Bytes cryptPayload(const Key &key, const Bytes &data, uint32_t devAddr, uint8_t dir,
                   uint32_t fcnt) {
    Bytes out(data.size());
    for (size_t i = 0; i < data.size(); i += 16) {
        // Block layout: 01, four zeros, direction at 5, address at 6 to 9, counter at 10 to 13, a
        // zero, and the block number at 15.
        uint8_t a[16] = {0x01, 0, 0, 0, 0, dir};
        for (int k = 0; k < 4; k++) {
            a[6 + k] = (uint8_t)(devAddr >> (8 * k));
            a[10 + k] = (uint8_t)(fcnt >> (8 * k));
        }
        // Block numbers start at 1: bytes 0 to 15 use block 1 and bytes 16 to 31 use block 2. The
        // single byte suffices for 255 blocks, or 4080 bytes.
        a[15] = (uint8_t)(i / 16 + 1);
        Key s = aesEncrypt(key, a);
        // The last block may be short: of 20 bytes, the second block covers 4 and the rest of its
        // keystream is dropped.
        for (size_t j = i; j < data.size() && j < i + 16; j++) {
            out[j] = data[j] ^ s[j - i];
        }
    }
    return out;
}

// Puts a 16-byte block in front of the message, so address, direction and counter are
// authenticated too. The message length has one byte there, so msg may have at most 255 bytes.
Bytes dataMic(const Key &key, const Bytes &msg, uint32_t devAddr, uint8_t dir, uint32_t fcnt) {
    Bytes b0 = {0x49, 0, 0, 0, 0, dir};
    put(b0, devAddr, 4);
    // All 32 bits go in, although the frame carries 16. A wrong guess of the upper half therefore
    // shows as a bad MIC.
    put(b0, fcnt, 4);
    b0.push_back(0);
    b0.push_back((uint8_t)msg.size());
    b0.insert(b0.end(), msg.begin(), msg.end());
    return cmac4(key, b0);
}

// The result has 23 bytes: header 1, two EUIs of 8, nonce 2 and MIC 4. It is signed with the
// application key but not encrypted.
Bytes Device::joinRequest(uint16_t devNonce) const {
    Bytes m = {0x00};
    put(m, appEui, 8);
    put(m, devEui, 8);
    put(m, devNonce, 2);
    Bytes mic = cmac4(appKey, m);
    m.insert(m.end(), mic.begin(), mic.end());
    return m;
}

JoinAccept Device::openJoinAccept(const Bytes &phy, uint16_t devNonce, bool adopt) {
    JoinAccept ja;
    // 1 + 12 + 4 = 17 bytes, or 33 with a 16-byte CFList. Other lengths return the default result
    // with micOk false. The check also guarantees that the loop below reads whole AES blocks.
    if (phy.size() != 17 && phy.size() != 33) {
        return ja;
    }
    // The network protected the accept with AES decrypt: the device encrypts to open it.
    Bytes plain = {phy[0]};
    for (size_t i = 1; i < phy.size(); i += 16) {
        Key blk = aesEncrypt(appKey, phy.data() + i);
        plain.insert(plain.end(), blk.begin(), blk.end());
    }
    Bytes body(plain.begin(), plain.end() - 4);
    Bytes mic(plain.end() - 4, plain.end());
    ja.micOk = cmac4(appKey, body) == mic;
    ja.appNonce = get(&plain[1], 3);
    ja.netId = get(&plain[4], 3);
    ja.devAddr = get(&plain[7], 4);
    ja.dlSettings = plain[11];
    ja.rxDelay = plain[12];
    // In a 17-byte accept both ends of this range are offset 13, so the list stays empty.
    ja.cfList.assign(plain.begin() + 13, plain.end() - 4);
    // The first byte selects the key: 1 for the network session key, 2 for the application session
    // key. AppNonce, NetID and DevNonce follow, and the remaining seven bytes stay zero.
    for (uint8_t which : {1, 2}) {
        uint8_t in[16] = {which};
        for (int k = 0; k < 3; k++) {
            in[1 + k] = (uint8_t)(ja.appNonce >> (8 * k));
            in[4 + k] = (uint8_t)(ja.netId >> (8 * k));
        }
        in[7] = (uint8_t)devNonce;
        in[8] = (uint8_t)(devNonce >> 8);
        (which == 1 ? ja.nwkSKey : ja.appSKey) = aesEncrypt(appKey, in);
    }
    // The fields are returned even with a bad MIC, but the device's own session changes only with
    // a good one. A new session restarts the uplink counter.
    if (adopt && ja.micOk) {
        nwkSKey = ja.nwkSKey;
        appSKey = ja.appSKey;
        devAddr = ja.devAddr;
        fcntUp = 0;
    }
    return ja;
}

// Uses the counter it is given and does not advance fcntUp, so the caller keeps count. A repeated
// counter also repeats the keystream.
Bytes Device::dataUp(uint32_t fcnt, int port, const Bytes &payload, const Bytes &fopts,
                     bool confirmed, uint8_t fctrlExtra) const {
    // The message type sits in the top three bits: 2 gives 0x40, unconfirmed, and 4 gives 0x80,
    // confirmed.
    Bytes m = {(uint8_t)((confirmed ? 4 : 2) << 5)};
    put(m, devAddr, 4);
    // The low four bits hold the length of FOpts, so fopts must not exceed 15 bytes. fctrlExtra is
    // for the flags in the upper bits.
    m.push_back((uint8_t)((fopts.size() & 0x0F) | fctrlExtra));
    put(m, fcnt & 0xFFFF, 2);
    m.insert(m.end(), fopts.begin(), fopts.end());
    // A negative port leaves out the port byte and with it the payload, whatever was passed in.
    if (port >= 0) {
        m.push_back((uint8_t)port);
        // Port 0 carries MAC commands, which are encrypted with the network session key.
        Bytes enc = cryptPayload(port == 0 ? nwkSKey : appSKey, payload, devAddr, 0, fcnt);
        m.insert(m.end(), enc.begin(), enc.end());
    }
    Bytes mic = dataMic(nwkSKey, m, devAddr, 0, fcnt);
    m.insert(m.end(), mic.begin(), mic.end());
    return m;
}

Downlink Device::openDownlink(const Bytes &phy, uint32_t fcntDown) const {
    Downlink d;
    // The shortest frame is header 1, address 4, control 1, counter 2 and MIC 4, together 12
    // bytes.
    if (phy.size() < 12) {
        return d;
    }
    Bytes msg(phy.begin(), phy.end() - 4);
    // Checked with the device's own address and the caller's full counter, not with the values in
    // the frame. The fields are filled in even when this fails, so callers should look at micOk
    // first.
    d.micOk = dataMic(nwkSKey, msg, devAddr, 1, fcntDown) == Bytes(phy.end() - 4, phy.end());
    d.mtype = phy[0] >> 5;
    d.devAddr = get(&phy[1], 4);
    d.fctrl = phy[5];
    d.fcnt = (uint16_t)get(&phy[6], 2);
    size_t foptsLen = d.fctrl & 0x0F;
    d.fopts.assign(phy.begin() + 8, phy.begin() + 8 + (long)foptsLen);
    size_t at = 8 + foptsLen;
    // If nothing follows FOpts there is no port, and port keeps its -1.
    if (at < msg.size()) {
        d.port = phy[at];
        Bytes enc(phy.begin() + (long)at + 1, phy.end() - 4);
        d.payload = cryptPayload(d.port == 0 ? nwkSKey : appSKey, enc, devAddr, 1, fcntDown);
    }
    return d;
}

void MacDevice::joinEu868(const Bytes &cfList) {
    channels = {};
    const uint32_t defaults[3] = {868100000, 868300000, 868500000};
    for (int i = 0; i < 3; i++) {
        channels[i] = {defaults[i], 0, 5};
    }
    mask = 0x0007;
    // A list of any length but 16 is ignored. It holds five 3-byte frequencies, and the last byte
    // is not read.
    for (size_t n = 0; n < 5 && cfList.size() == 16; n++) {
        // Frequencies are sent in units of 100 Hz: 8671000 means 867.1 MHz. The largest 24-bit
        // value times 100 still fits 32 bits.
        uint32_t f = get(&cfList[3 * n], 3) * 100;
        if (f != 0) {
            channels[3 + n] = {f, 0, 5};
            mask = (uint16_t)(mask | (1u << (3 + n)));
        }
    }
    dr = 0;
    txPower = 0;
}

// Judges the mask passed in, not the device's own, so a mask can be tried before it is accepted.
bool MacDevice::carries(uint16_t chMask, uint8_t dataRate) const {
    for (size_t i = 0; i < channels.size(); i++) {
        const Channel &c = channels[i];
        if ((chMask >> i) & 1u && c.frequency != 0 && c.drMin <= dataRate && dataRate <= c.drMax) {
            return true;
        }
    }
    return false;
}

uint32_t MacDevice::uplinkFrequency(unsigned n) const {
    std::vector<uint32_t> usable;
    for (size_t i = 0; i < channels.size(); i++) {
        if (carries((uint16_t)(1u << i), dr)) {
            usable.push_back(channels[i].frequency);
        }
    }
    // n wraps round: with three entries, n = 4 picks index 1. The empty case is caught first
    // because a modulo by zero is undefined.
    return usable.empty() ? 0 : usable[n % usable.size()];
}

Bytes MacDevice::handle(const Bytes &commands) {
    // Payload sizes of the network's commands, CID 2..13.
    static const int kSize[14] = {-1, -1, 2, 4, 1, 4, 0, 5, 1, 1, 4, -1, -1, 5};
    Bytes answers;
    size_t i = 0;
    while (i < commands.size()) {
        uint8_t cid = commands[i];
        int size = cid < 14 ? kSize[cid] : -1;
        // Without a known size the next command cannot be found, so parsing stops there. It also
        // stops at a command cut off by the end of the data, and the answers so far are kept.
        if (size < 0 || i + 1 + (size_t)size > commands.size()) {
            break;
        }
        const uint8_t *p = &commands[i + 1];
        if (cid == 3) { // LinkADRReq: EU868 ChMaskCntl 0 (mask as given) or 6 (all defined on)
            uint8_t reqDr = p[0] >> 4;
            uint8_t reqPower = p[0] & 0x0F;
            uint16_t chMask = (uint16_t)get(p + 1, 2);
            uint8_t cntl = (p[3] >> 4) & 0x07;
            bool maskOk = cntl == 0 || cntl == 6;
            // For this control value the mask that was sent is replaced by one bit for each
            // defined channel.
            if (cntl == 6) {
                chMask = 0;
                for (size_t k = 0; k < channels.size(); k++) {
                    if (channels[k].frequency != 0) {
                        chMask = (uint16_t)(chMask | (1u << k));
                    }
                }
            }
            // A single bit for an undefined channel refuses the whole mask, and so does an empty
            // mask below.
            for (size_t k = 0; k < channels.size() && maskOk; k++) {
                maskOk = !((chMask >> k) & 1u) || channels[k].frequency != 0;
            }
            maskOk = maskOk && chMask != 0;
            // The data rate is tested against the new mask if that is good, otherwise against the
            // present one, so its answer bit does not depend on a refused mask.
            bool drOk = reqDr <= 7 && carries(maskOk ? chMask : mask, reqDr);
            bool powerOk = reqPower <= 7;
            // All or nothing: if one part is refused, none of the three settings changes.
            if (maskOk && drOk && powerOk) {
                mask = chMask;
                dr = reqDr;
                txPower = reqPower;
            }
            answers.push_back(3);
            // 7 means accepted. A refused data rate alone gives 4 + 1 = 5.
            answers.push_back((uint8_t)((powerOk ? 4 : 0) | (drOk ? 2 : 0) | (maskOk ? 1 : 0)));
        } else if (cid == 7) { // NewChannelReq
            uint8_t index = p[0];
            uint32_t f = get(p + 1, 3) * 100;
            uint8_t lo = p[4] & 0x0F;
            uint8_t hi = p[4] >> 4;
            bool rangeOk = lo <= hi && hi <= 7;
            // Index 3 is the lowest allowed, which protects the three default channels. Frequency
            // 0 is valid and removes a channel.
            bool freqOk =
                index >= 3 && index < 16 && (f == 0 || (f >= 863000000 && f <= 870000000));
            if (rangeOk && freqOk) {
                channels[index] = {f, lo, hi};
                // A new channel is enabled at once and a removed one is disabled: removing channel
                // 3 turns mask 0x000F into 0x0007.
                mask = (uint16_t)(f ? mask | (1u << index) : mask & ~(1u << index));
            }
            answers.push_back(7);
            answers.push_back((uint8_t)((freqOk ? 1 : 0) | (rangeOk ? 2 : 0)));
        }
        // Reached by commands without an answer too, so that parsing goes on at the next CID.
        i += 1 + (size_t)size;
    }
    return answers;
}

UplinkFrameRecord frameRecord(const Bytes &phy, float rssi, float snr, uint64_t gateway,
                              uint32_t sfCode, uint32_t timestamp) {
    UplinkFrameRecord r;
    // Fields not set below stay zero.
    memset(&r, 0, sizeof(r));
    r.frequency = 868100000;
    r.crcStatus = GW_CRC_OK;
    r.timestamp = timestamp;
    r.modulation = GW_MODU_LORA;
    r.bandwidth = GW_BW_125KHZ;
    r.dataRate = sfCode;
    r.codingRate = GW_CR_4_5;
    r.rssi = rssi;
    r.snr = snr;
    r.size = (uint16_t)phy.size();
    if (!phy.empty()) {
        // The copy is limited to the record's payload array, while size above holds the frame's
        // own length.
        memcpy(r.payload.data(), phy.data(), std::min(phy.size(), r.payload.size()));
    }
    r.gatewayEui = gateway;
    // A fixed text that does not follow the timestamp argument. It needs 28 bytes with its NUL.
    strcpy(r.timeText.data(), "2026-01-02T03:04:05.000006Z");
    return r;
}

} // namespace lwdev
