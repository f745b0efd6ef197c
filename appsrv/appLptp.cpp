// Hand-off points for devices with large-payload transfer ("lptp" 1). Every record and MQTT
// downlink of such a device comes here and nowhere else; the reassembly and fragmentation
// replace these two functions.
#include "appsrv/appInternal.h"

#include "core/internal.h"
#include "records/moteRecords.h"

void appLptpUplinkHandle(const AppUplinkRecord *rec) {
    char eui[17];
    eui64ToHexStr(rec->devEui, eui);
    dbgPrint(appState().log, DBG_INFO,
             "LPTP : uplink Handle - data size %d, ack %d (device %s: transfer not available, "
             "dropped)",
             rec->payloadLength, rec->ack, eui);
}

void appLptpDownlinkHandle(Mote *mote, const uint8_t *, size_t size, uint8_t fport) {
    char eui[17];
    eui64ToHexStr(mote->dev_eui, eui);
    dbgPrint(appState().log, DBG_INFO,
             "LPTP : downlink of %zu bytes on FPort %u for %s: transfer not available, dropped",
             size, fport, eui);
}
