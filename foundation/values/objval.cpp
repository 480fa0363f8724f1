/*
 * Implements a growable list of typed 16-byte items that may hold numbers, plain pointers or
 * objects the list owns, nested lists among them. Values enter as deep copies made by copyItem, or
 * are built in stored form, and then pass through push, which takes them over; freeItem releases
 * them when they are removed or replaced. Copies onto a filled list are built aside first, so that
 * source and target may overlap. Comparing, sorting, printing and flattening work on the same
 * stored items and recurse into nested lists where needed.
 */
#include "foundation/values/objval.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <utility>

#include "foundation/runtime/qormem.h"

namespace {

constexpr uint32_t kInitialCapacity = 2;

// Indexed by type code, so the order has to follow the OV_ values. The first name also serves
// codes out of range.
const char* const kTypeNames[] = {"error",  "INT",    "UINT",   "FLOAT", "OBJID",
                                  "OBJVAL", "STRING", "OCTSTR", "TIME",  "POINTER"};

bool validCode(int32_t code) {
    return code >= OV_INT && code <= OV_POINTER;
}

// Codes in this range hold a pointer to an object the list must copy and free. OV_POINTER lies
// outside it: only the address is stored, and the object stays with whoever made it.
bool owned(int32_t code) {
    return code >= OV_OBJID && code <= OV_TIME;
}

// Frees what an item owns and zeroes it.
void freeItem(ObjValItem& it) {
    // The type code alone decides how the word is released. A nested list is deleted with all its
    // items, so this recurses as deep as the lists nest.
    switch (it.type) {
        case OV_OBJID:
            ObjIdDelete(static_cast<ObjId*>(it.v.p));
            break;
        case OV_OBJVAL:
            _ObjValDelete(static_cast<ObjVal*>(it.v.p));
            break;
        case OV_STRING:
        case OV_TIME:
            if (it.v.p) QOR_FREE(it.v.p);
            break;
        case OV_OCTSTR:
            OctstrFree(static_cast<Octstr*>(it.v.p));
            break;
        default:
            break;
    }
    it = ObjValItem{};
}

// Makes the stored form of an item: a deep copy of what it points to for the
// owned types. False when memory runs out.
bool copyItem(const ObjValItem& src, ObjValItem& out) {
    // Cleared first, so that a failed copy leaves out without a pointer to free.
    out = ObjValItem{};
    out.type = src.type;
    if (!validCode(src.type)) return true;  // kept with a zero word
    if (!owned(src.type)) {
        // A 32-bit value is read as such: its maker stored 4 bytes, and a
        // wider load could not take them from the store buffer.
        if (src.type == OV_POINTER)
            out.v.p = src.v.p;
        else
            out.v.u = src.v.u;
        return true;
    }
    switch (src.type) {
        case OV_OBJID: {
            ObjId* id = QOR_NEW(ObjId);  // empty; ObjIdCpy gives it its components
            if (!id) return false;
            // A null source pointer still gives an item with an object behind it, here an empty
            // identifier. The same holds for nested lists, and a null string becomes "". Code that
            // reads stored items relies on this.
            if (src.v.p && ObjIdCpy(id, static_cast<const ObjId*>(src.v.p)) != 0) {
                ObjIdDelete(id);
                return false;
            }
            out.v.p = id;
            return true;
        }
        case OV_OBJVAL: {
            ObjVal* l = _ObjValCreate();
            if (!l) return false;
            if (src.v.p) ObjValCpy(l, static_cast<const ObjVal*>(src.v.p));
            out.v.p = l;
            return true;
        }
        case OV_STRING: {
            const char* s = src.v.p ? static_cast<const char*>(src.v.p) : "";
            const size_t n = strlen(s);
            char* t = static_cast<char*>(QOR_MALLOC(n + 1));
            if (!t) return false;
            memcpy(t, s, n + 1);
            out.v.p = t;
            return true;
        }
        case OV_OCTSTR: {
            Octstr* o = QOR_NEW(Octstr);
            if (!o) return false;
            if (!OctstrCpy(o, static_cast<const Octstr*>(src.v.p))) {
                OctstrFree(o);
                return false;
            }
            out.v.p = o;
            return true;
        }
        case OV_TIME: {
            auto* t = QOR_NEW(TimeVal);
            if (!t) return false;
            if (src.v.p) *t = *static_cast<const TimeVal*>(src.v.p);
            out.v.p = t;
            return true;
        }
        default:
            return true;
    }
}

// A list is made with its first item slots in its own block, right after
// the header; a separately allocated array can never start there, since the
// header block's trailing guard lies in between.
ObjValItem* slotsAfter(ObjVal* list) {
    return reinterpret_cast<ObjValItem*>(list + 1);
}

bool itemsInline(ObjVal* list) {
    return list->items == slotsAfter(list);
}

// Header and item slots in one block: one allocation per list.
ObjVal* createWithSlots(uint32_t capacity, const char* file, int line) {
    auto* list = static_cast<ObjVal*>(qor_calloc(
        1, sizeof(ObjVal) + size_t{capacity} * sizeof(ObjValItem), QOR_ALLOC_TAG, file, line));
    if (!list) return nullptr;
    list->items = slotsAfter(list);
    list->classIndex = -1;
    list->capacity = capacity;
    return list;
}

bool resize(ObjVal* list, uint32_t capacity) {
    // Slots in the header's block cannot be passed to realloc. Shrinking them lowers only the
    // number, and a later growth past that number moves the items out even if the block once had
    // room.
    if (itemsInline(list)) {
        // Slots in the header's block: a smaller capacity just leaves some
        // unused; a larger one moves the items out to an array of their own.
        if (capacity <= list->capacity) {
            list->capacity = capacity;
            return true;
        }
        void* p = QOR_MALLOC(size_t{capacity} * sizeof(ObjValItem));
        if (!p) return false;
        memcpy(p, list->items, list->capacity * sizeof(ObjValItem));
        list->items = static_cast<ObjValItem*>(p);
    } else {
        void* p = QOR_REALLOC(list->items, capacity * sizeof(ObjValItem));
        if (!p) return false;
        list->items = static_cast<ObjValItem*>(p);
    }
    // New slots start zeroed, whichever branch supplied the array.
    if (capacity > list->capacity)
        memset(list->items + list->capacity, 0, (capacity - list->capacity) * sizeof(ObjValItem));
    list->capacity = capacity;
    return true;
}

// Stores an item field by field. Callers have just written its fields one by
// one; a single 16-byte load of it could not take them from the store
// buffer and would wait for them to reach the cache. The pad is zeroed.
inline void place(ObjValItem* d, const ObjValItem& it) {
    // The 8-byte write below covers the type and the pad together, which relies on this layout and
    // on little-endian byte order to put the type in the first four bytes.
    static_assert(offsetof(ObjValItem, v) == 8 && sizeof(ObjValItem) == 16);
    const uint64_t head = static_cast<uint32_t>(it.type);
    memcpy(static_cast<void*>(d), &head, sizeof head);
    d->v = it.v;
}

// The slow path of push. The item belongs to the list from the call on, so if no room can be made
// it is freed here, and callers must not touch what it pointed to.
[[gnu::noinline]] void pushGrowing(ObjVal* list, ObjValItem& it) {
    // A failed doubling earlier can leave the list full; grow before writing.
    if (list->count >= list->capacity && !resize(list, list->capacity * 2)) {
        freeItem(it);
        return;
    }
    place(&list->items[list->count++], it);
    // Keeps one slot free after an append. If this growth fails the item is already stored, and
    // the next append tries again.
    if (list->count == list->capacity) resize(list, list->capacity * 2);
}

// Appends an item that is already in stored form; the list takes it over.
// Inline, so that an item built in the caller stays in registers.
inline void push(ObjVal* list, ObjValItem& it) {
    // Tests count + 1 so that a free slot remains after the write. With capacity 2 the first item
    // goes in here; the second takes the slow path, which stores it and doubles to 4.
    if (list->count + 1 < list->capacity) {
        place(&list->items[list->count++], it);
        return;
    }
    pushGrowing(list, it);
}

void pop(ObjVal* list) {
    QOR_DEBUG_ASSERT(list->count > 0);
    if (list->count == 0) return;
    freeItem(list->items[--list->count]);
    // Halves only when fewer than half the slots are used, so the remaining items always fit. With
    // 8 slots, going from 4 items to 3 leaves 6 < 8 and shrinks to 4; a capacity of 4 or less is
    // kept.
    if (2 * list->count < list->capacity && list->capacity > 4) resize(list, list->capacity / 2);
}

// Replaces item index with a copy of item, taking the copy first so that the
// new value may live inside the old one.
void replace(ObjVal* list, uint32_t index, const ObjValItem& item) {
    ObjValItem copy;
    // When the copy fails the old item stays as it was.
    if (!copyItem(item, copy)) return;
    freeItem(list->items[index]);
    list->items[index] = copy;
}

// The two lists must differ: src's count is read again in each round and would grow along with
// dst.
void appendMethods(ObjVal* dst, const ObjVal* src) {
    for (uint32_t k = 0; k < src->methodCount; ++k) ObjValAddMethod(dst, src->methods[k]);
}

// The capacity that doubling from `from` slots reaches once `held` items
// are in (an append leaves at least one slot free).
uint64_t doubledFor(uint64_t from, uint64_t held) {
    while (from <= held) from *= 2;
    return from;
}

// Sizes the array once to what n appends would double it to.
void reserve(ObjVal* dst, uint32_t n) {
    // Computed in 64 bits, since doubling could wrap around in 32. A capacity of 2 with 4 items to
    // hold goes to 4 and then 8, because 4 slots would leave none free. The starting capacity must
    // not be 0, or the doubling would never end.
    const uint64_t want = doubledFor(dst->capacity, uint64_t{dst->count} + n);
    // A size beyond the limit, or a failed resize, is not an error here: the appends that follow
    // grow the list by themselves.
    if (want > dst->capacity && want <= UINT32_MAX / sizeof(ObjValItem))
        resize(dst, static_cast<uint32_t>(want));
}

}  // namespace

