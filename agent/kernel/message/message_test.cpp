/*
 * Exercises the message functions through their public interface and compares the results as text,
 * as bytes and as captured log events. Most tests start from FullRequest, a request that passes
 * every rule, and then change one thing. The fixture starts the log capture before each test and
 * shuts the log down after it. CheckEvents empties the capture as it reads, so within a test each
 * call reports only what was logged since the call before.
 */
#include "agent/kernel/message/message.h"

#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/values/objvalascii.h"
#include "foundation/values/objvalxdr.h"
#include "tests/support/logcapture.h"
#include "tests/support/valuetext.h"

using namespace qor;

namespace {

using qortest::Parse;

// Null becomes a readable text, so a missing id shows up as a failed comparison and not as a
// crash.
std::string Text(ObjId* id) {
    return id != nullptr ? ObjIdRawString(id) : "<null>";
}

// Event numbers logged by the message check since the last call.
std::vector<long> CheckEvents() {
    std::vector<long> events;
    for (const qortest::LoggedEvent& e : qortest::capturedEvents) {
        // Records of other modules are skipped here, yet the clear below drops them as well.
        if (e.module != kLogModuleMessage) continue;
        EXPECT_EQ(e.audience, 6);
        EXPECT_EQ(e.severity, 8u);
        events.push_back(e.event);
    }
    qortest::capturedEvents.clear();
    return events;
}

// The text form (ObjValToString keeps it in a buffer of its own).
std::string AsText(const ObjVal* list) {
    // Returning a std::string copies the text, so a result kept in a variable can be compared with
    // a later one.
    return ObjValToString(list);
}

std::vector<uint8_t> FromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    // Words of eight hex digits; everything else is commentary.
    std::istringstream in(hex);
    for (std::string word; in >> word;) {
        // A commentary word of eight characters that are all hex digits would be taken for data,
        // so the notes beside the bytes must not contain one.
        if (word.size() != 8) continue;
        bool digits = true;
        // The cast matters because std::isxdigit is undefined for negative values, which a plain
        // char can hold.
        for (char c : word) digits = digits && std::isxdigit(static_cast<unsigned char>(c));
        // Having digits in the loop condition drops the whole word when one character is not hex;
        // otherwise two digits make one byte, four bytes for each word.
        for (size_t i = 0; digits && i < 8; i += 2)
            out.push_back(static_cast<uint8_t>(std::stoi(word.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::vector<uint8_t> Encode(const ObjVal* list) {
    std::vector<uint8_t> bytes(ObjValEncodeSize(list));
    // The encoder returns the end of what it wrote. Matching it with the end of the buffer proves
    // that ObjValEncodeSize gave the exact size, neither too small nor too large.
    EXPECT_EQ(ObjValEncode(bytes.data(), bytes.size(), list), bytes.data() + bytes.size());
    return bytes;
}

struct Ids {
    UniquePtr<ObjId> agentA{ObjIdCreate("4.1.1.2")};
    UniquePtr<ObjId> agentB{ObjIdCreate("4.1.1.3")};
    UniquePtr<ObjId> timer{ObjIdCreate("1.2.3.9")};
    UniquePtr<ObjId> localdb{ObjIdCreate("1.2.3.17")};
    UniquePtr<ObjId> owner{ObjIdCreate("2.1.1.4.1.1.2.1.2.3.9")};
};

// A request with every field set: what adapters hand to the dispatcher after
// guaranteed delivery filled in the id and the times.
Message* FullRequest(const Ids& ids) {
    // The caller owns the returned message. Several tests depend on the exact numbers below: the
    // golden bytes, the text replacements in the rule table and the expectations after the change
    // into a reply.
    ObjVal* value = nullptr;
    Message* m = MessageRequestCreate(&value);
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
    // void.
    EXPECT_NE(m, nullptr);
    MessageRequestSetVersion(m, 1);
    MessageRequestSetCommand(m, 261);
    MessageRequestSetOwner(m, ids.owner.get());
    MessageSetId(m, 42);
    MessageSetSource(m, ids.agentA.get(), ids.timer.get());
    MessageSetDestination(m, ids.agentB.get(), ids.localdb.get());
    const TimeVal created{1000000000, 123456}, ttl{60, 0}, sent{1000000001, 500000};
    MessageSetCreateTime(m, &created);
    MessageSetTimeToLive(m, &ttl);
    MessageSetSendTime(m, &sent);
    // Security and guaranty are both 4, which gives the text "(uint) 4(uint) 4)" at the end of the
    // header that the rule table searches for.
    MessageSetSecurityLvl(m, kSecurityEncrypted);
    MessageSetGuarantyLvl(m, kGuarantyGuaranteed);
    // The pointer from MessageRequestCreate still leads to the value after all those setters, as
    // none of them replaces the value list.
    ObjValGrowString(value, "abc");
    // The length is passed on its own, so the data does not have to be text or end in a zero byte.
    UniquePtr<Octstr> bytes{OctstrSetData(nullptr, "\x0a\xff", 2)};
    ObjValGrowOctstr(value, bytes.get());
    return m;
}

// gtest builds a new fixture object for each test, so the ids and the capture are not shared
// between tests.
class MessageTest : public ::testing::Test {
  protected:
    void SetUp() override { qortest::StartLogCapture(); }
    void TearDown() override { QORLogExit(); }
    Ids ids;
};

TEST_F(MessageTest, FreshRequestHasTheDefaultsAndFailsSevenRules) {
    ObjVal* value = nullptr;
    UniquePtr<Message> m{MessageRequestCreate(&value)};
    ASSERT_TRUE(m);
    // The out-pointer is the list inside the message, not a copy of it.
    EXPECT_EQ(value, MessageGetValue(m.get()));
    EXPECT_EQ(AsText(m.get()),
              "((uint) 1(objval) ((uint) 1(objval) ((uint) 0(uint) 0(objid) 0)(uint) 0"
              "(objid) 0(objid) 0(objid) 0(objid) 0(time) 0.000000(time) 0.000000"
              "(time) 0.000000(uint) 0(uint) 0)(objval) ())");
    EXPECT_EQ(MessageCheckMessage(m.get()), -1);
    // In order: source agent, source adapter, destination adapter, security level, guaranty level,
    // version and owner. The destination agent is also "0" but adds no event, and 17 is for
    // replies only. The full list also proves that the check goes on after the first broken rule.
    EXPECT_EQ(CheckEvents(), (std::vector<long>{10, 11, 12, 13, 14, 15, 16}));
}

TEST_F(MessageTest, CheckResultsFollowTheOrderOfTheRules) {
    UniquePtr<Message> valid{FullRequest(ids)};
    // If the starting message were not valid, none of the edited cases would prove anything, so
    // the test stops here.
    ASSERT_EQ(MessageCheckMessage(valid.get()), 0);
    // Each case edits a copy of the valid request, given as text.
    const std::string good = AsText(valid.get());
    // Each row replaces the first place where from occurs. Results 1 and 2 come with no events, as
    // a structural fault ends the check before any rule is logged. The closing bracket in "(uint)
    // 4(uint) 4)" ties the match to the two levels at the end of the header, and dropping the
    // owner leaves two info elements where a request needs three.
    const struct {
        const char* what;
        std::string from, to;
        int result;
        std::vector<long> events;
    } cases[] = {
        {"header of 13", "(uint) 4(uint) 4)", "(uint) 4(uint) 4(uint) 0)", 1, {}},
        {"time where a uint is due", "(uint) 4(uint) 4)", "(uint) 4(time) 4.0)", 1, {}},
        {"format version 2", "((uint) 1(objval) ((uint) 1", "((uint) 2(objval) ((uint) 1", 2, {}},
        {"type 3", "((uint) 1(objval) ((uint) 1", "((uint) 1(objval) ((uint) 3", 2, {}},
        {"request info without owner", "(objid) 2.1.1.4.1.1.2.1.2.3.9)", ")", 1, {}},
        {"request info with a fourth element",
         "2.1.1.4.1.1.2.1.2.3.9)",
         "2.1.1.4.1.1.2.1.2.3.9(string) \"x\")",
         0,
         {}},
        {"destination agent 0 is local", "(objid) 4.1.1.3", "(objid) 0", 0, {}},
        {"security level 3", "(uint) 4(uint) 4)", "(uint) 3(uint) 4)", -1, {13}},
        {"guaranty level 3", "(uint) 4(uint) 4)", "(uint) 4(uint) 3)", -1, {14}},
        {"four elements", "(objval) ((string)", "(uint) 0(objval) ((string)", 1, {}},
    };
    for (const auto& c : cases) {
        std::string text = good;
        const size_t at = text.find(c.from);
        // A row whose text no longer occurs, for instance after a change to FullRequest, must fail
        // here and not go on to test the unedited message.
        ASSERT_NE(at, std::string::npos) << c.what;
        text.replace(at, c.from.size(), c.to);
        UniquePtr<ObjVal> m{Parse(text)};
        EXPECT_EQ(MessageCheckMessage(m.get()), c.result) << c.what;
        // Also empties the capture, so that the events of one row are not counted for the next.
        EXPECT_EQ(CheckEvents(), c.events) << c.what;
    }
    EXPECT_EQ(MessageCheckMessage(nullptr), 1);
}

TEST_F(MessageTest, RepliesNeedAVersion) {
    // The version is set after the change into a reply, because MessageRequest2Reply carries the
    // request's version 1 over. With 0 only event 17 may appear: the request rules 15 and 16 are
    // not applied to a reply.
    for (uint32_t version : {1u, 0u}) {
        UniquePtr<Message> m{FullRequest(ids)};
        ASSERT_EQ(MessageRequest2Reply(m.get(), 0, nullptr), 0);
        MessageReplySetVersion(m.get(), version);
        EXPECT_EQ(MessageCheckMessage(m.get()), version == 1 ? 0 : -1);
        EXPECT_EQ(CheckEvents(), version == 1 ? std::vector<long>{} : std::vector<long>{17});
    }
}

TEST_F(MessageTest, RequestBecomesItsReplyInPlace) {
    UniquePtr<Message> m{FullRequest(ids)};
    UniquePtr<ObjVal> data{Parse("((uint) 7 (objval) ((string) \"x\"))")};
    ASSERT_EQ(MessageRequest2Reply(m.get(), 33, data.get()), 0);
    EXPECT_EQ(MessageGetType(m.get()), kMessageReply);
    EXPECT_EQ(MessageReplyGetVersion(m.get()), 1u);
    EXPECT_EQ(MessageReplyGetStatus(m.get()), 33u);
    EXPECT_EQ(MessageRequestGetOwner(m.get()), nullptr);  // the owner is gone
    ObjId *srcAgent, *srcAdapter, *dstAgent, *dstAdapter;
    MessageGetSource(m.get(), &srcAgent, &srcAdapter);
    MessageGetDestination(m.get(), &dstAgent, &dstAdapter);
    // The former destination is now the source, agent and adapter each swapped with their own
    // counterpart.
    EXPECT_EQ(Text(srcAgent) + " " + Text(srcAdapter), "4.1.1.3 1.2.3.17");
    EXPECT_EQ(Text(dstAgent) + " " + Text(dstAdapter), "4.1.1.2 1.2.3.9");
    // Id, times and levels are not part of the change, so they still hold what FullRequest stored.
    EXPECT_EQ(MessageGetId(m.get()), 42u);
    EXPECT_EQ(MessageGetCreateTime(m.get())->microseconds, 123456u);
    EXPECT_EQ(MessageGetSecurityLvl(m.get()), 4u);
    EXPECT_EQ(MessageGetGuarantyLvl(m.get()), 4u);
    // The value holds copies: the caller's list is still its own.
    EXPECT_EQ(AsText(MessageGetValue(m.get())), "((uint) 7(objval) ((string) \"x\"))");
    // Different pointers for the nested list show that the copy goes below the top level; a shared
    // one would be freed by both owners.
    EXPECT_NE(MessageGetValue(m.get())->items[1].v.p, data->items[1].v.p);
    EXPECT_EQ(MessageCheckMessage(m.get()), 0);

    // Null data leaves an empty value; data taken from the value itself works.
    UniquePtr<Message> again{FullRequest(ids)};
    ASSERT_EQ(MessageRequest2Reply(again.get(), 0, nullptr), 0);
    EXPECT_EQ(ObjValDim(MessageGetValue(again.get())), 0u);
    UniquePtr<Message> self{FullRequest(ids)};
    // The argument is the very list that the call deletes. It works because the new value is
    // filled before the old one goes.
    ASSERT_EQ(MessageRequest2Reply(self.get(), 0, MessageGetValue(self.get())), 0);
    EXPECT_EQ(AsText(MessageGetValue(self.get())), "((string) \"abc\"(octstr) 0a:ff)");
}

TEST_F(MessageTest, SettersChangeOnlyTheirField) {
    UniquePtr<Message> m{FullRequest(ids)};
    ObjId *agent, *adapter, *dstAgent;
    MessageGetSource(m.get(), &agent, &adapter);
    MessageGetDestination(m.get(), &dstAgent, nullptr);
    // Kept across the later setter on purpose: times are overwritten where they stand, so this
    // pointer must show the new value.
    TimeVal* created = MessageGetCreateTime(m.get());

    // A null agent leaves the agent: the pointer handed out before still reads it.
    MessageSetSource(m.get(), nullptr, ids.localdb.get());
    ObjId *agentAfter, *adapterAfter;
    MessageGetSource(m.get(), &agentAfter, &adapterAfter);
    // The same pointer, not just an equal id: a null agent means that the element is not touched.
    // The old adapter pointer is not read again, since that id was replaced.
    EXPECT_EQ(agentAfter, agent);
    EXPECT_EQ(Text(agent), "4.1.1.2");
    EXPECT_EQ(Text(adapterAfter), "1.2.3.17");

    // Setting one field from another's getter: the copy is taken first.
    MessageSetSource(m.get(), dstAgent, nullptr);
    MessageGetSource(m.get(), &agentAfter, nullptr);
    EXPECT_EQ(Text(agentAfter), "4.1.1.3");
    EXPECT_EQ(Text(dstAgent), "4.1.1.3");

    const TimeVal later{5, 6};
    MessageSetCreateTime(m.get(), &later);
    // Read through the pointer taken before the set, which proves that the time was not moved to a
    // new place.
    EXPECT_EQ(created->seconds, 5u);
    // The source of the copy is another field of the same message, so 6 microseconds must arrive
    // in the send time.
    MessageSetSendTime(m.get(), created);
    EXPECT_EQ(MessageGetSendTime(m.get())->microseconds, 6u);

    UniquePtr<ObjVal> replacement{Parse("((int) -1)")};
    ObjVal* old = MessageGetValue(m.get());
    EXPECT_EQ(MessageSetValue(m.get(), old), 0);  // itself: nothing to do
    EXPECT_EQ(MessageSetValue(m.get(), replacement.get()), 0);
    EXPECT_EQ(AsText(MessageGetValue(m.get())), "((int) -1)");
    // Replacing the value must leave the header with its twelve elements.
    EXPECT_EQ(ObjValDim(static_cast<ObjVal*>(m->items[kMsgHeader].v.p)), 12u);
}

// The bytes that travel between agents and are authenticated: written out by
// hand from the binary value form, so a slip in field order or type breaks
// this test rather than interoperation.
TEST_F(MessageTest, GoldenBinaryForm) {
    // The notes name the fields in the order in which FullRequest's message stores them; a change
    // to either side has to be made in both.
    const std::vector<uint8_t> golden = FromHex(R"(
        00000005 00000003 00000000                       message: 3 items, no class
        00000002 00000001                                format version 1
        00000005 00000005 0000000C 00000000              header: 12 items
          00000002 00000001                              type request
          00000005 00000005 00000003 00000000            type info
            00000002 00000001                            version 1
            00000002 00000105                            command 261
            00000004 00000016 322E312E 312E342E 312E312E 322E312E 322E332E 39000000
                                                         owner 2.1.1.4.1.1.2.1.2.3.9
          00000002 0000002A                              id 42
          00000004 00000008 342E312E 312E3200            source agent 4.1.1.2
          00000004 00000008 312E322E 332E3900            source adapter 1.2.3.9
          00000004 00000008 342E312E 312E3300            destination agent 4.1.1.3
          00000004 00000009 312E322E 332E3137 00000000   destination adapter 1.2.3.17
          00000008 3B9ACA00 0001E240                     created 1000000000.123456
          00000008 0000003C 00000000                     time to live 60 s
          00000008 3B9ACA01 0007A120                     sent 1000000001.5
          00000002 00000004                              security level 4
          00000002 00000004                              guaranty level 4
        00000005 00000005 00000002 00000000              value: 2 items
          00000006 00000004 61626300                     "abc"
          00000007 00000002 0AFF0000                     bytes 0a ff
    )");
    UniquePtr<Message> m{FullRequest(ids)};
    EXPECT_EQ(Encode(m.get()), golden);

    UniquePtr<ObjVal> decoded{_ObjValCreate()};
    // The decoder is fed the handwritten bytes and not the output of Encode, so the same slip in
    // encoder and decoder cannot cancel itself out. A returned end equal to the end of the input
    // shows that every byte was used.
    ASSERT_EQ(ObjValDecode(golden.data(), golden.size(), decoded.get()),
              golden.data() + golden.size());
    EXPECT_EQ(ObjValCmp(decoded.get(), m.get()), 0);
    EXPECT_EQ(MessageCheckMessage(decoded.get()), 0);
}

// A local request is never checked on its way: every accessor must survive a
// list of any shape.
TEST_F(MessageTest, AccessorsRefuseOtherLayouts) {
    // Each shape breaks the layout at another depth: no elements, no header, a header that is not
    // a list, a header with one string, and a header whose elements have the wrong types at the
    // positions looked up.
    const char* shapes[] = {
        "()",
        "((uint) 1)",
        "((uint) 1 (uint) 2 (uint) 3)",
        "((uint) 1 (objval) ((string) \"h\") (objval) ())",
        "((uint) 1 (objval) ((objval) () (uint) 1 (string) \"a\") (int) 0)",
    };
    UniquePtr<ObjId> id{ObjIdCreate("1.2")};
    const TimeVal t{1, 2};
    for (const char* shape : shapes) {
        UniquePtr<ObjVal> m{Parse(shape)};
        const std::string before = AsText(m.get());
        // Both start out non-null, so finding null afterwards proves that the getter wrote it.
        ObjId *a = id.get(), *b = id.get();
        MessageGetSource(m.get(), &a, &b);
        EXPECT_EQ(a, nullptr) << shape;
        EXPECT_EQ(b, nullptr) << shape;
        MessageGetDestination(m.get(), &a, &b);
        EXPECT_EQ(a, nullptr) << shape;
        EXPECT_EQ(MessageRequestGetOwner(m.get()), nullptr) << shape;
        EXPECT_EQ(MessageGetCreateTime(m.get()), nullptr) << shape;
        // For numbers the refusal is a 0, while the setters below answer with 1.
        EXPECT_EQ(MessageRequestGetCommand(m.get()), 0u) << shape;
        EXPECT_EQ(MessageGetSecurityLvl(m.get()), 0u) << shape;
        EXPECT_EQ(MessageSetId(m.get(), 5), 1) << shape;
        EXPECT_EQ(MessageSetSource(m.get(), id.get(), id.get()), 1) << shape;
        EXPECT_EQ(MessageRequestSetOwner(m.get(), id.get()), 1) << shape;
        EXPECT_EQ(MessageSetSendTime(m.get(), &t), 1) << shape;
        EXPECT_EQ(MessageReplySetStatus(m.get(), 3), 1) << shape;
        EXPECT_EQ(MessageRequest2Reply(m.get(), 10, nullptr), 1) << shape;
        // Starts as a real text for the same reason: null at the end must come from the call.
        const char* level = "x";
        EXPECT_EQ(MessageGetDescription(m.get(), &a, nullptr, nullptr, nullptr, &level), 1);
        EXPECT_EQ(level, nullptr) << shape;
        // The refused setters and the refused change into a reply must have left no trace, not
        // even a partly written field.
        EXPECT_EQ(AsText(m.get()), before) << shape;
    }
    // The value alone is enough for the value's accessors.
    UniquePtr<ObjVal> bare{Parse("((uint) 1 (uint) 2 (objval) ((int) 3))")};
    EXPECT_EQ(AsText(MessageGetValue(bare.get())), "((int) 3)");
    EXPECT_EQ(MessageGetValue(nullptr), nullptr);
    EXPECT_EQ(MessageGetType(nullptr), 0u);
}

TEST_F(MessageTest, DescriptionNamesTheGuarantyLevel) {
    UniquePtr<Message> m{FullRequest(ids)};
    const struct {
        uint32_t level;
        const char* name;
    } rows[] = {{1, "NONE"}, {2, "MINIMAL"}, {3, "UNKNOWN"}, {4, "GUARANTEED"}, {0, "UNKNOWN"}};
    for (const auto& row : rows) {
        // The setter takes every number, which is what lets the rows with 3 and 0 be built.
        MessageSetGuarantyLvl(m.get(), row.level);
        ObjId *srcAgent, *srcAdapter, *dstAgent, *dstAdapter;
        const char* name = nullptr;
        ASSERT_EQ(
            MessageGetDescription(m.get(), &srcAgent, &srcAdapter, &dstAgent, &dstAdapter, &name),
            0);
        EXPECT_STREQ(name, row.name);
        EXPECT_EQ(
            Text(srcAgent) + " " + Text(srcAdapter) + " " + Text(dstAgent) + " " + Text(dstAdapter),
            "4.1.1.2 1.2.3.9 4.1.1.3 1.2.3.17");
    }
}

TEST_F(MessageTest, TransferKnowsOnlyVersionOne) {
    // Left unfilled on purpose: it has the right structure but breaks seven rules, which the event
    // count further down uses.
    UniquePtr<Message> fresh{MessageRequestCreate(nullptr)};
    UniquePtr<ObjVal> target{Parse("((string) \"old\")")};
    // The version is tested before anything else, so the target keeps its old content and the
    // check, which would log seven events, does not run.
    EXPECT_EQ(MessageTransferToMessage(fresh.get(), 2, target.get()), 1);
    EXPECT_EQ(AsText(target.get()), "((string) \"old\")");
    EXPECT_EQ(CheckEvents().size(), 0u);

    // An invalid message is still transferred; its faults are logged.
    EXPECT_EQ(MessageTransferToMessage(fresh.get(), 1, target.get()), 0);
    // Equal to the source alone, so the old string in the target was removed and not kept in
    // front.
    EXPECT_EQ(ObjValCmp(target.get(), fresh.get()), 0);
    EXPECT_EQ(CheckEvents().size(), 7u);

    UniquePtr<Message> full{FullRequest(ids)};
    UniquePtr<Message> back{_ObjValCreate()};
    // 0 is refused just like 2; only version 1 is accepted, in both directions.
    EXPECT_EQ(MessageTransferFromMessage(full.get(), 0, back.get()), 1);
    EXPECT_EQ(MessageTransferFromMessage(full.get(), 1, back.get()), 0);
    EXPECT_EQ(ObjValCmp(back.get(), full.get()), 0);
    // Neither call may log: the first is refused before the check, and the second copies a valid
    // message.
    EXPECT_EQ(CheckEvents().size(), 0u);

    UniquePtr<ObjVal> header{_ObjValCreate()};
    MessageCopyHeader(header.get(), full.get());
    // The format version and the header, without the value as a third element.
    EXPECT_EQ(ObjValDim(header.get()), 2u);
    EXPECT_EQ(ObjValCmp(static_cast<ObjVal*>(header->items[1].v.p),
                        static_cast<ObjVal*>(full->items[1].v.p)),
              0);
}

// The two numbers are equal, so the text is compared as well to show that the list holds exactly
// two uints.
TEST_F(MessageTest, VersionErrorList) {
    ObjVal* error = ErrorMessageCreateVersionMessage();
    EXPECT_EQ(AsText(error), "((uint) 1(uint) 1)");
    EXPECT_EQ(ErrorMessageGetCommand(error), 1u);
    EXPECT_EQ(ErrorMessageGetVersion(error), 1u);
    ErrorMessageDeleteMessage(error);
    // Null is read as 0, which differs from the 1 that a real error list holds.
    EXPECT_EQ(ErrorMessageGetVersion(nullptr), 0u);
}

}  // namespace
