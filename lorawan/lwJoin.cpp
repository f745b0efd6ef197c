// Join accept (LoRaWAN 1.0.2 §6.2.5): session keys, the accept with its CFList and MIC,
// its protection and the RX1 join slot's radio fields.
#include "lorawan/lwMacInternal.h"

#include "core/dbg.h"
#include "lorawan/lorawan.h"

#include <sys/random.h>

#include <cstdlib>
#include <cstring>

namespace {

uint32_t appNonce() {
    uint32_t value = 0;
    // A fresh, unpredictable nonce per join; random() only when the kernel cannot give one.
    if (getrandom(&value, sizeof(value), GRND_NONBLOCK) != (ssize_t)sizeof(value)) {
        value = (uint32_t)random();
    }
    return value & 0xFFFFFF;
}

} // namespace

int lwJoinAccept(uint16_t devnonce, Mote *mote, DownlinkTxRequest *request,
                 const TxSlotConfig *slot, const UplinkRadioInfo *uplink) {
    const LwNetSettings &s = gLwMac.settings;
    uint32_t nonce = appNonce();
    lwDeriveSessionKey(1, mote->app_key.data(), s.networkId, nonce, devnonce,
                       mote->nwks_key.data());
    lwDeriveSessionKey(0, mote->app_key.data(), s.networkId, nonce, devnonce,
                       mote->apps_key.data());

    uint8_t plain[33 + 16]; // room for a plan that wrote more than its 16 CFList bytes
    uint8_t *p = plain;
    uint8_t rx1Offset = (uint8_t)(s.region.rx1DrOffset & 0x07);
    uint8_t rx2Dr = (uint8_t)(s.region.rx2Datarate & 0x0F);
    uint8_t rxDelay = (uint8_t)((s.region.receiveDelay1 / 1000000) & 0x0F);
    p = lwPut8(p, (uint32_t)LW_MTYPE_JOIN_ACCEPT << 5);
    p = lwPut24(p, nonce);
    p = lwPut24(p, s.networkId);
    p = lwPut32(p, mote->dev_addr);
    p = lwPut8(p, (uint32_t)(rx1Offset << 4 | rx2Dr));
    p = lwPut8(p, rxDelay);
    p = regionBuildCfList(p, &mote->radio);
    size_t length = (size_t)(p - plain);
    if (length != 13 && length != 29) { // 17 or 33 with the MIC
        dbgPrint(lwMacLog(), DBG_ERR, "%s: join accept of %zu bytes", __func__, length);
        return -1;
    }
    // The device takes the RX parameters the accept announces (RxDelay 0 means 1 s); the
    // CFList step has put the plan's defaults back, so set them after it.
    mote->radio.rx_delay = (rxDelay == 0 ? 1u : rxDelay) * 1000000u;
    mote->radio.rx1_dr_offset = rx1Offset;
    mote->radio.rx2_datarate = (int8_t)rx2Dr;

    lwJoinComputeMic(mote->app_key.data(), plain, length, plain + length);
    lwMacDump("join-mic", plain + length, LW_MIC_SIZE);
    lwMacDump("joinacc-unencrypt", plain, length + LW_MIC_SIZE);

    uint8_t *out = request->payload.data();
    out[0] = plain[0];
    if (lwJoinAcceptEncrypt(mote->app_key.data(), plain + 1, length + LW_MIC_SIZE - 1, out + 1) !=
        0) {
        lwWipe(plain, sizeof(plain));
        return -1;
    }
    lwWipe(plain, sizeof(plain));
    request->size = (uint16_t)(length + LW_MIC_SIZE);
    lwMacDump("joinacc-encrypt", out, request->size);

    lwTxRequestRadioFill(request, slot, uplink, mote->best_gw);
    return 0;
}
