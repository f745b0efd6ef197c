// Shared set-up of the network-server tests: a fresh dispatcher whose downlink requests and
// application messages are captured, EU868 selected, empty registries, a session store and a
// UCI directory in a temporary directory, and motes owned by the fixture.
#pragma once

#include "core/module.h"
#include "nwksrv/nwksrv.h"
#include "records/appRecords.h"
#include "records/gwRecords.h"

#include "tests/lorawan/lwdevice.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nstest {

constexpr uint64_t kAppEui = 0x70B3D57ED0000001ULL;

// What the server raised since the last dispatcherReset.
extern std::vector<DownlinkTxRequest> gDown;
extern std::vector<AppUplinkRecord> gApp;
void captureApp(Event *e);

// Empties the dispatcher and the captures, registers the gateway-bridge, network-server and
// application-server event tables, and listens to the server's downlink requests (into gDown)
// and application messages (into gApp, or to `onApp`).
void dispatcherReset(EventCB onApp = captureApp);
// EU868 as the region, from a clean region state.
void selectEu868();
// Empty mote index and application list, zero statistics, address counter at 0.
void registriesClear();
// Session store and UCI package directory in `dir`; closed again by closeStore.
void openStore(const qwtest::TempDir &dir);
void closeStore();
// Hands the frame to the server as the gateway bridge does.
void deliver(const UplinkFrameRecord &r);
// The PHYPayload of a downlink request.
lwdev::Bytes phy(const DownlinkTxRequest &r);

// A 16-byte key from 32 hex digits.
lwdev::Key key(const char *hex);

// Region and registries only; motes from newMote are released and freed at teardown.
class NsTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // A zeroed, initialised mote of the given DevEUI, not yet registered.
    Mote *newMote(uint64_t eui);

    std::vector<Mote *> motes;
    // DevEUIs of motes the server added itself (owned by the registry until teardown).
    std::vector<uint64_t> autoAdded;
};

// The uplink path on the real dispatcher and event loop, with `onApp` listening to the
// application messages and `step` as the downlink step; application 7 (kAppEui) is listed.
class UplinkTest : public NsTest {
  protected:
    explicit UplinkTest(EventCB onApp = captureApp, NsDataDownFn step = nullptr)
        : onApp_(onApp), step_(step) {}
    void SetUp() override;
    void TearDown() override;
    // An ABP mote of the application at `addr` (DevEUI 0004a30b<addr>), session keys filled
    // with `nwkFill` and `appFill`, FCntUp `fcntUp`, FCntDown 1, registered and indexed; the
    // device double takes its address and keys.
    Mote *abpMote(lwdev::Device &dev, uint32_t addr, uint32_t fcntUp, uint8_t nwkFill,
                  uint8_t appFill);
    // An OTAA mote of the application with DevEUI `eui` and AppKey 5C..5C, registered but not
    // joined; the device double takes its AppEUI, DevEUI and AppKey.
    Mote *otaaMote(lwdev::Device &dev, uint64_t eui);

    qwtest::TempDir dir;
    Application app;

  private:
    EventCB onApp_;
    NsDataDownFn step_;
};

// The network server started from a configuration document by nwkSrvInit.
class ConfigTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // Loads the document and starts the network server from it.
    void start(const std::string &doc);

    qwtest::TempDir dir;
};

} // namespace nstest
