// Synchronous requests of an adapter to the own local-database adapter about
// one table (the commands are in dbaseser.h), for rows that may hold private
// keys: a request and its reply have their byte strings wiped before they
// are freed.
#pragma once

#include <cstdint>

#include "agent/kernel/message/message.h"
#include "foundation/values/objval.h"

namespace qor {

// Overwrites the bytes of every byte string in list and its nested lists.
void WipeOctstrs(ObjVal* list);

// A table of the own agent's databases as an adapter module asks about it:
// the module owns the requests (security 16, guaranty 2).
struct DbTable {
    const char* module;
    const char* database;
    const char* table;
};

// 802 or 805 with [STRING database, STRING table, OBJVAL selection]: the
// reply status (kReplyFailure when no reply came); on kReplyOk the reply's
// value is copied into out when out is given. selection stays the caller's.
[[nodiscard]] uint32_t DbTableSelect(ObjVal* adapter, const DbTable& at, uint32_t command,
                                     const ObjVal* selection, ObjVal* out);
// 806 with [[STRING database, STRING table], OBJVAL rows]: the reply status.
// rows stay the caller's.
[[nodiscard]] uint32_t DbTableStore(ObjVal* adapter, const DbTable& at, const ObjVal* rows);

}  // namespace qor
