/*
 * Tests the registry of chunk tools with two fake implementations that record their calls in
 * g_calls. Implementation A fills most of its table and returns results the tests can set, while B
 * has little more than a Create, which exercises the handling of missing entries. The fixture
 * gives each test a new registry and an empty property list, and closes the registry afterwards.
 * Most tests clear g_calls just before the step they examine, so that the expected list holds that
 * step's calls alone.
 */
#include "tools/zefa/zctconf.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/zefa/zctimpl.h"
#include "tools/zefa/zcttool.h"

namespace {

// What the fake implementations were asked to do, in order.
std::vector<std::string> g_calls;
// What createA and deleteA return; a test sets a value other than 0 to play a failure, and SetUp
// puts both back to 0.
int g_createResult = 0;
int g_deleteResult = 0;

int createA(ObjVal* state, ObjVal*) {
    g_calls.push_back("A.Create");
    // The text left in the state is what deleteA and chunkLogA later look for, which shows that
    // they are handed the state of the same instance.
    ObjValGrowString(state, "A");
    return g_createResult;
}
int deleteA(ObjVal* state, ObjVal* properties) {
    char* mark = nullptr;
    ObjValQueryString(state, 0, &mark);
    // The record joins the text from the state and the number of property items: "A.Delete/2"
    // stands for state "A" and one key with its value.
    g_calls.push_back(std::string(mark) + ".Delete/" + std::to_string(ObjValDim(properties)));
    return g_deleteResult;
}
int chunkLogA(ObjVal* state, ObjVal* properties, const char* base, ObjVal*, ObjVal*,
              const TimeVal* from, const TimeVal* to) {
    g_calls.push_back("A.ChunkLog " + std::string(base) + " " + std::to_string(from->seconds) +
                      "-" + std::to_string(to->seconds) +
                      " state=" + std::to_string(ObjValDim(state)) +
                      " props=" + std::to_string(ObjValDim(properties)));
    // An unusual result, so that the test can tell that ZctChunkLogCreate passes it on unchanged.
    return 7;
}
int handleA(ObjVal*, ObjVal*) {
    g_calls.push_back("A.Handle");
    return 0;
}
int createB(ObjVal*, ObjVal*) {
    g_calls.push_back("B.Create");
    return 0;
}

const ZctChunkToolImpl kImplA = {createA, deleteA, chunkLogA, handleA, nullptr};
// Without a Delete, deleting an instance of B counts as a success; without a ChunkLogCreate,
// making a chunk log fails.
const ZctChunkToolImpl kImplB = {createB, nullptr, nullptr, nullptr, nullptr};

class Registry : public ::testing::Test {
  protected:
    void SetUp() override {
        g_calls.clear();
        g_createResult = 0;
        g_deleteResult = 0;
        ASSERT_EQ(ZctChunkToolInit(), 0);
        props_.reset(_ObjValCreate());
    }
    // Does nothing when the test has closed the registry itself, as a second exit finds none.
    void TearDown() override { ZctChunkToolExit(); }
    qor::UniquePtr<ObjVal> props_;
};

TEST_F(Registry, NamesAndTables) {
    ASSERT_EQ(ZctChunkToolRegisterImpl("osevents", &kImplA), 0);
    // A second registration changes nothing.
    EXPECT_EQ(ZctChunkToolRegisterImpl("osevents", &kImplB), 2);
    // A null table is accepted and takes the name, but creating an instance from it gives 4 below,
    // the same code as for an unknown name.
    ASSERT_EQ(ZctChunkToolRegisterImpl("artevents", nullptr), 0);

    ZctChunkTool* tool = nullptr;
    ASSERT_EQ(ZctChunkToolCreate("osevents", props_.get(), &tool), 0);
    EXPECT_STREQ(ZctChunkToolName(tool), "osevents");
    EXPECT_EQ(g_calls, std::vector<std::string>{"A.Create"});
    // The variable still holds the first instance and must come back null. That instance is not
    // lost: its entry still links it, and TearDown deletes it.
    EXPECT_EQ(ZctChunkToolCreate("artevents", props_.get(), &tool), 4);
    EXPECT_EQ(tool, nullptr);
    EXPECT_EQ(ZctChunkToolCreate("generic", props_.get(), &tool), 4);

    EXPECT_EQ(ZctChunkToolUnRegisterImpl("generic"), 3);
    EXPECT_EQ(ZctChunkToolUnRegisterImpl("artevents"), 0);
    // Once unregistered, the name is free again and can be given a different table.
    EXPECT_EQ(ZctChunkToolRegisterImpl("artevents", &kImplB), 0);
}

TEST_F(Registry, InstancesAreDeletedOnceThroughTheirTable) {
    ASSERT_EQ(ZctChunkToolRegisterImpl("osevents", &kImplA), 0);
    ZctChunkTool* first = nullptr;
    ZctChunkTool* second = nullptr;
    ZctChunkTool* third = nullptr;
    ASSERT_EQ(ZctChunkToolCreate("osevents", props_.get(), &first), 0);
    ASSERT_EQ(ZctChunkToolCreate("osevents", props_.get(), &second), 0);
    ASSERT_EQ(ZctChunkToolCreate("osevents", props_.get(), &third), 0);
    g_calls.clear();

    ObjValGrowString(props_.get(), "k");
    ObjValGrowString(props_.get(), "v");
    // The newest instance comes first, so the list is third, second, first. This call unlinks from
    // the middle, and the next one from the head.
    EXPECT_EQ(ZctChunkToolDelete(second, props_.get()), 0);
    EXPECT_EQ(g_calls, std::vector<std::string>{"A.Delete/2"});

    // A failing Delete is reported; the instance is gone all the same.
    g_deleteResult = 5;
    EXPECT_EQ(ZctChunkToolDelete(third, props_.get()), 2);
    g_deleteResult = 0;

    // Unregistering deletes what is left, each with an empty property list.
    g_calls.clear();
    EXPECT_EQ(ZctChunkToolUnRegisterImpl("osevents"), 0);
    EXPECT_EQ(g_calls, std::vector<std::string>{"A.Delete/0"});

    // The exit deletes the instances of every implementation.
    ASSERT_EQ(ZctChunkToolRegisterImpl("osevents", &kImplA), 0);
    // The earlier instance behind this pointer went with its entry, so the variable can be used
    // again.
    ASSERT_EQ(ZctChunkToolCreate("osevents", props_.get(), &first), 0);
    g_calls.clear();
    ZctChunkToolExit();
    EXPECT_EQ(g_calls, std::vector<std::string>{"A.Delete/0"});
}

TEST_F(Registry, FailedCreateKeepsNothing) {
    ASSERT_EQ(ZctChunkToolRegisterImpl("osevents", &kImplA), 0);
    // Whatever value the implementation's Create returns, the caller sees 1.
    g_createResult = 9;
    ZctChunkTool* tool = nullptr;
    EXPECT_EQ(ZctChunkToolCreate("osevents", props_.get(), &tool), 1);
    EXPECT_EQ(tool, nullptr);
    g_calls.clear();
    EXPECT_EQ(ZctChunkToolUnRegisterImpl("osevents"), 0);
    // An empty record shows that the failed instance was never linked, as unregistering would
    // otherwise have called its Delete.
    EXPECT_TRUE(g_calls.empty());
}

TEST_F(Registry, ChunkLogCreateAddsTheCategoryOnEveryCall) {
    ASSERT_EQ(ZctChunkToolRegisterImpl("osevents", &kImplA), 0);
    ASSERT_EQ(ZctChunkToolRegisterImpl("plain", &kImplB), 0);
    ZctChunkTool* tool = nullptr;
    ASSERT_EQ(ZctChunkToolCreate("osevents", props_.get(), &tool), 0);
    qor::UniquePtr<ObjVal> logs{_ObjValCreate()};
    qor::UniquePtr<ObjVal> chunks{_ObjValCreate()};
    const TimeVal from{100, 0}, to{200, 0};
    g_calls.clear();
    EXPECT_EQ(
        ZctChunkLogCreate(tool, props_.get(), "dir/base", logs.get(), chunks.get(), &from, &to), 7);
    EXPECT_EQ(
        ZctChunkLogCreate(tool, props_.get(), "dir/base", logs.get(), chunks.get(), &from, &to), 7);
    // The property list starts empty and each call appends two pairs, so the fake sees 4 items and
    // then 8. The state holds the one text from createA.
    EXPECT_EQ(g_calls, (std::vector<std::string>{"A.ChunkLog dir/base 100-200 state=1 props=4",
                                                 "A.ChunkLog dir/base 100-200 state=1 props=8"}));
    EXPECT_EQ(ObjValDim(props_.get()), 8u);
    // Each key is in the list twice by now, and the lookup returns the value of the first pair.
    EXPECT_STREQ(ZctGetProperty(props_.get(), "category"), "ovinta.audit.chunktool.lib");
    EXPECT_STREQ(ZctGetProperty(props_.get(), "categoryversion"), "0.1.45.3");

    EXPECT_EQ(ZctHandleLogItem(tool, props_.get()), 0);
    EXPECT_EQ(ZctReconfigure(tool, props_.get()), 0);  // no entry: nothing to do

    // An implementation without a ChunkLogCreate entry makes no chunk log.
    ZctChunkTool* plain = nullptr;
    ASSERT_EQ(ZctChunkToolCreate("plain", props_.get(), &plain), 0);
    EXPECT_EQ(ZctChunkLogCreate(plain, props_.get(), "b", logs.get(), chunks.get(), &from, &to), 1);
}

TEST(RegistryLife, NothingWorksBeforeInit) {
    // This test uses no fixture, so there is no registry, provided that earlier tests have closed
    // theirs. Each call then answers with its own code.
    ZctChunkTool* tool = nullptr;
    EXPECT_EQ(ZctChunkToolRegisterImpl("osevents", &kImplA), 1);
    EXPECT_EQ(ZctChunkToolCreate("osevents", nullptr, &tool), 4);
    EXPECT_EQ(ZctChunkToolUnRegisterImpl("osevents"), 3);
}

}  // namespace