void qor::ReserveItems(ObjVal* list, uint32_t n) {
    if (list != nullptr) reserve(list, n);
}

namespace {

void appendRange(ObjVal* dst, const ObjVal* src, uint32_t start, uint32_t end) {
    reserve(dst, end - start);
    // Reads src->items again for every item, because src may be dst and the reserve or an append
    // may have moved the array. Each item is copied before the push that could move it.
    for (uint32_t k = start; k < end; ++k) ObjValGrowVal(dst, &src->items[k]);
}

// Clears dst, then copies src's items [start, end), methods and class index
// (and hash settings when asked). When dst holds anything the copy is built
// aside first, so that src may be dst itself or live inside it.
void copyInto(ObjVal* dst, const ObjVal* src, uint32_t start, uint32_t end, bool hash) {
    ObjVal* target = dst;
    // A list without items and methods cannot contain src, and if it is src itself there is
    // nothing to lose, so it is filled directly.
    if (dst->count != 0 || dst->methodCount != 0) {
        target = _ObjValCreate();
        if (!target) return;
    } else {
        ObjValClear(dst);
    }
    // Runs before dst is cleared, as clearing may free src. From that point on only target is
    // read.
    appendRange(target, src, start, end);
    appendMethods(target, src);
    target->classIndex = src->classIndex;
    if (hash && src->hashFormat) {
        const size_t n = strlen(src->hashFormat) + 1;
        target->hashFormat = static_cast<char*>(QOR_MALLOC(n));
        if (target->hashFormat) memcpy(target->hashFormat, src->hashFormat, n);
        target->hashKeyLength = src->hashKeyLength;
    }
    if (target == dst) return;
    // Clear dst in place (it keeps the capacity its pops leave), then move the
    // copies over: they are in stored form already.
    ObjValClear(dst);
    reserve(dst, target->count);
    for (uint32_t k = 0; k < target->count; ++k) push(dst, target->items[k]);
    // The items now belong to dst. With the count at 0, deleting target frees its own blocks but
    // not what the items point to.
    target->count = 0;
    appendMethods(dst, target);
    dst->classIndex = target->classIndex;
    // After the clear dst has no format, so the swap hands the text over and leaves null for
    // target to delete.
    std::swap(dst->hashFormat, target->hashFormat);
    dst->hashKeyLength = target->hashKeyLength;
    _ObjValDelete(target);
}

}  // namespace

