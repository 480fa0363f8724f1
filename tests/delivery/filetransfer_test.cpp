// Depot objects copied and moved between two real agent processes on
// loopback (the test build gdagent), at security level 4 with keys agreed on
// the wire. Agent A runs gdftclient, which sends the jobs the test appends
// to its file "ftjobs" to A's FileTransfer adapter.
//
// QOR_FTA_BIG_MB adds an object of that many MB to the copy and move test
// (50 for the long run); QOR_FTA_KILL_MB sets the object of the kill -9
// test (default 4; 20 for the long run).
#include <cstdlib>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/agentpair.h"

namespace {

using namespace gdagents;

constexpr const char* kType = "1.2.3";

size_t envMegabytes(const char* name, size_t fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && std::atoi(v) > 0 ? static_cast<size_t>(std::atoi(v)) : fallback;
}

std::string randomBytes(size_t n, uint32_t seed) {
    std::mt19937 random(seed);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(random());
    return out;
}

// What a job got: its status and the reply's value as text.
struct Reply {
    uint32_t status = 0;
    std::string value;
};

class FileTransfer : public AgentPair {
  protected:
    FileTransfer() : AgentPair(QOR_GDAGENT, QOR_BIN_DIR, QOR_RUN_INI, "ft") {}

    // Both agents with the certificate manager's stand-in, the key exchange,
    // a depot named "agent" and the client, started.
    void Start(const std::map<std::string, std::string>& config = {}) {
        const std::string rows = InsertAdapterRow(7, "1.2.3.26", "") +
                                 InsertAdapterRow(8, "1.2.3.21", "") +
                                 InsertAdapterRow(9, "1.2.3.25", "(string) \"agent\"");
        const std::string client = InsertAdapterRow(10, "9.9.4", "");
        ASSERT_TRUE(MakeAndStart([&] {
            ASSERT_TRUE(a_->Make(portA_, kB, portB_, rows + client, config));
            ASSERT_TRUE(b_->Make(portB_, kA, portA_, rows + client, config));
            WriteFile(a_->dir() / "tracing", "agent yes\n");
            WriteFile(b_->dir() / "tracing", "agent yes\n");
        }));
    }

    // Appends a job for the client of `at` (A when null): its number. `to`
    // names another agent whose FileTransfer adapter gets it.
    uint32_t Job(uint32_t command, const std::string& value, Agent* at = nullptr,
                 const char* to = nullptr) {
        Agent& agent = at != nullptr ? *at : *a_;
        const fs::path jobs = agent.dir() / "ftjobs";
        std::string text = ReadFile(jobs);
        if (to != nullptr) text += "@" + std::string(to) + " ";
        text += std::to_string(command) + " (" + value + ")\n";
        WriteFile(jobs, text);
        return ++jobs_[&agent];
    }
    // The answer to a job; a status of 999999 when none came in time.
    Reply Answer(uint32_t job, Agent* at = nullptr, std::chrono::milliseconds limit = 60s) {
        Agent& agent = at != nullptr ? *at : *a_;
        Reply r{999999, ""};
        const std::string prefix = "reply " + std::to_string(job) + " ";
        (void)WaitFor(
            [&] {
                std::istringstream in(ReadFile(agent.dir() / "ftclient.log"));
                for (std::string line; std::getline(in, line);)
                    if (line.compare(0, prefix.size(), prefix) == 0) {
                        std::istringstream l(line.substr(prefix.size()));
                        if (!(l >> r.status)) r.status = 999999;  // "unreadable"
                        std::getline(l, r.value);
                        return true;
                    }
                return false;
            },
            limit);
        return r;
    }
    uint32_t Run(uint32_t command, const std::string& value) {
        return Answer(Job(command, value)).status;
    }
    // Whether A's client was told by agent `from` that name arrived.
    bool Notified(const std::string& from, const std::string& name,
                  std::chrono::milliseconds limit = 120s) {
        const std::string line = "notify " + from + " " + name + "\n";
        return WaitFor(
            [&] { return ReadFile(a_->dir() / "ftclient.log").find(line) != std::string::npos; },
            limit);
    }
    static std::string Names(const std::string& name, const char* holder,
                             const char* dest = nullptr) {
        std::string v = "(string) \"" + name + "\" (objid) " + kType + " (objid) " + holder;
        if (dest != nullptr) v += std::string(" (objid) ") + dest;
        return v;
    }
    // An object put into A's depot from a file of the test.
    void Put(const std::string& name, const std::string& bytes) {
        const fs::path source = dir_ / ("src-" + name);
        WriteFile(source, bytes);
        ASSERT_EQ(Run(12350, "(string) \"" + name + "\" (objid) " + kType + " (string) \"" +
                                 source.string() + "\""),
                  0u)
            << Logs();
    }
    static fs::path DepotFile(const Agent& agent, const std::string& name) {
        return agent.dir() / ("fagent_" + std::string(kType) + "_" + name);
    }
    static bool SideFileLeft(const Agent& agent) {
        for (const auto& e : fs::directory_iterator(agent.dir()))
            if (e.path().filename().string().find('#') != std::string::npos) return true;
        return false;
    }
    static size_t Count(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; ++at) n += 1;
        return n;
    }
    // The ends of both agents' logs (traces make them long) and the client's.
    std::string Logs() const {
        auto end = [](const std::string& text) {
            return text.size() > 6000 ? text.substr(text.size() - 6000) : text;
        };
        return "A:\n" + end(a_->Log()) + "\nB:\n" + end(b_->Log()) + "\nclient:\n" +
               ReadFile(a_->dir() / "ftclient.log");
    }

