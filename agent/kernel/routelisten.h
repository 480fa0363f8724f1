// Stand-in for the route adapter ("route", 1.2.3.4) until routing and the
// connection layer exist: it takes the listen rows of the start-up table
// (command 1920 with direction 0, address "P:<host>:<port>", host a dotted
// IPv4 address or DEST_ANY) and listens there, so that an agent configured
// with a listener stays up until it is stopped. It speaks no protocol yet:
// a connection is accepted and closed at once. Every other command is
// answered 32. The route adapter replaces it with the same start-up rows.
#pragma once

#include "agent/kernel/dispatch.h"

extern const AdapterService RouteListenService;

int RouteListenInit(ObjVal* adapter, ObjVal* params);
int RouteListenExit(ObjVal* adapter, ObjVal* unused);
int RouteListenRequest(ObjVal* adapter, Message* request);
int RouteListenRequestDirect(ObjVal* adapter, Message* request);
int RouteListenReply(ObjVal* adapter, Message* reply);
int RouteListenPermissionFormat(ObjVal* adapter, Message* request);