const char* ObjValTypeName(int32_t code) {
    return code >= 0 && code <= OV_POINTER ? kTypeNames[code] : kTypeNames[0];
}

ObjVal* _ObjValCreate2(const char* file, int line) {
    return createWithSlots(kInitialCapacity, file, line);
}

// Items go before the array that holds them, and the header last, since it leads to all the rest.
// Inline slots are freed with the header and must not be freed on their own.
void _ObjValDelete2(ObjVal* list, const char* file, int line) {
    if (!list) return;
    // The array goes as a whole: no shrinking on the way.
    while (list->count > 0) freeItem(list->items[--list->count]);
    if (list->hashFormat) qor_free(list->hashFormat, QOR_ALLOC_TAG, file, line);
    if (list->items && !itemsInline(list)) qor_free(list->items, QOR_ALLOC_TAG, file, line);
    if (list->methods) qor_free(list->methods, QOR_ALLOC_TAG, file, line);
    qor_free(list, QOR_ALLOC_TAG, file, line);
}

ObjVal* _ObjValCreate() {
    return _ObjValCreate2(__FILE__, __LINE__);
}

void _ObjValDelete(ObjVal* list) {
    _ObjValDelete2(list, __FILE__, __LINE__);
}

void ObjValClear(ObjVal* list) {
    if (!list) return;
    while (list->count > 0) pop(list);
    // The method array stays allocated for reuse, and classIndex is not reset. Items are popped
    // one by one, so a large array shrinks on the way.
    list->methodCount = 0;
    if (list->methods) memset(list->methods, 0, list->methodCapacity * sizeof(ObjValMethod));
    if (list->hashFormat) QOR_FREE(list->hashFormat);
    list->hashFormat = nullptr;
    list->hashKeyLength = 0;
}

