// ObjVal: the universal value, a growable list of typed items.
//
// Items of types OBJID..TIME are owned by the list: storing one stores a deep
// copy, deleting the list deletes them. POINTER items are never owned.
#pragma once

#include <cstdint>
#include <optional>

#include "foundation/runtime/qorcheck.h"
#include "foundation/runtime/qorown.h"
#include "foundation/runtime/qortime.h"
#include "foundation/values/objid.h"
#include "foundation/values/octstr.h"

// Item type codes.
enum : int32_t {
    OV_ERROR = 0,
    OV_INT = 1,
    OV_UINT = 2,
    OV_FLOAT = 3,
    OV_OBJID = 4,
    OV_OBJVAL = 5,
    OV_STRING = 6,
    OV_OCTSTR = 7,
    OV_TIME = 8,
    OV_POINTER = 9,
};

struct ObjVal;

// A method of a value class: called with the list and an argument.
using ObjValMethod = intptr_t (*)(ObjVal* list, void* arg);

// One item: the type code and a value word wide enough for a pointer. The
// external forms carry 32-bit words.
struct ObjValItem {
    int32_t type;
    union {
        void* p;  // first, so that a zeroed item has an all-zero word
        int32_t i;
        uint32_t u;
        float f;
    } v;
};

struct ObjVal {
    int32_t classIndex;  // index in the class table, -1 for none
    uint32_t count;
    uint32_t capacity;
    ObjValItem* items;
    uint32_t methodCount;
    uint32_t methodCapacity;  // 0 = no method array
    ObjValMethod* methods;
    char* hashFormat;       // key format of a hash table on this list, or null
    int32_t hashKeyLength;  // size of that table's key buffer
};

// Name of a type code as diagnostics print it ("INT", ...); "error" for codes
// outside 1-9.
const char* ObjValTypeName(int32_t code);

// Life cycle and whole-list operations.
ObjVal* _ObjValCreate2(const char* file, int line);
void _ObjValDelete2(ObjVal* list, const char* file, int line);
ObjVal* _ObjValCreate();
void _ObjValDelete(ObjVal* list);
QOR_DELETER(ObjVal, _ObjValDelete);
void ObjValClear(ObjVal* list);
uint32_t ObjValDim(const ObjVal* list);
void ObjValCpy(ObjVal* dst, const ObjVal* src);
void ObjValCpyPart(ObjVal* dst, const ObjVal* src, uint32_t start, uint32_t n);
void ObjValAppend(ObjVal* dst, const ObjVal* src);
void ObjValAppendPart(ObjVal* dst, const ObjVal* src, uint32_t start, uint32_t n);
void ObjValGrowQuery(ObjVal* dst, const ObjVal* src, uint32_t index);
// Appends an empty nested list and returns it (owned by list), or null when
// memory runs out.
ObjVal* ObjValExpand(ObjVal* list);
void ObjValGrowStringField(ObjVal* list, const char* bytes, uint32_t n);
void ObjValSwap(ObjVal* list, uint32_t i, uint32_t j);
// Pops the last item.
void ObjValShrink(ObjVal* list);
int ObjValLive(const ObjVal* list);
int32_t ObjValGetType(const ObjVal* list);
int32_t ObjValQueryType(const ObjVal* list, uint32_t index);
void ObjValSetType(ObjVal* list, int32_t code);
void ObjValUpdateType(ObjVal* list, uint32_t index, int32_t code);

// The list's own method array (value classes use it).
void ObjValAddMethod(ObjVal* list, ObjValMethod fn);
void ObjValAddMethodIndexed(ObjVal* list, uint32_t index, ObjValMethod fn);

// Raw item operations.
void ObjValGrowVal(ObjVal* list, const ObjValItem* item);
void ObjValSetVal(ObjVal* list, const ObjValItem* item);
ObjValItem* ObjValGetVal(const ObjVal* list);
ObjValItem* ObjValQueryVal(const ObjVal* list, uint32_t index);
void ObjValUpdateVal(ObjVal* list, uint32_t index, const ObjValItem* item);

// Reads items 0..n-1, each given as (int type, pointer to destination).
// Null on success, else an error text the caller frees with QOR_FREE.
char* ObjValQueries(const ObjVal* list, uint32_t n, ...);

