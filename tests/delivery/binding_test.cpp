// The sender of a message is bound to what unsealed it: a test peer that
// speaks the agents' wire (frames, routing trailer, sealed messages made by an
// encryption layer of its own, delivery header) poses as agent A towards a
// real agent B (the test build gdagent, with gdkeys, gdsink and a gdsource
// that sends one level-4 request to A). Every message that claims more than
// its seal proves is dropped or refused, and B's waiting request still waits.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/kernel/crypt/crypt.h"
#include "agent/kernel/delivery/gdprot.h"
#include "agent/kernel/message/message.h"
#include "foundation/values/objid.h"
#include "tests/support/gdagents.h"
#include "tests/support/sealedpeer.h"

namespace {

using namespace gdagents;
using namespace qor;
using qortest::SealedPeer;
using qortest::Unsealed;

const fs::path kBin = QOR_BIN_DIR;
const fs::path kRunIni = QOR_RUN_INI;
constexpr const char* kA = "12.2.1";
constexpr const char* kB = "12.2.2";
constexpr const char* kC = "12.2.3";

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

class Binding : public qortest::SealedPeerTest {
  protected:
    Binding() : SealedPeerTest(QOR_GDAGENT, kBin, kRunIni, kA, kB) {}
};

TEST_F(Binding, UnboundSendersAreDroppedAndTheRequestWaits) {
    // The peer listens where B's tables say A is: when its port or B's is
    // taken, both go to new ones.
    // 32 key pairs each way, each serving one message.
    ASSERT_TRUE(
        StartB(InsertAdapterRow(9, "9.9.3", "") + InsertAdapterRow(10, "9.9.1", "") +
                   InsertAdapterRow(11, "9.9.2", SourceParams(kA, 1, 1, 2, "0.0") + " (uint) 4"),
               11, 32, 1));
    SealedPeer& peer = *peer_;

    ASSERT_TRUE(peer.Accept()) << b_->Log();
    // B's level-4 request to A's gdsink.
    Unsealed request;
    ASSERT_TRUE(peer.Next(&request)) << b_->Log();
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
    while (statuses.size() < 2 && peer.Next(&back, 5s)) {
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
