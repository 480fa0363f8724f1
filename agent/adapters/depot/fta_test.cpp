#include "agent/adapters/depot/fta.h"

#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/adapters/depot/depot.h"
#include "foundation/store/baselib.h"
#include "foundation/store/fdqorio.h"
#include "foundation/store/fire.h"
#include "foundation/store/modid.h"
#include "tests/support/files.h"
#include "tests/support/logcapture.h"
#include "tests/support/scratch.h"
#include "tests/support/valuetext.h"

namespace fs = std::filesystem;
using namespace qor;
using qortest::ReadFile;
using qortest::WriteFile;

namespace {

constexpr const char* kLocal = "4.1.1.1";
constexpr const char* kOther = "4.1.1.9";
constexpr const char* kClient = "1.2.3.18";

std::deque<Message*> g_requests;  // what the adapter sent out
std::deque<Message*> g_replies;   // what it answered
uint32_t g_id = 500;

int KeepRequest(Message* m) {
    MessageSetId(m, ++g_id);
    g_requests.push_back(m);
    return 0;
}
int KeepReply(Message* m) {
    g_replies.push_back(m);
    return 0;
}

UniquePtr<ObjId> Id(const std::string& text) {
    return UniquePtr<ObjId>{ObjIdCreate(text.c_str())};
}

void Clear(std::deque<Message*>& q) {
    for (Message* m : q) MessageDelete(m);
    q.clear();
}

class FileTransfer : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        qortest::StartLogCapture();
        FireInit();
        FDQORIOInit();
    }
    static void TearDownTestSuite() {
        FDQORIOExit();
        FireExit();
        QORLogExit();
    }
    void SetUp() override {
        ASSERT_EQ(SetLocalRobot(kLocal), 0);
        module_ = GetModule("FileTransfer");
        (void)AdapterTypeRegister(module_, &FileTransferService);
        ASSERT_EQ(DispatchSetup(kDispatchSlotRequest, KeepRequest), 0);
        ASSERT_EQ(DispatchSetup(kDispatchSlotRequestDirect, DispatchModuleRequestDirect), 0);
        ASSERT_EQ(DispatchSetup(kDispatchSlotReply, KeepReply), 0);
        DispatchInit();
        UniquePtr<ObjVal> object{_ObjValCreate()};
        ASSERT_EQ(ObjValAddClass(object.get(), ObjIdRawString(module_)), 0);
        UniquePtr<ObjVal> params{qortest::Parse("((string) \"agent-1\")")};
        ASSERT_EQ(DispatchInstallAdapter(module_, object.get(), params.get()), 0);
        qortest::capturedEvents.clear();
    }
    void TearDown() override {
        DispatchDeleteAdapter(module_);
        Clear(g_requests);
        Clear(g_replies);
        DispatchExit();
        ResetLocalRobot(nullptr);
    }

    // A request to the adapter from the client adapter of agent `from`.
    Message* Request(uint32_t command, const std::string& value, const char* from = kLocal) {
        ObjVal* v = nullptr;
        Message* m = MessageRequestCreate(&v);
        MessageRequestSetVersion(m, 1);
        MessageRequestSetCommand(m, command);
        MessageRequestSetOwner(m, Id(std::string("2.1.1.") + from + "." + kClient).get());
        MessageSetId(m, 7);
        MessageSetSource(m, Id(from).get(), Id(kClient).get());
        MessageSetDestination(m, Id(kLocal).get(), module_);
        MessageSetSecurityLvl(m, kSecurityEncrypted);
        MessageSetGuarantyLvl(m, kGuarantyMinimal);
        UniquePtr<ObjVal> parsed{qortest::Parse(value)};
        ObjValCpy(v, parsed.get());
        return m;
    }
    // Status and value of the request through the direct path.
    std::pair<uint32_t, std::string> Direct(uint32_t command, const std::string& value,
                                            const char* from = kLocal) {
        Message* m = Request(command, value, from);
        EXPECT_EQ(DispatchRequestDirect(nullptr, m), 0);
        std::pair<uint32_t, std::string> out{MessageReplyGetStatus(m),
                                             qortest::Print(MessageGetValue(m))};
        MessageDelete(m);
        return out;
    }
    // The same through the asynchronous path (the reply it handed back).
    std::pair<uint32_t, std::string> Async(uint32_t command, const std::string& value,
                                           const char* from = kLocal) {
        Clear(g_replies);
        EXPECT_EQ(DispatchModuleRequest(Request(command, value, from)), 0);
        if (g_replies.size() != 1) return {99999, "no reply"};
        Message* r = g_replies.front();
        EXPECT_EQ(MessageReplyGetVersion(r), 1u);
        return {MessageReplyGetStatus(r), qortest::Print(MessageGetValue(r))};
    }
    std::string Obj(const char* name, const std::string& path) {
        return "((string) \"" + std::string(name) + "\" (objid) 1.2.3 (string) \"" + path + "\")";
    }

    qortest::Scratch work_{qortest::kEnter};
    ObjId* module_ = nullptr;
};

