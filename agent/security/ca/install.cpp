// Installation at the authority: the one-time password of an agent (271),
// its cancellation (276) and the record that holds it. The password lives
// only in its record and in the reply to 271; it is never traced or logged,
// and its bytes are overwritten when the record goes or its expiry is
// noticed.
#include <cstdio>
#include <cstring>
#include <string>

#include "agent/security/ca/internal.h"
#include "foundation/runtime/qorclock.h"
#include "foundation/runtime/qormem.h"
#include "foundation/runtime/qortrace.h"

using namespace qor;
using namespace qor::ca;

namespace {

// The single OBJID of a 271 or 276 value (borrowed), or null.
const ObjId* agentOf(Message* request) {
    ObjVal* value = MessageGetValue(request);
    if (ObjValDim(value) != 1 || ObjValQueryType(value, 0) != OV_OBJID) return nullptr;
    // Points into the request's value, so it must be used before Answer turns the request into its
    // reply.
    return static_cast<const ObjId*>(value->items[0].v.p);
}

// Borrowed ids of the request's sender and owner, for the log; nothing here is freed.
struct Source {
    ObjId* agent = nullptr;
    ObjId* adapter = nullptr;
    ObjId* owner = nullptr;
};

Source sourceOf(Message* request) {
    Source s;
    MessageGetSource(request, &s.agent, &s.adapter);
    s.owner = MessageRequestGetOwner(request);
    return s;
}

// Sends the text as the single item of the reply's value.
void answerText(ObjVal* adapter, Message* request, uint32_t status, const char* text) {
    UniquePtr<ObjVal> value{_ObjValCreate()};
    ObjValGrowString(value.get(), text);
    Answer(adapter, request, status, value.get());
}

void passwordIgnored(ObjVal* adapter, Message* request, uint32_t status) {
    const Source s = sourceOf(request);
    // Logged before answering, because the ids in s belong to the request.
    LogEvent(5, 8, 35, ID_LOG_CA_GENINSTALLPASSWDIGNORED_LNG5, IdText(s.agent), IdText(s.adapter),
             IdText(s.owner));
    answerText(adapter, request, status, kCaNoPassword);
}

}  // namespace

// ---- The record ----------------------------------------------------------------

Install* InstallCreate(const ObjId* agent) {
    // Value-initialised, so password is null until InstallCreatePassword runs; wiping and deleting
    // both accept that state.
    auto* record = new Install{};
    record->party = ObjIdCreate(nullptr);
    if (agent != nullptr) (void)ObjIdCpy(record->party, agent);
    const TimeVal now = ClockNow();
    // Only the seconds move: a record made at second 1000 expires at 1000 + kInstallLifetime, with
    // the same microseconds.
    const TimeVal expiry{now.seconds + kInstallLifetime, now.microseconds};
    record->expiry = TimeValCopy(&expiry);
    return record;
}

// Returns 0 when the record holds a new password, 1 otherwise. If the generator fails, an earlier
// password is left as it was.
int InstallCreatePassword(Install* record, QORCryptGen* generator) {
    uint8_t* bytes = nullptr;
    if (record == nullptr || QORCryptGenGiveNumber(generator, kInstallPasswordBytes, &bytes) != 0)
        return 1;
    // The old bytes must be overwritten before the Octstr is freed, since they are out of reach
    // afterwards.
    InstallWipePassword(record);
    OctstrFree(record->password);
    record->password = OctstrSetData(nullptr, bytes, kInstallPasswordBytes);
    // The generator's buffer is a second copy of the password. explicit_bzero is used because a
    // plain memset just before a free may be optimised away.
    explicit_bzero(bytes, kInstallPasswordBytes);
    QOR_FREE(bytes);
    return record->password != nullptr ? 0 : 1;
}

// Overwrites the bytes in place; the Octstr and its length stay until InstallDelete or
// InstallCreatePassword frees them.
void InstallWipePassword(Install* record) {
    if (record == nullptr || record->password == nullptr) return;
    Octstr* p = record->password;
    if (p->data != nullptr && p->length > 0)
        explicit_bzero(p->data, static_cast<size_t>(p->length));
}

void InstallDelete(Install* record) {
    if (record == nullptr) return;
    InstallWipePassword(record);
    OctstrFree(record->password);
    ObjIdDelete(record->party);
    DeleteTimeVal(record->expiry);
    delete record;
}

const ObjId* InstallGetPartyName(const Install* record) {
    return record != nullptr ? record->party : nullptr;
}

