// Application downlink intake on arbitrary input. Byte 0 chooses the path:
//   even: an MQTT message; the bytes up to the first '\n' are the topic, the rest the payload;
//   odd:  an HTTP answer, cut into pieces at every 0xFF byte and gathered as the pool would
//         hand them over.
// Every downlink raised is checked: a known device, a port other than 0, a payload that fits.
#include "appsrv/appsrv.h"

#include "config/config.h"
#include "core/dbg.h"
#include "core/module.h"
#include "nwksrv/nwksrv.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

Application g_apps[2];
Mote g_motes[2];

void check(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

void onDownlink(Event *ev) {
    check(ev->DataLen == sizeof(AppDownlinkRequest));
    AppDownlinkRequest r;
    memcpy(&r, ev->Data, sizeof r);
    check(r.mote == &g_motes[0] || r.mote == &g_motes[1]);
    check(r.fport != 0 && r.payloadSize > 0 && r.payloadSize <= APP_DOWNLINK_PAYLOAD_MAX);
    check(r.next == nullptr && r.pprev == nullptr);
}

void setUp() {
    DbgConfig cfg = {"FUZZ", "QUENWICK_DBG_LEVELS", 0, DBG_NONE};
    dbgInit1(&cfg);
    dbgRedirectToFile("/dev/null", 0);
    mdEventTableRegister(mdModuleID_AppSrv, appSrvEvent_Num);
    mdListenTableRegister(mdModuleID_AppSrv, appSrvEvent_Downlink, onDownlink);
    char path[] = "/tmp/fuzz_appdownlink.XXXXXX";
    int fd = mkstemp(path);
    const char doc[] = R"({"quenwick":{"enable":"0","mqtt_topic":{"topic_downlink":)"
                       R"("application/{{application_ID}}/device/{{device_EUI}}/tx"}}})";
    check(fd >= 0 && write(fd, doc, sizeof doc - 1) == static_cast<ssize_t>(sizeof doc - 1));
    close(fd);
    check(configDocumentLoad(path) == 0);
    unlink(path);
    check(appConfigInit() == 0);
    configDocumentRelease();
    for (int i = 0; i < 2; i++) {
        g_apps[i].id = static_cast<uint16_t>(i + 1);
        snprintf(g_apps[i].name, sizeof g_apps[i].name, "app%d", i + 1);
        g_apps[i].data_encode = static_cast<uint8_t>(i); // application 1 base64, 2 hexstr
        nsAppAdd(&g_apps[i]);
        g_motes[i].dev_eui = 0x00112233AABBCC00ull + static_cast<uint64_t>(i);
        g_motes[i].application = &g_apps[i];
        g_motes[i].message_log.recording = 1;
        nsMoteAdd(&g_motes[i]);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = (setUp(), true);
    (void)ready;
    if (size < 1) {
        return 0;
    }
    const char *text = reinterpret_cast<const char *>(data + 1);
    size_t len = size - 1;
    if ((data[0] & 1) == 0) {
        const char *nl = static_cast<const char *>(memchr(text, '\n', len));
        size_t topicLen = nl ? static_cast<size_t>(nl - text) : len;
        std::string topic(text, topicLen);
        topic = topic.c_str(); // a topic ends at its first NUL, as in the library
        size_t off = nl ? topicLen + 1 : len;
        std::vector<char> payload(text + off, text + len);
        appMqttMessageHandle(data[0] >> 1, topic.c_str(), payload.data(), payload.size());
    } else {
        void *ctx = appHttpGatherOpen(&g_motes[data[0] >> 7]);
        size_t start = 0;
        for (size_t i = 0; i <= len; i++) {
            if (i == len || data[1 + i] == 0xFF) {
                std::string piece(text + start, i - start); // the pool terminates each piece
                appHttpRequestCB(piece.c_str(), piece.size(), ctx);
                start = i + 1;
            }
        }
        appHttpGatherClose(ctx);
    }
    while (mdEventDispatch()) {
    }
    for (Mote &m : g_motes) {
        // Keep the message log recording so its add and reset paths stay reachable.
        if (!m.message_log.recording) {
            m.message_log.recording = 1;
        }
    }
    return 0;
}
