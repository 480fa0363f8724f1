/*
 * Installs the agent through a chain of requests to local adapters, each continued by a callback
 * on its reply. LCMAgentInstall starts the chain: a password leads straight to installClient,
 * while "caserver" first asks the certificate authority, whose answer caAnswered passes on to
 * installClient. lcmInstalled ends the chain. What a later step needs travels in a list that its
 * callback deletes. A step that fails raises SIGINT, which the agent's main loop takes as a
 * request to stop.
 */
#include "agent/app/install.h"

#include <csignal>
#include <cstring>
#include <string>

#include "agent/kernel/dispatch/dispatch.h"
#include "agent/kernel/services/agentmgr.h"
#include "foundation/runtime/qordyntrace.h"
#include "foundation/runtime/qorlog.h"
#include "foundation/runtime/qortrace.h"
#include "foundation/store/baselib.h"
#include "foundation/store/modid.h"

using namespace qor;

namespace {

constexpr uint32_t kCmdCaInstallPassword = 271;
constexpr uint32_t kCmdLcmInstall = 261;
constexpr uint32_t kTraceAnHour = 3600000;
constexpr const char* kCaServer = "caserver";
constexpr const char* kModeNormal = "NORMAL";
constexpr const char* kModeShutdown = "SHUTDOWN";

const char* agentName() {
    return ObjIdTranslate(BaselibGetAgent(BASELIB_LOCAL_AGENT));
}

// Overwrites the strings of a list that held a password, then deletes it.
void wipeAndDelete(ObjVal* list) {
    // Only string items are touched, since v.p is a character pointer for those alone.
    for (uint32_t i = 0; i < ObjValDim(list); ++i)
        if (ObjValQueryType(list, i) == OV_STRING)
            if (auto* text = static_cast<char*>(list->items[i].v.p); text != nullptr)
                explicit_bzero(text, strlen(text));
    _ObjValDelete(list);
}

// A request of module "control" to a local adapter, at security level 2.
Message* installRequest(uint32_t command, const char* destination, ObjVal** value) {
    // The caller fills the list returned through value after this call, and owns the request until
    // send() takes it.
    return NewModuleRequest("control", command, kSecurityMac, BaselibGetAgent(BASELIB_LOCAL_AGENT),
                            GetModule(destination), value);
}

// Hands request over and registers fn for its reply with arg; when it cannot
// be handed over (or its callback not registered), fn is called at once with
// a refusal.
using InstallStep = int (*)(ObjVal* adapter, Message* reply, void* arg);
// Takes over both request and arg. fn must delete arg, because it is called once with either the
// real reply or the refusal made here.
void send(ObjVal* adapter, Message* request, InstallStep fn, ObjVal* arg) {
    if (DispatchRequest(adapter, request) == kDeliveryAccepted) {
        // The request belongs to the message path now.
        if (ReplyCallBackSet(MessageGetId(request), fn, arg) == 0) return;
    } else {
        // A request that was not accepted still belongs to this function.
        MessageDelete(request);
    }
    // The steps read their outcome from a reply's status, so a refusal needs a message of its own.
    // It is deleted here after the call, which means that fn must not delete its reply.
    Message* refused = MessageRequestCreate(nullptr);
    if (refused != nullptr) {
        (void)MessageRequest2Reply(refused, kReplyFailure, nullptr);
        (void)fn(adapter, refused, arg);
        MessageDelete(refused);
    } else {
        // There is no message to call fn with, so the list that fn would have deleted is wiped and
        // deleted here.
        wipeAndDelete(arg);
    }
}

int lcmInstalled(ObjVal*, Message* reply, void* arg) {
    auto* kept = static_cast<ObjVal*>(arg);  // [password, mode]
    if (MessageReplyGetStatus(reply) != kReplyOk) {
        QOR_LOG(kLogModuleAgent, QOR_VERSION_AGENT, 5, 32, 235,
                ID_LOG_AGENT_INSTALLFAILEDLCMERROR_LNG16, agentName());
        wipeAndDelete(kept);
        (void)raise(SIGINT);
        return 0;
    }
    // mode points into kept, so it has to be compared and traced before the list is deleted; only
    // the flag is needed afterwards.
    const char* mode = ItemString(kept, 1);
    const bool shutdown = mode != nullptr && strcmp(mode, kModeShutdown) == 0;
    QORTrace("Installmode is %s", mode != nullptr ? mode : kModeNormal);
    wipeAndDelete(kept);
    if (shutdown) (void)raise(SIGINT);
    return 0;
}

void installClient(ObjVal* adapter, const char* password, const char* seed, const char* mode) {
    ObjVal* value = nullptr;
    ObjVal* kept = _ObjValCreate();
    Message* request = installRequest(kCmdLcmInstall, "Local Certificate Manager", &value);
    // Either of the two may have been created, so each is released on its own. kept is still empty
    // here and needs no wiping.
    if (request == nullptr || kept == nullptr) {
        if (request != nullptr) MessageDelete(request);
        if (kept != nullptr) _ObjValDelete(kept);
        QOR_LOG(kLogModuleAgent, QOR_VERSION_AGENT, 5, 32, 235,
                ID_LOG_AGENT_INSTALLFAILEDLCMERROR_LNG16, agentName());
        (void)raise(SIGINT);
        return;
    }
    ObjValGrowString(value, password);
    ObjValGrowString(value, seed);
    ObjValGrowString(kept, password);
    // The mode must be the second item, because lcmInstalled reads it at index 1.
    ObjValGrowString(kept, mode);
    send(adapter, request, lcmInstalled, kept);
}

int caAnswered(ObjVal* adapter, Message* reply, void* arg) {
    // LCMAgentInstall passes an empty list as arg, so a plain delete is enough.
    _ObjValDelete(static_cast<ObjVal*>(arg));
    const char* password = ItemString(MessageGetValue(reply), 0);
    const char* seed = BaselibGetRandomSeed();
    // An accepted reply without a string as its first item counts as a failure too, as does a
    // missing random seed.
    if (MessageReplyGetStatus(reply) != kReplyOk || password == nullptr || seed == nullptr) {
        QOR_LOG(kLogModuleAgent, QOR_VERSION_AGENT, 6, 32, 230,
                ID_LOG_AGENT_INSTALLFAILEDNOTCASERVER_LNG16, agentName());
        (void)raise(SIGINT);
        return 0;
    }
    (void)TraceForATime(kTraceAnHour);
    installClient(adapter, password, seed, kModeNormal);
    return 0;
}

}  // namespace

