/*
 * Keeps a tree of handles over data described by nested lists and hands the storage work to
 * drivers registered by name. A description is parsed and checked, then set on a handle; selects,
 * commits and erases walk it to find a table and call the driver with an operation code.
 * Throughout, the first count items of a handle's data list are the records of its flames, index
 * for index, and appended records wait behind them. A selection puts an empty slot at the end of
 * that list and moves it down among the flames, or drops it when nothing was found. FireInit comes
 * first, then driver registration, then descriptions.
 */
#include "foundation/store/fire.h"

#include <cstring>

#include "foundation/runtime/qorcodes.h"
#include "foundation/runtime/qorlog.h"
#include "foundation/runtime/qormem.h"
#include "foundation/runtime/qortrace.h"
#include "foundation/values/objvalascii.h"
#include "foundation/values/objvalclass.h"

namespace {

constexpr int kLogModule = QOR_MODULE_DICTIONARIES;
constexpr int kAudience = 4;
constexpr unsigned kSeverity = 16;
constexpr int kFirstFlames = 4;

const char* const kDictionary = "dictionary";
const char* const kAtom = "atom";
const char* const kRelational = "relational";

ObjVal* fireDrivers = nullptr;  // [string name, pointer driver] entries
int debugFlag = 0;

// ---- small list helpers ----------------------------------------------------

using qor::ItemList;
using qor::ItemString;

bool hasClass(const ObjVal* list, const char* name) {
    const char* c = list ? ObjValClassGetName(list) : nullptr;
    return c && std::strcmp(c, name) == 0;
}

bool isAtom(const ObjVal* list) {
    return hasClass(list, kAtom);
}

bool ownClass(const ObjVal* list) {
    return hasClass(list, kDictionary) || hasClass(list, kAtom) || hasClass(list, kRelational);
}

// The entry list: the last item when it is a nested list.
ObjVal* entriesOf(const ObjVal* description) {
    // The list is taken from the end because the number of items before it varies. With name, key
    // count, driver name and entries it is item 3; without a driver name it is item 2.
    const uint32_t n = description ? ObjValDim(description) : 0;
    return n ? ItemList(description, n - 1) : nullptr;
}

// Moves item from down to index to, keeping the order of the others.
void moveDown(ObjVal* list, uint32_t from, uint32_t to) {
    for (uint32_t k = from; k > to; --k) ObjValSwap(list, k, k - 1);
}

// Removes item i, keeping the order of the others.
void removeAt(ObjVal* list, uint32_t i) {
    const uint32_t n = ObjValDim(list);
    if (i >= n) return;
    for (uint32_t k = i; k + 1 < n; ++k) ObjValSwap(list, k, k + 1);
    ObjValShrink(list);
}

// Nesting of a list, counting the list itself as 1; stops counting above
// limit, so the walk never goes deeper than limit + 1.
int nesting(const ObjVal* list, int limit) {
    if (limit <= 0) return 1;
    int deepest = 0;
    for (uint32_t i = 0; i < ObjValDim(list); ++i) {
        const ObjVal* sub = ItemList(list, i);
        if (!sub) continue;
        const int d = nesting(sub, limit - 1);
        if (d > deepest) deepest = d;
        if (deepest >= limit) break;
    }
    return deepest + 1;
}

// Three nested levels against a limit of 2: the innermost call has limit 0 and returns 1, the next
// returns 2, the outer 3, and 3 > 2. Deeper lists also give 3, as the walk stops there.
bool tooDeep(const ObjVal* list, int limit) {
    return nesting(list, limit) > limit;
}

FireDriver FireGetDriver(const char* name) {
    if (!fireDrivers || !name) return nullptr;
    for (uint32_t i = 0; i < ObjValDim(fireDrivers); ++i) {
        ObjVal* e = ItemList(fireDrivers, i);
        const char* n = e ? ItemString(e, 0) : nullptr;
        if (n && std::strcmp(n, name) == 0) {
            void* fn = nullptr;
            ObjValQueryPointer(e, 1, &fn);
            return reinterpret_cast<FireDriver>(fn);
        }
    }
    return nullptr;
}

// ---- description methods ---------------------------------------------------

intptr_t self(ObjVal* list) {
    // Class methods answer with an integer, so an object's address serves both as yes and as the
    // object found; 0 means no or nothing.
    return reinterpret_cast<intptr_t>(list);
}

// Methods a class does not have: they answer only their own object.
intptr_t Dummy(ObjVal* list, void* arg) {
    // Called with a key or a record this gives 0, so selecting by key or making a key on a class
    // without those methods ends in null.
    return arg == list ? self(list) : 0;
}

intptr_t AtomCheckDictionary(ObjVal* atom, void*) {
    return ObjValLive(atom) && ObjValDim(atom) >= 2 && ItemString(atom, 0) ? self(atom) : 0;
}

// Checks a relational subtree by recursion and gives classless entries the relational class on the
// way, so the check also changes the description. It has no depth limit of its own; isValid
// applies the cap beforehand.
bool relationalValid(ObjVal* d) {
    if (isAtom(d)) return ObjValDim(d) > 1;
    const uint32_t n = ObjValDim(d);
    if (!ItemString(d, 0)) return false;
    ObjVal* entries = entriesOf(d);
    if (!entries || ObjValLive(entries)) return false;
    const ObjValItem* kc = ObjValQueryVal(d, 1);
    if (!kc || kc->type != OV_UINT) return false;
    // The key is made of the first entries, so a key count of 2 needs at least two of them. A
    // group passes with count 0.
    if (ObjValDim(entries) < kc->v.u) return false;
    // Three items are name, key count and entries; from four on, the second to last must name a
    // registered driver. Drivers therefore register before such a description is created.
    if (n >= 4) {
        const char* driver = ItemString(d, n - 2);
        if (!driver || !FireGetDriver(driver)) return false;
    }
    int atoms = 0, others = 0;
    for (uint32_t i = 0; i < ObjValDim(entries); ++i) {
        ObjVal* e = ItemList(entries, i);
        if (!e) return false;
        if (!ObjValLive(e)) ObjValAddClass(e, kRelational);
        if (isAtom(e))
            ++atoms;
        else if (hasClass(e, kRelational))
            ++others;
        else
            return false;
        if (atoms && others) return false;
        if (!relationalValid(e)) return false;
    }
    return true;
}

intptr_t RelationalCheckDictionary(ObjVal* d, void*) {
    return relationalValid(d) ? self(d) : 0;
}

// Entries may have any of the three classes, so each is checked through its own class's method.
// Atoms and other entries may be mixed at this level, unlike in a relational description.
intptr_t DictionaryCheckDictionary(ObjVal* d, void*) {
    if (!ItemString(d, 0)) return 0;
    const uint32_t n = ObjValDim(d);
    // The string at index 0 proves that n is at least 1, so n - 1 cannot wrap. With n equal to 1
    // the item is that string and the check fails here.
    if (ObjValQueryType(d, n - 1) != OV_OBJVAL) return 0;
    ObjVal* entries = entriesOf(d);
    for (uint32_t i = 0; i < ObjValDim(entries); ++i) {
        ObjVal* e = ItemList(entries, i);
        if (!e) return 0;
        if (!ObjValLive(e)) ObjValAddClass(e, kDictionary);
        if (!ownClass(e) || !ObjValCallMethod(e, FIRE_METHOD_CHECK_DICTIONARY, nullptr)) return 0;
    }
    return self(d);
}

// The atom prototype's type, 0 when the entry is no atom.
int32_t atomType(const ObjVal* atom) {
    // The prototype's value plays no part in matching, just its type: an atom with prototype
    // (uint) 0 accepts any uint.
    return isAtom(atom) && ObjValDim(atom) >= 2 ? ObjValQueryType(atom, 1) : OV_ERROR;
}

// Finds the first table whose key count equals the key's length and whose leading atoms have the
// key's types. Key ((objval) () (uint) 3) has two items, so a table with count 1 is skipped, while
// one keyed by objid and uint matches at k = 0 as a wildcard and at k = 1 by type.
intptr_t RelationalMatchKey(ObjVal* d, void* arg) {
    const ObjVal* key = static_cast<const ObjVal*>(arg);
    if (!key) return 0;
    ObjVal* entries = entriesOf(d);
    for (uint32_t i = 0; i < ObjValDim(entries); ++i) {
        ObjVal* table = ItemList(entries, i);
        const ObjValItem* kc = table ? ObjValQueryVal(table, 1) : nullptr;
        if (!kc || kc->type != OV_UINT || kc->v.u != ObjValDim(key)) continue;
        ObjVal* atoms = entriesOf(table);
        if (ObjValDim(atoms) < kc->v.u) continue;
        bool match = true;
        for (uint32_t k = 0; match && k < kc->v.u; ++k) {
            const ObjValItem* it = ObjValQueryVal(key, k);
            match = qor::IsWildcard(it) || atomType(ItemList(atoms, k)) == it->type;
        }
        if (match) return self(table);
    }
    return 0;
}

// Finds the table for an appended record by its shape: all items, not just the key, must agree in
// number and type. Among tables of the same shape the first listed wins, so their order in the
// description decides where a record goes.
intptr_t DictionaryMatchData(ObjVal* d, void* arg) {
    const ObjVal* record = static_cast<const ObjVal*>(arg);
    if (!record) return 0;
    ObjVal* entries = entriesOf(d);
    for (uint32_t i = 0; i < ObjValDim(entries); ++i) {
        ObjVal* table = ItemList(entries, i);
        // Groups and mixed levels are passed over without descending, so a record has to be
        // appended to the handle directly above its table.
        if (!table || FDDictionaryContainsAtoms(table) != 1) continue;
        ObjVal* atoms = entriesOf(table);
        if (ObjValDim(atoms) != ObjValDim(record)) continue;
        bool match = true;
        for (uint32_t k = 0; match && k < ObjValDim(record); ++k)
            match = atomType(ItemList(atoms, k)) == ObjValQueryType(record, k);
        if (match) return self(table);
    }
    return 0;
}

intptr_t RelationalMakeKeyFromData(ObjVal* d, void* arg) {
    const ObjVal* record = static_cast<const ObjVal*>(arg);
    const ObjValItem* kc = ObjValQueryVal(d, 1);
    if (!record || !kc || kc->type != OV_UINT) return 0;
    ObjVal* key = _ObjValCreate();
    if (key) ObjValAppendPart(key, record, 0, kc->v.u);
    return reinterpret_cast<intptr_t>(key);
}

// The three classes get the same five methods in the same order, so one FIRE_METHOD_ number can be
// called on a description whatever its class.
void registerClass(const char* name, ObjValMethod check, ObjValMethod matchKey,
                   ObjValMethod makeKey) {
    ObjValClassCreate(name);
    ObjValClassAddMethod(name, "CheckDictionary", check);
    ObjValClassAddMethod(name, "MatchKey", matchKey);
    ObjValClassAddMethod(name, "CheckFire", Dummy);
    ObjValClassAddMethod(name, "MakeKeyFromData", makeKey);
    ObjValClassAddMethod(name, "MatchData", DictionaryMatchData);
}

// A description is valid when its class is one of ours, its nesting stays
// within the cap and its class's check accepts it.
bool isValid(ObjVal* d) {
    // The depth test has to come before the check, which recurses through the same lists and would
    // otherwise go as deep as the input does.
    return d && ownClass(d) && !tooDeep(d, FIRE_MAX_NESTING) &&
           ObjValCallMethod(d, FIRE_METHOD_CHECK_DICTIONARY, nullptr) != 0;
}

void* callMethod(ObjVal* d, int method, const void* arg) {
    if (!ownClass(d)) return nullptr;
    return reinterpret_cast<void*>(ObjValCallMethod(d, method, const_cast<void*>(arg)));
}

// ---- handles ---------------------------------------------------------------

ObjVal* DummyDriver(Fire*, int, Fire*, ObjVal*, ObjVal*) {
    return nullptr;
}

// Runs a driver operation; a failure sets error bit 1 on handle.
bool drive(FireDriver driver, Fire* handle, int op, Fire* flame, ObjVal* arg, ObjVal* result) {
    if (!driver) return true;
    // Null from a driver is success, anything else a failure. The error lands on handle, not on
    // flame, so a flame's failure is read from its parent.
    if (driver(handle, op, flame, arg, result) == nullptr) return true;
    handle->error |= FIRE_ERROR_DRIVER;
    return false;
}

bool drive(Fire* handle, int op, Fire* flame, ObjVal* arg, ObjVal* result) {
    return drive(handle->driver, handle, op, flame, arg, result);
}

// Flames are made without data because their record is a nested list inside the parent's data.
// Allocations are tested together at the end, so the cleanup copes with either one missing.
Fire* newHandle(bool withData) {
    Fire* h = QOR_NEW(Fire);
    if (!h) return nullptr;
    h->flames = static_cast<Fire**>(QOR_CALLOC(kFirstFlames, sizeof(Fire*)));
    h->capacity = kFirstFlames;
    h->driver = DummyDriver;
    if (withData) {
        h->data = _ObjValCreate();
        h->ownsData = true;
    }
    if (!h->flames || (withData && !h->data)) {
        if (h->data) _ObjValDelete(h->data);
        if (h->flames) QOR_FREE(h->flames);
        QOR_FREE(h);
        return nullptr;
    }
    return h;
}

// The flame gets a list of its own instead of the caller's pointer. The count starts at 1 for the
// selecting flame; FireSelectNext shares the same key with the flames it makes.
FireKey* keyCreate(const ObjVal* value) {
    FireKey* k = QOR_NEW(FireKey);
    if (!k) return nullptr;
    k->value = _ObjValCreate();
    if (!k->value) {
        QOR_FREE(k);
        return nullptr;
    }
    ObjValCpy(k->value, value);
    k->refs = 1;
    return k;
}

FireKey* keyShare(FireKey* k) {
    if (k) ++k->refs;
    return k;
}

void keyRelease(FireKey* k) {
    if (!k || --k->refs > 0) return;
    _ObjValDelete(k->value);
    QOR_FREE(k);
}

// Makes a flame of handle whose record is the data item at index slot, which
// moves to the flame's index (the appended records stay behind the flames).
Fire* FireGrowFlame(Fire* h, uint32_t slot) {
    // Grows one entry early: with capacity 4 the array doubles to 8 when the fourth flame is
    // added, so a null entry remains behind the last flame.
    if (h->count + 1 >= h->capacity) {
        const int capacity = h->capacity * 2;
        void* p = QOR_REALLOC(h->flames, capacity * sizeof(Fire*));
        if (!p) return nullptr;
        h->flames = static_cast<Fire**>(p);
        for (int i = h->capacity; i < capacity; ++i) h->flames[i] = nullptr;
        h->capacity = capacity;
    }
    // Both allocations happen before the record moves, so after a failure the slot is still last
    // in the list, where dropSlot takes it off.
    Fire* f = newHandle(false);
    if (!f) return nullptr;
    const uint32_t index = static_cast<uint32_t>(h->count);
    // With count 2 and five items, slot 4 moves to index 2 and the appended records at 2 and 3
    // become 3 and 4. Without the move the flame's index would name another record.
    moveDown(h->data, slot, index);
    f->data = ItemList(h->data, index);
    f->driver = h->driver;
    h->flames[h->count++] = f;
    return f;
}

// The record is not freed here, since it belongs to the parent's data list. The flame's own flames
// must be gone already; FireShrink clears them first.
void FlameFree(Fire* f) {
    if (f->ownsDictionary && f->dictionary) _ObjValDelete(f->dictionary);
    keyRelease(f->key);
    QOR_FREE(f->flames);
    QOR_FREE(f);
}

// Removes the last (empty) slot after a select that made no flame.
void dropSlot(Fire* h) {
    if (ObjValDim(h->data) > static_cast<uint32_t>(h->count)) ObjValShrink(h->data);
}

// Gives 1 for an atom, 2 for a table of atoms alone, 3 for atoms mixed with other entries and 4
// for no atoms at all, which includes an empty description. Appended records are filed by
// commitOrErase for kind 4 alone.
int kindOf(const ObjVal* d) {
    if (isAtom(d)) return 1;
    switch (FDDictionaryContainsAtoms(d)) {
        case 1:
            return 2;
        case -1:
            return 3;
        default:
            return 4;
    }
}

int LocalSetDictionary(Fire* h, const ObjVal* description) {
    ObjVal* copy = _ObjValCreate();
    if (!copy) return 1;
    ObjValCpy(copy, description);
    if (h->ownsDictionary && h->dictionary) _ObjValDelete(h->dictionary);
    h->dictionary = copy;
    h->ownsDictionary = true;
    const uint32_t n = ObjValDim(copy);
    // With name, count, driver and entries, n is 4 and item 2 names the driver. With name, count
    // and entries, item 1 is a number, so name is null and the handle keeps the driver it had.
    const char* name = n >= 3 ? ItemString(copy, n - 2) : nullptr;
    if (!name) return 0;
    FireDriver driver = FireGetDriver(name);
    if (!driver) {
        QOR_LOG(kLogModule, QOR_VERSION_STORE, kAudience, kSeverity, 10,
                ID_LOG_FIRE_DRIVERNOTFOUND_LNG25, name);
        return 1;
    }
    h->driver = driver;
    // A failed create sets the error bit on h but does not change the return value; the select by
    // name that follows decides between 0 and 1, and its result list is thrown away.
    drive(h, FIRE_OP_CREATE, nullptr, copy, nullptr);
    qor::UniquePtr<ObjVal> result{_ObjValCreate()};
    return drive(h, FIRE_OP_SELECT_NAME, nullptr, copy, result.get()) ? 0 : 1;
}

// Works from the bottom up: nested flames first, then appended records, then this handle's own
// flames through the driver. The return value counts failures, and the work goes on after each
// one.
int commitOrErase(Fire* h, int op) {
    int failures = 0;
    for (int i = 0; i < h->count; ++i) failures += commitOrErase(h->flames[i], op);
    if (h->dictionary && kindOf(h->dictionary) == 4) {
        // The item at index count is the first without a flame. Each pass either makes it a flame,
        // raising count, or removes it, so the loop ends.
        while (ObjValDim(h->data) > static_cast<uint32_t>(h->count)) {
            const uint32_t at = static_cast<uint32_t>(h->count);
            ObjVal* record = ItemList(h->data, at);
            ObjVal* table = record ? static_cast<ObjVal*>(
                                         callMethod(h->dictionary, FIRE_METHOD_MATCH_DATA, record))
                                   : nullptr;
            Fire* f = table ? FireGrowFlame(h, at) : nullptr;
            if (!f) {
                if (debugFlag)
                    QORTrace(op == FIRE_OP_COMMIT
                                 ? "Fire: Commit : no dictionary entry found for data\n"
                                 : "Fire: Erase : element not found in dictionary\n");
                // A record that cannot be filed is dropped from the data as well as counted, so a
                // second commit does not meet it again.
                removeAt(h->data, at);
                ++failures;
                continue;
            }
            f->dictionary = table;
            // Tells the driver that this flame stands for an appended record, before the last loop
            // hands it the operation. The flame stays afterwards, which lets FireErase followed by
            // FireCommit replace stored records.
            drive(h, FIRE_OP_NEW_ELEMENT, f, nullptr, nullptr);
            failures += commitOrErase(f, op);
        }
    }
    for (int i = 0; i < h->count; ++i) {
        Fire* f = h->flames[i];
        if (!drive(h, op, f, f->dictionary, nullptr)) ++failures;
    }
    return failures;
}

}  // namespace