    std::map<Agent*, uint32_t> jobs_;
};

// Copies and moves pushed from A to B and pulled by A from B arrive byte for
// byte; a move leaves nothing at the holder; the client hears 12300 from the
// holder; A lists B's depot; a copy of an object A holds already is answered
// 12381 without a word to the holder.
TEST_F(FileTransfer, CopiesAndMovesArriveWhole) {
    std::vector<size_t> sizes{0, 30000, 60000, 3 * 1000 * 1000 + 17};
    if (const size_t big = envMegabytes("QOR_FTA_BIG_MB", 0); big > 0)
        sizes.push_back(big * 1000 * 1000);
    Start();
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string bytes = randomBytes(size, static_cast<uint32_t>(size));
        const std::string copy = "c" + std::to_string(size), move = "m" + std::to_string(size);
        Put(copy, bytes);
        Put(move, bytes);
        ASSERT_EQ(Run(12380, Names(copy, kA, kB)), 0u) << Logs();
        ASSERT_TRUE(Notified(kA, copy)) << Logs();
        ASSERT_EQ(Run(12370, Names(move, kA, kB)), 0u) << Logs();
        ASSERT_TRUE(Notified(kA, move)) << Logs();
        for (const fs::path& file :
             {DepotFile(*b_, copy), DepotFile(*b_, move), DepotFile(*a_, copy)}) {
            ASSERT_TRUE(fs::is_regular_file(file)) << file;
            EXPECT_EQ(ReadFile(file), bytes) << file;
        }
        EXPECT_FALSE(fs::exists(DepotFile(*a_, move)));
        // Pulled back from B: B is the holder and tells A's client.
        ASSERT_EQ(Run(12380, Names(move, kB)), 0u) << Logs();
        ASSERT_TRUE(Notified(kB, move)) << Logs();
        for (const fs::path& file : {DepotFile(*a_, move), DepotFile(*b_, move)}) {
            ASSERT_TRUE(fs::is_regular_file(file)) << file;
            EXPECT_EQ(ReadFile(file), bytes) << file;
        }
    }
    EXPECT_FALSE(SideFileLeft(*a_));
    EXPECT_FALSE(SideFileLeft(*b_));

    // B's depot as A sees it: every object there, with its size, none in transfer.
    const Reply list = Answer(Job(12320, "(objid) " + std::string(kB)));
    ASSERT_EQ(list.status, 0u) << Logs();
    for (size_t size : sizes)
        for (const char* kind : {"c", "m"})
            EXPECT_NE(list.value.find("\"" + std::string(kind) + std::to_string(size) + "\""),
                      std::string::npos)
                << list.value;
    EXPECT_EQ(list.value.find("Sending To:"), std::string::npos) << list.value;
    EXPECT_EQ(list.value.find("Receiving From:"), std::string::npos) << list.value;

    // A holds c30000 already: 12381, and B never hears of it.
    const size_t asked = Count(b_->Log(), "FTA: message FTA_COPYOBJECT received");
    EXPECT_EQ(Run(12380, Names("c30000", kB)), 12381u) << Logs();
    EXPECT_EQ(Count(b_->Log(), "FTA: message FTA_COPYOBJECT received"), asked);

    EXPECT_EQ(a_->Stop(), 15);
    EXPECT_EQ(b_->Stop(), 15);
}