uint32_t ObjValDim(const ObjVal* list) {
    return list ? list->count : 0;
}

void ObjValCpy(ObjVal* dst, const ObjVal* src) {
    if (!dst || !src || dst == src) return;
    copyInto(dst, src, 0, src->count, true);
}

void ObjValCpyPart(ObjVal* dst, const ObjVal* src, uint32_t start, uint32_t n) {
    if (!dst || !src) return;
    // Taking the smaller of n and what is left keeps start + n from wrapping around. With 5 items,
    // start 3 and n 10 the end is 3 + 2 = 5. A start past the end gives an empty range, and dst is
    // still cleared and gets the methods and class index.
    const uint32_t end = start >= src->count ? start : start + std::min(n, src->count - start);
    copyInto(dst, src, start, end, false);
}

void ObjValAppend(ObjVal* dst, const ObjVal* src) {
    if (!dst || !src) return;
    appendRange(dst, src, 0, src->count);  // the end is taken once: src may be dst
}

void ObjValAppendPart(ObjVal* dst, const ObjVal* src, uint32_t start, uint32_t n) {
    // A start past the end leaves dst as it is, unlike the copying variant, which empties it.
    if (!dst || !src || start >= src->count) return;
    appendRange(dst, src, start, start + std::min(n, src->count - start));
}

void ObjValGrowQuery(ObjVal* dst, const ObjVal* src, uint32_t index) {
    const ObjValItem* it = ObjValQueryVal(src, index);
    QOR_DEBUG_ASSERT(it != nullptr);
    if (it) ObjValGrowVal(dst, it);
}

// Appends an empty nested list and returns it for filling. The outer list owns it, so the caller
// must not delete it. Being a block of its own, it stays put when the outer array moves.
ObjVal* ObjValExpand(ObjVal* list) {
    return qor::ExpandReserved(list, 0);
}

ObjVal* qor::ExpandReserved(ObjVal* list, uint32_t n) {
    // The capacity n appends would reach, in the new list's own block.
    const uint64_t capacity = doubledFor(kInitialCapacity, n);
    if (capacity > UINT32_MAX / sizeof(ObjValItem)) return nullptr;
    ObjVal* nested = createWithSlots(static_cast<uint32_t>(capacity), __FILE__, __LINE__);
    if (!nested) return nullptr;
    ObjValItem it{};
    it.type = OV_OBJVAL;
    it.v.p = nested;
    const uint32_t before = list->count;
    push(list, it);
    // If push found no room it has already freed nested. The unchanged count is the sign of that,
    // and the pointer must not be returned then.
    return list->count > before ? nested : nullptr;
}

void ObjValGrowStringField(ObjVal* list, const char* bytes, uint32_t n) {
    // The field need not be terminated: reading stops at n bytes or at the first NUL. An 8-byte
    // field holding "ab" and zeros gives a length of 2 and a block of 3 bytes.
    const size_t len = strnlen(bytes, n);
    char* t = static_cast<char*>(QOR_MALLOC(len + 1));
    if (!t) return;
    memcpy(t, bytes, len);
    t[len] = '\0';
    ObjValItem it{};
    it.type = OV_STRING;
    it.v.p = t;
    push(list, it);
}

void ObjValSwap(ObjVal* list, uint32_t i, uint32_t j) {
    QOR_DEBUG_ASSERT(i < list->count && j < list->count);
    if (i == j || i >= list->count || j >= list->count) return;
    // Exchanges the items as they are. What they point to stays where it is, so nothing is copied
    // or freed.
    std::swap(list->items[i], list->items[j]);
}

void ObjValShrink(ObjVal* list) {
    pop(list);
}

int ObjValLive(const ObjVal* list) {
    // A new list starts with class index -1, so it is not live until an index is set.
    return list->classIndex != -1 ? 1 : 0;
}

int32_t ObjValGetType(const ObjVal* list) {
    const ObjValItem* it = ObjValGetVal(list);
    return it ? it->type : OV_ERROR;
}

int32_t ObjValQueryType(const ObjVal* list, uint32_t index) {
    const ObjValItem* it = ObjValQueryVal(list, index);
    return it ? it->type : OV_ERROR;
}

void ObjValSetType(ObjVal* list, int32_t code) {
    // Changes only the code of the last item and converts nothing. The code decides how the value
    // is read and freed later, so it has to suit what is stored: a number relabelled as a string
    // would be freed as a pointer.
    if (ObjValItem* it = ObjValGetVal(list)) it->type = code;
}

void ObjValUpdateType(ObjVal* list, uint32_t index, int32_t code) {
    if (ObjValItem* it = ObjValQueryVal(list, index)) it->type = code;
}