TEST_F(FileTransfer, LocalDepotCommands) {
    const std::string bytes(60000, 'z');
    WriteFile(work_.file("in"), bytes);
    EXPECT_EQ(Direct(kFtaCopyFileToDepot, Obj("Report 1", work_.file("in"))).first, 0u);
    // The depot is named after the start data: "F" and its letters and digits.
    EXPECT_EQ(ReadFile("fagent1_1.2.3_report_1"), bytes);
    EXPECT_TRUE(fs::exists("Fagent1.idx"));
    EXPECT_EQ(Async(kFtaCopyFileToDepot, Obj("Report 1", work_.file("in"))).first, 12354u);
    EXPECT_EQ(Async(kFtaListDepot, "((objid) 4.1.1.1)"),
              (std::pair<uint32_t, std::string>{
                  0, "((\"Report 1\", <ID>1.2.3, \"fagent1_1.2.3_report_1\", 60000, ()))"}));
    EXPECT_EQ(Direct(kFtaListDepot, "((objid) 4.1.1.1 (string) \"other\")").second, "()");
    EXPECT_EQ(Direct(kFtaListDepot, "((objid) 4.1.1.1 (string) \"Report 1\" (objid) 1.2.3)").second,
              "((\"Report 1\", <ID>1.2.3, \"fagent1_1.2.3_report_1\", 60000, ()))");
    EXPECT_EQ(Direct(kFtaListDepot, "((objid) 4.1.1.1 (string) \"Report 1\" (objid) 1.2.4)").second,
              "()");

    EXPECT_EQ(Async(kFtaCopyFileFromDepot, Obj("Report 1", work_.file("out"))).first, 0u);
    EXPECT_EQ(ReadFile(work_.file("out")), bytes);
    EXPECT_EQ(Direct(kFtaCopyFileFromDepot, Obj("nothing", work_.file("x"))).first, 12331u);
    EXPECT_EQ(Direct(kFtaMoveFileFromDepot, Obj("Report 1", work_.file("moved"))).first, 0u);
    EXPECT_EQ(ReadFile(work_.file("moved")), bytes);
    EXPECT_EQ(Direct(kFtaMoveFileToDepot, Obj("back", work_.file("moved"))).first, 0u);
    EXPECT_FALSE(fs::exists(work_.file("moved")));
    EXPECT_EQ(Async(kFtaDeleteObject, "((string) \"back\" (objid) 1.2.3 (objid) 4.1.1.1)").first,
              0u);
    EXPECT_EQ(Direct(kFtaDeleteObject, "((string) \"back\" (objid) 1.2.3 (objid) 4.1.1.1)").first,
              12391u);
    EXPECT_FALSE(fs::exists("fagent1_1.2.3_back"));
    // Transfers through the direct path start nothing.
    EXPECT_EQ(Direct(kFtaCopyObject, "((string) \"a\" (objid) 1.2.3 (objid) 4.1.1.9)").first, 0u);
    EXPECT_EQ(
        Direct(kFtaAcceptChunk, "((string) \"a\" (objid) 1.2.3 (uint) 0 (uint) 1 (octstr) 61:62)")
            .first,
        0u);
    EXPECT_TRUE(g_requests.empty());
    EXPECT_EQ(Async(kFtaNotify, "((string) \"a\" (objid) 1.2.3)").first, 0u);
    EXPECT_EQ(qortest::Logged(kLogModuleFileTransfer).size(), 1u);
}

TEST_F(FileTransfer, PathCommandsOnlyForTheLocalAgent) {
    WriteFile(work_.file("secret"), "secret");
    WriteFile(work_.file("in"), "mine");
    ASSERT_EQ(Direct(kFtaCopyFileToDepot, Obj("mine", work_.file("in"))).first, 0u);
    for (uint32_t command :
         {kFtaCopyFileFromDepot, kFtaMoveFileFromDepot, kFtaCopyFileToDepot, kFtaMoveFileToDepot}) {
        EXPECT_EQ(Async(command, Obj("mine", work_.file("secret")), kOther).first,
                  kReplyNotPermitted)
            << command;
        // The direct path is local by nature; its entry point checks all the same.
        Message* m = Request(command, Obj("mine", work_.file("secret")), kOther);
        FileTransferRequestDirect(DispatchGetAdapter(module_), m);
        EXPECT_EQ(MessageReplyGetStatus(m), kReplyNotPermitted) << command;
        MessageDelete(m);
    }
    EXPECT_EQ(ReadFile(work_.file("secret")), "secret");
    EXPECT_EQ(ReadFile("fagent1_1.2.3_mine"), "mine");
    EXPECT_EQ(Direct(kFtaListDepot, "((objid) 4.1.1.1)").second,
              "((\"mine\", <ID>1.2.3, \"fagent1_1.2.3_mine\", 4, ()))");
    EXPECT_TRUE(g_requests.empty());
}

