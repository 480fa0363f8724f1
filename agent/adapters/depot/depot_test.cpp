/*
 * Tests the depot against a real record store and real files. The fixture enters a scratch folder
 * and opens a depot named "Fagent" there, so bare file names in the tests mean depot files, while
 * sources and results are reached through work_. Tests act through the public functions and then
 * compare the return code, the printed entry, the bytes on disk and the total. Closing and
 * reopening the depot within a test stands for a restart, and the last test kills a child process
 * in the middle of imports to check recovery.
 */
#include "agent/adapters/depot/depot.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "agent/adapters/depot/streams.h"
#include "foundation/runtime/qorlog.h"
#include "foundation/store/fdqorio.h"
#include "foundation/store/fire.h"
#include "foundation/values/objvalascii.h"
#include "tests/support/files.h"
#include "tests/support/logcapture.h"
#include "tests/support/scratch.h"
#include "tests/support/valuetext.h"

namespace fs = std::filesystem;
using qor::UniquePtr;
using qortest::ReadFile;
using qortest::WriteFile;

namespace {

// The result is often used as a temporary, as in Id("5.1").get(). It lives until the end of the
// full expression, so the pointer stays valid for the call it is passed to.
UniquePtr<ObjId> Id(const char* text) {
    return UniquePtr<ObjId>{ObjIdCreate(text)};
}

class Depot : public ::testing::Test {
  protected:
    // The store is started before its QORIO driver, and TearDownTestSuite ends them in the
    // opposite order. This happens once for the fixture's tests, while the depot is opened anew
    // for each.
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
    void SetUp() override { Open("Fagent"); }
    void TearDown() override { Close(); }

    void Open(const char* name) {
        depot_.reset(_ObjValCreate());
        if (name != nullptr) ObjValGrowString(depot_.get(), name);
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_NE(DepotInit(depot_.get()), nullptr);
    }
    void Close() {
        if (depot_) DepotExit(depot_.get());
        // Leaves a null pointer, so a test may close the depot itself and TearDown then finds
        // nothing to do.
        depot_.reset();
    }
    std::string Entry(const char* name, const char* type = "1.2.3") {
        UniquePtr<ObjVal> e{_ObjValCreate()};
        // Any failure of DepotGetEntry gives this text, which lets a test compare a missing entry
        // like a printed one.
        if (DepotGetEntry(depot_.get(), name, Id(type).get(), e.get()) != 0) return "<none>";
        return qortest::Print(e.get());
    }
    std::string File(const char* name, const char* type = "1.2.3") {
        UniquePtr<ObjVal> e{_ObjValCreate()};
        if (DepotGetEntry(depot_.get(), name, Id(type).get(), e.get()) != 0) return "";
        const ObjValItem* it = ObjValQueryVal(e.get(), DEPOT_HASHEDNAME);
        return static_cast<const char*>(it->v.p);
    }
    int CopyIn(const char* name, const std::string& path, const char* type = "1.2.3") {
        return DepotCopyFileTo(depot_.get(), name, Id(type).get(), path.c_str());
    }