void ObjValAddMethod(ObjVal* list, ObjValMethod fn) {
    if (list->methodCount >= list->methodCapacity) {
        // The first method gives capacity 1, and the check after the write doubles it to 2; the
        // second method then leads to 4.
        const uint32_t cap = list->methodCapacity ? list->methodCapacity * 2 : 1;
        void* p = QOR_REALLOC(list->methods, cap * sizeof(ObjValMethod));
        if (!p) return;
        list->methods = static_cast<ObjValMethod*>(p);
        list->methodCapacity = cap;
    }
    list->methods[list->methodCount++] = fn;
    if (list->methodCount == list->methodCapacity) {
        void* p = QOR_REALLOC(list->methods, 2 * list->methodCapacity * sizeof(ObjValMethod));
        // A failure here loses nothing: the old array is still valid, and the next call grows it
        // before writing.
        if (p) {
            list->methods = static_cast<ObjValMethod*>(p);
            list->methodCapacity *= 2;
        }
    }
}

void ObjValAddMethodIndexed(ObjVal* list, uint32_t index, ObjValMethod fn) {
    QOR_DEBUG_ASSERT(index < list->methodCount);
    if (index < list->methodCount) list->methods[index] = fn;
}

// The caller keeps its item and what it points to, since the list stores a copy. When memory runs
// out the list is left without the new item and nothing is reported; only the count tells.
void ObjValGrowVal(ObjVal* list, const ObjValItem* item) {
    ObjValItem copy;
    if (!copyItem(*item, copy)) return;
    push(list, copy);
}

// Acts on the last item, the one ObjValGetVal returns, or adds the first if the list is empty.
void ObjValSetVal(ObjVal* list, const ObjValItem* item) {
    if (list->count == 0) {
        ObjValGrowVal(list, item);
        return;
    }
    replace(list, list->count - 1, *item);
}

ObjValItem* ObjValGetVal(const ObjVal* list) {
    if (!list || list->count == 0) return nullptr;
    return &list->items[list->count - 1];
}

// The result points into the list's array. An append or a removal may move or shrink that array,
// so the pointer must not be kept across one.
ObjValItem* ObjValQueryVal(const ObjVal* list, uint32_t index) {
    if (!list || index >= list->count) return nullptr;
    return &list->items[index];
}

void ObjValUpdateVal(ObjVal* list, uint32_t index, const ObjValItem* item) {
    QOR_DEBUG_ASSERT(index < list->count);
    if (index >= list->count) return;
    const ObjValItem& cur = list->items[index];
    // The very object stored there: nothing to replace.
    if (item->type >= OV_OBJID && item->type <= OV_POINTER && cur.type >= OV_OBJID &&
        cur.type <= OV_POINTER && item->v.p == cur.v.p)
        return;
    replace(list, index, *item);
}

// After n come n pairs, each a type code and the address of a destination. The list must have
// exactly n items of those types. Success gives null; otherwise the result is a message in a new
// block that the caller frees. Fields are handled in order, so destinations before the faulty one
// have been written already.
char* ObjValQueries(const ObjVal* list, uint32_t n, ...) {
    char buf[128];
    auto fail = [&buf]() -> char* {
        const size_t len = strlen(buf) + 1;
        char* t = static_cast<char*>(QOR_MALLOC(len));
        if (t) memcpy(t, buf, len);
        return t;
    };
    if (!list) {
        snprintf(buf, sizeof buf, "ObjValQueries: ObjVal is NULL");
        return fail();
    }
    if (list->count != n) {
        snprintf(buf, sizeof buf, "ObjValQueries: ObjVal has %u instead of %u fields", list->count,
                 n);
        return fail();
    }
    va_list ap;
    va_start(ap, n);
    char* error = nullptr;
    for (uint32_t i = 0; i < n && !error; ++i) {
        // Both arguments of a pair are taken before any check, which keeps the argument list in
        // step with i.
        const auto want = static_cast<int32_t>(va_arg(ap, int));
        void* out = va_arg(ap, void*);
        const ObjValItem& it = list->items[i];
        if (!validCode(it.type)) {
            snprintf(buf, sizeof buf,
                     "ObjValQueries: ObjVal field %u has an impossible type value %u", i,
                     static_cast<unsigned>(it.type));
        } else if (!validCode(want)) {
            snprintf(buf, sizeof buf, "ObjValQueries: Type %u has an impossible value %u", i,
                     static_cast<unsigned>(want));
        } else if (it.type != want) {
            snprintf(buf, sizeof buf, "ObjValQueries: ObjVal field %u has type %s instead of %s", i,
                     ObjValTypeName(it.type), ObjValTypeName(want));
        } else if (!out) {
            snprintf(buf, sizeof buf, "ObjValQueries: Destination %u is NULL", i);
        } else {
            switch (want) {
                case OV_INT:
                    *static_cast<int32_t*>(out) = it.v.i;
                    break;
                case OV_UINT:
                    *static_cast<uint32_t*>(out) = it.v.u;
                    break;
                case OV_FLOAT:
                    *static_cast<float*>(out) = it.v.f;
                    break;
                // Object types and plain pointers hand out the stored pointer itself. The list
                // still owns the objects, and the pointers last as long as their items.
                default:
                    *static_cast<void**>(out) = it.v.p;
                    break;
            }
            continue;
        }
        error = fail();
        if (!error) break;  // no memory even for the text
    }
    va_end(ap);
    return error;
}

