// Transfers between two file-transfer adapters, each the adapter of its own
// agent, joined by a message path in the test that hands each message to the
// adapter of its destination agent.
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "agent/adapters/depot/depot.h"
#include "agent/adapters/depot/fta.h"
#include "agent/kernel/crypt/sealhold.h"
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

constexpr const char* kA = "4.1.1.1";
constexpr const char* kB = "4.1.1.2";
constexpr const char* kPeer = "4.1.1.7";  // a crafted peer without an adapter
constexpr const char* kClient = "1.2.3.18";

std::deque<Message*> g_queue;
uint32_t g_id = 1000;

int Queue(Message* m) {
    if (MessageGetType(m) == kMessageRequest) MessageSetId(m, ++g_id);
    g_queue.push_back(m);
    return 0;
}

// The road behind the hold of sealed requests, as the agent wires it: a
// request is "sealed" (copied) in delivery's pass and goes to "routing",
// which puts it on the wire: back in the queue, marked as sent.
std::set<Message*> g_onWire;

int ToWire(const char*, ObjVal* sealed) {
    Message* m = _ObjValCreate();
    ObjValCpy(m, sealed);
    g_onWire.insert(m);
    g_queue.push_back(m);
    return 0;
}

int SealAndSend(const char* peer, uint32_t, ObjVal* list, uint32_t) {
    return SealHoldNetwork(peer, list);
}

UniquePtr<ObjId> Id(const std::string& text) {
    return UniquePtr<ObjId>{ObjIdCreate(text.c_str())};
}

std::string AgentOf(Message* m, bool destination) {
    ObjId* agent = nullptr;
    if (destination)
        MessageGetDestination(m, &agent, nullptr);
    else
        MessageGetSource(m, &agent, nullptr);
    return agent != nullptr ? ObjIdRawString(agent) : "";
}

std::string Bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