TEST_F(FileTransfer, MalformedRequests) {
    struct Case {
        uint32_t command;
        const char* value;
    };
    const Case cases[] = {
        {kFtaAcceptChunk, "((string) \"a\" (objid) 1 (uint) 0 (uint) 1)"},
        {kFtaAcceptChunk, "((string) \"a\" (objid) 1 (uint) 0 (int) 1 (octstr) 61:62)"},
        {kFtaListDepot, "()"},
        {kFtaListDepot, "((string) \"a\")"},
        {kFtaListDepot, "((objid) 1 (uint) 3)"},
        {kFtaListDepot, "((objid) 1 (objid) 2 (string) \"a\")"},
        {kFtaListDepot, "((objid) 1 (objid) 2 (objid) 3 (objid) 4)"},
        {kFtaCopyFileFromDepot, "((string) \"a\" (objid) 1)"},
        {kFtaMoveFileToDepot, "((string) \"a\" (objid) 1 (objid) 2)"},
        {kFtaCopyObject, "((string) \"a\" (objid) 1)"},
        {kFtaMoveObject, "((string) \"a\" (objid) 1 (objid) 4.1.1.9 (objid) 4.1.1.9)"},
        {kFtaCopyObject, "((string) \"a\" (objid) 1 (objid) 2 (objid) 3 (uint) 4)"},
        {kFtaCopyObject,
         "((string) \"a\" (objid) 1 (objid) 2 (objid) 3 (objid) 4 (objid) 5 "
         "(objid) 6)"},
        {kFtaDeleteObject, "((string) \"a\" (objid) 1 (string) \"x\")"},
        {12395, "()"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Async(c.command, c.value).first, kReplyWrongParamType) << c.value;
        EXPECT_EQ(Direct(c.command, c.value).first, kReplyNoSuchItem) << c.value;
    }
    std::vector<std::string> invalid;
    for (const std::string& e : qortest::Logged(kLogModuleFileTransfer))
        if (e.rfind("40/6/16", 0) == 0) invalid.push_back(e);
    EXPECT_EQ(invalid.size(), 2u);  // the unknown command, on both paths
    EXPECT_TRUE(g_requests.empty());
}

TEST_F(FileTransfer, CopyToHereOfAnObjectHeldHereAsksNoOne) {
    WriteFile(work_.file("in"), "x");
    ASSERT_EQ(Direct(kFtaCopyFileToDepot, Obj("o", work_.file("in"))).first, 0u);
    EXPECT_EQ(Async(kFtaCopyObject, "((string) \"o\" (objid) 1.2.3 (objid) 4.1.1.9)").first,
              12381u);
    EXPECT_EQ(Async(kFtaMoveObject, "((string) \"o\" (objid) 1.2.3 (objid) 4.1.1.9)").first,
              12371u);
    EXPECT_TRUE(g_requests.empty());
    // For another object the holder is asked, with the requester as client.
    EXPECT_EQ(Async(kFtaCopyObject, "((string) \"p\" (objid) 1.2.3 (objid) 4.1.1.9)").first,
              99999u);  // answered when the holder answers
    ASSERT_EQ(g_requests.size(), 1u);
    Message* out = g_requests.front();
    EXPECT_EQ(MessageRequestGetCommand(out), kFtaCopyObject);
    EXPECT_EQ(MessageGetSecurityLvl(out), kSecurityEncrypted);
    EXPECT_EQ(MessageGetGuarantyLvl(out), kGuarantyMinimal);
    EXPECT_EQ(qortest::Print(MessageGetValue(out)),
              "(\"p\", <ID>1.2.3, <ID>4.1.1.9, <ID>4.1.1.1, <ID>1.2.3.18)");
    ObjId *agent = nullptr, *adapter = nullptr;
    MessageGetDestination(out, &agent, &adapter);
    EXPECT_STREQ(ObjIdRawString(agent), kOther);
    EXPECT_EQ(ObjIdCmp(adapter, module_), 0);
    // A name too long to travel is refused before anyone is asked.
    const std::string longName(2500, 'n');
    EXPECT_EQ(Async(kFtaCopyObject, "((string) \"" + longName + "\" (objid) 1.2.3 (objid) 4.1.1.9)")
                  .first,
              12382u);
    EXPECT_EQ(Direct(kFtaCopyFileToDepot, Obj(longName.c_str(), work_.file("in"))).first, 12353u);
    EXPECT_EQ(g_requests.size(), 1u);
}

}  // namespace