int qor::ItemCompare(const ObjValItem& x, const ObjValItem& y) {
    // The value 2 tells a difference of type apart from an order, so callers that want a plain
    // sign must expect it.
    if (x.type != y.type) return 2;
    switch (x.type) {
        case OV_INT:
            return x.v.i < y.v.i ? -1 : x.v.i > y.v.i;
        case OV_UINT:
            return x.v.u < y.v.u ? -1 : x.v.u > y.v.u;
        case OV_FLOAT:
            // A NaN is neither less nor greater, so it compares equal to any float.
            return x.v.f < y.v.f ? -1 : x.v.f > y.v.f;
        case OV_OBJID:
            return ObjIdCmp(static_cast<ObjId*>(x.v.p), static_cast<ObjId*>(y.v.p));
        case OV_OBJVAL:
            return ObjValCmp(static_cast<ObjVal*>(x.v.p), static_cast<ObjVal*>(y.v.p));
        case OV_STRING: {
            const int s = strcmp(static_cast<char*>(x.v.p), static_cast<char*>(y.v.p));
            // strcmp promises only a sign, while callers such as the sort test for exactly -1.
            return s < 0 ? -1 : s > 0;
        }
        case OV_OCTSTR:
            return OctstrCmp(static_cast<Octstr*>(x.v.p), static_cast<Octstr*>(y.v.p));
        case OV_TIME:
            return TimeValCmp(static_cast<TimeVal*>(x.v.p), static_cast<TimeVal*>(y.v.p));
        case OV_POINTER:
            // Unequal pointers give -1 whichever comes first: enough to tell them apart, but no
            // order to sort by.
            return x.v.p == y.v.p ? 0 : -1;
        default:
            return 0;
    }
}

bool qor::ItemEqual(const ObjValItem& x, const ObjValItem& y) {
    return ItemCompare(x, y) == 0;
}

// An index past the end, a null list and an item of another type all give null, so the typed
// readers below need no checks of their own.
ObjValItem* qor::ItemOfType(const ObjVal* list, uint32_t i, int32_t type) {
    ObjValItem* it = ObjValQueryVal(list, i);
    return it != nullptr && it->type == type ? it : nullptr;
}

namespace {
template <class T>
T* itemObject(const ObjVal* list, uint32_t i, int32_t type) {
    const ObjValItem* it = qor::ItemOfType(list, i, type);
    return it != nullptr ? static_cast<T*>(it->v.p) : nullptr;
}
}  // namespace

ObjVal* qor::ItemList(const ObjVal* list, uint32_t i) {
    return itemObject<ObjVal>(list, i, OV_OBJVAL);
}

const char* qor::ItemString(const ObjVal* list, uint32_t i, const char* otherwise) {
    const char* s = itemObject<const char>(list, i, OV_STRING);
    return s != nullptr ? s : otherwise;
}

// A stored null pointer and a missing item look the same to the caller.
void* qor::ItemPointer(const ObjVal* list, uint32_t i) {
    return itemObject<void>(list, i, OV_POINTER);
}

ObjId* qor::ItemId(const ObjVal* list, uint32_t i) {
    return itemObject<ObjId>(list, i, OV_OBJID);
}

Octstr* qor::ItemOctstr(const ObjVal* list, uint32_t i) {
    return itemObject<Octstr>(list, i, OV_OCTSTR);
}

TimeVal* qor::ItemTime(const ObjVal* list, uint32_t i) {
    return itemObject<TimeVal>(list, i, OV_TIME);
}

// The optional keeps a stored 0 apart from a missing item. An OV_INT item does not count, even if
// its value is positive.
std::optional<uint32_t> qor::ItemUInt(const ObjVal* list, uint32_t i) {
    const ObjValItem* it = ItemOfType(list, i, OV_UINT);
    return it != nullptr ? std::optional<uint32_t>(it->v.u) : std::nullopt;
}

std::optional<int32_t> qor::ItemInt(const ObjVal* list, uint32_t i) {
    const ObjValItem* it = ItemOfType(list, i, OV_INT);
    return it != nullptr ? std::optional<int32_t>(it->v.i) : std::nullopt;
}

