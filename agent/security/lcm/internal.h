// What the units of the certificate manager share.
#pragma once

#include <cstdint>
#include <string>

#include "agent/kernel/services/dbrequest.h"
#include "agent/security/lcm/lcm.h"
#include "foundation/runtime/qorlog.h"
#include "foundation/runtime/qormem.h"

// The manager's state; every list is owned by it but Incoming's members
// (Your's) and the preferred certificate (My's).
struct LCMState {
    QORCryptGen* generator;
    ObjId* caAgent;  // a copy of the configured one
    ObjVal* signerAlgorithms;
    ObjVal* signerTimers;
    Certificate* preferred;
    Certificates* my;
    Certificates* your;
    Certificates* unchecked;
    Certificates* ca;
    Certificates* outgoing;
    Certificates* incoming;
    Certificates* temp;
    Certificates* version;
    ObjVal* protocolTimers;  // [UINT timer id, UINT command] per entry
    // [STRING peer, OBJVAL parameters, UINT reference, UINT timer id] per
    // entry: the reference names its time-out timer, whose id the timer
    // adapter gives later (0 until then).
    ObjVal* pkepParameters;
};

namespace qor::lcm {

constexpr const char* kModuleName = "Local Certificate Manager";
constexpr uint32_t kReplyVersion = 1;

// Log events of the manager (module 194).
template <typename Id, typename... Args>
void LogEvent(int audience, unsigned severity, long event, Id id, const Args&... args) {
    QORLogMsg(kLogModuleLcm, __FILE__, QOR_VERSION_SECURITY, __LINE__, audience, severity, event,
              id, args...);
}

// SerialText of a certificate's serial number.
using qor::SerialText;
std::string SerialText(const Certificate* cert);

// Frees the nine lists of a state (Incoming only as a collection) and sets
// them and the preferred pointer to null.
void FreeLists(LCMState* state);
// Removes cert (by address) from set without freeing it: 1 removed, 0 absent.
int RemoveMember(Certificates* set, const Certificate* cert);
// 1 when cert is a member of set (by address).
int HasMember(const Certificates* set, const Certificate* cert);

// Expiry timer of cert (command 264 or 265, value [TIME serial number]) after
// its seconds to expiration; none for a certificate without end time.
void ArmExpiryTimer(ObjVal* adapter, const Certificate* cert, uint32_t command);

// Reinstallation text, logged when no preferred certificate is left.
void LogReinstall(LCMState* state);

// Turns the request into its reply with status and hands it back (freed when
// the dispatcher refuses it).
void AnswerLcmRequest(ObjVal* adapter, Message* request, uint32_t status);
// Sends a request of the manager (security 1) to the named module of agent
// with the value (copied) and registers fn with arg for its reply. False when
// it could not be sent (the callback is then not registered).
bool SendLcmRequest(ObjVal* adapter, const ObjId* agent, const char* module, uint32_t command,
                    uint32_t guaranty, const ObjVal* value, ReplyCallBackFn fn, void* arg);
// Frees the installations of the manager that still wait for a reply (at
// exit); their install requests go unanswered.
void DropInstallations(ObjVal* adapter);
// The own agent's id as dotted text ("" when unset).
std::string OwnAgentText();
// Asks agent's manager for its version (200142); a 0 answer records it in
// the Version list as a 2001 manager.
void ProbeLcmVersion(ObjVal* adapter, const ObjId* agent);
// True when the authority's agent is this agent or its manager is known to
// speak the 2001 protocol.
bool LcmCaSpeaks2001(ObjVal* adapter);

// Drops every saved agreement (their pending messages freed), at exit.
void DropAllPkepParameters(LCMState* state);

}  // namespace qor::lcm