// ---- registry --------------------------------------------------------------

void FireInit() {
    // The classes outlive FireExit and are registered once. The driver list is made anew after an
    // exit, so drivers have to register again.
    if (ObjValClassExists(kDictionary) == 0) {
        registerClass(kDictionary, DictionaryCheckDictionary, Dummy, Dummy);
        registerClass(kAtom, AtomCheckDictionary, Dummy, Dummy);
        registerClass(kRelational, RelationalCheckDictionary, RelationalMatchKey,
                      RelationalMakeKeyFromData);
    }
    if (!fireDrivers) fireDrivers = _ObjValCreate();
}

void FireExit() {
    if (fireDrivers) _ObjValDelete(fireDrivers);
    fireDrivers = nullptr;
}

// Returns 1 before FireInit, for null arguments and for a name already taken, in which case the
// first driver stays.
int FDRegisterDriverName(const char* name, FireDriver driver) {
    if (!fireDrivers || !name || !driver) return 1;
    if (FireGetDriver(name)) {
        QOR_LOG(kLogModule, QOR_VERSION_STORE, kAudience, kSeverity, 12,
                ID_LOG_FIRE_DRIVEREXIST_LNG25, name);
        return 1;
    }
    ObjVal* e = ObjValExpand(fireDrivers);
    if (!e) return 1;
    ObjValGrowString(e, name);
    ObjValGrowPointer(e, reinterpret_cast<void*>(driver));
    return 0;
}

