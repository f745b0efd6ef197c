// Hand-off of uplink payloads, acknowledgements, device status and joins to the application
// server as AppUplinkRecord events.
#include "nwksrv/nsUplinkInternal.h"

#include "core/dbg.h"
#include "core/module.h"
#include "lorawan/lorawan.h"
#include "records/appRecords.h"

#include <cstring>

// Turns the chosen copy of an uplink into one application record and raises it as an event. The
// frame is measured first, then frames without application news are left out, then the record
// takes identity, receptions, counters, a pending device status and the decrypted payload.
// Reporting an ACK or a status clears it on the mote, so that it is told once.
void nsForwardAppPayload(Mote *mote, const UplinkFrameRecord *frame, int8_t dr, uint8_t join) {
    const uint8_t *phy = frame->payload.data();
    // A size beyond the buffer counts as 0, so such a frame is not parsed.
    size_t size = frame->size <= frame->payload.size() ? frame->size : 0;
    size_t s = 0;
    int port = LW_NO_PORT;
    uint8_t fctrl = 0;
    if (!join && size >= LW_DATA_MIN_SIZE) {
        s = lwFramePayloadSize(phy, size);
        port = lwFramePort(phy, size);
        fctrl = phy[LW_OFF_FCTRL];
    }
    bool ack = (fctrl & LW_FCTRL_ACK) != 0;
    // Port 0 carries MAC commands: 5 bytes there without ACK stop here, while an ACK alone goes on
    // with no payload.
    if ((s < 1 || port == 0) && !ack && !join) {
        return; // only MAC commands, or nothing
    }

    AppUplinkRecord rec;
    memset(&rec, 0, sizeof(rec));
    rec.application = mote->application;
    rec.mote = mote;
    rec.devEui = mote->dev_eui;
    size_t nameLen = strnlen(moteName(mote), rec.deviceName.size() - 1);
    memcpy(rec.deviceName.data(), moteName(mote), nameLen);
    rec.applicationId = mote->application ? mote->application->id : 0;
    size_t i = 0;
    for (const NsFrameCopy *c = mote->copies; c && i < rec.receptions.size(); c = c->next, i++) {
        AppReception &r = rec.receptions[i];
        r.rssi = c->frame.rssi;
        r.snr = c->frame.snr;
        r.gatewayEui = c->frame.gatewayEui;
        if (c->frame.timeText[0] != '\0') {
            size_t n = strnlen(c->frame.timeText.data(), c->frame.timeText.size());
            n = n < r.time.size() ? n : r.time.size() - 1;
            memcpy(r.time.data(), c->frame.timeText.data(), n);
        }
    }
    rec.frequency = frame->frequency;
    rec.drIndex = (uint8_t)dr;
    rec.join = join ? 1 : 0;
    if (!join) {
        // The record holds the low 16 bits, so 65537 is shown as 1; the decryption below takes the
        // whole counter.
        rec.fcntUp = (uint16_t)(mote->fcnt_up & 0xFFFF);
        rec.fcntDown = (uint16_t)(mote->fcnt_down & 0xFFFF);
        rec.ack = ack ? 1 : 0;
        if (ack) {
            rec.ackTag = mote->dl_ack_tag; // the ACK answers the last confirmed downlink
            mote->dl_ack_tag = 0;
        }
        // A status that came in a frame dropped above stays pending until a data frame is
        // forwarded.
        if (mote->dev_status_pending) {
            rec.margin = mote->margin;
            rec.battery = mote->battery;
            rec.statusPresent = 1;
            mote->dev_status_pending = 0;
        }
        rec.adr = (fctrl & LW_FCTRL_ADR) ? 1 : 0;
        const uint8_t *payload = lwFramePayload(phy, size);
        if (s >= 1 && port != 0 && payload && s <= rec.payload.size()) {
            rec.fport = (uint8_t)port;
            rec.payloadLength = (uint16_t)s;
            // LoRaWAN payload encryption XORs a key stream, so the encrypting call also decrypts.
            lwPayloadEncrypt(mote->apps_key.data(), payload, s, mote->dev_addr, LW_DIR_UP,
                             mote->fcnt_up, rec.payload.data());
        }
    }
    dbgPrint(nsLog(), DBG_DEBUG, "%s: Forwarding application payload to appSrv payload_len: %d",
             __func__, (int)rec.payloadLength);
    mdCreateEvent(mdModuleID_NwkSrv, APP_RECORD_PRIORITY, NS_EVENT_APP_UPLINK, &rec, sizeof(rec));
}
