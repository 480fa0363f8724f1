#include "agent/kernel/services/cryptser.h"

#include "agent/kernel/dispatch/permformat.h"
#include "agent/kernel/message/requests.h"

using namespace qor;

const AdapterService CryptService =
    MakeAdapterService<CryptServiceInit, CryptServiceExit, CryptServiceRequest,
                       CryptServiceRequestDirect, CryptServiceReply,
                       CryptServicePermissionFormat>();

namespace {

constexpr uint32_t kReplyVersion = 1;

}  // namespace

int CryptServiceInit(ObjVal*, ObjVal*) {
    return 0;
}

int CryptServiceExit(ObjVal*, ObjVal*) {
    return 0;
}

// The layer offers no commands.
int CryptServiceRequestDirect(ObjVal*, Message* request) {
    (void)MessageRequest2Reply(request, kReplyUnknownCommand, nullptr);
    (void)MessageReplySetVersion(request, kReplyVersion);
    return 0;
}

int CryptServiceRequest(ObjVal* adapter, Message* request) {
    (void)CryptServiceRequestDirect(adapter, request);
    if (DispatchReply(adapter, request) != 0) MessageDelete(request);
    return 0;
}

int CryptServiceReply(ObjVal*, Message* reply) {
    MessageDelete(reply);
    return 0;
}

// Through the permission gate like every adapter, so that an admitted
// request gets its answer (32) and none is left without an owner.
int CryptServicePermissionFormat(ObjVal*, Message* request) {
    return PermissionFormatStandard("encryption", request);
}