class Transfer : public ::testing::Test {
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
        module_ = GetModule("FileTransfer");
        ASSERT_EQ(DispatchSetup(kDispatchSlotRequest, Queue), 0);
        ASSERT_EQ(DispatchSetup(kDispatchSlotReply, Queue), 0);
        DispatchInit();
        if (startBoth_) {
            Start(kA);
            Start(kB);
        }
        qortest::capturedEvents.clear();
    }
    void TearDown() override {
        for (auto& [agent, adapter] : agents_) Stop(agent);
        for (Message* m : g_queue) MessageDelete(m);
        g_queue.clear();
        for (Message* m : outside_) MessageDelete(m);
        outside_.clear();
        g_onWire.clear();
        SealHoldSetup(nullptr, nullptr);
        ReplyCallBackClear();
        DispatchExit();
        ResetLocalRobot(nullptr);
    }

    // Starts (or starts again) the adapter of agent; its depot is "F" and
    // the agent's digits, so both depots share the working folder.
    void Start(const std::string& agent) {
        ASSERT_EQ(SetLocalRobot(agent.c_str()), 0);
        UniquePtr<ObjVal>& adapter = agents_[agent];
        adapter.reset(_ObjValCreate());
        UniquePtr<ObjVal> params{_ObjValCreate()};
        ObjValGrowString(params.get(), agent.c_str());
        FileTransferInit(adapter.get(), params.get());
    }
    void Stop(const std::string& agent) {
        ASSERT_EQ(SetLocalRobot(agent.c_str()), 0);
        FileTransferExit(agents_[agent].get(), nullptr);
    }
    ObjVal* Adapter(const std::string& agent) { return agents_[agent].get(); }
    ObjVal* DepotOf(const std::string& agent) { return ItemList(Adapter(agent), 0); }
    uint32_t States(const std::string& agent) { return ObjValDim(ItemList(Adapter(agent), 2)); }

    // Hands each queued message to its destination's adapter; those for other
    // adapters are kept in outside_. filter may keep a message from its
    // destination (true: the filter took it). Steps taken.
    int Pump(const std::function<bool(Message*)>& filter = nullptr, int limit = 1000000) {
        int steps = 0;
        while (!g_queue.empty() && steps < limit) {
            Message* m = g_queue.front();
            g_queue.pop_front();
            ++steps;
            // With the hold wired, a request goes through delivery's pass
            // first: sealed, then held or put on the wire.
            if (SealHoldReady() && MessageGetType(m) == kMessageRequest && g_onWire.erase(m) == 0) {
                EXPECT_EQ(SealHoldSeal(AgentOf(m, true).c_str(), kSecurityEncrypted, m, 1), 0);
                MessageDelete(m);
                continue;
            }
            if (filter && filter(m)) continue;
            const std::string to = AgentOf(m, true);
            ObjId* adapter = nullptr;
            MessageGetDestination(m, nullptr, &adapter);
            auto it = agents_.find(to);
            if (it == agents_.end() || ObjIdCmp(adapter, module_) != 0) {
                outside_.push_back(m);
                continue;
            }
            EXPECT_EQ(SetLocalRobot(to.c_str()), 0);
            EXPECT_EQ(MessageGetSecurityLvl(m), kSecurityEncrypted);
            if (MessageGetType(m) == kMessageRequest)
                FileTransferRequest(it->second.get(), m);
            else
                FileTransferReply(it->second.get(), m);
        }
        return steps;
    }

    // A request to agent at's adapter from adapter `fromAdapter` of agent `from`.
    void Ask(const std::string& at, uint32_t command, const std::string& value,
             const std::string& from, const char* fromAdapter = kClient) {
        ASSERT_EQ(SetLocalRobot(at.c_str()), 0);
        ObjVal* v = nullptr;
        Message* m = MessageRequestCreate(&v);
        MessageRequestSetVersion(m, 1);
        MessageRequestSetCommand(m, command);
        MessageSetId(m, ++g_id);
        MessageSetSource(m, Id(from).get(), Id(fromAdapter).get());
        MessageSetDestination(m, Id(at).get(), module_);
        MessageSetSecurityLvl(m, kSecurityEncrypted);
        UniquePtr<ObjVal> parsed{qortest::Parse(value)};
        ObjValCpy(v, parsed.get());
        FileTransferRequest(Adapter(at), m);
    }
    // Puts a file into agent's depot.
    void Hold(const std::string& agent, const char* name, const std::string& bytes) {
        WriteFile(work_.file("import"), bytes);
        ASSERT_EQ(
            DepotCopyFileTo(DepotOf(agent), name, Id("1.2.3").get(), work_.file("import").c_str()),
            0);
    }
    std::string FileOf(const std::string& agent, const char* name) {
        UniquePtr<ObjVal> e{_ObjValCreate()};
        if (DepotGetEntry(DepotOf(agent), name, Id("1.2.3").get(), e.get()) != 0) return "<none>";
        const ObjValItem* state = ObjValQueryVal(e.get(), DEPOT_STATE);
        if (ObjValDim(static_cast<ObjVal*>(state->v.p)) != 0) return "<in transfer>";
        const ObjValItem* it = ObjValQueryVal(e.get(), DEPOT_HASHEDNAME);
        return ReadFile(static_cast<const char*>(it->v.p));
    }
    // The messages that left for other adapters, as "command/status value".
    std::vector<std::string> Outside() {
        std::vector<std::string> out;
        for (Message* m : outside_) {
            const bool request = MessageGetType(m) == kMessageRequest;
            out.push_back((request ? "request " + std::to_string(MessageRequestGetCommand(m))
                                   : "reply " + std::to_string(MessageReplyGetStatus(m))) +
                          " " + qortest::Print(MessageGetValue(m)));
            MessageDelete(m);
        }
        outside_.clear();
        return out;
    }
    bool NoSideFiles() {
        for (const auto& e : fs::directory_iterator("."))
            if (e.path().filename().string().find('#') != std::string::npos) return false;
        return true;
    }
    // A chunk from the crafted peer to agent A.
    void Chunk(const char* name, uint32_t seq, uint32_t count, size_t bytes) {
        std::string hex = ":";
        if (bytes > 0) {
            hex.clear();
            for (size_t i = 0; i < bytes; ++i) hex += i == 0 ? "61" : ":61";
        }
        Ask(kA, kFtaAcceptChunk,
            std::string("((string) \"") + name + "\" (objid) 1.2.3 (uint) " + std::to_string(seq) +
                " (uint) " + std::to_string(count) + " (octstr) " + hex + ")",
            kPeer, "1.2.3.25");
        Pump();
    }

    bool startBoth_ = true;
    qortest::Scratch work_{qortest::kEnter};
    ObjId* module_ = nullptr;
    std::map<std::string, UniquePtr<ObjVal>> agents_;
    std::vector<Message*> outside_;
};

