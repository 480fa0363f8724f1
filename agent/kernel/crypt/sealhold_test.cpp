#include "agent/kernel/crypt/sealhold.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/kernel/message/message.h"
#include "foundation/runtime/qorown.h"
#include "foundation/values/objid.h"

namespace {

using qor::UniquePtr;

// The stand-ins of the layer and of routing: a "sealed form" is the list
// with a marker in front, and every form routing takes is recorded.
int g_seals = 0;
int g_routingResult = 0;
std::vector<uint32_t> g_routed;  // ids of the forms routing took, in order

int fakeSeal(const char* peer, uint32_t, ObjVal* list, uint32_t) {
    ++g_seals;
    UniquePtr<ObjVal> sealed{_ObjValCreate()};
    ObjValGrowUInt(sealed.get(), MessageGetId(list));
    return qor::SealHoldNetwork(peer, sealed.get());
}

int fakeRouting(const char* peer, ObjVal* sealed) {
    EXPECT_STREQ(peer, "12.1.2");
    uint32_t id = 0;
    ObjValQueryUInt(sealed, 0, &id);
    if (g_routingResult == 0) g_routed.push_back(id);
    return g_routingResult;
}

UniquePtr<Message> Request(uint32_t id, bool reply = false) {
    ObjVal* value = nullptr;
    UniquePtr<Message> m{MessageRequestCreate(&value)};
    MessageSetId(m.get(), id);
    if (reply) MessageRequest2Reply(m.get(), 0, nullptr);
    return m;
}

int Seal(uint32_t id, bool reply = false) {
    return qor::SealHoldSeal("12.1.2", 4, Request(id, reply).get(), 1);
}

class SealHold : public ::testing::Test {
  protected:
    void SetUp() override {
        g_seals = g_routingResult = 0;
        g_routed.clear();
        qor::SealHoldSetup(fakeSeal, fakeRouting);
    }
    void TearDown() override { qor::SealHoldSetup(nullptr, nullptr); }
};

TEST_F(SealHold, AHeldRequestGoesOnlyWhenReleased) {
    qor::SealHoldAsk(7);
    EXPECT_EQ(Seal(6), 0);        // not held: straight to routing
    EXPECT_EQ(Seal(7), 0);        // sealed, kept, reported sent
    EXPECT_EQ(Seal(7, true), 0);  // a peer's reply with the same id is not ours to hold
    EXPECT_EQ(g_seals, 3);
    EXPECT_EQ(g_routed, (std::vector<uint32_t>{6, 7}));
    EXPECT_EQ(qor::SealHoldKept(), 1u);
    // A resend before the release replaces the kept form: still one.
    EXPECT_EQ(Seal(7), 0);
    EXPECT_EQ(qor::SealHoldKept(), 1u);
    EXPECT_EQ(g_routed.size(), 2u);

    EXPECT_EQ(qor::SealHoldRelease(7), 0);
    EXPECT_EQ(g_routed, (std::vector<uint32_t>{6, 7, 7}));
    EXPECT_EQ(qor::SealHoldPending(), 0u);
    EXPECT_EQ(qor::SealHoldRelease(7), 0);  // a second release sends nothing
    EXPECT_EQ(g_routed.size(), 3u);
    EXPECT_EQ(g_seals, 4);
}

TEST_F(SealHold, ADroppedRequestNeverReachesRouting) {
    qor::SealHoldAsk(8);
    EXPECT_EQ(Seal(8), 0);
    qor::SealHoldDrop(8);
    EXPECT_EQ(qor::SealHoldRelease(8), 0);
    EXPECT_TRUE(g_routed.empty());
    EXPECT_EQ(qor::SealHoldPending(), 0u);
}

TEST_F(SealHold, ReleasedBeforeItIsSealedItGoesWhenSealed) {
    qor::SealHoldAsk(9);
    EXPECT_EQ(qor::SealHoldRelease(9), 0);
    EXPECT_TRUE(g_routed.empty());
    EXPECT_EQ(Seal(9), 0);
    EXPECT_EQ(g_routed, std::vector<uint32_t>{9});
}

TEST_F(SealHold, RoutingRefusingTheReleasedFormIsReported) {
    qor::SealHoldAsk(10);
    EXPECT_EQ(Seal(10), 0);
    g_routingResult = 3;
    EXPECT_EQ(qor::SealHoldRelease(10), 3);
    EXPECT_EQ(qor::SealHoldPending(), 0u);
}

TEST_F(SealHold, NothingIsHeldWithoutTheWiring) {
    qor::SealHoldSetup(nullptr, nullptr);
    EXPECT_FALSE(qor::SealHoldReady());
    qor::SealHoldAsk(11);
    EXPECT_EQ(qor::SealHoldPending(), 0u);
    EXPECT_EQ(Seal(11), 1);  // no layer behind it
}

}  // namespace
