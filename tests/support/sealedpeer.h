// A test peer that poses as agent A towards a real agent B (the test build
// gdagent): it listens where B looks for A, takes the connection B makes and
// speaks the agents' wire over it (frames, routing trailer, sealed messages
// made by an encryption layer of its own, delivery header). And a fixture
// that starts B in a scratch folder with session keys it shares with the
// peer.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent/kernel/crypt/crypt.h"
#include "agent/kernel/message/message.h"
#include "tests/support/cryptotest.h"
#include "tests/support/gdagents.h"
#include "tests/support/scratch.h"
#include "tests/support/tcppeer.h"

namespace qortest {

// Session key pairs: (MAC key, DES key).
using KeyPairs = std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>>;

// A key list [[MAC keys], [DES keys]].
inline ObjVal* KeyList(const KeyPairs& pairs) {
    ObjVal* keys = _ObjValCreate();
    ObjVal* mac = ObjValExpand(keys);
    ObjVal* des = ObjValExpand(keys);
    for (const auto& [m, d] : pairs) {
        qor::UniquePtr<Octstr> mo{OctstrSetData(nullptr, m.data(), static_cast<int32_t>(m.size()))};
        qor::UniquePtr<Octstr> dout{
            OctstrSetData(nullptr, d.data(), static_cast<int32_t>(d.size()))};
        ObjValGrowOctstr(mac, mo.get());
        ObjValGrowOctstr(des, dout.get());
    }
    return keys;
}

// What B sent, unsealed: the Message and its delivery header, the level it
// was sealed at and the kind of list.
struct Unsealed {
    qor::UniquePtr<ObjVal> list;
    uint32_t level = 0;
    uint32_t kind = 0;
    Message* message() const { return list.get(); }
};

// Agent `self` as the test plays it towards agent `peer`.
class SealedPeer {
  public:
    // Listens on 127.0.0.1:port; each key pair serves `uses` messages.
    SealedPeer(int port, std::string self, std::string peer, uint32_t uses)
        : self_(std::move(self)), peer_(std::move(peer)), from_(self_), uses_(uses) {
        listen_ = ListenOnLoopback(port, SOCK_STREAM, 4);
        layer_.network = [this](const char* to, ObjVal* sealed) {
            wire_.SendList(sealed, from_.c_str(), to, 0);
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
    ~SealedPeer() {
        if (listen_ >= 0) close(listen_);
    }
    SealedPeer(const SealedPeer&) = delete;
    SealedPeer& operator=(const SealedPeer&) = delete;

    // Whether it listens (another program may have taken the port).
    bool bound() const { return listen_ >= 0; }

    bool Accept() {
        timeval t{20, 0};
        setsockopt(listen_, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
        const int fd = accept(listen_, nullptr, nullptr);
        if (fd < 0) return false;
        wire_.Adopt(fd);
        return true;
    }

    // Keys towards the peer: ours out are its in, and the other way round.
    void SetKeys(ObjVal* out, ObjVal* in) {
        qor::UniquePtr<ObjVal> none{_ObjValCreate()};
        (void)layer_.Seal(peer_.c_str(), 2, none.get(), 1);  // makes the session
        for (int d : {qor::kCryptIncoming, qor::kCryptOutgoing})
            EXPECT_EQ(layer_.SessionInit(peer_.c_str(), d, 1, uses_, 128000000), 0);
        EXPECT_EQ(layer_.SessionSetKeys(peer_.c_str(), in, qor::kCryptIncoming), 0);
        EXPECT_EQ(layer_.SessionSetKeys(peer_.c_str(), out, qor::kCryptOutgoing), 0);
    }

    // Seals the list with its delivery header at the level and sends it
    // (trailer origin `from`, our own id when null).
    int Seal(ObjVal* list, uint32_t level, const char* from = nullptr) {
        from_ = from != nullptr ? from : self_;
        return layer_.Seal(peer_.c_str(), level, list, 1);
    }
    EncryptionLayer& layer() { return layer_; }

    // Reads frames until something unseals (data from the peer), or gives up
    // after the limit. OPEN and CLOSE are passed over.
    bool Next(Unsealed* out, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        do {
            if (!received_.empty()) {
                *out = std::move(received_.front());
                received_.erase(received_.begin());
                return true;
            }
            qor::UniquePtr<ObjVal> list{wire_.NextList()};
            if (!list || ObjValDim(list.get()) < 3) continue;
            const uint32_t n = ObjValDim(list.get());
            uint32_t command = 0;
            if (ObjValQueryType(list.get(), n - 1) != OV_UINT) continue;
            ObjValQueryUInt(list.get(), n - 1, &command);
            if (command != 0) continue;  // OPEN or CLOSE
            for (int i = 0; i < 3; ++i) ObjValShrink(list.get());
            (void)layer_.Unseal(peer_.c_str(), list.get());
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }

  private:
    int listen_ = -1;
    std::string self_;
    std::string peer_;
    std::string from_;
    uint32_t uses_;
    WirePeer wire_;
    EncryptionLayer layer_;
    std::vector<Unsealed> received_;
};

// A scratch folder with agent B in it and a SealedPeer as agent A.
class SealedPeerTest : public ::testing::Test {
  protected:
    // program: gdagent; bin: the folder with tobrel and loftin; runIni: the
    // default agent's ini; a, b: the agents' ids.
    SealedPeerTest(std::filesystem::path program, std::filesystem::path bin,
                   std::filesystem::path runIni, std::string a, std::string b)
        : dir_(scratch_.path()),
          program_(std::move(program)),
          bin_(std::move(bin)),
          runIni_(std::move(runIni)),
          a_(std::move(a)),
          bId_(std::move(b)) {}

    // Starts B with the start-up rows given and tracing on, the peer
    // listening where B looks for A, and `pairs` random key pairs each way
    // (from the seed), each serving `uses` messages, in B's key file (0600)
    // and the peer's layer. When the peer's port or B's is taken, both go
    // to new ones.
    ::testing::AssertionResult StartB(const std::string& startup, uint32_t seed, int pairs,
                                      uint32_t uses) {
        namespace fs = std::filesystem;
        KeyPairs ab, ba;
        const int portB = StartOnFreePort([&](int portB) {
            b_.reset();
            fs::remove_all(dir_ / bId_);
            const int portA = FreePort();
            peer_ = std::make_unique<SealedPeer>(portA, a_, bId_, uses);
            if (!peer_->bound()) return AgentProcess::kPortTaken;
            b_ = std::make_unique<gdagents::Agent>(program_, bin_, runIni_, dir_, bId_);
            if (!b_->Make(portB, a_, portA, startup)) return AgentProcess::kEnded;
            // Key pairs A to B and B to A.
            std::mt19937 random(seed);
            auto bytes = [&](size_t n) {
                std::vector<uint8_t> out(n);
                for (uint8_t& c : out) c = static_cast<uint8_t>(random());
                return out;
            };
            ab.clear();
            ba.clear();
            std::string keys;
            for (auto* list : {&ab, &ba})
                for (int i = 0; i < pairs; ++i) {
                    list->emplace_back(bytes(16), bytes(8));
                    keys += a_ + " " + std::to_string(uses) + (list == &ab ? " in " : " out ") +
                            Hex(list->back().first) + " " + Hex(list->back().second) + "\n";
                }
            WriteFile(b_->dir() / "keys", keys);
            fs::permissions(b_->dir() / "keys", fs::perms::owner_read | fs::perms::owner_write,
                            fs::perm_options::replace);
            WriteFile(b_->dir() / "tracing", "agent yes\n");
            return b_->Start() ? AgentProcess::kReady : b_->LastStart();
        });
        if (portB <= 0) return ::testing::AssertionFailure() << (b_ != nullptr ? b_->Log() : "");
        qor::UniquePtr<ObjVal> out{KeyList(ab)}, in{KeyList(ba)};
        peer_->SetKeys(out.get(), in.get());
        return ::testing::AssertionSuccess();
    }

    Scratch scratch_;  // declared first: removed once B and the peer have gone
    std::filesystem::path dir_;
    std::unique_ptr<gdagents::Agent> b_;
    std::unique_ptr<SealedPeer> peer_;

  private:
    std::filesystem::path program_, bin_, runIni_;
    std::string a_, bId_;
};

}  // namespace qortest
