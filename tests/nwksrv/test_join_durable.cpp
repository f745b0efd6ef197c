// Joins answered only with a session on flash: the network server with its session store and
// journal on real files, a device double (OpenSSL) sending join requests.
#include "core/dbg.h"
#include "core/evloop.h"
#include "lorawan/lwMac.h"
#include "store/dbJournal.h"
#include "store/store.h"

#include "tests/nwksrv/nsfixture.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

using nstest::deliver;
using nstest::gApp;
using nstest::gDown;
using nstest::kAppEui;

std::vector<DbJournalRecord> sessionsOnFlash(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    std::vector<DbJournalRecord> out;
    dbJournalScan(
        data.data(), data.size(),
        [](const DbJournalRecord &r, void *c) {
            if (r.kind == DBJ_SESSION) {
                static_cast<std::vector<DbJournalRecord> *>(c)->push_back(r);
            }
        },
        &out);
    return out;
}

class JoinDurable : public nstest::UplinkTest {
  protected:
    void SetUp() override {
        UplinkTest::SetUp();
        lwNetSettings()->networkId = 0x13;
        ASSERT_EQ(0, dbJournalOpen());
    }
    void TearDown() override {
        dbJournalFailSet(0);
        dbJournalGatherSet(0);
        dbJournalClose();
        for (Mote *m : motes) {
            lwDevnonceClear(m);
        }
        UplinkTest::TearDown();
    }
    // Sends a join request; the loop runs `ms` (gather window, journal write and answer).
    size_t join(lwdev::Device &dev, uint16_t nonce, int ms) {
        size_t before = gDown.size();
        deliver(lwdev::frameRecord(dev.joinRequest(nonce), -70, 3, 0xCAFE, GW_DR_SF9, 2000000));
        qwtest::runLoopFor(ms);
        return gDown.size() - before;
    }
    qwtest::LogCapture log{"nwkSrv=1,db=1"};
};

// The accept leaves only after the session record is on flash, and it holds what the device
// derives from the accept.
TEST_F(JoinDurable, AcceptFollowsTheSessionRecord) {
    lwdev::Device dev;
    Mote *m = otaaMote(dev, 0x0004A30B001C0540ULL);
    deliver(lwdev::frameRecord(dev.joinRequest(0x0101), -70, 3, 0xCAFE, GW_DR_SF9, 2000000));
    ASSERT_TRUE(qwtest::runLoopUntil(
        [m] { return m->best_frame == nullptr && m->dev_addr != NS_DEVADDR_NONE; }, 2000));
    EXPECT_TRUE(gDown.empty()) << "answered before the record reached flash";
    ASSERT_TRUE(qwtest::runLoopUntil([] { return !gDown.empty(); }, 2000));
    lwdev::JoinAccept ja = dev.openJoinAccept(nstest::phy(gDown.back()), 0x0101);
    ASSERT_TRUE(ja.micOk);
    auto sessions = sessionsOnFlash(std::string(dbJournalPathGet()));
    ASSERT_EQ(1u, sessions.size());
    EXPECT_EQ(dev.devEui, sessions[0].devEui);
    EXPECT_EQ(ja.devAddr, sessions[0].devAddr);
    EXPECT_EQ(dev.nwkSKey, sessions[0].nwksKey);
    EXPECT_EQ(dev.appSKey, sessions[0].appsKey);
    EXPECT_EQ(0x0101, sessions[0].devNonce);
}

// Flash read-only, or a write that comes back after the accept would miss RX1: not answered
// (the device asks again); a later join on working flash is answered.
TEST_F(JoinDurable, NotAnsweredWithoutFlashInTime) {
    lwdev::Device dev;
    otaaMote(dev, 0x0004A30B001C0541ULL);
    dbJournalFailSet(EROFS);
    EXPECT_EQ(0u, join(dev, 0x0201, 400));
    EXPECT_NE(std::string::npos, log.text().find("not answered")) << log.text();
    dbJournalFailSet(0);
    dbJournalGatherSet(4500); // RX1 of a join is 5 s after the uplink
    EXPECT_EQ(0u, join(dev, 0x0202, 4800));
    EXPECT_NE(std::string::npos, log.text().find("too late for RX1")) << log.text();
    dbJournalGatherSet(0);
    qwtest::runLoopFor(100);
    EXPECT_EQ(1u, join(dev, 0x0203, 600));
    EXPECT_EQ(2u, nsStatistics()->join_reject);
}

} // namespace