TEST_F(Transfer, CopiesAndMovesArriveWhole) {
    struct Case {
        size_t size;
        bool move;
    };
    unsigned seed = 1;
    for (const Case c : {Case{0, false}, Case{30000, false}, Case{60000, true}, Case{100001, true},
                         Case{29999, false}}) {
        const std::string name = "obj" + std::to_string(c.size);
        const std::string bytes = Bytes(c.size, seed++);
        Hold(kB, name.c_str(), bytes);
        // A client on A asks A to fetch the object from B.
        Ask(kA, c.move ? kFtaMoveObject : kFtaCopyObject,
            "((string) \"" + name + "\" (objid) 1.2.3 (objid) 4.1.1.2)", kA);
        Pump();
        EXPECT_EQ(FileOf(kA, name.c_str()), bytes) << c.size;
        EXPECT_EQ(FileOf(kB, name.c_str()), c.move ? "<none>" : bytes) << c.size;
        // The client's request is answered when the holder starts; the
        // notice comes at the end.
        EXPECT_EQ(Outside(), (std::vector<std::string>{
                                 "reply 0 ()", "request 12300 (\"" + name + "\", <ID>1.2.3)"}))
            << c.size;
        EXPECT_EQ(States(kA), 0u);
        EXPECT_EQ(States(kB), 0u);
    }
    EXPECT_EQ(DepotGetSize(DepotOf(kA)), 0u + 30000 + 60000 + 100001 + 29999);
    EXPECT_EQ(DepotGetSize(DepotOf(kB)), 0u + 30000 + 29999);
    EXPECT_TRUE(NoSideFiles());
    // The client rows go with the finished sends.
    UniquePtr<ObjVal> row{_ObjValCreate()};
    EXPECT_EQ(DepotGetClient(DepotOf(kB), "obj0", Id("1.2.3").get(), Id(kA).get(), row.get()), 1);
}

TEST_F(Transfer, ListAndDeleteAtAnotherAgent) {
    Hold(kB, "x", "xyz");
    Ask(kA, kFtaListDepot, "((objid) 4.1.1.2)", kA);
    Pump();
    EXPECT_EQ(Outside(),
              std::vector<std::string>{"reply 0 ((\"x\", <ID>1.2.3, \"f4112_1.2.3_x\", 3, ()))"});
    Ask(kA, kFtaDeleteObject, "((string) \"x\" (objid) 1.2.3 (objid) 4.1.1.2)", kA);
    Pump();
    EXPECT_EQ(Outside(), std::vector<std::string>{"reply 0 ()"});
    EXPECT_EQ(FileOf(kB, "x"), "<none>");
    // Path commands forwarded by another agent are refused there.
    WriteFile(work_.file("secret"), "s");
    Ask(kB, kFtaCopyFileToDepot,
        "((string) \"s\" (objid) 1.2.3 (string) \"" + work_.file("secret") + "\")", kA);
    Pump();
    EXPECT_EQ(Outside(), std::vector<std::string>{"reply 20 ()"});
    EXPECT_EQ(FileOf(kB, "s"), "<none>");
}

TEST_F(Transfer, SenderOutcomes) {
    const std::string bytes = Bytes(90000, 7);
    Hold(kB, "o", bytes);
    // The first chunk's delivery times out: the sender keeps its state and
    // the depot status, and the client is not told.
    auto timeout = [&](Message* m) {
        if (MessageGetType(m) != kMessageRequest || MessageRequestGetCommand(m) != kFtaAcceptChunk)
            return false;
        MessageRequest2Reply(m, kReplyTimedOut, nullptr);
        g_queue.push_back(m);
        return true;
    };
    Ask(kA, kFtaCopyObject, "((string) \"o\" (objid) 1.2.3 (objid) 4.1.1.2)", kA);
    Pump(timeout);
    EXPECT_EQ(States(kB), 1u);
    UniquePtr<ObjVal> status{_ObjValCreate()};
    ASSERT_EQ(DepotGetStatus(DepotOf(kB), "o", Id("1.2.3").get(), status.get()), 0);
    EXPECT_EQ(qortest::Print(status.get()), "(\"Sending To:\", <ID>4.1.1.1, 0)");
    EXPECT_EQ(Outside(), std::vector<std::string>{"reply 0 ()"});  // the transfer started
    // A repeated request starts again from the first chunk.
    Ask(kA, kFtaCopyObject, "((string) \"o\" (objid) 1.2.3 (objid) 4.1.1.2)", kA);
    Pump();
    EXPECT_EQ(FileOf(kA, "o"), bytes);
    EXPECT_EQ(States(kB), 0u);
    EXPECT_EQ(Outside(),
              (std::vector<std::string>{"reply 0 ()", "request 12300 (\"o\", <ID>1.2.3)"}));

    // The receiver refuses (it holds the object already): the sender drops
    // the transfer for good.
    Ask(kB, kFtaCopyObject, "((string) \"o\" (objid) 1.2.3 (objid) 4.1.1.2 (objid) 4.1.1.1)", kB);
    Pump();
    EXPECT_EQ(States(kB), 0u);
    EXPECT_EQ(FileOf(kA, "o"), bytes);
    bool fatal = false;
    for (const std::string& e : qortest::Logged(kLogModuleFileTransfer))
        fatal = fatal || e.rfind("25/4/16", 0) == 0;
    EXPECT_TRUE(fatal);
}

