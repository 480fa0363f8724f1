/*
 * Turns a request into its reply within the same message object: TCPConnRequest runs the direct
 * form first and then sends the result through DispatchReply, while TCPConnRequestDirect leaves it
 * with its caller.
 */
#include "agent/kernel/services/contcpser.h"

#include "agent/kernel/dispatch/permformat.h"

using namespace qor;

const AdapterService TCPConnService =
    MakeAdapterService<TCPConnInit, TCPConnExit, TCPConnRequest, TCPConnRequestDirect, TCPConnReply,
                       TCPConnPermissionFormat>();

int TCPConnInit(ObjVal*, ObjVal*) {
    return 0;
}

int TCPConnExit(ObjVal*, ObjVal*) {
    return 0;
}

int TCPConnRequestDirect(ObjVal*, Message* request) {
    (void)MessageRequest2Reply(request, kReplyUnknownCommand, nullptr);
    (void)MessageReplySetVersion(request, 1);
    return 0;
}

int TCPConnRequest(ObjVal* adapter, Message* request) {
    (void)TCPConnRequestDirect(adapter, request);
    // On 0 the reply has a new owner and must not be touched again; otherwise it is still ours to
    // free.
    if (DispatchReply(adapter, request) != 0) MessageDelete(request);
    return 0;
}

int TCPConnReply(ObjVal*, Message* reply) {
    MessageDelete(reply);
    return 0;
}

int TCPConnPermissionFormat(ObjVal*, Message* request) {
    (void)PermissionFormatStandard("tcpconn", request);
    return 0;
}