// -1, 0, 1, or 2 when the types at some index differ. Byte strings pass the
// raw OctstrCmp result through.
int ObjValCmp(const ObjVal* a, const ObjVal* b);

namespace qor {
// Sizes the item array once to what n more appends would double it to (the
// capacity the list then has is the one they would give it).
void ReserveItems(ObjVal* list, uint32_t n);
// ObjValExpand with the new list sized for n appends, as ReserveItems would.
ObjVal* ExpandReserved(ObjVal* list, uint32_t n);
// One item against another as ObjValCmp compares them: 2 for different types.
int ItemCompare(const ObjValItem& a, const ObjValItem& b);
// Same type and equal values (nested lists, ids, byte strings and times by
// content, pointers by address).
bool ItemEqual(const ObjValItem& a, const ObjValItem& b);
// Checked getters: the item at i when it has that type, else null (also for
// a null list or an index out of range). Borrowed from the list.
ObjValItem* ItemOfType(const ObjVal* list, uint32_t i, int32_t type);
ObjVal* ItemList(const ObjVal* list, uint32_t i);
// otherwise stands for a missing string ("" where a caller compares it).
const char* ItemString(const ObjVal* list, uint32_t i, const char* otherwise = nullptr);
void* ItemPointer(const ObjVal* list, uint32_t i);
ObjId* ItemId(const ObjVal* list, uint32_t i);
Octstr* ItemOctstr(const ObjVal* list, uint32_t i);
TimeVal* ItemTime(const ObjVal* list, uint32_t i);
// Number items: the value when the item has that type, else nothing.
std::optional<uint32_t> ItemUInt(const ObjVal* list, uint32_t i);
std::optional<int32_t> ItemInt(const ObjVal* list, uint32_t i);
}  // namespace qor
// cmp returns -1 when item i must come before item j. Not stable.
using ObjValSortCmp = int (*)(ObjVal* list, uint32_t i, uint32_t j);
void ObjValSort(ObjVal* list, ObjValSortCmp cmp);
// Diagnostic print form; the caller frees it with QOR_FREE.
char* StringFromObjVal(const ObjVal* list);

// Copies with nested lists spliced in between marker identifiers.
void ObjValFlatAppend(ObjVal* dst, const ObjVal* src);
void ObjValFlatCpy(ObjVal* dst, const ObjVal* src);

// Typed families: Grow, Set, Get, Query and Update for each item type. They
// do not check the stored type. Get on an empty list and Query/Update at an
// index >= count write nothing.
namespace objval_detail {

template <int32_t Code>
struct Slot;

template <int32_t Code, class T>
struct WordSlot {
    using In = T;
    using Out = T;
    static ObjValItem Make(T v) {
        ObjValItem it{};
        it.type = Code;
        if constexpr (Code == OV_INT)
            it.v.i = v;
        else if constexpr (Code == OV_UINT)
            it.v.u = v;
        else
            it.v.f = v;
        return it;
    }
    static T Read(const ObjValItem& it) {
        if constexpr (Code == OV_INT)
            return it.v.i;
        else if constexpr (Code == OV_UINT)
            return it.v.u;
        else
            return it.v.f;
    }
};

template <int32_t Code, class T>
struct PtrSlot {
    using In = const T*;
    using Out = T*;
    static ObjValItem Make(const T* v) {
        ObjValItem it{};
        it.type = Code;
        it.v.p = const_cast<T*>(v);
        return it;
    }
    static T* Read(const ObjValItem& it) { return static_cast<T*>(it.v.p); }
};

template <>
struct Slot<OV_INT> : WordSlot<OV_INT, int32_t> {};
template <>
struct Slot<OV_UINT> : WordSlot<OV_UINT, uint32_t> {};
template <>
struct Slot<OV_FLOAT> : WordSlot<OV_FLOAT, float> {};
template <>
struct Slot<OV_OBJID> : PtrSlot<OV_OBJID, ObjId> {};
template <>
struct Slot<OV_OBJVAL> : PtrSlot<OV_OBJVAL, ObjVal> {};
template <>
struct Slot<OV_STRING> : PtrSlot<OV_STRING, char> {};
template <>
struct Slot<OV_OCTSTR> : PtrSlot<OV_OCTSTR, Octstr> {};
template <>
struct Slot<OV_TIME> : PtrSlot<OV_TIME, TimeVal> {};
template <>
struct Slot<OV_POINTER> {
    using In = void*;
    using Out = void*;
    static ObjValItem Make(void* v) {
        ObjValItem it{};
        it.type = OV_POINTER;
        it.v.p = v;
        return it;
    }
    static void* Read(const ObjValItem& it) { return it.v.p; }
};

template <int32_t Code>
inline void Grow(ObjVal* list, typename Slot<Code>::In v) {
    const ObjValItem it = Slot<Code>::Make(v);
    ObjValGrowVal(list, &it);
}
template <int32_t Code>
inline ObjVal* Set(ObjVal* list, typename Slot<Code>::In v) {
    const ObjValItem it = Slot<Code>::Make(v);
    ObjValSetVal(list, &it);
    return list;
}
template <int32_t Code>
inline ObjVal* Get(ObjVal* list, typename Slot<Code>::Out* out) {
    const ObjValItem* it = ObjValGetVal(list);
    QOR_DEBUG_ASSERT(it != nullptr);
    if (it) *out = Slot<Code>::Read(*it);
    return list;
}
template <int32_t Code>
inline ObjVal* Query(ObjVal* list, uint32_t index, typename Slot<Code>::Out* out) {
    const ObjValItem* it = ObjValQueryVal(list, index);
    QOR_DEBUG_ASSERT(it != nullptr);
    if (it) *out = Slot<Code>::Read(*it);
    return list;
}
template <int32_t Code>
inline ObjVal* Update(ObjVal* list, uint32_t index, typename Slot<Code>::In v) {
    const ObjValItem it = Slot<Code>::Make(v);
    ObjValUpdateVal(list, index, &it);
    return list;
}

}  // namespace objval_detail

