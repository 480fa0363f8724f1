// The authority's state: serial numbers, the pending installations, the log
// text helper and the end of the process without a CA certificate.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "agent/security/ca/internal.h"
#include "foundation/runtime/qorclock.h"
#include "foundation/runtime/qormem.h"
#include "foundation/store/baselib.h"

using namespace qor;
using namespace qor::ca;

namespace {

// Size of the buffer in CALog, terminator included, so at most 8191 characters of a message are
// kept.
constexpr size_t kLogRoom = 8192;
constexpr uint32_t kMicrosecondsPerSecond = 1000000;

}  // namespace

// The flush has to come first, because _Exit neither flushes streams nor runs exit handlers or
// destructors.
void qor::CaExitNoCertificate() {
    // Every log record is written as it is made; the streams may still hold
    // traces.
    (void)std::fflush(nullptr);
    std::_Exit(kCaExitNoCertificate);
}

// Longer text is cut by vsnprintf. The finished text goes to the log as a parameter.
void CALog(const char* format, ...) {
    char text[kLogRoom];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    LogEvent(4, 0, 130, ID_LOG_CA_MESSAGE_LNG5, static_cast<const char*>(text));
}

// Item 0 of the adapter's value holds the state pointer. The helpers below test the result for
// null before using it.
CAState* CAStateFromAdapter(const ObjVal* adapter) {
    return static_cast<CAState*>(ItemPointer(adapter, 0));
}

Certificates* CACertificates(ObjVal* adapter) {
    CAState* s = CAStateFromAdapter(adapter);
    return s != nullptr ? s->cas : nullptr;
}

Certificate* CurrentCACertificate(ObjVal* adapter) {
    CAState* s = CAStateFromAdapter(adapter);
    return s != nullptr ? s->current : nullptr;
}

namespace qor::ca {

const char* IdText(const ObjId* id) {
    return id != nullptr ? ObjIdRawString(const_cast<ObjId*>(id)) : "<none>";
}

const ObjId* OwnAgent() {
    return BaselibGetAgent(BASELIB_LOCAL_AGENT);
}

std::string OwnAgentText() {
    const ObjId* own = OwnAgent();
    return own != nullptr ? IdText(own) : "";
}

// Takes over the request: it becomes the reply and is either accepted by the dispatcher or
// deleted, so the caller must not touch it afterwards.
void Answer(ObjVal* adapter, Message* request, uint32_t status, const ObjVal* data) {
    (void)MessageRequest2Reply(request, status, data);
    (void)MessageReplySetVersion(request, kReplyVersion);
    if (DispatchReply(adapter, request) != kDeliveryAccepted) MessageDelete(request);
}

// CurrentCACertificate returns this stored choice, so it has to be made again when the set of
// certificates changes.
void ChooseCurrent(CAState* state) {
    state->current = MaxBeginTimeCertificate(state->cas, nullptr);
}

}  // namespace qor::ca

// ---- Serial numbers ----------------------------------------------------------

TimeVal ComputeSerialNumber(const TimeVal& last, const TimeVal& now) {
    // The result is larger than the last serial even if the clock stands still or goes back: last
    // 10.999999 with now 10.5 gives 11.000000, and last 10.000005 with the same now gives
    // 10.000006.
    if (CompareTimeVal(&now, &last) > 0) return now;
    TimeVal next = last;
    if (next.microseconds + 1 >= kMicrosecondsPerSecond) {
        next.seconds += 1;
        next.microseconds = 0;
    } else {
        next.microseconds += 1;
    }
    return next;
}

void ReplaceSerialNumber(ObjVal* adapter, const TimeVal& serial) {
    CAState* s = CAStateFromAdapter(adapter);
    // Only a larger serial is taken over, so the stored value never moves back.
    if (s != nullptr && CompareTimeVal(&serial, &s->lastSerial) > 0) s->lastSerial = serial;
}

TimeVal NextSerialNo(ObjVal* adapter) {
    CAState* s = CAStateFromAdapter(adapter);
    if (s == nullptr) return ClockNow();
    // Stored before it is returned, so the next call starts above it.
    s->lastSerial = ComputeSerialNumber(s->lastSerial, ClockNow());
    return s->lastSerial;
}

// ---- Pending installations ---------------------------------------------------

Install* AdapterFindInstallParty(ObjVal* adapter, const ObjId* agent) {
    CAState* s = CAStateFromAdapter(adapter);
    if (s == nullptr || agent == nullptr) return nullptr;
    for (Install* record : s->pending)
        if (ObjIdCmp(record->party, agent) == 0) return record;
    return nullptr;
}

// An agent has at most one pending record. The password handed out belongs to that record and is
// valid only until the record is removed; on failure it is null.
int AdapterCreateInstall(ObjVal* adapter, const ObjId* agent, const Octstr** password) {
    *password = nullptr;
    CAState* s = CAStateFromAdapter(adapter);
    if (s == nullptr || AdapterFindInstallParty(adapter, agent) != nullptr) return 1;
    Install* record = InstallCreate(agent);
    if (InstallCreatePassword(record, s->generator) != 0) {
        // The record is not in the pending list yet, so nothing else would free it.
        InstallDelete(record);
        return 1;
    }
    s->pending.push_back(record);
    *password = record->password;
    return 0;
}

// Matches by pointer and deletes the record; one that is not in the list is left alone. The order
// changes: removing the first of A, B, C leaves C, B, so a loop by index must look at the same
// position again.
void AdapterRemoveInstallParty(ObjVal* adapter, Install* record) {
    CAState* s = CAStateFromAdapter(adapter);
    if (s == nullptr) return;
    for (size_t i = 0; i < s->pending.size(); ++i) {
        if (s->pending[i] != record) continue;
        // The last record takes its place.
        s->pending[i] = s->pending.back();
        s->pending.pop_back();
        InstallDelete(record);
        return;
    }
}

uint32_t AdapterInstallCount(ObjVal* adapter) {
    CAState* s = CAStateFromAdapter(adapter);
    return s != nullptr ? static_cast<uint32_t>(s->pending.size()) : 0;
}

Install* AdapterInstallAt(ObjVal* adapter, uint32_t i) {
    CAState* s = CAStateFromAdapter(adapter);
    // An index past the end gives null, which can happen after a removal has shortened the list.
    return s != nullptr && i < s->pending.size() ? s->pending[i] : nullptr;
}
