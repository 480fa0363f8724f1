// Local-database adapter ("localdatabase", LocalDBaseService): every other
// adapter reaches the agent's databases through it, synchronously with
// DispatchRequestDirect, reading the reply from its own message.
//
// The databases are those described in the bootstrap table "dicts" of the
// database "initializing": at Init each description found there becomes an
// entry of the local dictionary "localdb", so one Fire handle reaches them all
// by name. The adapter object is [pointer to that handle].
//
// A request names what it addresses by a path walked from the local
// dictionary down: strings naming entries (a database, a table group, a
// table), the last element a string or a key pattern list in which an empty
// list matches anything. Agent databases are three levels deep (database,
// group, table), so paths read [database, group, key pattern]:
//
//   801 [path, entry]    adds the description entry to the selected dictionary
//                        for this run (entries are checked: names usable as
//                        file names, at most database > group > table deep)
//   802 path             every record the path addresses (reply: the records)
//   803 path             the first one (reply: that record)
//   804 [path, record]   the record after the one equal to record
//   805 path             erases every record the path addresses
//   806 [path, records]  stores the records under the selected group, each
//                        replacing a stored record of the same key; none is
//                        written unless all fit (at most 31999 encoded bytes
//                        each), match a table of the group and have distinct keys
//
// Reply statuses: 0; 31 wrong number of elements; 32 another command; 33 an
// element of the wrong type; otherwise the command number. Replies carry
// version 1. Selections are cleared after every request.
#pragma once

#include <cstdint>

#include "agent/kernel/dispatch/dispatch.h"
#include "foundation/runtime/qorcodes.h"
#include "foundation/store/bootdicts.h"
#include "foundation/store/fire.h"

namespace qor {

constexpr int kLogModuleLocalDatabase = QOR_MODULE_LOCAL_DATABASE;

// Largest encoded record that 806 stores.
constexpr uint32_t kDbRecordMaxBytes = 31999;

}  // namespace qor

// The adapter type's entry points (Init always gives 0).
extern const AdapterService LocalDBaseService;

int DBaseInit(ObjVal* adapter, ObjVal* params);
int DBaseExit(ObjVal* adapter, ObjVal* params);
// RequestDirect, then DispatchReply.
int DBaseRequest(ObjVal* adapter, Message* request);
// Performs the request and turns the message into its reply in place.
int DBaseRequestDirect(ObjVal* adapter, Message* request);
// Hands the reply to its reply callback, tracing a non-trivial reply that
// has none, and deletes it.
int DBaseReply(ObjVal* adapter, Message* reply);
int DBasePermissionFormat(ObjVal* adapter, Message* request);
