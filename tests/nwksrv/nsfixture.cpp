/*
 * Backs the network-server tests with a dispatcher, region, registries and store that are rebuilt
 * for each test. Frames enter through deliver as gateway-bridge events, and what the server raises
 * is copied into the globals gDown and gApp, which tests poll while the event loop runs. Set-up
 * resets the dispatcher before anything is registered on it, and teardown undoes the state in a
 * fixed order because motes, registries and store refer to shared global state.
 */
#include "tests/nwksrv/nsfixture.h"

#include "config/config.h"
#include "core/dbg.h"
#include "core/evloop.h"
#include "core/internal.h"
#include "lorawan/lwMac.h"
#include "nwksrv/nsConfig.h"
#include "platform/uci/uci.h"
#include "region/region.h"
#include "store/store.h"

#include <cstring>

namespace nstest {

std::vector<DownlinkTxRequest> gDown;
std::vector<AppUplinkRecord> gApp;

namespace {
void captureDown(Event *e) {
    DownlinkTxRequest r;
    // Copied by value, so the capture does not depend on the event's storage once the callback
    // returns.
    memcpy(&r, e->Data, sizeof(r));
    gDown.push_back(r);
}
} // namespace

void captureApp(Event *e) {
    AppUplinkRecord r;
    memcpy(&r, e->Data, sizeof(r));
    gApp.push_back(r);
}

void dispatcherReset(EventCB onApp) {
    gDown.clear();
    gApp.clear();
    // The reset empties the dispatcher, so it must precede the registrations below.
    mdTestReset();
    mdEventTableRegister(mdModuleID_GwBridge, gwBridgeEvent_Num);
    mdEventTableRegister(mdModuleID_NwkSrv, nwkSrvEvent_Num);
    mdEventTableRegister(mdModuleID_AppSrv, appSrvEvent_Num);
    mdListenTableRegister(mdModuleID_NwkSrv, nwkSrvEvent_AppUplink, onApp);
    mdListenTableRegister(mdModuleID_NwkSrv, nwkSrvEvent_Downlink, captureDown);
}

void selectEu868() {
    regionReset();
    ASSERT_EQ(0, regionSelect("EU868"));
}

void registriesClear() {
    nsMoteIndexClear();
    nsAppListClear();
    *nsStatistics() = NsStatistics{};
    nsNwkAddrCounterSet(0);
}

void openStore(const qwtest::TempDir &dir) {
    dbWorkDirSet(dir.path().c_str());
    ASSERT_EQ(0, dbSqliteInit(dir.file("mote_db").c_str()));
    qwUciConfDirSet(dir.path().c_str());
}

void closeStore() {
    dbClose();
    dbWorkDirSet(nullptr);
    qwUciConfDirSet(nullptr);
}

void deliver(const UplinkFrameRecord &r) {
    ASSERT_EQ(0, mdCreateEvent(mdModuleID_GwBridge, mdEventPriority_Normal, gwBridgeEvent_UplinkRcv,
                               &r, sizeof(r)));
}

lwdev::Bytes phy(const DownlinkTxRequest &r) {
    // Only the first r.size bytes of the payload buffer belong to the frame.
    return lwdev::Bytes(r.payload.begin(), r.payload.begin() + r.size);
}

void NsTest::SetUp() {
    selectEu868();
    registriesClear();
}

void NsTest::TearDown() {
    for (Mote *m : motes) {
        nsMoteUplinkRelease(m);
    }
    // Motes added automatically are owned by the registry.
    std::vector<Mote *> added;
    // The lookup needs the index, so it runs before nsMoteIndexClear; the pointers are kept for
    // freeing afterwards. An EUI listed twice, or one also held in motes, would be freed twice.
    for (uint64_t eui : autoAdded) {
        if (Mote *m = nsMoteFindByEui(eui)) {
            nsMoteUplinkRelease(m);
            added.push_back(m);
        }
    }
    nsMoteIndexClear();
    nsAppListClear();
    // Freed only after the index and application list are emptied, so neither is left holding
    // dangling pointers.
    for (Mote *m : motes) {
        safe_free(m);
    }
    for (Mote *m : added) {
        safe_free(m);
    }
    motes.clear();
    autoAdded.clear();
    regionReset();
}

Mote *NsTest::newMote(uint64_t eui) {
    auto *m = static_cast<Mote *>(safe_malloc(sizeof(Mote)));
    memset(m, 0, sizeof(Mote));
    nsMoteInit(m);
    m->dev_eui = eui;
    motes.push_back(m);
    return m;
}

void UplinkTest::SetUp() {
    dispatcherReset(onApp_);
    NsTest::SetUp();
    // A failed ASSERT in selectEu868 returns only from that helper, so the failure has to be
    // checked here to stop the set-up.
    if (HasFatalFailure()) {
        return;
    }
    *lwNetSettings() = LwNetSettings{};
    regionInitDefaults(&lwNetSettings()->region);
    nsUplinkInstall();
    nsDataDownStepSet(step_);
    openStore(dir);
    app = Application{};
    app.id = 7;
    app.app_eui = kAppEui;
    nsAppAdd(&app);
}

void UplinkTest::TearDown() {
    NsTest::TearDown();
    nsDataDownStepSet(nullptr);
    closeStore();
    mdTestReset();
}

Mote *UplinkTest::abpMote(lwdev::Device &dev, uint32_t addr, uint32_t fcntUp, uint8_t nwkFill,
                          uint8_t appFill) {
    // The address fills the low 32 bits: 0x26011F2A gives DevEUI 0x0004A30B26011F2A, so distinct
    // addresses give distinct DevEUIs.
    Mote *m = newMote(0x0004A30B00000000ULL | addr);
    m->activation = MOTE_ABP;
    m->application = &app;
    m->dev_addr = addr;
    m->nwks_key.fill(nwkFill);
    m->apps_key.fill(appFill);
    m->fcnt_up = fcntUp;
    m->fcnt_down = 1;
    nsMoteAdd(m);
    // Needs dev_addr, which is set above.
    nsMoteIndexByAddr(m);
    dev.devAddr = addr;
    dev.nwkSKey = m->nwks_key;
    dev.appSKey = m->apps_key;
    return m;
}

Mote *UplinkTest::otaaMote(lwdev::Device &dev, uint64_t eui) {
    Mote *m = newMote(eui);
    m->application = &app;
    m->app_key.fill(0x5C);
    nsMoteAdd(m);
    dev.appEui = kAppEui;
    dev.devEui = eui;
    dev.appKey = m->app_key;
    return m;
}

void ConfigTest::SetUp() {
    evloopInit();
    dispatcherReset();
    nsConfigReset();
    // The directory lives as long as the fixture, so a test calling TearDown and SetUp again
    // reopens the same store with its rows.
    openStore(dir);
}

void ConfigTest::TearDown() {
    nwkSrvTeardown();
    nsConfigReset();
    nsDataDownStepSet(nullptr);
    closeStore();
    mdTestReset();
}

void ConfigTest::start(const std::string &doc) {
    ASSERT_TRUE(qwtest::writeFile(dir.file("ostrand.json"), doc));
    ASSERT_EQ(0, configDocumentLoad(dir.file("ostrand.json").c_str()));
    nwkSrvInit();
    // Released only after nwkSrvInit has started the server from it.
    configDocumentRelease();
}

lwdev::Key key(const char *hex) {
    lwdev::Key k{};
    // Reads 16 bytes, so hex must hold 32 digits; "3C8F..." gives k[0] = 0x3C and k[1] = 0x8F.
    hexStrToBytes(k.data(), hex, 16);
    return k;
}

} // namespace nstest