    // Declared before depot_, so it is destroyed after it and the folder outlives the depot value.
    qortest::Scratch work_{qortest::kEnter};
    UniquePtr<ObjVal> depot_;
};

TEST(DepotName, Folding) {
    UniquePtr<ObjId> t{ObjIdCreate("1.2.3")};
    struct Case {
        const char* depot;
        std::string name;
        std::string file;
    };
    // The prefix "f_1.2.3_" takes 8 bytes, so 119 of the 200 letters fit within the limit of 127.
    const std::string longName(200, 'x');
    // In the second case the byte 0xe9 and both slashes each become '_', while the dots stay. The
    // two cases without a depot name keep the leading underscore.
    for (const Case& c : {
             Case{"Fagent", "Report 1", "fagent_1.2.3_report_1"},
             Case{"Fagent", "caf\xe9/../x", "fagent_1.2.3_caf__.._x"},
             Case{"", "a", "_1.2.3_a"},
             Case{nullptr, "..", "_1.2.3_.."},
             Case{"F", longName, ("f_1.2.3_" + longName).substr(0, 127)},
         })
        EXPECT_EQ(DepotCreateName(c.depot, t.get(), c.name.c_str()), c.file) << c.name;
}

TEST_F(Depot, CopyInAndOutLeavesFilesWholeAndTheTotalRight) {
    const std::string bytes(60000, 'q');
    WriteFile(work_.file("in"), bytes);
    ASSERT_EQ(CopyIn("Report 1", work_.file("in")), 0);
    EXPECT_EQ(File("Report 1"), "fagent_1.2.3_report_1");
    EXPECT_EQ(ReadFile("fagent_1.2.3_report_1"), bytes);
    EXPECT_EQ(DepotGetSize(depot_.get()), 60000u);
    // The entry is found before any file is touched.
    WriteFile(work_.file("in"), "other");
    // The source now holds different bytes, so a wrongly repeated import would show in the depot
    // file. The move below must also leave its source in place.
    EXPECT_EQ(CopyIn("Report 1", work_.file("in")), 4);
    EXPECT_EQ(
        DepotMoveFileTo(depot_.get(), "Report 1", Id("1.2.3").get(), work_.file("in").c_str()), 4);
    EXPECT_EQ(ReadFile(work_.file("in")), "other");
    EXPECT_EQ(ReadFile("fagent_1.2.3_report_1"), bytes);
    // The name is new, so the check for an existing entry passes and the missing source decides
    // the result.
    EXPECT_EQ(CopyIn("x", work_.file("missing")), 1);

    ASSERT_EQ(
        DepotCopyFileFrom(depot_.get(), "Report 1", Id("1.2.3").get(), work_.file("out").c_str()),
        0);
    EXPECT_EQ(ReadFile(work_.file("out")), bytes);
    EXPECT_EQ(DepotCopyFileFrom(depot_.get(), "nope", Id("1.2.3").get(), work_.file("o").c_str()),
              1);
    // Moving out undoes the import completely: file and entry are gone and the total returns from
    // 60000 to 0.
    ASSERT_EQ(
        DepotMoveFileFrom(depot_.get(), "Report 1", Id("1.2.3").get(), work_.file("moved").c_str()),
        0);
    EXPECT_EQ(ReadFile(work_.file("moved")), bytes);
    EXPECT_FALSE(fs::exists("fagent_1.2.3_report_1"));
    EXPECT_EQ(Entry("Report 1"), "<none>");
    EXPECT_EQ(DepotGetSize(depot_.get()), 0u);
}

TEST_F(Depot, MoveInRenamesAndNeverReplaces) {
    WriteFile(work_.file("a"), "A");
    ASSERT_EQ(DepotMoveFileTo(depot_.get(), "a", Id("5.1").get(), work_.file("a").c_str()), 0);
    EXPECT_FALSE(fs::exists(work_.file("a")));
    EXPECT_EQ(ReadFile("fagent_5.1_a"), "A");
    // A file already at the folded name is not an entry's: the new object
    // takes another name and both files stay.
    WriteFile("fagent_5.1_b", "stranger");
    WriteFile(work_.file("b"), "B");
    ASSERT_EQ(DepotMoveFileTo(depot_.get(), "b", Id("5.1").get(), work_.file("b").c_str()), 0);
    // The file on disk makes takenName reject the plain name although no entry uses it, so the
    // first suffix is chosen.
    EXPECT_EQ(File("b", "5.1"), "fagent_5.1_b_1");
    EXPECT_EQ(ReadFile("fagent_5.1_b"), "stranger");
    EXPECT_EQ(ReadFile("fagent_5.1_b_1"), "B");
}

TEST_F(Depot, CollidingNamesGetTheirOwnFiles) {
    WriteFile(work_.file("one"), "first");
    WriteFile(work_.file("two"), "second");
    ASSERT_EQ(CopyIn("Report 1", work_.file("one")), 0);
    // "Report 1" and "report_1" are different keys but fold to the same file name, so the second
    // object gets a suffix of its own.
    ASSERT_EQ(CopyIn("report_1", work_.file("two")), 0);
    EXPECT_EQ(File("Report 1"), "fagent_1.2.3_report_1");
    EXPECT_EQ(File("report_1"), "fagent_1.2.3_report_1_1");
    ASSERT_EQ(DepotDeleteObject(depot_.get(), "Report 1", Id("1.2.3").get()), 0);
    // Deleting one object must not touch the file of the other that shares its folded name.
    EXPECT_EQ(ReadFile("fagent_1.2.3_report_1_1"), "second");
    EXPECT_EQ(DepotDeleteObject(depot_.get(), "Report 1", Id("1.2.3").get()), 1);
    // Only the six bytes of "second" are left in the total.
    EXPECT_EQ(DepotGetSize(depot_.get()), 6u);
}

TEST_F(Depot, LinkPlantedAtTheDepotNameIsNeverFollowed) {
    WriteFile(work_.file("victim"), "untouched");
    // The link stands exactly where the import would first put its file. The name check sees the
    // link itself and not its target, so the import moves on to the suffix "_1".
    fs::create_symlink(work_.file("victim"), "fagent_1.2.3_x");
    WriteFile(work_.file("in"), "data");
    ASSERT_EQ(CopyIn("x", work_.file("in")), 0);
    EXPECT_EQ(File("x"), "fagent_1.2.3_x_1");
    EXPECT_EQ(ReadFile(work_.file("victim")), "untouched");
}

TEST_F(Depot, ReceiveAndSendStates) {
    UniquePtr<ObjId> type = Id("1.2.3"), p1 = Id("4.1.1.2"), p2 = Id("4.1.1.3");
    ObjVal* d = depot_.get();
    ASSERT_EQ(DepotReceiveObject(d, "o", type.get(), p1.get(), 0), 0);
    EXPECT_EQ(Entry("o"),
              "(\"o\", <ID>1.2.3, \"fagent_1.2.3_o\", 0, (\"Receiving From:\", <ID>4.1.1.2, 0))");
    WriteFile(qor::DepotSideName("fagent_1.2.3_o"), "partial");
    // The same peer restarts it (the partial file goes); another refuses.
    ASSERT_EQ(DepotReceiveObject(d, "o", type.get(), p1.get(), 1), 0);
    // The restart deleted the old entry together with its part file before adding the new one.
    EXPECT_FALSE(fs::exists(qor::DepotSideName("fagent_1.2.3_o")));
    EXPECT_EQ(DepotReceiveObject(d, "o", type.get(), p2.get(), 0), 1);
    // The object is still being received, so it cannot be marked as being sent.
    EXPECT_EQ(DepotSendObject(d, "o", type.get(), p2.get(), 0), 2);
    // Complete: a new receive finds it there.
    ASSERT_EQ(DepotClearStatus(d, "o", type.get()), 0);
    EXPECT_EQ(DepotReceiveObject(d, "o", type.get(), p1.get(), 0), 2);
    // Sending.
    EXPECT_EQ(DepotSendObject(d, "none", type.get(), p2.get(), 0), 1);
    ASSERT_EQ(DepotSendObject(d, "o", type.get(), p2.get(), 1), 0);
    EXPECT_EQ(DepotSendObject(d, "o", type.get(), p2.get(), 1), 0);
    // Peer and text match but the move flag differs, which is enough for a refusal; the next line
    // keeps the flag and changes the peer instead.
    EXPECT_EQ(DepotSendObject(d, "o", type.get(), p2.get(), 0), 2);
    EXPECT_EQ(DepotSendObject(d, "o", type.get(), p1.get(), 1), 2);
    // Here the peer does match, but the state says sending. A receive may restart only a receive.
    EXPECT_EQ(DepotReceiveObject(d, "o", type.get(), p2.get(), 0), 1);
    EXPECT_EQ(DepotSetStatus(d, "o", type.get(), DEPOT_SENDING, p1.get(), 0), 2);
    UniquePtr<ObjVal> st{_ObjValCreate()};
    ASSERT_EQ(DepotGetStatus(d, "o", type.get(), st.get()), 0);
    EXPECT_EQ(qortest::Print(st.get()), "(\"Sending To:\", <ID>4.1.1.3, 1)");
    ASSERT_EQ(DepotSetObjectSize(d, "o", type.get(), 77), 0);
    EXPECT_EQ(DepotSetObjectSize(d, "none", type.get(), 77), 1);
}

TEST_F(Depot, ClientRows) {
    UniquePtr<ObjId> type = Id("1.2.3"), peer = Id("4.1.1.2"), ca = Id("4.1.1.9"),
                     cd = Id("1.2.3.18");
    ObjVal* d = depot_.get();
    UniquePtr<ObjVal> out{_ObjValCreate()};
    EXPECT_EQ(DepotGetClient(d, "o", type.get(), peer.get(), out.get()), 1);
    ASSERT_EQ(DepotSetClient(d, "o", type.get(), peer.get(), ca.get(), cd.get()), 0);
    // Agent and adapter are swapped on purpose: the read that follows shows the first pair, which
    // proves that the existing row was kept.
    EXPECT_EQ(DepotSetClient(d, "o", type.get(), peer.get(), cd.get(), ca.get()), 1);
    ASSERT_EQ(DepotGetClient(d, "o", type.get(), peer.get(), out.get()), 0);
    EXPECT_EQ(qortest::Print(out.get()), "(<ID>4.1.1.9, <ID>1.2.3.18)");
    EXPECT_EQ(DepotDeleteClient(d, "o", type.get(), peer.get()), 0);
    EXPECT_EQ(DepotDeleteClient(d, "o", type.get(), peer.get()), 1);
}

TEST_F(Depot, EntriesSurviveARestartWithTheirTotal) {
    WriteFile(work_.file("a"), std::string(100, 'a'));
    WriteFile(work_.file("b"), std::string(250, 'b'));
    ASSERT_EQ(CopyIn("a", work_.file("a")), 0);
    ASSERT_EQ(CopyIn("b", work_.file("b"), "1.2.4"), 0);
    // What a stop can leave: a side file of a copy in progress, and the
    // entry of an import whose file never got in place.
    WriteFile("fagent_1.2.3_c#Ab12Cd", "half");
    UniquePtr<ObjVal> cut{qortest::Parse(
        "((string) \"c\" (objid) 1.2.3 (string) \"fagent_1.2.3_c\" (uint) 9 (objval) ())")};
    // Writes the entry directly and creates no file for it, just as an import interrupted after
    // its first step would leave things.
    ASSERT_EQ(DepotSetEntry(depot_.get(), cut.get()), 0);
    Close();
    Open("Fagent");
    EXPECT_FALSE(fs::exists("fagent_1.2.3_c#Ab12Cd"));
    // 100 and 250 bytes are counted. The 9 bytes of the entry without a file are not, because that
    // entry is dropped on opening.
    EXPECT_EQ(DepotGetSize(depot_.get()), 350u);
    UniquePtr<ObjVal> all{_ObjValCreate()};
    ASSERT_EQ(DepotList(depot_.get(), nullptr, nullptr, all.get()), 0);
    EXPECT_EQ(ObjValDim(all.get()), 2u);
    UniquePtr<ObjVal> some{_ObjValCreate()};
    ASSERT_EQ(DepotList(depot_.get(), nullptr, Id("1.2.4").get(), some.get()), 0);
    EXPECT_EQ(qortest::Print(some.get()), "((\"b\", <ID>1.2.4, \"fagent_1.2.4_b\", 250, ()))");
    // Record stores named after the depot.
    EXPECT_TRUE(fs::exists("Fagent.idx"));
    EXPECT_TRUE(fs::exists("CFagent.idx"));
    // The total never falls below 0.
    DepotSetSize(depot_.get(), 10);
    // The total was forced down to 10 and the object has 250 bytes, so the subtraction has to stop
    // at 0.
    ASSERT_EQ(DepotDeleteObject(depot_.get(), "b", Id("1.2.4").get()), 0);
    EXPECT_EQ(DepotGetSize(depot_.get()), 0u);
}

TEST_F(Depot, WithoutANameTheDefaultTablesStay) {
    Close();
    // Without a name the value passed to DepotInit is empty, which selects the default record
    // store names.
    Open(nullptr);
    WriteFile(work_.file("a"), "x");
    ASSERT_EQ(CopyIn("a", work_.file("a")), 0);
    EXPECT_TRUE(fs::exists("direntry.idx"));
    EXPECT_TRUE(fs::exists("client.idx"));
    EXPECT_EQ(File("a"), "_1.2.3_a");
}

// A value that is unset, not a number, zero or negative gives the fallback, so "0" cannot switch
// the rounds off.
int EnvCount(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

// Moves and copies into the depot killed at random points: every file is
// afterwards whole at its source or whole in the depot under an entry (or,
// for a copy, both), and no depot file is without its entry.
TEST_F(Depot, ImportsKilledAtRandomPointsLoseNothing) {
    const int rounds = EnvCount("QOR_KILL_ROUNDS", 10);
    // The seed fixes the sequence of delays, yet the point a kill hits still depends on how fast
    // the child runs.
    std::mt19937 rng(static_cast<unsigned>(EnvCount("QOR_KILL_SEED", 77)));
    constexpr int kFiles = 40;
    const std::string bytes(200000, 'm');
    fs::create_directories(work_.file("src"));
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The round number is part of the name, so objects kept from earlier rounds do not collide
        // with new ones.
        for (int i = 0; i < kFiles; ++i)
            WriteFile(work_.file("src/" + std::to_string(round) + "_" + std::to_string(i)), bytes);
        // Closed before the fork so that parent and child do not share an open database. Each side
        // opens its own.
        Close();
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child moves the even files as type 1.2.3 and copies the odd ones as type 2.1. It
        // ends through _exit, which skips destructors and so leaves the scratch folder to the
        // parent.
        if (pid == 0) {
            Open("Fagent");
            for (int i = 0; i < kFiles; ++i) {
                const std::string n = std::to_string(round) + "_" + std::to_string(i);
                const std::string src = work_.file("src/" + n);
                (void)(i % 2 == 0 ? DepotMoveFileTo(depot_.get(), n.c_str(), Id("1.2.3").get(),
                                                    src.c_str())
                                  : DepotCopyFileTo(depot_.get(), n.c_str(), Id("2.1").get(),
                                                    src.c_str()));
            }
            ::_exit(0);
        }
        ::usleep(static_cast<useconds_t>(rng() % 60000));
        ::kill(pid, SIGKILL);
        int status = 0;
        // The child must be gone before the parent opens the depot, or both could work on the same
        // record stores.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // Reopening performs the repair under test: side files are removed and entries without a
        // file are dropped.
        Open("Fagent");
        UniquePtr<ObjVal> all{_ObjValCreate()};
        ASSERT_EQ(DepotList(depot_.get(), nullptr, nullptr, all.get()), 0);
        std::vector<std::string> files;
        for (uint32_t i = 0; i < ObjValDim(all.get()); ++i) {
            ObjVal* e = static_cast<ObjVal*>(ObjValQueryVal(all.get(), i)->v.p);
            files.push_back(static_cast<const char*>(ObjValQueryVal(e, DEPOT_HASHEDNAME)->v.p));
            // The list also holds the objects of earlier rounds, so their files are checked again
            // after each further kill.
            EXPECT_EQ(ReadFile(files.back()), bytes) << files.back();
        }
        for (int i = 0; i < kFiles; ++i) {
            const std::string n = std::to_string(round) + "_" + std::to_string(i);
            const std::string src = work_.file("src/" + n);
            const bool inDepot = Entry(n.c_str(), i % 2 == 0 ? "1.2.3" : "2.1") != "<none>";
            // The source must be intact if the object never reached the depot, and for copies in
            // any case. A completed move is covered by the check of the depot files above.
            if (!inDepot || i % 2 == 1) {
                EXPECT_EQ(ReadFile(src), bytes) << n;
            }
        }
        for (const auto& e : fs::directory_iterator(".")) {
            const std::string n = e.path().filename().string();
            // Record stores such as "Fagent.idx" start with a capital letter and are passed over.
            // What remains must be named by an entry, side files included.
            if (n.rfind("fagent_", 0) != 0) continue;
            EXPECT_NE(std::find(files.begin(), files.end(), n), files.end()) << n;
        }
        // Stops after the first failing round, so that later rounds do not bury the failure under
        // its consequences.
        if (HasFailure()) return;
    }
}

}  // namespace
