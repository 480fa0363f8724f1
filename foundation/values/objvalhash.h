// Value hash tables: a value list of N buckets, each a list of [STRING key,
// value] pairs. Keys are formatted with the table's printf-style format from
// the trailing arguments of each keyed call; values keep the list's copying
// and ownership rules. A table is deleted with _ObjValDelete.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/values/objval.h"

// New table with max(n, 1) buckets; keyLength is the key size expected (longer
// keys work too).
ObjVal* ObjValHashCreate(const char* format, uint32_t n, int32_t keyLength);

// Store a copy of the value under the key (replacing the value of an existing
// key in place); return the table, or null when it is not a hash table.
ObjVal* ObjValHashPutInt(ObjVal* table, int32_t value, ...);
ObjVal* ObjValHashPutUInt(ObjVal* table, uint32_t value, ...);
ObjVal* ObjValHashPutObjId(ObjVal* table, const ObjId* value, ...);
ObjVal* ObjValHashPutObjVal(ObjVal* table, const ObjVal* value, ...);
ObjVal* ObjValHashPutString(ObjVal* table, const char* value, ...);
ObjVal* ObjValHashPutOctstr(ObjVal* table, const Octstr* value, ...);
ObjVal* ObjValHashPutTime(ObjVal* table, const TimeVal* value, ...);
ObjVal* ObjValHashPutPointer(ObjVal* table, void* value, ...);

// The stored value (kept by the table), or null when the key is absent.
int32_t* ObjValHashGetInt(ObjVal* table, ...);
uint32_t* ObjValHashGetUInt(ObjVal* table, ...);
ObjId* ObjValHashGetObjId(ObjVal* table, ...);
ObjVal* ObjValHashGetObjVal(ObjVal* table, ...);
char* ObjValHashGetString(ObjVal* table, ...);
Octstr* ObjValHashGetOctstr(ObjVal* table, ...);
TimeVal* ObjValHashGetTime(ObjVal* table, ...);
void* ObjValHashGetPointer(ObjVal* table, ...);

// 1 after removing the pair (the last pair of its bucket takes its place),
// 0 when the key is absent.
int ObjValHashDelete(ObjVal* table, ...);
// Append copies of all keys (STRING items) or all values, bucket by bucket.
void ObjValHashListKeys(const ObjVal* table, ObjVal* list);
void ObjValHashListValues(const ObjVal* table, ObjVal* list);
void ObjValHashClear(ObjVal* table);
// Number of pairs.
uint32_t ObjValHashDim(const ObjVal* table);

// The key hash: Jenkins' lookup2 with its own start values and without the
// length added before the last block.
uint32_t ObjValHashBytes(const void* key, size_t length);

namespace qor {
// The same mix with the caller's start value for c.
uint32_t HashKeyBytes(const void* key, size_t length, uint32_t initial);
}  // namespace qor