TEST_F(Transfer, ARestartedSendIgnoresRepliesOfTheEarlierRun) {
    const std::string bytes = Bytes(150000, 9);
    Hold(kB, "o", bytes);
    Ask(kA, kFtaCopyObject, "((string) \"o\" (objid) 1.2.3 (objid) 4.1.1.2)", kA);
    // Deliver the forward and two chunks, then hold the third chunk's reply
    // back while the transfer is asked for again.
    std::vector<Message*> held;
    int repliesToB = 0;
    auto hold = [&](Message* m) {
        if (MessageGetType(m) == kMessageReply && AgentOf(m, true) == kB && ++repliesToB == 3) {
            held.push_back(m);
            return true;
        }
        return false;
    };
    Pump(hold);
    ASSERT_EQ(held.size(), 1u);
    Ask(kA, kFtaCopyObject, "((string) \"o\" (objid) 1.2.3 (objid) 4.1.1.2)", kA);
    for (Message* m : held) g_queue.push_back(m);  // the stale reply arrives late
    Pump();
    EXPECT_EQ(FileOf(kA, "o"), bytes);
    EXPECT_EQ(States(kA), 0u);
    EXPECT_EQ(States(kB), 0u);
    EXPECT_TRUE(NoSideFiles());
}

TEST_F(Transfer, CraftedChunksAreRefusedAndLeaveNothing) {
    struct Case {
        const char* what;
        std::vector<std::array<uint32_t, 3>> chunks;  // seq, count, bytes
        uint32_t last;                                // status of the last one
    };
    const std::vector<Case> cases = {
        {"oversize", {{0, 2, 30001}}, kFtaChunkTooLarge},
        {"no count", {{0, 0, 10}}, kFtaChunkCountInvalid},
        {"count past 4 GiB", {{0, kFtaMaxChunks + 1, 10}}, kFtaChunkCountInvalid},
        {"sequence jump", {{0, 3, 30000}, {2, 3, 30000}}, kFtaChunkOutOfOrder},
        {"middle first", {{1, 3, 30000}}, kFtaChunkOutOfOrder},
        {"count changes", {{0, 3, 30000}, {1, 4, 30000}}, kFtaChunkCountInvalid},
    };
    for (const Case& c : cases) {
        for (const auto& [seq, count, bytes] : c.chunks) Chunk("crafted", seq, count, bytes);
        std::vector<std::string> out = Outside();
        ASSERT_EQ(out.size(), c.chunks.size()) << c.what;
        EXPECT_EQ(out.back(), "reply " + std::to_string(c.last) + " ()") << c.what;
        EXPECT_EQ(FileOf(kA, "crafted"), "<none>") << c.what;
        EXPECT_EQ(States(kA), 0u) << c.what;
        EXPECT_TRUE(NoSideFiles()) << c.what;
        EXPECT_EQ(DepotGetSize(DepotOf(kA)), 0u);
    }
    // A chunk past the count of a finished object: nothing to append to.
    Chunk("done", 0, 1, 3);
    Chunk("done", 1, 1, 3);
    EXPECT_EQ(Outside(), (std::vector<std::string>{"reply 0 ()", "reply 12312 ()"}));
    EXPECT_EQ(FileOf(kA, "done"), "aaa");
    // Sequence 0 again restarts a receive in progress.
    Chunk("again", 0, 2, 30000);
    Chunk("again", 0, 2, 30000);
    Chunk("again", 1, 2, 2);
    EXPECT_EQ(Outside(), (std::vector<std::string>{"reply 0 ()", "reply 0 ()", "reply 0 ()"}));
    EXPECT_EQ(FileOf(kA, "again"), std::string(30002, 'a'));
}

