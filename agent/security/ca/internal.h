// What the units of the certificate authority share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/kernel/services/dbrequest.h"
#include "agent/security/ca/ca.h"
#include "foundation/runtime/qorlog.h"

// The authority's state. The collection owns its certificates; current is
// one of them (or null).
struct CAState {
    QORCryptGen* generator;
    std::vector<Install*> pending;
    TimeVal lastSerial;
    Certificates* cas;
    Certificate* current;
};

namespace qor::ca {

constexpr const char* kModuleName = "Certificate Authority";
constexpr const char* kLcmModuleName = "Local Certificate Manager";
constexpr uint32_t kReplyVersion = 1;

template <typename Id, typename... Args>
void LogEvent(int audience, unsigned severity, long event, Id id, const Args&... args) {
    QORLogMsg(kLogModuleCa, __FILE__, QOR_VERSION_SECURITY, __LINE__, audience, severity, event, id,
              args...);
}

// Dotted text of an id, "<none>" for null.
const char* IdText(const ObjId* id);
// The own agent's id (borrowed) and its dotted text.
const ObjId* OwnAgent();
std::string OwnAgentText();

// Turns the request into its reply and hands it back.
void Answer(ObjVal* adapter, Message* request, uint32_t status, const ObjVal* data = nullptr);

// The current CA certificate: the currently valid one with the latest
// BeginTime (null when none).
void ChooseCurrent(CAState* state);

// The validity the authority issues: both times moved into
// [now - 1 day, now + 365 days].
void ClampValidity(TimeVal* begin, TimeVal* end);
// Overwrites cert's serial number (the next one) and its issuer fields from
// signer: IssuerSerialNo its serial number, Issuer its subject,
// IssuerAlgorithm its subject algorithm, IssuerParameters empty.
void SetIssuerFields(ObjVal* adapter, Certificate* cert, const Certificate* signer);

}  // namespace qor::ca