// ---- descriptions ----------------------------------------------------------

ObjVal* DictionaryCreate(const char* text) {
    if (!text) return nullptr;
    qor::UniquePtr<ObjVal> d{_ObjValCreate()};
    if (!d) return nullptr;
    if (ObjValFromAscii(text, std::strlen(text), d.get()) != 0) {
        QOR_LOG(kLogModule, QOR_VERSION_STORE, kAudience, kSeverity, 11,
                ID_LOG_FIRE_DICTSDESCRINVALID_LNG25, text);
        return nullptr;
    }
    // Text that names no class is taken as a dictionary. This must precede isValid, which refuses
    // a classless list.
    if (!ObjValLive(d.get())) ObjValAddClass(d.get(), kDictionary);
    if (!isValid(d.get())) return nullptr;
    return d.release();
}

// The depth is tested before the entry goes in, so one nested too deep leaves the description
// unchanged.
int DictionaryAddEntry(ObjVal* description, const ObjVal* entry) {
    ObjVal* entries = entriesOf(description);
    if (!entries || !entry) return 1;
    // The entry lands two levels below the description.
    if (nesting(entry, FIRE_MAX_NESTING) + 2 > FIRE_MAX_NESTING) return 1;
    ObjValGrowObjVal(entries, entry);
    return isValid(description) ? 0 : 1;
}

