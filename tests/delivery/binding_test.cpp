// The sender of a message is bound to what unsealed it: a test peer that
// speaks the agents' wire (frames, routing trailer, sealed messages made by an
// encryption layer of its own, delivery header) poses as agent A towards a
// real agent B (the test build gdagent, with gdkeys, gdsink and a gdsource
// that sends one level-4 request to A). Every message that claims more than
// its seal proves is dropped or refused, and B's waiting request still waits.
#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "agent/kernel/connect/tcpframe.h"
#include "agent/kernel/crypt/crypt.h"
#include "agent/kernel/delivery/gdprot.h"
#include "agent/kernel/message/message.h"
#include "foundation/runtime/qorcoding.h"
#include "foundation/values/objid.h"
#include "foundation/values/objvalxdr.h"
#include "tests/support/gdagents.h"
#include "tests/support/tcppeer.h"

namespace {

using namespace gdagents;
using namespace qor;
using qortest::WirePeer;

const fs::path kBin = QOR_BIN_DIR;
const fs::path kRunIni = QOR_RUN_INI;
constexpr const char* kA = "12.2.1";
constexpr const char* kB = "12.2.2";
constexpr const char* kC = "12.2.3";

std::string Hex(const std::vector<uint8_t>& b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

std::vector<uint8_t> Random(std::mt19937& r, size_t n) {
    std::vector<uint8_t> out(n);
    for (uint8_t& b : out) b = static_cast<uint8_t>(r());
    return out;
}

// A key list [[MAC keys], [DES keys]].
ObjVal* KeyList(const std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>>& pairs) {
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

struct Unsealed {
    UniquePtr<ObjVal> list;  // message and delivery header
    uint32_t level = 0;
    uint32_t kind = 0;
};

// Agent A as the test plays it: it listens where B looks for A, takes B's
// connection and speaks over it.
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
        layer_.network = [this](const char* peer, ObjVal* sealed) {
            SendList(sealed, peer);
            return 0;
        };
        layer_.receive = [this](const char*, ObjVal* list, uint32_t kind, uint32_t level) {
            Unsealed u;
            u.list.reset(_ObjValCreate());
            ObjValCpy(u.list.get(), list);
            u.level = level;
            u.kind = kind;
            received_.push_back(std::move(u));
            return 0;
        };
    }
    ~Peer() { close(listen_); }

    // Whether it listens (another program may have taken the port).
    bool bound() const { return bound_; }

    bool Accept() {
        timeval t{20, 0};
        setsockopt(listen_, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
        const int fd = accept(listen_, nullptr, nullptr);
        if (fd < 0) return false;
        wire_.Adopt(fd);
        return true;
    }

    // Keys towards B: ours out are B's in, and the other way round.
    void SetKeys(ObjVal* out, ObjVal* in) {
        UniquePtr<ObjVal> none{_ObjValCreate()};
        (void)layer_.Seal(kB, 2, none.get(), 1);  // makes the session
        for (int d : {qor::kCryptIncoming, qor::kCryptOutgoing})
            EXPECT_EQ(layer_.SessionInit(kB, d, 1, 1, 128000000), 0);
        EXPECT_EQ(layer_.SessionSetKeys(kB, in, qor::kCryptIncoming), 0);
        EXPECT_EQ(layer_.SessionSetKeys(kB, out, qor::kCryptOutgoing), 0);
    }

    // Seals the list with its delivery header at the level and sends it
    // (trailer origin `from`).
    int Seal(ObjVal* list, uint32_t level, const char* from = kA) {
        from_ = from;
        return layer_.Seal(kB, level, list, 1);
    }
    EncryptionLayer& layer() { return layer_; }

    // Reads frames until something unseals (data from B), or gives up.
    bool NextUnsealed(Unsealed* out, std::chrono::milliseconds limit = 10s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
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
        }
        return false;
    }

  private:
    void SendList(ObjVal* sealed, const char* to) const {
        wire_.SendList(sealed, from_.c_str(), to, 0);
    }

    int listen_ = -1;
    bool bound_ = false;
    WirePeer wire_;
    std::string from_ = kA;
    EncryptionLayer layer_;
    std::vector<Unsealed> received_;
};

// A request of the peer: source agent `source`, to gdsink (or `adapter`) of
// B, guaranty NONE, with the delivery header (of the message version given)
// appended.
ObjVal* Request(uint32_t id, const char* source, uint32_t security, uint32_t number,
                const char* adapter = "9.9.1", const char* owner = "1.5", uint32_t command = 1,
                uint32_t messageVersion = qor::kGDMessageVersion) {
    ObjVal* value = nullptr;
    UniquePtr<Message> m{MessageRequestCreate(&value)};
    UniquePtr<ObjId> self{ObjIdCreate(source)};
    UniquePtr<ObjId> dest{ObjIdCreate(kB)};
    UniquePtr<ObjId> to{ObjIdCreate(adapter)};
    UniquePtr<ObjId> from{ObjIdCreate("9.9.2")};
    UniquePtr<ObjId> ownerId{ObjIdCreate(owner)};
    MessageRequestSetVersion(m.get(), 1);
    MessageRequestSetCommand(m.get(), command);
    MessageRequestSetOwner(m.get(), ownerId.get());
    MessageSetId(m.get(), id);
    MessageSetSource(m.get(), self.get(), from.get());
    MessageSetDestination(m.get(), dest.get(), to.get());
    TimeVal now{};
    TimeValGetTime(&now);
    const TimeVal ttl{60, 0};
    MessageSetCreateTime(m.get(), &now);
    MessageSetTimeToLive(m.get(), &ttl);
    MessageSetSendTime(m.get(), &now);
    MessageSetSecurityLvl(m.get(), security);
    MessageSetGuarantyLvl(m.get(), kGuarantyNone);
    if (command == 1) {
        ObjValGrowUInt(value, number);
    } else {
        UniquePtr<ObjId> arg{ObjIdCreate("12.2.77")};
        ObjValGrowObjId(value, arg.get());
    }
    qor::GDHeader gd;
    gd.seq = TimeVal{now.seconds, id};
    gd.ack[0] = gd.seq;
    gd.ack[1] = gd.ack[2] = TimeVal{now.seconds, 0};
    gd.messageVersion = messageVersion;
    ObjValGrowObjVal(m.get(), UniquePtr<ObjVal>{qor::GDFillHeader(gd)}.get());
    return m.release();
}

// The stub signer: the signed form with an attached certificate of agent C.
int SignAsC(ObjVal*, const char*, const ObjVal* data, ObjVal** out) {
    UniquePtr<ObjVal> form{CertCreate()};
    EXPECT_EQ(CertSetSubject(form.get(), kC), 0);
    *out = _ObjValCreate();
    ObjVal* inner = ObjValExpand(*out);
    ObjValCpy(ObjValExpand(inner), data);
    ObjVal* entry = ObjValExpand(ObjValExpand(inner));
    ObjValCpy(ObjValExpand(entry), form.get());
    UniquePtr<Octstr> sig{OctstrSetData(nullptr, "sig", 3)};
    ObjValGrowOctstr(entry, sig.get());
    ObjValGrowOctstr(*out, sig.get());
    return 0;
}

class Binding : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* root = std::getenv("QOR_TEST_TMP");
        fs::path base = root != nullptr ? fs::path(root) : fs::temp_directory_path();
        fs::create_directories(base);
        std::string dir = (base / "bind.XXXXXX").string();
        ASSERT_NE(mkdtemp(dir.data()), nullptr);
        dir_ = dir;
    }
    void TearDown() override {
        b_.reset();
        if (!HasFailure()) fs::remove_all(dir_);
    }
    fs::path dir_;
    std::unique_ptr<Agent> b_;
};