// The holder with the hold of sealed requests wired, as in the agent: the
// next chunk is sealed while the reply to the one in flight is awaited.
class TransferAhead : public Transfer {
  protected:
    void SetUp() override {
        Transfer::SetUp();
        SealHoldSetup(SealAndSend, ToWire);
    }
    static bool IsChunk(Message* m) {
        return MessageGetType(m) == kMessageRequest &&
               MessageRequestGetCommand(m) == kFtaAcceptChunk;
    }
    static bool IsChunkReply(Message* m) {
        return MessageGetType(m) == kMessageReply && AgentOf(m, true) == kB &&
               AgentOf(m, false) == kA;
    }
    // A client on B asks B to send the object to A.
    void SendToA(const char* name) {
        Ask(kB, kFtaCopyObject,
            std::string("((string) \"") + name +
                "\" (objid) 1.2.3 (objid) 4.1.1.2 (objid) 4.1.1.1)",
            kB);
    }
};

// Stop-and-wait on the wire: the peer never sees a chunk before it answered
// the one before; when each answer comes, the next chunk is sealed already.
TEST_F(TransferAhead, OneChunkPerReplyAndTheNextWaitsSealed) {
    const std::string bytes = Bytes(150001, 3);  // 6 chunks
    Hold(kB, "o", bytes);
    int chunks = 0, replies = 0, sealedAhead = 0;
    auto watch = [&](Message* m) {
        if (IsChunk(m)) {
            ++chunks;
            EXPECT_EQ(chunks, replies + 1) << "a chunk went before the reply to the one before";
        } else if (IsChunkReply(m)) {
            ++replies;
            sealedAhead += SealHoldKept() == 1 ? 1 : 0;
        }
        return false;
    };
    SendToA("o");
    Pump(watch);
    EXPECT_TRUE(FileOf(kA, "o") == bytes);
    EXPECT_EQ(chunks, 6);
    EXPECT_EQ(replies, 6);
    EXPECT_EQ(sealedAhead, 5);  // all but the last reply found the next chunk sealed
    EXPECT_EQ(SealHoldPending(), 0u);
    EXPECT_EQ(States(kB), 0u);
}

// A chunk answered with a refusal or a failed delivery: the chunk sealed
// ahead is dropped and never reaches the wire. A refusal ends the transfer;
// after a failed delivery a repeated request sends the object whole.
TEST_F(TransferAhead, AFailedChunkLeavesTheHeldOneUnsent) {
    const std::string bytes = Bytes(150001, 4);
    Hold(kB, "o", bytes);
    for (const uint32_t status : {uint32_t{kReplyTimedOut}, uint32_t{kFtaChunkReceiveFailed}}) {
        SCOPED_TRACE(status);
        int chunks = 0;
        auto failThird = [&](Message* m) {
            if (!IsChunk(m) || ++chunks != 3) return false;
            MessageRequest2Reply(m, status, nullptr);
            g_queue.push_back(m);
            return true;
        };
        SendToA("o");
        Pump(failThird);
        EXPECT_EQ(chunks, 3);
        EXPECT_EQ(SealHoldPending(), 0u);
        EXPECT_EQ(States(kB), status == kReplyTimedOut ? 1u : 0u);
        (void)Outside();
    }
    // The transfer asked for once more: whole, from its first chunk.
    SendToA("o");
    Pump();
    EXPECT_TRUE(FileOf(kA, "o") == bytes);
    EXPECT_EQ(SealHoldPending(), 0u);
    EXPECT_EQ(States(kB), 0u);
}