int LCMAgentInstall(ObjVal* adapter, ObjVal* params) {
    // A missing seed or password is logged and nothing more: no signal is raised and the agent
    // runs on, unlike after a refused request.
    const char* seed = BaselibGetRandomSeed();
    if (seed == nullptr) {
        QOR_LOG(kLogModuleAgent, QOR_VERSION_AGENT, 4, 16, 220,
                ID_LOG_AGENT_INSTALLNORANDOMSEED_LNG16);
        return 0;
    }
    const char* password = ItemString(params, 0);
    if (password == nullptr) {
        QOR_LOG(kLogModuleAgent, QOR_VERSION_AGENT, 4, 16, 225,
                ID_LOG_AGENT_INSTALLNOPASSWORD_LNG16);
        return 0;
    }
    const char* mode = ItemString(params, 1);
    if (mode == nullptr) mode = kModeNormal;
    // The comparison is exact, so "caserver" can never serve as a password, while "CaServer" would
    // be taken for one.
    if (strcmp(password, kCaServer) != 0) {
        installClient(adapter, password, seed, mode);
        return 0;
    }
    ObjVal* value = nullptr;
    // Carries no data; send() needs a list to hand to caAnswered.
    ObjVal* arg = _ObjValCreate();
    Message* request = installRequest(kCmdCaInstallPassword, "Certificate Authority", &value);
    if (request == nullptr || arg == nullptr) {
        if (request != nullptr) MessageDelete(request);
        if (arg != nullptr) _ObjValDelete(arg);
        QOR_LOG(kLogModuleAgent, QOR_VERSION_AGENT, 6, 32, 230,
                ID_LOG_AGENT_INSTALLFAILEDNOTCASERVER_LNG16, agentName());
        (void)raise(SIGINT);
        return 0;
    }
    ObjValGrowObjId(value, BaselibGetAgent(BASELIB_LOCAL_AGENT));
    send(adapter, request, caAnswered, arg);
    return 0;
}
