/*
 * Three message handlers for agents under test: one logs a number and echoes it, one sends
 * numbered requests and tracks their answers, and one loads session keys from a file. The sender
 * is driven by its replies: sourceInit fills the window through issue, and sourceReply logs an
 * answer, frees a slot and calls issue again. Its state hangs on g_source from sourceInit to
 * sourceExit, while the append-only logs and the message table carry its progress from one run to
 * the next. Handlers own the messages they receive, until a dispatch accepts them.
 */
#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "agent/kernel/crypt/crypt.h"
#include "agent/kernel/delivery/guaranty.h"
#include "foundation/runtime/qortrace.h"
#include "foundation/store/baselib.h"
#include "tests/delivery/gdagent.h"

using namespace qor;

namespace {

// One line appended with one write: it is in the file once write returns,
// whatever happens to the process after.
void appendLine(int fd, const std::string& line) {
    const std::string text = line + "\n";
    if (fd >= 0 && write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        QORTrace("gdagent: short write");
}

// O_APPEND keeps the lines of earlier runs, which sourceInit reads back. A failed open gives -1,
// and appendLine then writes nothing.
int openLog(const char* name) {
    return open(name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

// The first UINT of a Message's value, or 0.
uint32_t numberOf(Message* m) {
    // 0 doubles as "no number": issue counts from 1, so sourceReply can take 0 as the sign to look
    // the number up by message id.
    ObjVal* v = MessageGetValue(m);
    uint32_t n = 0;
    if (ObjValDim(v) >= 1 && ObjValQueryType(v, 0) == OV_UINT) ObjValQueryUInt(v, 0, &n);
    return n;
}

// gdsink.
int g_exec = -1;

int sinkInit(ObjVal*, ObjVal*) {
    g_exec = openLog("exec.log");
    return 0;
}

int sinkExit(ObjVal*, ObjVal*) {
    if (g_exec >= 0) close(g_exec);
    g_exec = -1;
    return 0;
}

// The line goes to exec.log before the reply is made, so a process that dies in between leaves an
// execution without an answer. Repeats are not filtered: a request delivered twice gives two
// lines.
int sinkRequest(ObjVal* adapter, Message* request) {
    const uint32_t n = numberOf(request);
    QORTrace("gdsink: %u at security level %u", n, MessageGetSecurityLvl(request));
    appendLine(g_exec, std::to_string(n));
    UniquePtr<ObjVal> data{_ObjValCreate()};
    ObjValGrowUInt(data.get(), n);
    (void)MessageRequest2Reply(request, kReplyOk, data.get());
    (void)MessageReplySetVersion(request, 1);
    // An accepted reply passes to the dispatcher; a refused one is still ours and must be deleted
    // here.
    if (DispatchReply(adapter, request) != 0) MessageDelete(request);
    return 0;
}

// Turns the request into its reply in place and neither sends nor deletes it. That stays with the
// caller, as in requestUnknown, which dispatches the result.
int answerUnknown(ObjVal*, Message* request) {
    (void)MessageRequest2Reply(request, kReplyUnknownCommand, nullptr);
    (void)MessageReplySetVersion(request, 1);
    return 0;
}

int requestUnknown(ObjVal* adapter, Message* request) {
    (void)answerUnknown(adapter, request);
    if (DispatchReply(adapter, request) != 0) MessageDelete(request);
    return 0;
}

int dropReply(ObjVal*, Message* reply) {
    MessageDelete(reply);
    return 0;
}

// gdsource.
struct Source {
    UniquePtr<ObjId> peer;
    // The highest number to send, not a count for this run: with total 50 and a restart at 41, ten
    // more go out.
    uint32_t total = 0;
    // Upper limit for waiting.size(); with 0 nothing is sent.
    uint32_t window = 1;
    uint32_t level = kGuarantyGuaranteed;
    uint32_t security = kSecurityPlain;
    uint32_t padding = 0;     // bytes of an OCTSTR after the number
    uint32_t signedFrom = 0;  // > 0: from this number on at security level 16
    TimeVal ttl{};
    uint32_t next = 1;
    // Numbers without an answer yet, including those an earlier run left in the message table.
    std::set<uint32_t> waiting;
    std::map<uint32_t, uint32_t> numbers;  // by message id, of this run's requests
    int issued = -1;
    int answered = -1;
};
Source* g_source = nullptr;

// Takes the first number of a line and skips the rest, so "12" and "12 0" both give 12 and one
// reader serves both logs. A missing file gives an empty set, and reading stops at the first line
// that does not start with a number.
std::set<uint32_t> readNumbers(const char* name) {
    std::set<uint32_t> out;
    std::ifstream in(name);
    for (uint32_t n = 0; in >> n;) {
        out.insert(n);
        in.ignore(1000, '\n');
    }
    return out;
}

// Numbers of our requests still in the message table.
std::set<uint32_t> storedNumbers(ObjVal* adapter) {
    std::set<uint32_t> out;
    ObjVal* value = nullptr;
    UniquePtr<Message> m{MessageRequestCreate(&value)};
    UniquePtr<ObjId> local{ObjIdCreate("0")};
    UniquePtr<ObjId> db{ObjIdCreate("1.2.3.17")};
    UniquePtr<ObjId> owner{ObjIdCreate("1.5")};
    MessageRequestSetVersion(m.get(), 1);
    MessageRequestSetCommand(m.get(), 802);
    MessageRequestSetOwner(m.get(), owner.get());
    MessageSetDestination(m.get(), local.get(), db.get());
    MessageSetSecurityLvl(m.get(), kSecurityMac);
    MessageSetGuarantyLvl(m.get(), kGuarantyNone);
    ObjValGrowString(value, "GuarantyDBase");
    ObjValGrowString(value, "MessageTable");
    ObjVal* key = ObjValExpand(value);
    ObjValExpand(key);
    ObjValExpand(key);
    // The reply comes back in the same Message, so status and rows are read from m. On failure the
    // set is empty and sourceInit has just the two logs to go by.
    if (DispatchRequestDirect(adapter, m.get()) != 0 || MessageReplyGetStatus(m.get()) != 0)
        return out;
    ObjVal* rows = MessageGetValue(m.get());
    for (uint32_t i = 0; i < ObjValDim(rows); ++i) {
        // Item 3 of a row is the stored message in list form, which numberOf reads like a live
        // one.
        ObjVal* stored = ItemList(ItemList(rows, i), 3);
        if (stored != nullptr) out.insert(numberOf(stored));
    }
    return out;
}

void issue(ObjVal* adapter) {
    Source& s = *g_source;
    // With window 3, waiting {4, 5}, next 6 and total 10, this sends 6 and stops, as three are
    // then waiting.
    while (s.waiting.size() < s.window && s.next <= s.total) {
        ObjVal* value = nullptr;
        Message* m = MessageRequestCreate(&value);
        UniquePtr<ObjId> sink{ObjIdCreate(gdagent::kSinkId)};
        UniquePtr<ObjId> owner{ObjIdCreate("1.5")};
        MessageRequestSetVersion(m, 1);
        MessageRequestSetCommand(m, gdagent::kCommand);
        MessageRequestSetOwner(m, owner.get());
        MessageSetDestination(m, s.peer.get(), sink.get());
        // With signedFrom 5, numbers 1 to 4 go at s.security and 5 onwards signed; 0 turns the
        // switch off.
        MessageSetSecurityLvl(
            m, s.signedFrom > 0 && s.next >= s.signedFrom ? kSecuritySigned : s.security);
        MessageSetGuarantyLvl(m, s.level);
        MessageSetTimeToLive(m, &s.ttl);
        ObjValGrowUInt(value, s.next);
        if (s.padding > 0) {
            const std::vector<uint8_t> bytes(s.padding, 0x5a);
            UniquePtr<Octstr> o{
                OctstrSetData(nullptr, bytes.data(), static_cast<int32_t>(bytes.size()))};
            ObjValGrowOctstr(value, o.get());
        }
        // On refusal next stays as it is, so the number is not skipped: the next call of issue
        // tries it again.
        if (DispatchRequest(adapter, m) != 0) {
            MessageDelete(m);
            QORTrace("gdsource: request %u refused", s.next);
            return;
        }
        s.numbers[MessageGetId(m)] = s.next;
        // Written after the dispatch, so issued.log holds accepted requests. If the process dies
        // just before this line, the next start can still find the number through storedNumbers.
        appendLine(s.issued, std::to_string(s.next));
        s.waiting.insert(s.next);
        s.next += 1;
    }
}

int sourceInit(ObjVal* adapter, ObjVal* params) {
    delete g_source;
    g_source = new Source();
    Source& s = *g_source;
    ObjId* peer = nullptr;
    TimeVal* ttl = nullptr;
    // A start refused here leaves g_source with its defaults: total is 0, so issue sends nothing,
    // and both descriptors are -1.
    if (ObjValDim(params) < 5 || ObjValQueryType(params, 0) != OV_OBJID ||
        ObjValQueryType(params, 4) != OV_TIME)
        return 1;
    ObjValQueryObjId(params, 0, &peer);
    ObjValQueryUInt(params, 1, &s.total);
    ObjValQueryUInt(params, 2, &s.window);
    ObjValQueryUInt(params, 3, &s.level);
    ObjValQueryTime(params, 4, &ttl);
    if (ObjValDim(params) >= 6 && ObjValQueryType(params, 5) == OV_UINT)
        ObjValQueryUInt(params, 5, &s.security);
    if (ObjValDim(params) >= 7 && ObjValQueryType(params, 6) == OV_UINT)
        ObjValQueryUInt(params, 6, &s.padding);
    if (ObjValDim(params) >= 8 && ObjValQueryType(params, 7) == OV_UINT)
        ObjValQueryUInt(params, 7, &s.signedFrom);
    // s.peer deletes its id in the end, so it gets one of its own, made from the text.
    s.peer.reset(ObjIdCreate(ObjIdRawString(peer)));
    s.ttl = *ttl;
    // Go on where the last run left off.
    const std::set<uint32_t> issued = readNumbers("issued.log");
    const std::set<uint32_t> answered = readNumbers("answered.log");
    const std::set<uint32_t> stored = storedNumbers(adapter);
    // The sets are sorted, so rbegin is the highest number. With issued up to 7, answered up to 6
    // and stored {7, 8}, last is 8, next becomes 9 and waiting starts as {7, 8}.
    uint32_t last = 0;
    for (const auto* set : {&issued, &answered, &stored})
        if (!set->empty()) last = std::max(last, *set->rbegin());
    s.next = last + 1;
    for (uint32_t n : stored)
        if (answered.count(n) == 0) s.waiting.insert(n);
    s.issued = openLog("issued.log");
    s.answered = openLog("answered.log");
    // Must come last: it needs the peer, the window state and the open log.
    issue(adapter);
    return 0;
}

// The null pointer left behind makes sourceReply just delete a reply that comes later.
int sourceExit(ObjVal*, ObjVal*) {
    if (g_source != nullptr) {
        if (g_source->issued >= 0) close(g_source->issued);
        if (g_source->answered >= 0) close(g_source->answered);
    }
    delete g_source;
    g_source = nullptr;
    return 0;
}

// Answers come here whether or not a callback waits for them (after a
// restart none does).
int sourceReply(ObjVal* adapter, Message* reply) {
    if (g_source != nullptr && MessageGetType(reply) == kMessageReply) {
        const uint32_t status = MessageReplyGetStatus(reply);
        uint32_t n = numberOf(reply);
        // A reply made here (timed out) has no value: its number by its id.
        if (const auto at = g_source->numbers.find(MessageGetId(reply));
            n == 0 && at != g_source->numbers.end())
            n = at->second;
        g_source->numbers.erase(MessageGetId(reply));
        // Any status counts as an answer, so a failed or timed-out request frees its slot too and
        // is not sent again.
        appendLine(g_source->answered, std::to_string(n) + " " + std::to_string(status));
        g_source->waiting.erase(n);
        issue(adapter);
    }
    MessageDelete(reply);
    return 0;
}

// gdkeys: session keys from the file "keys" of the run folder, which must be
// a regular file of mode 0600. Lines "peer uses in|out mac-hex des-hex", one
// key pair each, in list order.
std::vector<uint8_t> fromHex(const std::string& hex) {
    // Two digits make one byte: "0aff" gives 0x0a, 0xff. An odd last digit is dropped, and
    // std::stoi throws on text that is not hex.
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

void growKey(ObjVal* list, const std::string& hex) {
    const std::vector<uint8_t> bytes = fromHex(hex);
    UniquePtr<Octstr> o{OctstrSetData(nullptr, bytes.data(), static_cast<int32_t>(bytes.size()))};
    ObjValGrowOctstr(list, o.get());
}

int keysInit(ObjVal*, ObjVal*) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link fails the regular-file test. The mode must
    // match exactly; 0400 is refused as well. The agent still starts, without these keys.
    if (lstat("keys", &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0777) != 0600) {
        QORTrace("gdkeys: no key file of mode 0600");
        return 0;
    }
    struct Peer {
        uint32_t uses = 0;
        // Indexed by kCryptIncoming and kCryptOutgoing, which must therefore be 0 and 1.
        UniquePtr<ObjVal> keys[2];  // by direction
    };
    // Lines are gathered first, because one peer's pairs may be spread over several lines but are
    // set as one list per direction.
    std::map<std::string, Peer> peers;
    std::ifstream in("keys");
    std::string peer, direction, mac, des;
    uint32_t uses = 0;
    while (in >> peer >> uses >> direction >> mac >> des) {
        Peer& p = peers[peer];
        p.uses = uses;
        // Any word other than "out" counts as incoming.
        const int d = direction == "out" ? kCryptOutgoing : kCryptIncoming;
        // The first line for a direction makes a list of two lists, MAC keys and DES keys. Later
        // lines add to both, so equal positions form a pair.
        if (!p.keys[d]) {
            p.keys[d].reset(_ObjValCreate());
            (void)ObjValExpand(p.keys[d].get());
            (void)ObjValExpand(p.keys[d].get());
        }
        growKey(ItemList(p.keys[d].get(), 0), mac);
        growKey(ItemList(p.keys[d].get(), 1), des);
    }
    for (auto& [name, p] : peers) {
        // A first seal makes the session; without a key exchange it waits.
        UniquePtr<ObjVal> none{_ObjValCreate()};
        (void)CryptSeal(name.c_str(), kSecurityMac, none.get(), 1);
        // Both directions are initialised even if the file has keys for one; the keys follow after
        // the initialisation of their direction.
        for (int d : {kCryptIncoming, kCryptOutgoing}) {
            (void)CryptSessionInit(name.c_str(), d, kCryptSuiteHmacMd5DesCbc, p.uses, 128000000);
            if (p.keys[d]) (void)CryptSessionSetKeys(name.c_str(), p.keys[d].get(), d);
        }
        QORTrace("gdkeys: keys set for %s", name.c_str());
    }
    return 0;
}

int keysExit(ObjVal*, ObjVal*) {
    return 0;
}

}  // namespace

const AdapterService GdKeysService = MakeAdapterService<keysInit, keysExit, requestUnknown,
                                                        answerUnknown, dropReply, requestUnknown>();
// sinkRequest fills two entries, so a request gets the same log line and answer by either way.
const AdapterService GdSinkService =
    MakeAdapterService<sinkInit, sinkExit, sinkRequest, answerUnknown, dropReply, sinkRequest>();
const AdapterService GdSourceService =
    MakeAdapterService<sourceInit, sourceExit, requestUnknown, answerUnknown, sourceReply,
                       requestUnknown>();