// A reply that is not the one awaited (a copy of an earlier chunk's reply
// arriving late) lets nothing go.
TEST_F(TransferAhead, AStaleReplyReleasesNothing) {
    const std::string bytes = Bytes(150001, 5);
    Hold(kB, "o", bytes);
    Message* first = nullptr;
    int replies = 0;
    size_t queuedBefore = 0, keptBefore = 0, queuedAfter = 0, keptAfter = 0;
    auto replay = [&](Message* m) {
        if (!IsChunkReply(m)) return false;
        if (++replies == 1) {
            first = _ObjValCreate();
            ObjValCpy(first, m);
        } else if (replies == 3) {
            queuedBefore = g_queue.size();
            keptBefore = SealHoldKept();
            EXPECT_EQ(SetLocalRobot(kB), 0);
            FileTransferReply(Adapter(kB), first);
            queuedAfter = g_queue.size();
            keptAfter = SealHoldKept();
        }
        return false;
    };
    SendToA("o");
    Pump(replay);
    EXPECT_EQ(keptBefore, 1u);
    EXPECT_EQ(keptAfter, 1u);
    EXPECT_EQ(queuedAfter, queuedBefore);
    EXPECT_TRUE(FileOf(kA, "o") == bytes);
    EXPECT_EQ(States(kB), 0u);
}

TEST_F(Transfer, NamesFromAPeerStayInTheDepot) {
    WriteFile(work_.file("victim"), "untouched");
    fs::create_symlink(work_.file("victim"), "f4111_1.2.3_evil");
    Chunk("evil", 0, 1, 4);
    Chunk("../../etc/x", 0, 1, 1);
    Chunk("caf\xc3\xa9/..", 0, 1, 2);
    EXPECT_EQ(Outside(), (std::vector<std::string>{"reply 0 ()", "reply 0 ()", "reply 0 ()"}));
    EXPECT_EQ(ReadFile(work_.file("victim")), "untouched");
    EXPECT_EQ(ReadFile("f4111_1.2.3_evil_1"), "aaaa");
    EXPECT_EQ(ReadFile("f4111_1.2.3_.._.._etc_x"), "a");
    EXPECT_EQ(ReadFile("f4111_1.2.3_caf___.."), "aa");
    EXPECT_FALSE(fs::exists(work_.path().parent_path() / "etc"));
}

TEST_F(Transfer, ReceiverRestartAsksForTheObjectAgain) {
    const std::string bytes = Bytes(200000, 3);
    Hold(kB, "o", bytes);
    Ask(kA, kFtaMoveObject, "((string) \"o\" (objid) 1.2.3 (objid) 4.1.1.2)", kA);
    Pump(nullptr, 8);
    ASSERT_EQ(FileOf(kA, "o"), "<in transfer>");
    // A stops: what was on the way is lost.
    Stop(kA);
    for (Message* m : g_queue) MessageDelete(m);
    g_queue.clear();
    Start(kA);
    EXPECT_EQ(FileOf(kA, "o"), "<none>");  // the partial object went
    EXPECT_TRUE(NoSideFiles());
    ASSERT_EQ(g_queue.size(), 1u);
    // The receive does not know it was a move; the holder's state does.
    EXPECT_EQ(MessageRequestGetCommand(g_queue.front()), kFtaCopyObject);
    EXPECT_EQ(qortest::Print(MessageGetValue(g_queue.front())), "(\"o\", <ID>1.2.3, <ID>4.1.1.2)");
    Pump();
    EXPECT_EQ(FileOf(kA, "o"), bytes);
    EXPECT_EQ(FileOf(kB, "o"), "<none>");
    // The client that asked first hears of the end.
    std::vector<std::string> out = Outside();
    EXPECT_EQ(out.back(), "request 12300 (\"o\", <ID>1.2.3)");
}

TEST_F(Transfer, SenderRestartResumesWithTheStoredClient) {
    const std::string bytes = Bytes(120000, 4);
    Hold(kB, "o", bytes);
    Hold(kB, "lost", "abc");
    Ask(kA, kFtaCopyObject, "((string) \"o\" (objid) 1.2.3 (objid) 4.1.1.2)", kA);
    Pump(nullptr, 5);
    // A send whose client row is gone cannot be taken up again.
    ASSERT_EQ(
        DepotSetStatus(DepotOf(kB), "lost", Id("1.2.3").get(), DEPOT_SENDING, Id(kA).get(), 0), 0);
    Stop(kB);
    for (Message* m : g_queue) MessageDelete(m);
    g_queue.clear();
    Outside();
    qortest::capturedEvents.clear();
    Start(kB);
    std::vector<std::string> events = qortest::Logged(kLogModuleFileTransfer);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].rfind("45/4/8", 0), 0u) << events[0];
    Pump();
    EXPECT_EQ(FileOf(kA, "o"), bytes);
    EXPECT_EQ(Outside(), std::vector<std::string>{"request 12300 (\"o\", <ID>1.2.3)"});
    UniquePtr<ObjVal> status{_ObjValCreate()};
    EXPECT_EQ(DepotGetStatus(DepotOf(kB), "lost", Id("1.2.3").get(), status.get()), 0);
    EXPECT_EQ(States(kB), 0u);
}

