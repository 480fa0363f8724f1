// The "tcpconn" adapter (TCPConnService): the connection layer's face in the
// adapter table. It offers no commands: every request is answered with 32
// (unrecognised command), reply version 1.
#pragma once

#include "agent/kernel/dispatch/dispatch.h"

extern const AdapterService TCPConnService;

// Nothing to set up or release.
int TCPConnInit(ObjVal* adapter, ObjVal* params);
int TCPConnExit(ObjVal* adapter, ObjVal* params);
// Answers 32 and hands the reply back (DispatchReply).
int TCPConnRequest(ObjVal* adapter, Message* request);
// Answers 32 in place.
int TCPConnRequestDirect(ObjVal* adapter, Message* request);
// Frees the reply.
int TCPConnReply(ObjVal* adapter, Message* reply);
// The standard permission format of "tcpconn".
int TCPConnPermissionFormat(ObjVal* adapter, Message* request);