uint32_t DictionaryDim(const ObjVal* description) {
    return ObjValDim(entriesOf(description));
}

ObjVal* DictionaryQueryEntry(const ObjVal* description, uint32_t i) {
    ObjVal* entries = entriesOf(description);
    return entries ? ItemList(entries, i) : nullptr;
}

const char* DictionaryName(const ObjVal* description) {
    return description ? ItemString(description, 0) : nullptr;
}

// Follows the last entry at each level and no other branch. A database whose last entry is a table
// of atoms gives 2: one for the database, one for the table, and the atom ends the walk uncounted.
int DictionaryGetDepth(const ObjVal* description) {
    int depth = 0;
    for (const ObjVal* d = description; d; ++depth) {
        if (isAtom(d)) return depth;
        const uint32_t n = DictionaryDim(d);
        if (n == 0) return depth + 1;
        d = DictionaryQueryEntry(d, n - 1);
    }
    return depth;
}

// Gives 1 when all entries are atoms, 0 when none is or the list is empty, and -1 for a mixture,
// so a test for != 0 means at least one atom.
int FDDictionaryContainsAtoms(const ObjVal* description) {
    const ObjVal* entries = entriesOf(description);
    int atoms = 0, others = 0;
    for (uint32_t i = 0; i < ObjValDim(entries); ++i) {
        if (isAtom(ItemList(entries, i)))
            ++atoms;
        else
            ++others;
    }
    if (atoms == 0) return 0;
    return others ? -1 : 1;
}

