// Record-store driver of the dictionary layer, registered as "QORIO": every
// table of a database lives in one record store named after the table
// ("<name>.idx" and "<name>.val" in the working folder). A record is stored
// as the binary form of its first key-count items (the store key) and of the
// rest (the store value); keys with empty nested lists as items, or an empty
// key, are patterns matched by scanning the store.
//
//     FireInit();
//     FDQORIOInit();   // registers "QORIO"
//     ...              // handles on descriptions naming (string) "QORIO"
//     FDQORIOExit();   // 1 when no table is left open
//     FireExit();
#pragma once

#include <cstdint>

#include "foundation/store/fire.h"
#include "foundation/store/iodbapi.h"

// Driver data of a handle or flame.
struct FDQORIOData {
    QORIO* table;         // the store open for it, or null
    uint16_t newElement;  // 1: made for an appended record (written), 0: selected (updated)
};

// Key and value buffers start at these sizes and grow to what the store reports.
constexpr uint32_t FDQORIO_KEY_BUFFER = 1024;
constexpr uint32_t FDQORIO_VALUE_BUFFER = 32768;

// 0 after registering the driver with the dictionary layer (FireInit first).
int FDQORIOInit();
// 1 when no table is open any more, 0 otherwise.
int FDQORIOExit();
ObjVal* QORIODriver(Fire* handle, int op, Fire* flame, ObjVal* arg, ObjVal* result);

// Open tables, shared by name with a reference count. DBOpen creates the
// store when either of its files is missing (half a store is what a cut
// short create or delete leaves); null when the name is refused (empty,
// holding "/", starting with ".", or ending in the store's leftover suffixes
// ".old" and ".tmp": errno EINVAL) or the store cannot be opened (errno the
// open's, or QORIO_ERR_READ for an index cut short).
QORIO* DBOpen(const char* name);
void DBClose(QORIO* table);
// The open table of that name, or null.
QORIO* GetHandle(const char* name);

// 1 when key is a pattern: empty, or with an empty nested list as an item.
int WildCardsInKey(const ObjVal* key);
// The first record matching key (in the store's enumeration order for a
// pattern), appended to result as its full list of fields. The store's code:
// 0 when a record was delivered, 1005 for an absent direct key, 1007 for an
// empty store, 1009 when no key matches.
int QORIOFirstWildCard(QORIO* store, const ObjVal* key, ObjVal* result);
// The next record after the key current that matches pattern (null or empty:
// any). 1009 at the end, 1008 when current is no longer stored.
int QORIONextWildCard(QORIO* store, const ObjVal* pattern, const ObjVal* current, ObjVal* result);
