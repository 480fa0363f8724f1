// The bootstrap dictionaries: the database "initializing", whose table
// "dicts" describes every database of the agent, and the empty local
// dictionary "localdb" those descriptions are added to. The local-database
// adapter and the permission check both read them.
#pragma once

#include "foundation/store/fire.h"
#include "foundation/values/objval.h"

namespace qor {

// The bootstrap database "initializing" with its table "dicts" of records
// [ObjId 4.1.1.n, database description], and the empty local dictionary.
extern const char* const kDictsDescription;
extern const char* const kLocalDbDescription;

// A new handle on the bootstrap database (its store is created when
// missing), or null. The caller frees it with FireFree.
[[nodiscard]] Fire* DictsOpen();
// Adds a copy of entry to the entries of description when the description
// stays valid; otherwise leaves it as it was. True when added.
[[nodiscard]] bool DictionaryAddValidEntry(ObjVal* description, const ObjVal* entry);

}  // namespace qor