// kill -9 of the receiver, then of the sender, at random points of a
// transfer, and a restart: each round ends with the object whole at the
// receiver, or absent there with the holder's copy intact; never a side
// file left or a partial file under a depot name, and a move never loses
// the object.
TEST_F(FileTransfer, KillNineLosesNothing) {
    const size_t size = envMegabytes("QOR_FTA_KILL_MB", 4) * 1000 * 1000;
    // B's silence after a restart is noticed soon, and A's session reset; an
    // agreement a kill cut short is given up soon too.
    Start({{"Agent absent timeout", "2"}, {"Key exchange agreement guard (sec)", "10"}});
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<size_t> point(1, size - 1);
    int whole = 0;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        const bool receiver = round < 2;
        const bool move = round % 2 == 1;
        const std::string name = "k" + std::to_string(round);
        const std::string bytes = randomBytes(size, static_cast<uint32_t>(round + 1));
        Put(name, bytes);
        ASSERT_EQ(Run(move ? 12370 : 12380, Names(name, kA, kB)), 0u) << Logs();
        // Killed once part of the object is at B.
        const size_t at = point(random);
        const fs::path side = DepotFile(*b_, name).string() + "#part";
        ASSERT_TRUE(WaitFor(
            [&] {
                std::error_code ec;
                const uintmax_t got = fs::file_size(side, ec);
                return fs::exists(DepotFile(*b_, name)) || (!ec && got >= at);
            },
            120s))
            << Logs();
        Agent& victim = receiver ? *b_ : *a_;
        victim.Kill();
        ASSERT_TRUE(victim.Start()) << victim.Log();
        const bool arrived = WaitFor(
            [&] {
                return fs::exists(DepotFile(*b_, name)) &&
                       ReadFile(DepotFile(*b_, name)) == bytes && !fs::exists(side) &&
                       (!move || !fs::exists(DepotFile(*a_, name)));
            },
            120s);
        // Never a partial object under a depot name; without the object at
        // B, A still holds it whole (a move too).
        if (arrived) whole += 1;
        if (fs::exists(DepotFile(*b_, name)))
            EXPECT_EQ(ReadFile(DepotFile(*b_, name)), bytes) << Logs();
        else
            EXPECT_EQ(ReadFile(DepotFile(*a_, name)), bytes) << Logs();
        if (!fs::exists(DepotFile(*a_, name))) {
            EXPECT_TRUE(arrived);
        }
        EXPECT_FALSE(SideFileLeft(*a_));
        EXPECT_FALSE(SideFileLeft(*b_)) << Logs();
    }
    RecordProperty("arrived_whole", whole);
    std::printf("%d of 4 rounds ended with the object whole at the receiver\n", whole);
    EXPECT_EQ(a_->Stop(), 15);
    EXPECT_EQ(b_->Stop(), 15);
}

