// The gateway registry: every gateway the bridge has heard from, newest first.
#include "gwbridge/gwbridge.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Appends in the order of the walk, so the vector itself shows whether the newest gateway comes
// first.
void collect(Gateway *gw, void *arg) {
    static_cast<std::vector<uint64_t> *>(arg)->push_back(gw->eui);
}
// The walk has to read a node's successor before it makes this call, because the node is freed
// here. Unlinking comes first, while the node's own links can still be read.
void unlinkAndFree(Gateway *gw, void *arg) {
    ++*static_cast<int *>(arg);
    gwManagerRemove(gw);
    free(gw);
}

TEST(GatewayRegistry, FindCountWalkAndRemove) {
    qwtest::LogCapture log{"gwManager=3"};
    gwManagerInit();
    // The second call must change nothing, which the single init line in the log shows.
    gwManagerInit();
    size_t inits = 0;
    for (size_t p = 0;
         (p = log.text().find("gwManagerInit: Init gateway Manager", p)) != std::string::npos;
         p++) {
        inits++;
    }
    EXPECT_EQ(1u, inits);

    Gateway *g1 = create_gateway(0xAA555A0000000101ull, GW_LINK_UDP);
    Gateway *g2 = create_gateway(0x0000000000000002ull, GW_LINK_MQTT);
    ASSERT_TRUE(g1 && g2);
    EXPECT_TRUE(log.contains("create_gateway: Create Gateway aa555a0000000101"));
    EXPECT_EQ(GW_LINK_MQTT, g2->link);
    EXPECT_EQ(0u, g2->rxPacketsReceived);
    // With no downlink pending, the tail points at the head field itself.
    EXPECT_EQ(&g1->pending_head, g1->pending_tail);
    EXPECT_EQ(g1, gwManagerFind(0xAA555A0000000101ull));
    EXPECT_EQ(nullptr, gwManagerFind(0xAA555A0000000102ull));
    EXPECT_EQ(2u, gwManagerCount());

    std::vector<uint64_t> order;
    gwManagerForEach(collect, &order);
    EXPECT_EQ((std::vector<uint64_t>{2, 0xAA555A0000000101ull}), order);

    int visited = 0;
    gwManagerForEach(unlinkAndFree, &visited);
    EXPECT_EQ(2, visited);
    EXPECT_EQ(0u, gwManagerCount());
    EXPECT_EQ(nullptr, gwManagerFind(2));
}

} // namespace