// ---- handles ---------------------------------------------------------------

Fire* FireCreate() {
    return newHandle(true);
}

void FireFree(Fire* handle) {
    if (!handle) return;
    // Flames go first, while the driver, data and description they use are still in place.
    FireClear(handle);
    if (handle->ownsData && handle->data) _ObjValDelete(handle->data);
    handle->data = nullptr;
    if (handle->ownsDictionary && handle->dictionary) _ObjValDelete(handle->dictionary);
    handle->dictionary = nullptr;
    keyRelease(handle->key);
    handle->key = nullptr;
    // Data, description and key are null by now, so what the driver can still use is its own
    // driver data.
    drive(handle, FIRE_OP_FREE_HANDLE, nullptr, nullptr, nullptr);
    QOR_FREE(handle->flames);
    QOR_FREE(handle);
}

int FireSetDictionary(Fire* handle, const ObjVal* description) {
    if (!handle || !description) return 1;
    return LocalSetDictionary(handle, description);
}

ObjVal* FireGetDictionary(Fire* handle) {
    return handle ? handle->dictionary : nullptr;
}
ObjVal* FireCollect(Fire* handle) {
    return handle ? handle->data : nullptr;
}
int FireDim(Fire* handle) {
    return handle ? handle->count : 0;
}

Fire* FireQuery(Fire* handle, int i) {
    return handle && i >= 0 && i < handle->count ? handle->flames[i] : nullptr;
}

