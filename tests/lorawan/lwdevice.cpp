#include "tests/lorawan/lwdevice.h"

#include "tests/lorawan/lwref.h"

#include <algorithm>
#include <cstring>

namespace lwdev {

namespace {

void put(Bytes &b, uint64_t v, int n) {
    for (int i = 0; i < n; i++) {
        b.push_back((uint8_t)(v >> (8 * i)));
    }
}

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

Key aesEncrypt(const Key &key, const uint8_t in[16]) {
    Key out{};
    lwref::aesBlock(key.data(), 16, in, out.data(), true);
    return out;
}

} // namespace

Bytes cryptPayload(const Key &key, const Bytes &data, uint32_t devAddr, uint8_t dir,
                   uint32_t fcnt) {
    Bytes out(data.size());
    for (size_t i = 0; i < data.size(); i += 16) {
        uint8_t a[16] = {0x01, 0, 0, 0, 0, dir};
        for (int k = 0; k < 4; k++) {
            a[6 + k] = (uint8_t)(devAddr >> (8 * k));
            a[10 + k] = (uint8_t)(fcnt >> (8 * k));
        }
        a[15] = (uint8_t)(i / 16 + 1);
        Key s = aesEncrypt(key, a);
        for (size_t j = i; j < data.size() && j < i + 16; j++) {
            out[j] = data[j] ^ s[j - i];
        }
    }
    return out;
}

Bytes dataMic(const Key &key, const Bytes &msg, uint32_t devAddr, uint8_t dir, uint32_t fcnt) {
    Bytes b0 = {0x49, 0, 0, 0, 0, dir};
    put(b0, devAddr, 4);
    put(b0, fcnt, 4);
    b0.push_back(0);
    b0.push_back((uint8_t)msg.size());
    b0.insert(b0.end(), msg.begin(), msg.end());
    return cmac4(key, b0);
}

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
    ja.cfList.assign(plain.begin() + 13, plain.end() - 4);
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
    if (adopt && ja.micOk) {
        nwkSKey = ja.nwkSKey;
        appSKey = ja.appSKey;
        devAddr = ja.devAddr;
        fcntUp = 0;
    }
    return ja;
}

Bytes Device::dataUp(uint32_t fcnt, int port, const Bytes &payload, const Bytes &fopts,
                     bool confirmed, uint8_t fctrlExtra) const {
    Bytes m = {(uint8_t)((confirmed ? 4 : 2) << 5)};
    put(m, devAddr, 4);
    m.push_back((uint8_t)((fopts.size() & 0x0F) | fctrlExtra));
    put(m, fcnt & 0xFFFF, 2);
    m.insert(m.end(), fopts.begin(), fopts.end());
    if (port >= 0) {
        m.push_back((uint8_t)port);
        Bytes enc = cryptPayload(port == 0 ? nwkSKey : appSKey, payload, devAddr, 0, fcnt);
        m.insert(m.end(), enc.begin(), enc.end());
    }
    Bytes mic = dataMic(nwkSKey, m, devAddr, 0, fcnt);
    m.insert(m.end(), mic.begin(), mic.end());
    return m;
}

Downlink Device::openDownlink(const Bytes &phy, uint32_t fcntDown) const {
    Downlink d;
    if (phy.size() < 12) {
        return d;
    }
    Bytes msg(phy.begin(), phy.end() - 4);
    d.micOk = dataMic(nwkSKey, msg, devAddr, 1, fcntDown) == Bytes(phy.end() - 4, phy.end());
    d.mtype = phy[0] >> 5;
    d.devAddr = get(&phy[1], 4);
    d.fctrl = phy[5];
    d.fcnt = (uint16_t)get(&phy[6], 2);
    size_t foptsLen = d.fctrl & 0x0F;
    d.fopts.assign(phy.begin() + 8, phy.begin() + 8 + (long)foptsLen);
    size_t at = 8 + foptsLen;
    if (at < msg.size()) {
        d.port = phy[at];
        Bytes enc(phy.begin() + (long)at + 1, phy.end() - 4);
        d.payload = cryptPayload(d.port == 0 ? nwkSKey : appSKey, enc, devAddr, 1, fcntDown);
    }
    return d;
}

UplinkFrameRecord frameRecord(const Bytes &phy, float rssi, float snr, uint64_t gateway,
                              uint32_t sfCode, uint32_t timestamp) {
    UplinkFrameRecord r;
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
        memcpy(r.payload.data(), phy.data(), std::min(phy.size(), r.payload.size()));
    }
    r.gatewayEui = gateway;
    strcpy(r.timeText.data(), "2026-01-02T03:04:05.000006Z");
    return r;
}

} // namespace lwdev
