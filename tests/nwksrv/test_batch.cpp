// Batch provisioning spread over loop passes, in this process with the real event loop: a join
// that is answered between two slices takes no address the batch is still to create, a second
// batch meanwhile is refused, and a batch whose client went away still creates every device.
#include "core/evloop.h"
#include "lorawan/lwMac.h"
#include "nwksrv/nsProvision.h"

#include "tests/nwksrv/nsfixture.h"

#include <json-c/json.h>

#include <string>

namespace {

using nstest::deliver;

constexpr uint32_t kNetId = 0x13;

struct Done {
    int calls = 0;
    json_object *reply = nullptr;
};

void onDone(void *context, json_object *reply) {
    auto *d = static_cast<Done *>(context);
    d->calls++;
    json_object_put(d->reply);
    d->reply = reply;
}

int64_t num(json_object *o, const char *key) {
    json_object *v = nullptr;
    return o && json_object_object_get_ex(o, key, &v) ? json_object_get_int64(v) : -999;
}

class BatchSlices : public nstest::UplinkTest {
  protected:
    void SetUp() override {
        UplinkTest::SetUp();
        lwNetSettings()->networkId = kNetId;
        ASSERT_TRUE(qwtest::writeFile(dir.file("quenwick"), "config app '7'\n"));
    }
    void TearDown() override {
        nsBatchTeardown();
        // The batch's motes belong to the registry: freed with those the server added itself.
        for (uint64_t eui = 0x100; eui < 0x100 + 200; eui++) {
            autoAdded.push_back(eui);
        }
        for (uint64_t eui = 0x2000; eui < 0x2000 + 120; eui++) {
            autoAdded.push_back(eui);
        }
        UplinkTest::TearDown();
    }
    // ABP devices of application 7 from DevEUI `eui` and DevAddr `addr`, step 1.
    static json_object *request(uint64_t eui, uint32_t addr, int count) {
        char text[512];
        snprintf(text, sizeof text,
                 R"({"id":"NsBatchAddDevice","data":{"ApplicationID":"7","StartDevEUI":"%llx",)"
                 R"("Class":"A","JoinMode":"ABP","StartDevAddr":"%08x","count":%d,"step":1,)"
                 R"("AppsKey":"00112233445566778899aabbccddeeff",)"
                 R"("NwksKey":"0f112233445566778899aabbccddeeff"}})",
                 static_cast<unsigned long long>(eui), addr, count);
        return json_tokener_parse(text);
    }
    int start(json_object *req, Done *done, json_object **now) {
        int r = NsBatchAddDeviceStart(req, false, onDone, done, now);
        json_object_put(req);
        return r;
    }
};

TEST_F(BatchSlices, JoinBetweenSlicesAndBusyAndDetached) {
    const uint32_t first = kNetId << 25 | 1; // the address the next join would take
    lwdev::Device dev;
    Mote *joining = otaaMote(dev, 0x0004A30B001C0550ULL);
    deliver(lwdev::frameRecord(dev.joinRequest(0x0101), -70, 3, 0xCAFE, GW_DR_SF9, 2000000));
    ASSERT_TRUE(qwtest::runLoopUntil([joining] { return joining->best_frame != nullptr; }, 1000));
    usleep(300000); // the join's gather window is over, its timer due in the next pass

    Done done;
    json_object *now = nullptr;
    ASSERT_EQ(NS_BATCH_SLICED, start(request(0x100, first, 200), &done, &now));
    ASSERT_EQ(nullptr, now);
    EXPECT_TRUE(nsBatchHoldsAddr(first + 199));
    EXPECT_FALSE(nsBatchHoldsAddr(first + 200));
    EXPECT_TRUE(nsBatchHoldsEui(0x100));
    Done other;
    ASSERT_EQ(NS_BATCH_ANSWERED, start(request(0x1000, first + 1000, 1), &other, &now));
    EXPECT_EQ(NS_BATCH_UCI_FAIL, num(now, "status"));
    json_object_put(now);

    // One pass: the first slice, then the join (both due).
    evloopOnce();
    EXPECT_EQ(0, done.calls);
    ASSERT_NE(NS_DEVADDR_NONE, joining->dev_addr);
    EXPECT_TRUE(joining->dev_addr < first || joining->dev_addr >= first + 200)
        << std::hex << joining->dev_addr;
    ASSERT_TRUE(qwtest::runLoopUntil([&done] { return done.calls > 0; }, 5000));
    EXPECT_EQ(1, done.calls);
    EXPECT_EQ(NS_BATCH_OK, num(done.reply, "status"));
    EXPECT_EQ(200, num(done.reply, "created"));
    for (uint32_t i = 0; i < 200; i++) {
        Mote *m = nsMoteFindByAddr(first + i);
        ASSERT_NE(nullptr, m) << i;
        EXPECT_EQ(0x100u + i, m->dev_eui);
    }
    EXPECT_EQ(nullptr, other.reply);

    // The client went away: the slices go on without a reply.
    Done gone;
    ASSERT_EQ(NS_BATCH_SLICED, start(request(0x2000, first + 1000, 120), &gone, &now));
    nsBatchDetach(&gone);
    ASSERT_TRUE(qwtest::runLoopUntil([&] { return !nsBatchHoldsEui(0x2000 + 119); }, 5000));
    qwtest::runLoopFor(20);
    EXPECT_EQ(0, gone.calls);
    EXPECT_NE(nullptr, nsMoteFindByEui(0x2000 + 119));
    EXPECT_NE(nullptr, nsMoteFindByAddr(first + 1000 + 119));
    json_object_put(done.reply);
}

} // namespace