const char* FireGetName(Fire* handle) {
    return handle ? DictionaryName(handle->dictionary) : nullptr;
}

int FireGetType(Fire* handle) {
    return handle && handle->dictionary ? kindOf(handle->dictionary) : 4;
}

int FireQueryDictionary(Fire* handle, int i) {
    if (!handle || i < 0) return 4;
    const ObjVal* e = DictionaryQueryEntry(handle->dictionary, static_cast<uint32_t>(i));
    return e ? kindOf(e) : 4;
}

int FDFireComposite(Fire* handle) {
    return handle && FDDictionaryContainsAtoms(handle->dictionary) == -1;
}

// The caller owns the returned key. Classes other than relational give null, because their method
// is Dummy.
ObjVal* FireMakeKey(Fire* handle) {
    if (!handle || !handle->dictionary || !handle->data) return nullptr;
    return static_cast<ObjVal*>(
        callMethod(handle->dictionary, FIRE_METHOD_MAKE_KEY_FROM_DATA, handle->data));
}

// ---- selections ------------------------------------------------------------

Fire* FireSelectName(Fire* handle, const char* name) {
    if (!handle || !name) return nullptr;
    handle->error = 0;
    ObjVal* entry = nullptr;
    for (uint32_t i = 0; !entry && i < DictionaryDim(handle->dictionary); ++i) {
        ObjVal* e = DictionaryQueryEntry(handle->dictionary, i);
        const char* n = e ? ItemString(e, 0) : nullptr;
        if (n && std::strcmp(n, name) == 0) entry = e;
    }
    if (!entry) return nullptr;
    ObjVal* slot = ObjValExpand(handle->data);
    if (!slot) return nullptr;
    const bool ok = drive(handle, FIRE_OP_SELECT_NAME, nullptr, entry, slot);
    // A table must deliver a record, so an empty slot means nothing was found and gives null
    // without an error bit of its own. A group has no record and goes on with the slot empty.
    if (!ok || (ObjValDim(slot) == 0 && FDDictionaryContainsAtoms(entry) != 0)) {
        dropSlot(handle);
        return nullptr;
    }
    Fire* f = FireGrowFlame(handle, ObjValDim(handle->data) - 1);
    if (!f) {
        dropSlot(handle);
        return nullptr;
    }
    const char* mine = ObjValClassGetName(handle->dictionary);
    const char* theirs = ObjValClassGetName(entry);
    // With the same class the flame borrows the entry and the parent's driver. Otherwise it gets
    // its own copy of the description and the driver named there; starting from DummyDriver keeps
    // it from inheriting the parent's.
    if (mine && theirs && std::strcmp(mine, theirs) == 0) {
        f->dictionary = entry;
    } else {
        f->driver = DummyDriver;
        if (LocalSetDictionary(f, entry) != 0) {
            FireShrink(handle);
            return nullptr;
        }
    }
    drive(handle, FIRE_OP_FROM_CURSOR, f, nullptr, nullptr);
    return f;
}