#define QOR_OBJVAL_TYPED_FAMILY(Suffix, Code)                                             \
    inline void ObjValGrow##Suffix(ObjVal* list, objval_detail::Slot<Code>::In v) {       \
        objval_detail::Grow<Code>(list, v);                                               \
    }                                                                                     \
    inline ObjVal* ObjValSet##Suffix(ObjVal* list, objval_detail::Slot<Code>::In v) {     \
        return objval_detail::Set<Code>(list, v);                                         \
    }                                                                                     \
    inline ObjVal* ObjValGet##Suffix(ObjVal* list, objval_detail::Slot<Code>::Out* out) { \
        return objval_detail::Get<Code>(list, out);                                       \
    }                                                                                     \
    inline ObjVal* ObjValQuery##Suffix(ObjVal* list, uint32_t index,                      \
                                       objval_detail::Slot<Code>::Out* out) {             \
        return objval_detail::Query<Code>(list, index, out);                              \
    }                                                                                     \
    inline ObjVal* ObjValUpdate##Suffix(ObjVal* list, uint32_t index,                     \
                                        objval_detail::Slot<Code>::In v) {                \
        return objval_detail::Update<Code>(list, index, v);                               \
    }

QOR_OBJVAL_TYPED_FAMILY(Int, OV_INT)
QOR_OBJVAL_TYPED_FAMILY(UInt, OV_UINT)
QOR_OBJVAL_TYPED_FAMILY(Float, OV_FLOAT)
QOR_OBJVAL_TYPED_FAMILY(ObjId, OV_OBJID)
QOR_OBJVAL_TYPED_FAMILY(ObjVal, OV_OBJVAL)
QOR_OBJVAL_TYPED_FAMILY(String, OV_STRING)
QOR_OBJVAL_TYPED_FAMILY(Octstr, OV_OCTSTR)
QOR_OBJVAL_TYPED_FAMILY(Time, OV_TIME)
QOR_OBJVAL_TYPED_FAMILY(Pointer, OV_POINTER)

#undef QOR_OBJVAL_TYPED_FAMILY

// Appends an object the list takes over without a copy (a decoded identifier
// or byte string, say); deletes it when the list cannot grow.
template <class T>
bool ObjValAdopt(ObjVal* list, int32_t code, T* object, void (*del)(T*)) {
    uint32_t before = list->count;
    ObjValGrowPointer(list, object);
    if (list->count == before) {
        del(object);
        return false;
    }
    ObjValSetType(list, code);
    return true;
}
