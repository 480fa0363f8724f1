// The chunks of a transfer as a peer sees them on the wire: a test peer that
// speaks the agents' wire (frames, routing trailer, sealed messages made by
// an encryption layer of its own, delivery header) poses as agent A towards
// a real agent B (the test build gdagent with gdkeys, a depot and the
// file-transfer client), which copies depot objects to A. B seals each next
// chunk while it waits for A's answer, but A sees one chunk per answer, and
// the chunk B sealed ahead never comes when A refuses the one before.
#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "agent/kernel/crypt/crypt.h"
#include "agent/kernel/message/message.h"
#include "foundation/values/objid.h"
#include "tests/support/gdagents.h"
#include "tests/support/tcppeer.h"

namespace {

using namespace gdagents;
using namespace qor;

constexpr const char* kA = "12.2.1";
constexpr const char* kB = "12.2.2";
constexpr uint32_t kAcceptChunk = 12310;

using KeyPairs = std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>>;

std::string Hex(const std::vector<uint8_t>& b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

ObjVal* KeyList(const KeyPairs& pairs) {
    ObjVal* keys = _ObjValCreate();
    ObjVal* mac = ObjValExpand(keys);
    ObjVal* des = ObjValExpand(keys);
    for (const auto& [m, d] : pairs) {
        UniquePtr<Octstr> mo{OctstrSetData(nullptr, m.data(), static_cast<int32_t>(m.size()))};
        UniquePtr<Octstr> dout{OctstrSetData(nullptr, d.data(), static_cast<int32_t>(d.size()))};
        ObjValGrowOctstr(mac, mo.get());
        ObjValGrowOctstr(des, dout.get());
    }
    return keys;
}

// A message from B: the Message and its delivery header.
struct FromB {
    UniquePtr<ObjVal> list;
    Message* message() const { return list.get(); }
};

// Agent A as the test plays it: listens where B looks for A and speaks over
// the connection B makes.
class Peer {
  public:
    explicit Peer(int port) {
        listen_ = socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(static_cast<uint16_t>(port));
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound_ = bind(listen_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
                 listen(listen_, 4) == 0;
        layer_.network = [this](const char* to, ObjVal* sealed) {
            wire_.SendList(sealed, kA, to, 0);
            return 0;
        };
        layer_.receive = [this](const char*, ObjVal* list, uint32_t, uint32_t) {
            FromB m;
            m.list.reset(_ObjValCreate());
            ObjValCpy(m.list.get(), list);
            received_.push_back(std::move(m));
            return 0;
        };
    }
    ~Peer() { close(listen_); }
    bool bound() const { return bound_; }

    bool Accept() {
        timeval t{20, 0};
        setsockopt(listen_, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
        const int fd = accept(listen_, nullptr, nullptr);
        if (fd < 0) return false;
        wire_.Adopt(fd);
        return true;
    }
    // Ours out are B's in, and the other way round.
    void SetKeys(ObjVal* out, ObjVal* in) {
        UniquePtr<ObjVal> none{_ObjValCreate()};
        (void)layer_.Seal(kB, 2, none.get(), 1);  // makes the session
        for (int d : {kCryptIncoming, kCryptOutgoing})
            EXPECT_EQ(layer_.SessionInit(kB, d, 1, 1000, 128000000), 0);
        EXPECT_EQ(layer_.SessionSetKeys(kB, in, kCryptIncoming), 0);
        EXPECT_EQ(layer_.SessionSetKeys(kB, out, kCryptOutgoing), 0);
    }
    // The next message B sent, within the limit.
    bool Next(FromB* out, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        do {
            if (!received_.empty()) {
                *out = std::move(received_.front());
                received_.erase(received_.begin());
                return true;
            }
            UniquePtr<ObjVal> list{wire_.NextList()};
            if (!list || ObjValDim(list.get()) < 3) continue;
            const uint32_t n = ObjValDim(list.get());
            uint32_t command = 0;
            if (ObjValQueryType(list.get(), n - 1) != OV_UINT) continue;
            ObjValQueryUInt(list.get(), n - 1, &command);
            if (command != 0) continue;  // OPEN or CLOSE
            for (int i = 0; i < 3; ++i) ObjValShrink(list.get());
            (void)layer_.Unseal(kB, list.get());
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }
    // Answers B's request with the status, sealed at level 4.
    void Answer(const FromB& request, uint32_t status) {
        UniquePtr<ObjVal> r{_ObjValCreate()};
        const uint32_t n = ObjValDim(request.list.get());
        ObjValCpyPart(r.get(), request.list.get(), 0, n - 1);
        EXPECT_EQ(MessageRequest2Reply(r.get(), status, nullptr), 0);
        MessageReplySetVersion(r.get(), 1);
        ObjValGrowObjVal(r.get(), ItemList(request.list.get(), n - 1));
        EXPECT_EQ(layer_.Seal(kB, kSecurityEncrypted, r.get(), 1), 0);
    }

  private:
    int listen_ = -1;
    bool bound_ = false;
    qortest::WirePeer wire_;
    EncryptionLayer layer_;
    std::vector<FromB> received_;
};

uint32_t CommandOf(const FromB& m) {
    return MessageGetType(m.message()) == kMessageRequest ? MessageRequestGetCommand(m.message())
                                                          : 0;
}

uint32_t SequenceOf(const FromB& m) {
    uint32_t seq = 0xFFFFFFFFu;
    ObjValQueryUInt(MessageGetValue(m.message()), 2, &seq);
    return seq;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; ++at) n += 1;
    return n;
}

class FtWire : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* root = std::getenv("QOR_TEST_TMP");
        fs::path base = root != nullptr ? fs::path(root) : fs::temp_directory_path();
        fs::create_directories(base);
        std::string dir = (base / "ftwire.XXXXXX").string();
        ASSERT_NE(mkdtemp(dir.data()), nullptr);
        dir_ = dir;
    }
    void TearDown() override {
        b_.reset();
        if (!HasFailure()) fs::remove_all(dir_);
    }
    void Job(const std::string& line) {
        const fs::path jobs = b_->dir() / "ftjobs";
        WriteFile(jobs, ReadFile(jobs) + line + "\n");
    }
    // B's object `name` of `bytes` random bytes, to be copied to A.
    void CopyToA(const std::string& name, size_t bytes) {
        std::mt19937 random(static_cast<uint32_t>(bytes));
        std::string data(bytes, '\0');
        for (char& c : data) c = static_cast<char>(random());
        const fs::path source = dir_ / name;
        WriteFile(source, data);
        Job("12350 ((string) \"" + name + "\" (objid) 1.2.3 (string) \"" + source.string() + "\")");
        Job("12380 ((string) \"" + name + "\" (objid) 1.2.3 (objid) " + kB + " (objid) " + kA +
            ")");
    }
    // B's log with the generations rotated out beside it (traces are many).
    std::string Logs() const {
        std::string text;
        for (const char* name : {"agent.log1", "agent.log0", "agent.log"})
            text += ReadFile(b_->dir() / name);
        return text;
    }
    // The highest request id in B's traces "SealHold: request <id> <what>".
    uint32_t LastHold(const std::string& what) const {
        const std::string text = Logs(), head = "SealHold: request ";
        uint32_t last = 0;
        for (size_t at = 0; (at = text.find(head, at)) != std::string::npos;) {
            at += head.size();
            const size_t end = text.find(' ', at);
            if (end == std::string::npos || text.compare(end + 1, what.size(), what) != 0) continue;
            last = std::max<uint32_t>(last, std::stoul(text.substr(at, end - at)));
        }
        return last;
    }
    // Waits until B sealed and held a request after `id`: its id.
    uint32_t HeldAfter(uint32_t id) {
        uint32_t held = 0;
        (void)WaitFor([&] { return (held = LastHold("sealed and held")) > id; }, 20s);
        return held > id ? held : 0;
    }

    fs::path dir_;
    std::unique_ptr<Agent> b_;
};

TEST_F(FtWire, OneChunkPerAnswerAndNoneAfterARefusal) {
    std::unique_ptr<Peer> listening;
    KeyPairs ab, ba;
    const int portB = qortest::StartOnFreePort([&](int portB) {
        b_.reset();
        fs::remove_all(dir_ / kB);
        const int portA = FreePort();
        listening = std::make_unique<Peer>(portA);
        if (!listening->bound()) return AgentProcess::kPortTaken;
        b_ = std::make_unique<Agent>(QOR_GDAGENT, QOR_BIN_DIR, QOR_RUN_INI, dir_, kB);
        if (!b_->Make(portB, kA, portA,
                      InsertAdapterRow(9, "9.9.3", "") +
                          InsertAdapterRow(10, "1.2.3.25", "(string) \"agent\"") +
                          InsertAdapterRow(11, "9.9.4", "")))
            return AgentProcess::kEnded;
        std::mt19937 random(12);
        auto bytes = [&](size_t n) {
            std::vector<uint8_t> out(n);
            for (uint8_t& b : out) b = static_cast<uint8_t>(random());
            return out;
        };
        ab.clear();
        ba.clear();
        std::string keys;
        for (auto* list : {&ab, &ba})
            for (int i = 0; i < 4; ++i) {
                list->emplace_back(bytes(16), bytes(8));
                keys += std::string(kA) + " 1000 " + (list == &ab ? "in " : "out ") +
                        Hex(list->back().first) + " " + Hex(list->back().second) + "\n";
            }
        WriteFile(b_->dir() / "keys", keys);
        fs::permissions(b_->dir() / "keys", fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::replace);
        WriteFile(b_->dir() / "tracing", "agent yes\n");
        return b_->Start() ? AgentProcess::kReady : b_->LastStart();
    });
    ASSERT_GT(portB, 0) << (b_ != nullptr ? b_->Log() : "");
    Peer& peer = *listening;
    UniquePtr<ObjVal> out{KeyList(ab)}, in{KeyList(ba)};
    peer.SetKeys(out.get(), in.get());

    // Four chunks: each answered only once B sealed the next one, and
    // nothing else comes before the answer.
    CopyToA("whole", 90001);
    ASSERT_TRUE(peer.Accept()) << b_->Log();
    for (uint32_t k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        FromB chunk;
        ASSERT_TRUE(peer.Next(&chunk, 20s)) << b_->Log();
        ASSERT_EQ(CommandOf(chunk), kAcceptChunk);
        EXPECT_EQ(SequenceOf(chunk), k);
        if (k < 3) {
            ASSERT_NE(HeldAfter(MessageGetId(chunk.message())), 0u) << Logs();
            FromB early;
            EXPECT_FALSE(peer.Next(&early, 300ms)) << "a chunk before the answer";
        }
        peer.Answer(chunk, 0);
    }
    ASSERT_TRUE(
        WaitFor([&] { return Count(ReadFile(b_->dir() / "ftclient.log"), "notify") == 1; }, 20s))
        << b_->Log();

    // The second chunk refused: the third, sealed already, never comes; the
    // next thing A hears from B is a listing B's client asks for.
    CopyToA("refused", 90001);
    FromB first, second;
    ASSERT_TRUE(peer.Next(&first, 20s)) << b_->Log();
    ASSERT_EQ(CommandOf(first), kAcceptChunk);
    peer.Answer(first, 0);
    ASSERT_TRUE(peer.Next(&second, 20s)) << b_->Log();
    ASSERT_EQ(SequenceOf(second), 1u);
    const uint32_t third = HeldAfter(MessageGetId(second.message()));
    ASSERT_NE(third, 0u) << Logs();
    peer.Answer(second, 12313);
    ASSERT_TRUE(WaitFor([&] { return LastHold("dropped unsent") == third; }, 20s)) << Logs();
    Job(std::string("@") + kA + " 12320 ((objid) " + kA + ")");
    FromB next;
    ASSERT_TRUE(peer.Next(&next, 20s)) << b_->Log();
    EXPECT_EQ(CommandOf(next), 12320u);
    EXPECT_EQ(b_->Stop(), 15);
}

}  // namespace