Fire* FireSelectKey(Fire* handle, ObjVal* key) {
    if (!handle || !key || !handle->dictionary) return nullptr;
    handle->error = 0;
    ObjVal* table =
        static_cast<ObjVal*>(callMethod(handle->dictionary, FIRE_METHOD_MATCH_KEY, key));
    // No matching table gives null with the error bits at 0, while a failing driver gives null
    // with its bit set, so a caller can tell them apart.
    if (!table) return nullptr;
    const uint32_t keyDim = ObjValDim(key);
    // The table travels to the driver as an extra last item of the caller's own key, so that key
    // must be writable and is longer than keyDim during the call.
    ObjValGrowPointer(key, table);
    ObjVal* slot = ObjValExpand(handle->data);
    const bool ok = slot && drive(handle, FIRE_OP_SELECT_KEY, nullptr, key, slot);
    // The driver takes the table item off again; one that does not must not
    // leave it in the caller's key.
    while (ObjValDim(key) > keyDim) ObjValShrink(key);
    if (!slot) return nullptr;
    Fire* f =
        ok && ObjValDim(slot) > 0 ? FireGrowFlame(handle, ObjValDim(handle->data) - 1) : nullptr;
    if (!f) {
        dropSlot(handle);
        return nullptr;
    }
    f->dictionary = table;
    // The key is back to its own items by now, so the stored pattern does not contain the table
    // pointer.
    f->key = keyCreate(key);
    if (!f->key) {
        FireShrink(handle);
        return nullptr;
    }
    drive(handle, FIRE_OP_FROM_CURSOR, f, nullptr, nullptr);
    return f;
}

Fire* FireSelectNext(Fire* handle, Fire* flame) {
    if (!handle || !flame) return nullptr;
    bool mine = false;
    // The flame is looked up by address before it is used, so one belonging to another handle
    // gives null.
    for (int i = 0; !mine && i < handle->count; ++i) mine = handle->flames[i] == flame;
    if (!mine) return nullptr;
    ObjVal* slot = ObjValExpand(handle->data);
    if (!slot) return nullptr;
    ObjVal* description = nullptr;
    // A table's flame asks the driver for the record after its own, with its key as the pattern,
    // null after a select by name. A group's flame needs no driver: its successor is the following
    // entry of the description.
    if (FDDictionaryContainsAtoms(flame->dictionary) != 0) {
        if (drive(handle, FIRE_OP_SELECT_NEXT, flame, FDGetKey(flame), slot) && ObjValDim(slot) > 0)
            description = flame->dictionary;
    } else {
        ObjVal* entries = entriesOf(handle->dictionary);
        for (uint32_t i = 0; i + 1 < ObjValDim(entries); ++i)
            if (ItemList(entries, i) == flame->dictionary) {
                description = ItemList(entries, i + 1);
                break;
            }
    }
    Fire* f = description ? FireGrowFlame(handle, ObjValDim(handle->data) - 1) : nullptr;
    if (!f) {
        dropSlot(handle);
        return nullptr;
    }
    f->dictionary = description;
    // Sharing the key lets the walk go on from the new flame with the same pattern, even after the
    // first flame is removed.
    f->key = keyShare(flame->key);
    drive(handle, FIRE_OP_FROM_CURSOR, f, nullptr, nullptr);
    return f;
}

Fire* FireSelectSQL(Fire* handle, const char* text, const ObjVal* query) {
    if (!handle || !text) return nullptr;
    handle->error = 0;
    ObjVal* entries = entriesOf(handle->dictionary);
    if (!entries) return nullptr;
    // The statement becomes a temporary entry of the handle's description. It serves as the
    // flame's description and, through FDGetKey, as its key, until FireShrink removes it.
    ObjVal* entry = ObjValExpand(entries);
    if (!entry) return nullptr;
    ObjValGrowString(entry, text);
    if (query) ObjValAppend(entry, query);
    ObjVal* slot = ObjValExpand(handle->data);
    Fire* f = slot ? FireGrowFlame(handle, ObjValDim(handle->data) - 1) : nullptr;
    if (!f) {
        if (slot) dropSlot(handle);
        ObjValShrink(entries);
        return nullptr;
    }
    f->dictionary = entry;
    f->queryEntry = true;
    // The flame is returned whatever the driver answers; a failed statement shows in FireGetError.
    drive(handle, FIRE_OP_SQL, f, const_cast<ObjVal*>(query), f->data);
    return f;
}

// ---- commit, erase and removal ---------------------------------------------

int FireCommit(Fire* handle) {
    return handle ? commitOrErase(handle, FIRE_OP_COMMIT) : 0;
}
int FireErase(Fire* handle) {
    return handle ? commitOrErase(handle, FIRE_OP_ERASE) : 0;
}