TEST_F(Binding, UnboundSendersAreDroppedAndTheRequestWaits) {
    // The peer listens where B's tables say A is: when its port or B's is
    // taken, both go to new ones.
    std::unique_ptr<Peer> listening;
    std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> ab, ba;
    const int portB = qortest::StartOnFreePort([&](int portB) {
        b_.reset();
        fs::remove_all(dir_ / kB);
        const int portA = FreePort();
        listening = std::make_unique<Peer>(portA);
        if (!listening->bound()) return AgentProcess::kPortTaken;
        b_ = std::make_unique<Agent>(QOR_GDAGENT, kBin, kRunIni, dir_, kB);
        if (!b_->Make(
                portB, kA, portA,
                InsertAdapterRow(9, "9.9.3", "") + InsertAdapterRow(10, "9.9.1", "") +
                    InsertAdapterRow(11, "9.9.2", SourceParams(kA, 1, 1, 2, "0.0") + " (uint) 4")))
            return AgentProcess::kEnded;
        // Key pairs: A to B and B to A, in B's key file (0600) and the peer's layer.
        std::mt19937 random(11);
        ab.clear();
        ba.clear();
        std::string keys;
        for (auto* list : {&ab, &ba})
            for (int i = 0; i < 32; ++i) {
                list->emplace_back(Random(random, 16), Random(random, 8));
                keys += std::string(kA) + " 1 " + (list == &ab ? "in " : "out ") +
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

    ASSERT_TRUE(peer.Accept()) << b_->Log();
    // B's level-4 request to A's gdsink.
    Unsealed request;
    ASSERT_TRUE(peer.NextUnsealed(&request)) << b_->Log();
    EXPECT_EQ(request.level, 4u);

    struct Case {
        const char* name;
        uint32_t number;
        const char* source;
        uint32_t security;  // declared in the message
        uint32_t sealed;    // sealed at
        const char* origin;
    };
    const Case cases[] = {
        {"a level-1 list claiming level 4", 1, kA, 4, 1, kA},
        {"the receiving agent as source", 2, kB, 2, 2, kA},
        {"a keyed peer posing as a third agent", 3, kC, 2, 2, kA},
        {"a third agent's origin in the trailer", 4, kC, 2, 2, kC},
        {"a level-16 message of C relabelled as from A", 5, kA, 16, 16, kA},
    };
    peer.layer().channel->sign = SignAsC;
    uint32_t id = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UniquePtr<ObjVal> m{Request(id++, c.source, c.security, c.number)};
        EXPECT_EQ(peer.Seal(m.get(), c.sealed, c.origin), 0);
    }
    // A module owner id at level 1 proves nothing: the permission path
    // answers for the agent manager (20).
    UniquePtr<ObjVal> owned{Request(id++, kA, 1, 0, "1.2.3.1", "1.2.3.1", 109)};
    EXPECT_EQ(peer.Seal(owned.get(), 1), 0);
    // A level-1 reply to B's level-4 request.
    auto reply = [&](uint32_t security) {
        UniquePtr<ObjVal> r{_ObjValCreate()};
        ObjValCpy(r.get(), request.list.get());
        ObjValShrink(r.get());  // the delivery header goes on again below
        UniquePtr<ObjVal> data{_ObjValCreate()};
        ObjValGrowUInt(data.get(), 1);
        EXPECT_EQ(MessageRequest2Reply(r.get(), 0, data.get()), 0);
        MessageSetSecurityLvl(r.get(), security);
        ObjValGrowObjVal(r.get(), ItemList(request.list.get(), ObjValDim(request.list.get()) - 1));
        return r;
    };
    UniquePtr<ObjVal> plainReply = reply(1);
    EXPECT_EQ(peer.Seal(plainReply.get(), 1), 0);
    // Another message version: answered (sealed, which may need a key
    // exchange) only when the sender is bound to the origin.
    UniquePtr<ObjVal> otherVersion{Request(id++, kA, 1, 0, "9.9.1", "1.5", 1, 2)};
    EXPECT_EQ(peer.Seal(otherVersion.get(), 1), 0);
    UniquePtr<ObjVal> forgedVersion{Request(id++, kC, 1, 0, "9.9.1", "1.5", 1, 2)};
    EXPECT_EQ(peer.Seal(forgedVersion.get(), 1), 0);

    // A good request behind them all: once it ran, the others were handled.
    UniquePtr<ObjVal> good{Request(id++, kA, 2, 100)};
    EXPECT_EQ(peer.Seal(good.get(), 2), 0);
    ASSERT_TRUE(WaitFor([&] { return Counts(b_->dir() / "exec.log").count(100) == 1; }, 20s))
        << b_->Log();
    EXPECT_EQ(Counts(b_->dir() / "exec.log").size(), 1u) << b_->Log();
    EXPECT_TRUE(Counts(b_->dir() / "answered.log").empty());
    const std::string log = b_->Log();
    for (const char* why :
         {"security level is not the sealed one", "source agent is not the origin",
          "does not answer our request", "list of another version from 12.2.1 dropped"})
        EXPECT_NE(log.find(why), std::string::npos) << why;
    EXPECT_NE(log.find("signer 12.2.3 is not 12.2.1"), std::string::npos);

    // The manager's refusal, and the answer to 100, come back.
    std::vector<uint32_t> statuses;
    int versionErrors = 0;
    Unsealed back;
    while (statuses.size() < 2 && peer.NextUnsealed(&back, 5s)) {
        if (back.kind == qor::kGDKindVersionError) {
            ++versionErrors;
            continue;
        }
        UniquePtr<ObjVal> msg{_ObjValCreate()};
        ObjValCpyPart(msg.get(), back.list.get(), 0, ObjValDim(back.list.get()) - 1);
        if (MessageGetType(msg.get()) == kMessageReply)
            statuses.push_back(MessageReplyGetStatus(msg.get()));
    }
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, (std::vector<uint32_t>{0, 20}));
    EXPECT_EQ(versionErrors, 1);

    // The waiting request takes its answer at level 4.
    UniquePtr<ObjVal> sealedReply = reply(4);
    EXPECT_EQ(peer.Seal(sealedReply.get(), 4), 0);
    ASSERT_TRUE(WaitFor([&] { return Counts(b_->dir() / "answered.log").count(1) == 1; }, 20s))
        << b_->Log();
    EXPECT_EQ(b_->Stop(), 15);
}

}  // namespace