// The text form of an octstr.
std::string Octets(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    if (bytes.empty()) return ":";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) out += ':';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// B's client plays a crafted peer towards A's FileTransfer adapter (at
// level 4, with an owner id that names B): path commands are refused 20 with
// no file touched; chunks that break the bounds are refused and leave A's
// files and depot as they were; names a peer picks stay in the depot, and a
// link planted at a depot file name is not followed.
TEST_F(FileTransfer, ACraftedPeerIsRefused) {
    Start();
    const std::string held = randomBytes(1000, 1);
    Put("held", held);
    const fs::path outside = dir_ / "outside";
    WriteFile(outside, "outside\n");
    const std::string listBefore = Answer(Job(12320, "(objid) " + std::string(kA))).value;
    auto peer = [&](uint32_t command, const std::string& value) {
        return Answer(Job(command, value, b_.get(), kA), b_.get()).status;
    };
    auto chunk = [](const std::string& name, uint32_t seq, uint32_t count,
                    const std::string& data) {
        return "(string) \"" + name + "\" (objid) " + kType + " (uint) " + std::to_string(seq) +
               " (uint) " + std::to_string(count) + " (octstr) " + Octets(data);
    };
    auto pathArgs = [](const std::string& name, const fs::path& path) {
        return "(string) \"" + name + "\" (objid) " + kType + " (string) \"" + path.string() + "\"";
    };

    // Path commands from another agent.
    EXPECT_EQ(peer(12350, pathArgs("taken", outside)), 20u);
    EXPECT_EQ(peer(12360, pathArgs("taken", outside)), 20u);
    EXPECT_EQ(peer(12330, pathArgs("held", dir_ / "stolen")), 20u);
    EXPECT_EQ(peer(12340, pathArgs("held", dir_ / "stolen")), 20u);
    EXPECT_EQ(ReadFile(outside), "outside\n");
    EXPECT_FALSE(fs::exists(dir_ / "stolen"));
    EXPECT_EQ(ReadFile(DepotFile(*a_, "held")), held);

    // Chunks out of bounds: each refused, nothing left behind.
    EXPECT_EQ(peer(12310, chunk("big", 0, 1, std::string(30001, 'x'))), 12311u);
    EXPECT_EQ(peer(12310, chunk("gap", 0, 3, std::string(30000, 'g'))), 0u);
    EXPECT_EQ(peer(12310, chunk("gap", 5, 3, std::string(30000, 'g'))), 12312u);
    EXPECT_EQ(peer(12310, chunk("late", 1, 2, "x")), 12312u);
    EXPECT_EQ(peer(12310, chunk("zero", 0, 0, "")), 12314u);
    // A whole object, then a chunk past its count: the object stays whole.
    EXPECT_EQ(peer(12310, chunk("one", 0, 1, "first")), 0u);
    EXPECT_EQ(peer(12310, chunk("one", 1, 1, "extra")), 12312u);
    EXPECT_EQ(ReadFile(DepotFile(*a_, "one")), "first");
    for (const char* gone : {"big", "gap", "late", "zero"})
        EXPECT_FALSE(fs::exists(DepotFile(*a_, gone))) << gone;
    EXPECT_FALSE(SideFileLeft(*a_));

    // Names from a peer reach the disk folded, in the depot folder.
    EXPECT_EQ(peer(12310, chunk("../../escaped", 0, 1, "up")), 0u);
    EXPECT_EQ(peer(12310, chunk("sub/dir", 0, 1, "down")), 0u);
    EXPECT_EQ(peer(12310, chunk("caf\xc3\xa9", 0, 1, "high")), 0u);
    EXPECT_EQ(ReadFile(a_->dir() / "fagent_1.2.3_.._.._escaped"), "up");
    EXPECT_EQ(ReadFile(a_->dir() / "fagent_1.2.3_sub_dir"), "down");
    EXPECT_EQ(ReadFile(a_->dir() / "fagent_1.2.3_caf__"), "high");
    EXPECT_FALSE(fs::exists(dir_ / "escaped"));
    EXPECT_FALSE(fs::exists(a_->dir().parent_path().parent_path() / "escaped"));

    // A link planted where the object's file would go is left alone.
    fs::create_symlink(outside, DepotFile(*a_, "planted"));
    EXPECT_EQ(peer(12310, chunk("planted", 0, 1, "payload")), 0u);
    EXPECT_EQ(ReadFile(outside), "outside\n");
    EXPECT_TRUE(fs::is_symlink(DepotFile(*a_, "planted")));
    EXPECT_EQ(ReadFile(a_->dir() / "fagent_1.2.3_planted_1"), "payload");

    // The held object is as it was.
    const std::string listAfter = Answer(Job(12320, "(objid) " + std::string(kA))).value;
    EXPECT_NE(listAfter.find("\"held\""), std::string::npos) << listAfter;
    EXPECT_NE(listBefore.find("\"held\""), std::string::npos) << listBefore;
    EXPECT_EQ(ReadFile(DepotFile(*a_, "held")), held);
    EXPECT_EQ(a_->Stop(), 15);
    EXPECT_EQ(b_->Stop(), 15);
}

}  // namespace