int ObjValCmp(const ObjVal* a, const ObjVal* b) {
    const uint32_t n = std::min(a->count, b->count);
    for (uint32_t k = 0; k < n; ++k) {
        // The first difference decides, including the 2 for unlike types. Only when all shared
        // items are equal does the length count, so (1, 2) sorts before (1, 2, 0).
        const int r = qor::ItemCompare(a->items[k], b->items[k]);
        if (r != 0) return r;
    }
    return a->count < b->count ? -1 : a->count > b->count;
}

namespace {

// Quicksort on the indexes lo to hi, both included. The comparison gets the list and two indexes,
// not items, so the pivot is parked at lo where its index stays fixed during the scans. Equal
// items may change their order.
void sortRange(ObjVal* list, ObjValSortCmp cmp, uint32_t lo, uint32_t hi) {
    while (lo < hi) {
        // The middle item becomes the pivot, which splits an already sorted list evenly. Written
        // as lo plus half the distance, the index cannot overflow.
        ObjValSwap(list, lo, lo + (hi - lo) / 2);
        uint32_t j = lo + 1;
        uint32_t i = hi;
        // From the left j stops at an item greater than the pivot, from the right i at one
        // smaller, and the two change places. Anything but -1 lets the scan go on. Both scans stop
        // where they meet, so no index leaves the range.
        for (;;) {
            while (j < i && cmp(list, lo, j) != -1) ++j;
            while (i > j && cmp(list, i, lo) != -1) --i;
            if (j >= i) break;
            ObjValSwap(list, j, i);
        }
        // The meeting item may be greater than the pivot; then the last one that is not lies just
        // before it. Swapping that one with lo puts the pivot in its final place.
        if (cmp(list, lo, j) == -1) --j;
        ObjValSwap(list, j, lo);
        // Recurse into the smaller side, loop on the larger: bounded depth.
        if (j - lo < hi - j) {
            // With the pivot at lo the left side is empty, and for j = 0 the index j - 1 would
            // wrap around to 4294967295.
            if (lo < j) sortRange(list, cmp, lo, j - 1);
            lo = j + 1;
        } else {
            if (j < hi) sortRange(list, cmp, j + 1, hi);
            if (j == lo) return;
            hi = j - 1;
        }
    }
}

size_t printEstimate(const ObjVal* list);

// An upper bound on what Printer::Item writes for the same item. The two must change together: a
// bound that is too low cuts the text short.
size_t itemEstimate(const ObjValItem& it) {
    switch (it.type) {
        case OV_INT:
            return 11;
        case OV_UINT:
            return 10;
        case OV_POINTER:
            return 2 + 2 * sizeof(void*);  // "<" 16 hex digits ">" on 64-bit
        case OV_FLOAT:
            // The largest float has 39 digits before the point; with sign, point and six decimals
            // that makes 47.
            return 50;
        case OV_OBJID:
            return strlen(ObjIdString(static_cast<ObjId*>(it.v.p))) + 4;
        case OV_OBJVAL:
            return printEstimate(static_cast<const ObjVal*>(it.v.p));
        case OV_STRING:
            return strlen(static_cast<const char*>(it.v.p)) + 2;
        case OV_OCTSTR: {
            const int32_t n = OctstrGetLen(static_cast<const Octstr*>(it.v.p));
            // Two hex digits a byte after "0x"; an empty string prints as three characters.
            return n > 0 ? 2 * static_cast<size_t>(n) + 2 : 3;
        }
        case OV_TIME:
            return 21;
        default:
            // The words take 13 characters and a 32-bit number up to 10.
            return 23;
    }
}

// Characters of the print form, without the terminating NUL.
size_t printEstimate(const ObjVal* list) {
    if (!list) return 4;
    size_t n = 2;
    // Two for the brackets, and two for ", " before each item but the first. A list with the
    // integer 1 and the string "ab" is estimated at 2 + 11 + 2 + 4 = 19 characters and prints in
    // 9.
    for (uint32_t k = 0; k < list->count; ++k) n += itemEstimate(list->items[k]) + (k ? 2 : 0);
    return n;
}

// Writes into a fixed buffer, with out moving along to the NUL of the text so far, so each piece
// overwrites the previous NUL.
struct Printer {
    char* out;
    size_t left;  // room including the NUL

    void Put(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        va_list ap;
        va_start(ap, fmt);
        const int n = vsnprintf(out, left, fmt, ap);
        va_end(ap);
        if (n < 0) return;
        // vsnprintf returns the length it would have needed, not what it wrote. Limiting the step
        // to left - 1 keeps out on the NUL when a piece is cut off, and later pieces then add
        // nothing.
        const size_t step = std::min(static_cast<size_t>(n), left ? left - 1 : 0);
        out += step;
        left -= step;
    }

