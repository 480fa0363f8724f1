// The route adapter ("route", RouteService): routing's face in the adapter
// table. At Init it builds the routing layer from the route tables of the
// database "routedbase" (read through the local-database adapter); its
// commands change the running layer and keep the tables in step:
//
//   1300 / 1400 [STRING destination]  connect / disconnect     0, or 1
//   1700 [STRING name]                 set the local name      0, or 1
//   1800 []                            the Incoming rows, then every Outgoing
//                                      row with its live properties
//   1910, 1911 / 1912 [STRING alias, STRING connection]  add / delete an alias
//   1913 []                            the stored aliases
//   1920 [INT dir, STRING name, STRING row, STRING address, OBJVAL props]
//                                      add a connection (dir 0 in, 1 out)
//   1930 [INT dir, STRING name]        delete one
//   1931 [INT dir]                     list them
//   1932 [INT dir, STRING name, OBJVAL props] / 1934 [INT dir, STRING name]
//                                      set / get a record's properties
//   1933 [INT, STRING, STRING]         nothing
//   1935 props / 1936 []               set / get the default properties
//
// A value of the wrong size is answered 31, an item of the wrong type 33,
// with no effect; another command 32. The tables:
//
//   "Properties"  [STRING name, OBJVAL value]
//   "Outgoing", "Incoming"  [STRING name, STRING protocol row, STRING address,
//                 OBJVAL properties], keyed by name
//   "routetable"  [STRING alias, STRING connection], keyed by both
//
// A table that cannot be written is logged; the command still answers 0.
// The adapter also shows agent ids 12.x.y in log texts as "<id> on <host>".
#pragma once

#include "agent/kernel/dispatch/dispatch.h"
#include "agent/kernel/route/route.h"

namespace qor {

// Route adapter events (routing's module).
constexpr long kRouteSerCreateFailed = 200;
constexpr long kRouteSerDeleteFailed = 205;
constexpr long kRouteSerIterateFailed = 210;

}  // namespace qor

extern const AdapterService RouteService;

int RouteServiceInit(ObjVal* adapter, ObjVal* params);
int RouteServiceExit(ObjVal* adapter, ObjVal* params);
int RouteServiceRequest(ObjVal* adapter, Message* request);
int RouteServiceRequestDirect(ObjVal* adapter, Message* request);
int RouteServiceReply(ObjVal* adapter, Message* reply);
int RouteServicePermissionFormat(ObjVal* adapter, Message* request);

// Wiring of the layers (made at start-up).
int RouteServiceSend(const char* destination, ObjVal* list);
int RouteServiceSetup(int code, RouteDeliverFn fn);
int RouteServiceSetNotifyEstablished(const char* destination, NotifyCallback fn, void* data);
int RouteServiceSetNotifyClosed(const char* destination, NotifyCallback fn, void* data);
int RouteServiceSetConnectTable(int row);
int RouteServiceSetEngine(Engine* engine);

// "<id> on <host>" for ids of three components starting with 12 that are
// the local agent (host "localhost") or an Outgoing row; else null.
char* AgentIdTranslator(ObjId* id);

// The table requests (synchronous, to the local "localdatabase"): store a
// row, delete the rows a key pattern matches, call fn for every row. 0, or 1
// (logged) when the request fails.
int RouteDBRecordCreate(ObjVal* adapter, const char* table, const ObjVal* row);
int RouteDBRecordDelete(ObjVal* adapter, const char* table, const ObjVal* pattern);
int RouteDBTableIterate(ObjVal* adapter, const char* table, void (*fn)(ObjVal* row, void* arg),
                        void* arg);