// Returns 1 only while the expiry lies later than now; at the very same instant the record already
// counts as expired. The expiry is handed out in both cases, so that a caller can log when it
// passed, but it is left untouched if there is no record or no expiry.
int InstallCheckValidTime(const Install* record, TimeVal* expiry) {
    if (record == nullptr || record->expiry == nullptr) return 0;
    if (expiry != nullptr) *expiry = *record->expiry;
    const TimeVal now = ClockNow();
    return CompareTimeVal(record->expiry, &now) > 0 ? 1 : 0;
}

// Two upper-case hex digits per byte: 0A FF becomes "0AFF" in 2 * 2 + 1 = 5 bytes. Null input
// gives an empty string; a null result means that the allocation failed. The caller overwrites the
// text and frees it with QOR_FREE.
char* PrintablePasswordFromOctstr(const Octstr* bytes) {
    const int32_t n = bytes != nullptr ? bytes->length : 0;
    auto* text = static_cast<char*>(QOR_MALLOC(static_cast<size_t>(n) * 2 + 1));
    if (text == nullptr) return nullptr;
    // Size 3 leaves room for two digits and a terminator, which the next byte's digits overwrite.
    for (int32_t i = 0; i < n; ++i) std::snprintf(text + 2 * i, 3, "%02X", bytes->data[i]);
    text[2 * n] = '\0';
    return text;
}

// ---- 271 and 276 ---------------------------------------------------------------

void CAProcessInstallPassword(ObjVal* adapter, Message* request) {
    QORTrace("CA: Processing installation password generation request");
    const ObjId* agent = agentOf(request);
    if (agent == nullptr) {
        passwordIgnored(adapter, request, kReplyFailure);
        return;
    }
    // An agent without a route gets no record. The status is still kReplyOk, so only the text
    // tells the requester that there is no password.
    if (RouteExists(agent) == 0) {
        answerText(adapter, request, kReplyOk, kCaNotAdded);
        return;
    }
    // Checked before a record is created, so an agent has no second one made and a pending
    // password is never repeated in a reply.
    if (Install* pending = AdapterFindInstallParty(adapter, agent); pending != nullptr) {
        // A password past its expiry is of no use any more; the record stays
        // until it is cancelled.
        if (InstallCheckValidTime(pending, nullptr) == 0) InstallWipePassword(pending);
        passwordIgnored(adapter, request, kReplyInstallPending);
        return;
    }
    // Borrowed from the new record, which keeps the bytes for the later 272; it is not freed here.
    const Octstr* password = nullptr;
    if (AdapterCreateInstall(adapter, agent, &password) != 0) {
        passwordIgnored(adapter, request, kReplyFailure);
        return;
    }
    char* text = PrintablePasswordFromOctstr(password);
    if (text == nullptr) {
        // Nobody would ever learn this password, and the record left behind would turn the next
        // 271 away as pending.
        AdapterRemoveInstallParty(adapter, AdapterFindInstallParty(adapter, agent));
        passwordIgnored(adapter, request, kReplyFailure);
        return;
    }
    answerText(adapter, request, kReplyOk, text);
    // Hex digits contain no zero byte, so strlen covers the whole text.
    explicit_bzero(text, std::strlen(text));
    QOR_FREE(text);
}

void CAProcessCancelInstall(ObjVal* adapter, Message* request) {
    QORTrace("CA: Processing agent installation cancelation request");
    const Source s = sourceOf(request);
    const ObjId* agent = agentOf(request);
    if (agent == nullptr) {
        LogEvent(5, 8, 50, ID_LOG_CA_CANCELINSTALLFAILEDILLEGALFORMAT_LNG5,
                 static_cast<int>(MessageGetId(request)), IdText(s.agent), IdText(s.adapter),
                 IdText(s.owner));
        Answer(adapter, request, kReplyFailure);
        return;
    }
    Install* pending = AdapterFindInstallParty(adapter, agent);
    if (pending == nullptr) {
        LogEvent(5, 8, 45, ID_LOG_CA_CANCELINSTALLFAILEDNOPASSWD_LNG5, IdText(agent),
                 static_cast<int>(MessageGetId(request)), IdText(s.agent), IdText(s.adapter),
                 IdText(s.owner));
        Answer(adapter, request, kReplyFailure);
        return;
    }
    // Logged before Answer, while the ids still point into the request.
    LogEvent(5, 4, 40, ID_LOG_CA_INSTALLCANCELED_LNG5, IdText(agent), IdText(s.agent),
             IdText(s.adapter), IdText(s.owner));
    AdapterRemoveInstallParty(adapter, pending);
    Answer(adapter, request, kReplyOk);
}