    void List(const ObjVal* list) {
        if (!list) {
            Put("NULL");
            return;
        }
        Put("(");
        for (uint32_t k = 0; k < list->count; ++k) {
            if (k) Put(", ");
            Item(list->items[k]);
        }
        Put(")");
    }

    void Item(const ObjValItem& it) {
        switch (it.type) {
            case OV_INT:
                Put("%d", it.v.i);
                break;
            case OV_UINT:
                Put("%u", it.v.u);
                break;
            case OV_FLOAT:
                Put("%f", static_cast<double>(it.v.f));
                break;
            case OV_OBJID:
                Put("<ID>%s", ObjIdString(static_cast<ObjId*>(it.v.p)));
                break;
            case OV_OBJVAL:
                List(static_cast<const ObjVal*>(it.v.p));
                break;
            case OV_STRING:
                Put("\"%s\"", static_cast<const char*>(it.v.p));
                break;
            case OV_OCTSTR: {
                const auto* o = static_cast<const Octstr*>(it.v.p);
                if (OctstrGetLen(o) <= 0) {
                    Put("\":\"");
                    break;
                }
                Put("0x");
                for (int32_t k = 0; k < o->length; ++k) Put("%02x", o->data[k]);
                break;
            }
            case OV_TIME: {
                const auto* t = static_cast<const TimeVal*>(it.v.p);
                Put("%u.%u", t->seconds, t->microseconds);
                break;
            }
            case OV_POINTER:
                Put("<%" PRIxPTR ">", reinterpret_cast<uintptr_t>(it.v.p));
                break;
            default:
                Put("unknown type %u", static_cast<unsigned>(it.type));
                break;
        }
    }
};

}  // namespace

void ObjValSort(ObjVal* list, ObjValSortCmp cmp) {
    // Without this an empty list would pass 0 - 1 as its upper index.
    if (!list || list->count < 2) return;
    sortRange(list, cmp, 0, list->count - 1);
}

char* StringFromObjVal(const ObjVal* list) {
    // Walks the list twice, once to size the block and once to print. The result is a new block
    // for the caller to free; a null list gives the text "NULL".
    const size_t size = printEstimate(list) + 1;
    char* text = static_cast<char*>(QOR_MALLOC(size));
    if (!text) return nullptr;
    text[0] = '\0';
    Printer p{text, size};
    p.List(list);
    return text;
}

namespace {

// The four identifiers are made on the first call and shared from then on, so they may be copied
// but not changed or deleted.
ObjId* flatMarker(int which) {
    static ObjId* markers[4] = {ObjIdCreate("435324324.41"), ObjIdCreate("435324325.41"),
                                ObjIdCreate("435324324.42"), ObjIdCreate("435324325.42")};
    return markers[which];
}

// Replaces each nested list by its items between an opening and a closing marker. Lists directly
// in the source use markers 0 and 1, deeper ones 2 and 3 at whatever depth. So (1, (2, (3)))
// becomes 1, 435324324.41, 2, 435324324.42, 3, 435324325.42, 435324325.41.
void flatAppend(ObjVal* dst, const ObjVal* src, int depth) {
    for (uint32_t k = 0; k < src->count; ++k) {
        const ObjValItem& it = src->items[k];
        if (it.type != OV_OBJVAL || !it.v.p) {
            ObjValGrowVal(dst, &it);
            continue;
        }
        const int base = depth == 0 ? 0 : 2;
        ObjValGrowObjId(dst, flatMarker(base));
        flatAppend(dst, static_cast<const ObjVal*>(it.v.p), depth + 1);
        ObjValGrowObjId(dst, flatMarker(base + 1));
    }
}

}  // namespace

void ObjValFlatAppend(ObjVal* dst, const ObjVal* src) {
    if (!dst || !src) return;
    // Appending to the list being walked would move its array under the loop and raise the count
    // it runs to, so a copy is walked instead.
    if (dst == src) {
        ObjVal* copy = _ObjValCreate();
        if (!copy) return;
        ObjValAppend(copy, src);
        flatAppend(dst, copy, 0);
        _ObjValDelete(copy);
        return;
    }
    flatAppend(dst, src, 0);
}

void ObjValFlatCpy(ObjVal* dst, const ObjVal* src) {
    if (!dst || !src) return;
    // Built aside, so dst may be src or hold it. ObjValCpy then clears dst, and since the flat
    // list has no hash format, dst ends up without one.
    ObjVal* flat = _ObjValCreate();
    if (!flat) return;
    flatAppend(flat, src, 0);
    appendMethods(flat, src);
    flat->classIndex = src->classIndex;
    ObjValCpy(dst, flat);
    _ObjValDelete(flat);
}