void FireShrink(Fire* handle) {
    if (!handle || handle->count == 0) return;
    Fire* f = handle->flames[--handle->count];
    handle->flames[handle->count] = nullptr;
    // The flame's record goes behind the appended records, then off the end.
    const uint32_t at = static_cast<uint32_t>(handle->count);
    const uint32_t n = ObjValDim(handle->data);
    // With count now 2 and five items, the record moves from index 2 to 4 and the appended ones
    // from 3 and 4 to 2 and 3.
    for (uint32_t k = at; k + 1 < n; ++k) ObjValSwap(handle->data, k, k + 1);
    FireClear(f);
    drive(handle, FIRE_OP_FREE_FLAME, f, nullptr, nullptr);
    // A flame with a description of its own may hold data of its own driver.
    if (f->driver != handle->driver && f->driverData)
        drive(f->driver, f, FIRE_OP_FREE_FLAME, f, nullptr, nullptr);
    // The entry is searched by address because others may have been added after it. The pointer is
    // nulled since the list it named goes with the entry.
    if (f->queryEntry) {
        ObjVal* entries = entriesOf(handle->dictionary);
        for (uint32_t i = 0; i < ObjValDim(entries); ++i)
            if (ItemList(entries, i) == f->dictionary) {
                removeAt(entries, i);
                break;
            }
        f->dictionary = nullptr;
    }
    FlameFree(f);
    // Comes last because f->data points at this item while the drivers run. The test covers a list
    // the caller has cut shorter than the flames.
    if (n > at) ObjValShrink(handle->data);
}

// Removes flames from last to first, together with those nested below them, then the appended
// records, even uncommitted ones. Description, key and driver stay, so the handle can serve the
// next selection.
void FireClear(Fire* handle) {
    if (!handle) return;
    while (handle->count > 0) FireShrink(handle);
    if (handle->data) ObjValClear(handle->data);
    handle->error = 0;
}

void FireSwap(Fire* handle, int i, int j) {
    if (!handle || i < 0 || j < 0 || i >= handle->count || j >= handle->count || i == j) return;
    Fire* t = handle->flames[i];
    handle->flames[i] = handle->flames[j];
    handle->flames[j] = t;
    // The record moves with its flame, otherwise index i would name different records in the two
    // arrays.
    ObjValSwap(handle->data, static_cast<uint32_t>(i), static_cast<uint32_t>(j));
}

// ---- error bits and driver accessors ---------------------------------------

int FireGetError(Fire* handle) {
    return handle ? handle->error : 0;
}
void FireClearError(Fire* handle) {
    if (handle) handle->error = 0;
}
void FDSetError(Fire* handle, int bits) {
    if (handle) handle->error |= bits;
}
void FDClearError(Fire* handle) {
    FireClearError(handle);
}

void* FDGetDriverData(Fire* handle) {
    return handle ? handle->driverData : nullptr;
}
void FDSetDriverData(Fire* handle, void* data) {
    if (handle) handle->driverData = data;
}
int FDDriverDataSet(Fire* handle) {
    return handle && handle->driverData != nullptr;
}
ObjVal* FDGetDictionary(Fire* handle) {
    return handle ? handle->dictionary : nullptr;
}

ObjVal* FDGetKey(Fire* handle) {
    if (!handle) return nullptr;
    if (handle->queryEntry) return handle->dictionary;
    return handle->key ? handle->key->value : nullptr;
}

int FireGetDebug() {
    return debugFlag;
}

int FireDebug(int mode) {
    debugFlag = mode;
    for (uint32_t i = 0; fireDrivers && i < ObjValDim(fireDrivers); ++i) {
        ObjVal* e = ItemList(fireDrivers, i);
        void* fn = nullptr;
        if (!e) continue;
        ObjValQueryPointer(e, 1, &fn);
        qor::UniquePtr<Fire> temp{FireCreate()};
        if (!temp) break;
        // The flame argument is the switch, non-null for on, and the low 16 bits of mode decide
        // it. Mode 1 turns drivers on; 0x10000 leaves debugFlag set here but turns them off.
        reinterpret_cast<FireDriver>(fn)(temp.get(), FIRE_OP_DEBUG,
                                         (mode & 0xFFFF) ? temp.get() : nullptr, nullptr, nullptr);
    }
    return mode;
}

bool qor::IsWildcard(const ObjValItem* it) {
    // A missing item is no wildcard, and neither is a nested list with items: (objval) () fits
    // anything, (objval) ((int) 2) is an ordinary value.
    return it != nullptr && it->type == OV_OBJVAL &&
           ObjValDim(static_cast<const ObjVal*>(it->v.p)) == 0;
}
