// Dictionaries: typed access to databases described in the text value form.
//
// A description is a value list of class "dictionary", "relational" or "atom"
// (a database or group, a table, a field). A Fire handle is opened on a
// description; each selection makes a child handle, a flame, whose record is
// the parent's data item of the same index. Records are changed in place or
// appended to a handle's data, and FireCommit / FireErase write them through
// the database's driver.
//
// Typical use:
//
//     ObjVal* d = DictionaryCreate("(relational (string) \"db\" (uint) 0 ...)");
//     Fire* h = FireCreate();
//     FireSetDictionary(h, d);          // h owns a copy; d stays the caller's
//     Fire* f = FireSelectKey(h, key);  // null when no record matches
//     ObjVal* record = FireCollect(f);  // the parent's item: change it in place
//     FireCommit(h);                    // number of failures
//     FireClear(h);                     // before the next request
//     FireFree(h);
#pragma once

#include <cstdint>

#include "foundation/runtime/qorown.h"
#include "foundation/values/objval.h"

struct Fire;

namespace qor {
// An empty nested list in a key: matches any value at its index.
bool IsWildcard(const ObjValItem* item);
}  // namespace qor

// A dictionary driver: returns null on success and any non-null marker on
// failure (the layer then sets error bit 1 on handle).
using FireDriver = ObjVal* (*)(Fire* handle, int op, Fire* flame, ObjVal* arg, ObjVal* result);

// Driver operations.
enum : int {
    FIRE_OP_CREATE = 0,
    FIRE_OP_SELECT_NAME = 1,
    FIRE_OP_SELECT_NEXT = 2,
    FIRE_OP_SELECT_KEY = 3,
    FIRE_OP_NEW_ELEMENT = 4,
    FIRE_OP_FROM_CURSOR = 5,
    FIRE_OP_ERASE = 6,
    FIRE_OP_COMMIT = 7,
    FIRE_OP_FREE_FLAME = 8,
    FIRE_OP_FREE_HANDLE = 9,
    FIRE_OP_SQL = 10,
    FIRE_OP_DEBUG = 11,
};

// Method slots of the three description classes.
enum : int {
    FIRE_METHOD_CHECK_DICTIONARY = 0,
    FIRE_METHOD_MATCH_KEY = 1,
    FIRE_METHOD_CHECK_FIRE = 2,
    FIRE_METHOD_MAKE_KEY_FROM_DATA = 3,
    FIRE_METHOD_MATCH_DATA = 4,
};

// Error bit: a driver operation failed.
constexpr int FIRE_ERROR_DRIVER = 1;

// Descriptions nest at most this many list levels; deeper ones are invalid.
constexpr int FIRE_MAX_NESTING = 64;

// Selection key shared between a flame selected by key and the flames selected
// next from it; deleted when its last user goes.
struct FireKey {
    ObjVal* value;
    int refs;
};

struct Fire {
    ObjVal* dictionary;  // a top handle owns a copy; a flame points into its parent's
    ObjVal* data;        // item i = record of flame i, then appended records
    FireKey* key;        // selection key, may be shared
    Fire** flames;
    int count;
    int capacity;
    FireDriver driver;
    void* driverData;  // owned by the driver
    int error;
    // Layer-private.
    bool ownsDictionary;
    bool ownsData;    // false for a flame: its data is the parent's item
    bool queryEntry;  // the description is a query entry of the parent's description
};

// Registers the classes (once per class table) and creates the driver
// registry; FireExit frees the registry.
void FireInit();
void FireExit();
// 0 after appending; 1 when the name is registered already (logged, the
// first registration is kept) or the arguments are unusable.
int FDRegisterDriverName(const char* name, FireDriver driver);

// Descriptions.
// A new description parsed from text (an unclassed top level becomes
// "dictionary"), or null when it cannot be parsed (logged) or is invalid.
ObjVal* DictionaryCreate(const char* text);
// Appends a copy of entry to the entry list of description and checks the
// description again: 0 valid, 1 invalid (the entry stays appended). An entry
// that would nest the description beyond FIRE_MAX_NESTING levels is refused
// (1) without appending.
int DictionaryAddEntry(ObjVal* description, const ObjVal* entry);
uint32_t DictionaryDim(const ObjVal* description);
ObjVal* DictionaryQueryEntry(const ObjVal* description, uint32_t i);
const char* DictionaryName(const ObjVal* description);
int DictionaryGetDepth(const ObjVal* description);
// 1 when the entries are all atoms (a table), -1 when atoms and other entries
// are mixed, 0 when there is no atom entry.
int FDDictionaryContainsAtoms(const ObjVal* description);

// Handles.
Fire* FireCreate();
void FireFree(Fire* handle);
QOR_DELETER(Fire, FireFree);
// 0 after attaching a copy of description (and, when it names a driver,
// creating its stores and selecting it); non-zero when the driver is unknown
// or its first select fails.
int FireSetDictionary(Fire* handle, const ObjVal* description);
ObjVal* FireGetDictionary(Fire* handle);
ObjVal* FireCollect(Fire* handle);
int FireDim(Fire* handle);
Fire* FireQuery(Fire* handle, int i);
const char* FireGetName(Fire* handle);
// What a handle's entry is.
enum FireType : int {
    FIRE_TYPE_ATOM = 1,
    FIRE_TYPE_TABLE = 2,
    FIRE_TYPE_MIXED = 3,
    FIRE_TYPE_OTHER = 4,  // a database or group
};
int FireGetType(Fire* handle);
int FireQueryDictionary(Fire* handle, int i);
int FDFireComposite(Fire* handle);
// A new key of the handle's record (method 3 of its description), or null.
ObjVal* FireMakeKey(Fire* handle);

// Selections; each returns a new flame of handle, or null with the handle as
// before the call.
Fire* FireSelectName(Fire* handle, const char* name);
Fire* FireSelectKey(Fire* handle, ObjVal* key);
Fire* FireSelectNext(Fire* handle, Fire* flame);
Fire* FireSelectSQL(Fire* handle, const char* text, const ObjVal* query);

// Write / erase every selected and appended record of the handle's tree; the
// number of failures.
int FireCommit(Fire* handle);
int FireErase(Fire* handle);
// Remove the last flame / every flame and appended record.
void FireShrink(Fire* handle);
void FireClear(Fire* handle);
void FireSwap(Fire* handle, int i, int j);

// Error bits.
int FireGetError(Fire* handle);
void FireClearError(Fire* handle);
void FDSetError(Fire* handle, int bits);
void FDClearError(Fire* handle);

// For drivers.
void* FDGetDriverData(Fire* handle);
void FDSetDriverData(Fire* handle, void* data);
int FDDriverDataSet(Fire* handle);
ObjVal* FDGetDictionary(Fire* handle);
ObjVal* FDGetKey(Fire* handle);
// The layer's debug flag (extra trace lines).
int FireGetDebug();

// Sets the debug flag to mode and tells every driver (op 11), debug on when
// the low 16 bits of mode are not 0; returns mode.
int FireDebug(int mode);