int EnvCount(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

// Both agents' processes in one, killed at random points of a transfer and
// started again: the receiver ends with the whole object or none, the holder
// keeps its copy unless the receiver has the whole object, and no partial
// or side file is left under either depot. QOR_KILL_ROUNDS sets the number
// of kills, QOR_FTA_KILL_BYTES the object's size.
class TransferKill : public Transfer {
  protected:
    TransferKill() { startBoth_ = false; }

    // The depot files of agent's depot are exactly its entries' files.
    void CheckFiles(const std::string& agent, const std::string& prefix) {
        UniquePtr<ObjVal> all{_ObjValCreate()};
        ASSERT_EQ(DepotList(DepotOf(agent), nullptr, nullptr, all.get()), 0);
        std::vector<std::string> named;
        for (uint32_t i = 0; i < ObjValDim(all.get()); ++i)
            named.push_back(static_cast<const char*>(
                ObjValQueryVal(ItemList(all.get(), i), DEPOT_HASHEDNAME)->v.p));
        for (const auto& e : fs::directory_iterator(".")) {
            const std::string n = e.path().filename().string();
            if (n.rfind(prefix, 0) != 0) continue;
            EXPECT_NE(std::find(named.begin(), named.end(), n), named.end()) << n;
        }
    }
};

TEST_F(TransferKill, KilledAtRandomPointsLosesNothing) {
    const int rounds = EnvCount("QOR_KILL_ROUNDS", 6);
    const size_t size = static_cast<size_t>(EnvCount("QOR_FTA_KILL_BYTES", 3000000));
    const unsigned seed = static_cast<unsigned>(EnvCount("QOR_KILL_SEED", 3912));
    SCOPED_TRACE("QOR_KILL_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);
    const std::string bytes = Bytes(size, seed);
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const bool move = round % 2 == 1;
        const std::string name = "o" + std::to_string(round);
        Start(kB);
        Hold(kB, name.c_str(), bytes);
        Stop(kB);
        agents_.clear();
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            Start(kA);
            Start(kB);
            Ask(kA, move ? kFtaMoveObject : kFtaCopyObject,
                "((string) \"" + name + "\" (objid) 1.2.3 (objid) 4.1.1.2)", kA);
            Pump();
            ::_exit(0);  // finished before the kill: the round checks the end state
        }
        ::usleep(static_cast<useconds_t>(rng() % 4 == 0 ? 100000 + rng() % 400000
                                                        : 2000 + rng() % 100000));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // Both start again; what they recover runs to its end.
        Start(kA);
        Start(kB);
        Pump();
        const std::string atA = FileOf(kA, name.c_str()), atB = FileOf(kB, name.c_str());
        const bool whole = atA == bytes, kept = atB == bytes;
        SCOPED_TRACE(std::string(move ? "move" : "copy") + ", receiver " +
                     (whole             ? "whole"
                      : atA.size() < 20 ? atA
                                        : "partial") +
                     ", holder " +
                     (kept              ? "whole"
                      : atB.size() < 20 ? atB
                                        : "partial"));
        if (atA == "<none>") {
            EXPECT_TRUE(kept) << "the holder lost the object";
        } else {
            EXPECT_TRUE(whole) << "a partial object at the receiver";
            // A copy stays at the holder; a move may leave it there too
            // when the kill came between the last chunk's answer and the
            // holder's removal, never half of it.
            if (!move || atB != "<none>") {
                EXPECT_TRUE(kept);
            }
        }
        EXPECT_TRUE(NoSideFiles());
        CheckFiles(kA, "f4111_");
        CheckFiles(kB, "f4112_");
        Stop(kA);
        Stop(kB);
        agents_.clear();
        Outside();
        if (HasFailure()) return;
    }
}

}  // namespace
