// The "encryption" adapter (CryptService): the encryption layer's face among
// the adapters. It offers no commands: Request and RequestDirect answer every
// command with status 32, Reply deletes the reply.
#pragma once

#include "agent/kernel/crypt/crypt.h"
#include "agent/kernel/dispatch/dispatch.h"

extern const AdapterService CryptService;

int CryptServiceInit(ObjVal* adapter, ObjVal* params);
int CryptServiceExit(ObjVal* adapter, ObjVal* params);
int CryptServiceRequest(ObjVal* adapter, Message* request);
int CryptServiceRequestDirect(ObjVal* adapter, Message* request);
int CryptServiceReply(ObjVal* adapter, Message* reply);
int CryptServicePermissionFormat(ObjVal* adapter, Message* request);
