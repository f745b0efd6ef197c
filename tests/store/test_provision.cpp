// Frame-counter reset and batch provisioning, written through to the store.
#include "tests/store/storefixture.h"

#include "core/dbg.h"
#include "nwksrv/nsProvision.h"

using namespace storetest;

namespace {

class Provision : public StoreTest {
  protected:
    // The base set-up comes first because open() needs the work directory it sets. The application
    // is registered under id 7, the id that record() puts in each record.
    void SetUp() override {
        StoreTest::SetUp();
        ASSERT_EQ(0, open());
        nsMoteIndexClear();
        nsAppListClear();
        app_ = std::make_unique<Application>();
        app_->id = 7;
        nsAppAdd(app_.get());
    }
    void TearDown() override {
        // The index and the application list are emptied before the motes are freed, so no lookup
        // can reach a freed mote.
        nsMoteIndexClear();
        nsAppListClear();
        for (Mote *m : made_) {
            safe_free(m); // the daemon keeps motes for its life; a test gives them back
        }
        StoreTest::TearDown();
    }
    // Remembers each mote created so that TearDown can free it; a refused record gives null and
    // leaves nothing to free.
    Mote *add(const NsProvisionRecord *r) {
        Mote *m = nsMoteAddProvisioned(r);
        if (m) {
            made_.push_back(m);
        }
        return m;
    }
    // Builds a record meant to be accepted, which a test then spoils in one point. Each key
    // repeats its own byte, so a mix-up of keys would show in the stored text.
    NsProvisionRecord record(uint64_t eui, uint32_t addr, bool otaa) {
        NsProvisionRecord r = {};
        r.dev_eui = eui;
        r.dev_addr = addr;
        r.app_id = 7;
        r.otaa = otaa ? 1 : 0;
        r.Class = MOTE_CLASS_C;
        r.app_key.fill(0xa1);
        r.nwks_key.fill(0xb2);
        r.apps_key.fill(0xc3);
        return r;
    }
    size_t rows() { return query(working(), "SELECT * FROM moteTable").size(); }
    std::unique_ptr<Application> app_;
    std::vector<Mote *> made_;
};

TEST_F(Provision, AbpDeviceIsIndexedAndStored) {
    NsProvisionRecord r = record(0x70b3d5, 0x26001234, false);
    Mote *m = add(&r);
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(m, nsMoteFindByEui(0x70b3d5));
    EXPECT_EQ(m, nsMoteFindByAddr(0x26001234));
    EXPECT_EQ(app_.get(), m->application);
    EXPECT_EQ((uint32_t)MOTE_CLASS_C, m->Class);
    EXPECT_EQ((uint32_t)MOTE_ABP, m->activation);
    EXPECT_EQ(1, m->stored);
    // The columns hold hex text: the address as 8 digits, and the key of sixteen 0xb2 bytes as
    // "b2" sixteen times.
    auto stored = query(working(), "SELECT DevAddr, NwksKey FROM moteTable");
    ASSERT_EQ(1u, stored.size());
    EXPECT_EQ("26001234", stored[0][0]);
    EXPECT_EQ("b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2", stored[0][1]);
}

TEST_F(Provision, OtaaDeviceWaitsForItsJoin) {
    NsProvisionRecord r = record(0x70b3d6, NS_DEVADDR_NONE, true);
    Mote *m = add(&r);
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(m, nsMoteFindByEui(0x70b3d6));
    // Without an address the device is found by DevEUI only in memory; no row is written yet.
    EXPECT_EQ(0, m->stored);
    EXPECT_EQ(0u, rows());
}

TEST_F(Provision, RefusedRecords) {
    // Takes DevEUI 0x1 and address 0x26000001, which the "taken" cases below collide with.
    NsProvisionRecord first = record(0x1, 0x26000001, false);
    ASSERT_NE(nullptr, add(&first));
    const struct {
        const char *name;
        NsProvisionRecord r;
    } cases[] = {
        {"unknown application",
         [&] {
             auto r = record(0x2, 0x26000002, false);
             // Only id 7 is registered, so 8 names no application.
             r.app_id = 8;
             return r;
         }()},
        {"ABP address taken", record(0x3, 0x26000001, false)},
        {"ABP without address", record(0x4, NS_DEVADDR_NONE, false)},
        {"ABP DevEUI taken", record(0x1, 0x26000005, false)},
        {"OTAA DevEUI taken", record(0x1, NS_DEVADDR_NONE, true)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(nullptr, add(&c.r));
    }
    // Still the one row of the first record: the refused ones added nothing to the store.
    EXPECT_EQ(1u, rows());
    EXPECT_EQ(nullptr, add(nullptr));
}

TEST_F(Provision, ResetFcntClearsCountersInMemoryAndStore) {
    NsProvisionRecord r = record(0x9, 0x26000009, false);
    Mote *m = add(&r);
    ASSERT_NE(nullptr, m);
    // Non-zero counters are written to the store first, so the zeros read back below can only come
    // from the reset.
    m->fcnt_up = 500;
    m->fcnt_down = 600;
    ASSERT_EQ(0, dbUpdateMoteEntry(m));
    ASSERT_EQ(0, nsMoteResetFcnt(0x9));
    EXPECT_EQ(0u, m->fcnt_up);
    EXPECT_EQ(0u, m->fcnt_down);
    auto stored = query(working(), "SELECT fCntUp, fCntDown FROM moteTable");
    ASSERT_EQ(1u, stored.size());
    EXPECT_EQ((std::vector<std::string>{"00000000", "00000000"}), stored[0]);
    // A DevEUI that was not provisioned is reported as -1.
    EXPECT_EQ(-1, nsMoteResetFcnt(0x77));
}

} // namespace
