// Network server start-up and teardown: reading the document (nsConfigRead.cpp), restored
// sessions, the MAC layer's hooks and the event listeners; freeing what start-up built.
#include "nwksrv/nsConfig.h"

#include "config/config.h"
#include "core/dbg.h"
#include "core/httpclient.h"
#include "core/internal.h"
#include "core/module.h"
#include "lorawan/lorawan.h"
#include "lorawan/lwAdr.h"
#include "lorawan/lwMac.h"
#include "nwksrv/nsDownlink.h"
#include "nwksrv/nsInternal.h"
#include "nwksrv/nsProvision.h"
#include "platform/uci/uci.h"
#include "store/store.h"

#include <json-c/json.h>

#include <ctime>
#include <vector>

namespace {

constexpr const char *kFn = "nsConfigInit";

bool gInitDone = false;

// safe_free refuses null.
void freeText(char *text) {
    if (text) {
        safe_free(text);
    }
}

void freeApplication(Application *app) {
    if (app->http) {
        httpApplicationClientFree(app->http);
    }
    for (uint32_t i = 0; i < app->http_header_count; i++) {
        freeText(app->http_headers[i]);
    }
    if (app->http_headers) {
        safe_free(app->http_headers);
    }
    freeText(app->JoinUrl);
    freeText(app->UplinkUrl);
    freeText(app->AckUrl);
    freeText(app->StatusUrl);
    safe_free(app);
}

// The MAC layer's hooks into the session store.
void nsStoreMote(Mote *mote) {
    dbUpdateMoteEntry(mote); // logs its own failure
}

uint32_t nsRestoreNwkAddr() {
    dbRestoreNwkAddr(lwNwkAddrObserve); // logs its own failure
    return nsNwkAddrCounterGet();
}

} // namespace

void nwkSrvInit() {
    if (gInitDone) {
        return;
    }
    gInitDone = true;
    nsLog();
    nsAppListClear();
    nsMoteIndexClear();
    // Every mote built from here on gets the server's window and fallback handlers.
    nsMoteTimerHandlersSet(nsDeduplicateFrameTimerHandler, nsAppDownlinkWindowHandler,
                           nsMoteTxFallback);
    nsDataDownStepSet(nsProcessDataDown);
    json_object *doc = configDocumentGet();
    if (!doc) {
        dbgPrint(nsLog(), DBG_ERR, "%s: can't open ostrand config", kFn);
        return;
    }
    if (!nsConfigInit(doc)) {
        return;
    }
    // Rows of devices neither configured nor added at run time (UCI) are dropped; without
    // a device list every row would look forgotten.
    if (nsDevicesRead()) {
        QwUciPackage *pkg = qwUciLoad("quenwick");
        dbDumpMoteEntry(nsStoredDeviceKnown, pkg);
        if (pkg) {
            qwUciUnload(pkg);
        }
    } else {
        dbgPrint(nsLog(), DBG_ERR, "%s: no device list read, stored sessions kept", kFn);
    }
    nsStatistics()->start_time = (uint32_t)time(nullptr);
    dbgPrint(nsLog(), DBG_DEBUG, "Enter %s", __func__);
    const LwHooks hooks = {nsStoreMote, nsRestoreNwkAddr};
    lwHooksSet(&hooks);
    lorawanInit();
    nsUplinkInstall();
    if (mdListenTableRegister(mdModuleID_AppSrv, appSrvEvent_Downlink, nsEventAppDownlinkRcvCB) !=
        0) {
        dbgPrint(nsLog(), DBG_ERR, "%s: mdListenTableRegister error", __func__);
    }
}

void nwkSrvTeardown() {
    nsBatchTeardown();
    for (Mote *head : gNs.euiIndex) {
        for (Mote *m = head; m; m = m->eui_next) {
            evloopTimeoutUnregister(&m->gather_timer);
            evloopTimeoutUnregister(&m->app_gather_timer);
            evloopTimeoutUnregister(&m->tx_fallback_timer);
        }
    }
}

void nsConfigReset() {
    nsBatchTeardown();
    std::vector<Mote *> motes;
    for (Mote *head : gNs.euiIndex) {
        for (Mote *m = head; m; m = m->eui_next) {
            motes.push_back(m);
        }
    }
    std::vector<Application *> apps;
    for (Application *a = gNs.apps; a; a = a->next) {
        apps.push_back(a);
    }
    nsMoteIndexClear();
    nsAppListClear();
    for (Mote *m : motes) {
        nsMoteUplinkRelease(m);
        safe_free(m);
    }
    for (Application *a : apps) {
        freeApplication(a);
    }
    nsMoteNamesClear(); // no mote points into the name pool any more
    regionReset();
    *lwNetSettings() = LwNetSettings{};
    nsNwkAddrCounterSet(0);
    *nsStatistics() = NsStatistics{};
    nsConfigReadReset();
    gInitDone = false;
}
