// The chunks of a transfer as a peer sees them on the wire: a test peer that
// speaks the agents' wire (frames, routing trailer, sealed messages made by
// an encryption layer of its own, delivery header) poses as agent A towards
// a real agent B (the test build gdagent with gdkeys, a depot and the
// file-transfer client), which copies depot objects to A. B seals each next
// chunk while it waits for A's answer, but A sees one chunk per answer, and
// the chunk B sealed ahead never comes when A refuses the one before.
#include <algorithm>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "agent/kernel/crypt/crypt.h"
#include "agent/kernel/message/message.h"
#include "foundation/values/objid.h"
#include "tests/support/gdagents.h"
#include "tests/support/sealedpeer.h"

namespace {

using namespace gdagents;
using namespace qor;

constexpr const char* kA = "12.2.1";
constexpr const char* kB = "12.2.2";
constexpr uint32_t kAcceptChunk = 12310;

using qortest::SealedPeer;
using qortest::Unsealed;

// Answers B's request with the status, sealed at level 4.
void Answer(SealedPeer& peer, const Unsealed& request, uint32_t status) {
    UniquePtr<ObjVal> r{_ObjValCreate()};
    const uint32_t n = ObjValDim(request.list.get());
    ObjValCpyPart(r.get(), request.list.get(), 0, n - 1);
    EXPECT_EQ(MessageRequest2Reply(r.get(), status, nullptr), 0);
    MessageReplySetVersion(r.get(), 1);
    ObjValGrowObjVal(r.get(), ItemList(request.list.get(), n - 1));
    EXPECT_EQ(peer.Seal(r.get(), kSecurityEncrypted), 0);
}

uint32_t CommandOf(const Unsealed& m) {
    return MessageGetType(m.message()) == kMessageRequest ? MessageRequestGetCommand(m.message())
                                                          : 0;
}

uint32_t SequenceOf(const Unsealed& m) {
    uint32_t seq = 0xFFFFFFFFu;
    ObjValQueryUInt(MessageGetValue(m.message()), 2, &seq);
    return seq;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; ++at) n += 1;
    return n;
}

class FtWire : public qortest::SealedPeerTest {
  protected:
    FtWire() : SealedPeerTest(QOR_GDAGENT, QOR_BIN_DIR, QOR_RUN_INI, kA, kB) {}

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
};

TEST_F(FtWire, OneChunkPerAnswerAndNoneAfterARefusal) {
    // 4 key pairs each way, each serving 1000 messages.
    ASSERT_TRUE(StartB(InsertAdapterRow(9, "9.9.3", "") +
                           InsertAdapterRow(10, "1.2.3.25", "(string) \"agent\"") +
                           InsertAdapterRow(11, "9.9.4", ""),
                       12, 4, 1000));
    SealedPeer& peer = *peer_;

    // Four chunks: each answered only once B sealed the next one, and
    // nothing else comes before the answer.
    CopyToA("whole", 90001);
    ASSERT_TRUE(peer.Accept()) << b_->Log();
    for (uint32_t k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        Unsealed chunk;
        ASSERT_TRUE(peer.Next(&chunk, 20s)) << b_->Log();
        ASSERT_EQ(CommandOf(chunk), kAcceptChunk);
        EXPECT_EQ(SequenceOf(chunk), k);
        if (k < 3) {
            ASSERT_NE(HeldAfter(MessageGetId(chunk.message())), 0u) << Logs();
            Unsealed early;
            EXPECT_FALSE(peer.Next(&early, 300ms)) << "a chunk before the answer";
        }
        Answer(peer, chunk, 0);
    }
    ASSERT_TRUE(
        WaitFor([&] { return Count(ReadFile(b_->dir() / "ftclient.log"), "notify") == 1; }, 20s))
        << b_->Log();

    // The second chunk refused: the third, sealed already, never comes; the
    // next thing A hears from B is a listing B's client asks for.
    CopyToA("refused", 90001);
    Unsealed first, second;
    ASSERT_TRUE(peer.Next(&first, 20s)) << b_->Log();
    ASSERT_EQ(CommandOf(first), kAcceptChunk);
    Answer(peer, first, 0);
    ASSERT_TRUE(peer.Next(&second, 20s)) << b_->Log();
    ASSERT_EQ(SequenceOf(second), 1u);
    const uint32_t third = HeldAfter(MessageGetId(second.message()));
    ASSERT_NE(third, 0u) << Logs();
    Answer(peer, second, 12313);
    ASSERT_TRUE(WaitFor([&] { return LastHold("dropped unsent") == third; }, 20s)) << Logs();
    Job(std::string("@") + kA + " 12320 ((objid) " + kA + ")");
    Unsealed next;
    ASSERT_TRUE(peer.Next(&next, 20s)) << b_->Log();
    EXPECT_EQ(CommandOf(next), 12320u);
    EXPECT_EQ(b_->Stop(), 15);
}

}  // namespace
