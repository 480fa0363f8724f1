/*
 * Implements a hash table with text keys on top of OBJVAL lists. The table is a list of buckets,
 * and each bucket is a list of alternating keys and values, with a key at even position i and its
 * value at i + 1. Put, get and delete format their variadic arguments with the table's stored
 * format into a Key, hash that text to choose a bucket, then compare strings within it. The bucket
 * count must stay as created, because a key's bucket is its hash modulo that count.
 */
#include "foundation/values/objvalhash.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "foundation/runtime/qorcoding.h"
#include "foundation/runtime/qormem.h"

namespace {

// Each step changes one word using only the other two, so it can be undone and the three words
// together lose no information. Unsigned wraparound is part of the arithmetic, and any change of
// order or shift changes every hash.
inline void mix(uint32_t& a, uint32_t& b, uint32_t& c) {
    a -= b, a -= c, a ^= c >> 13;
    b -= c, b -= a, b ^= a << 8;
    c -= a, c -= b, c ^= b >> 13;
    a -= b, a -= c, a ^= c >> 12;
    b -= c, b -= a, b ^= a << 16;
    c -= a, c -= b, c ^= b >> 5;
    a -= b, a -= c, a ^= c >> 3;
    b -= c, b -= a, b ^= a << 10;
    c -= a, c -= b, c ^= b >> 15;
}

// The format tells a table from a plain list, and a nonzero count is needed because bucketOf
// divides by it.
bool isTable(const ObjVal* table) {
    return table != nullptr && table->hashFormat != nullptr && table->count != 0;
}

// A key formatted into a buffer of the size it needs.
class Key {
  public:
    Key(const ObjVal* table, va_list ap) {
        va_list again;
        // The first vsnprintf uses up ap, so the copy for a second pass has to be taken before it.
        va_copy(again, ap);
        int n = std::vsnprintf(small_, sizeof small_, table->hashFormat, ap);
        // n excludes the terminator: 255 characters still fit in small_, while 256 need a heap
        // block of 257 bytes.
        if (n >= 0 && static_cast<size_t>(n) < sizeof small_) {
            text_ = small_;
        } else if (n >= 0) {
            heap_ = static_cast<char*>(QOR_MALLOC(static_cast<size_t>(n) + 1));
            // If allocation or the second pass fails, text_ stays null, which callers must test
            // before using the key.
            if (heap_ != nullptr &&
                std::vsnprintf(heap_, static_cast<size_t>(n) + 1, table->hashFormat, again) == n)
                text_ = heap_;
        }
        va_end(again);
        // Measured up to the first zero byte, so the hash covers the same characters that strcmp
        // compares in find.
        if (text_ != nullptr) length_ = std::strlen(text_);
    }
    ~Key() { QOR_FREE(heap_); }
    // A copy would point into the other object's small_ or free the same heap block twice.
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    const char* text() const { return text_; }
    size_t length() const { return length_; }

  private:
    char small_[256];
    char* heap_ = nullptr;
    const char* text_ = nullptr;
    size_t length_ = 0;
};

ObjVal* bucketOf(const ObjVal* table, const Key& key) {
    // For example, hash 10 in a table of 4 buckets selects bucket 2.
    uint32_t h = ObjValHashBytes(key.text(), key.length());
    return static_cast<ObjVal*>(table->items[h % table->count].v.p);
}

// Position of the key item in the bucket, or -1.
int64_t find(const ObjVal* bucket, const Key& key) {
    // Writing i + 1 < count avoids the wrap that count - 1 would give for an empty bucket, and
    // ensures that a found key has a value after it.
    for (uint32_t i = 0; i + 1 < bucket->count; i += 2)
        if (std::strcmp(static_cast<const char*>(bucket->items[i].v.p), key.text()) == 0) return i;
    return -1;
}

ObjVal* put(ObjVal* table, const ObjValItem& item, va_list ap) {
    if (!isTable(table)) return nullptr;
    Key key(table, ap);
    if (key.text() == nullptr) return nullptr;
    ObjVal* bucket = bucketOf(table, key);
    int64_t at = find(bucket, key);
    if (at >= 0) {
        // The key is already there, so only the value item after it is replaced.
        ObjValUpdateVal(bucket, static_cast<uint32_t>(at) + 1, &item);
    } else {
        // Growth is judged by the count. From 4 items, the key makes 5 and the value 6; if it is
        // still 5, the key is taken off again.
        uint32_t before = bucket->count;
        ObjValGrowString(bucket, key.text());
        if (bucket->count == before) return nullptr;
        ObjValGrowVal(bucket, &item);
        if (bucket->count == before + 1) {  // out of memory: never leave a lone key
            ObjValShrink(bucket);
            return nullptr;
        }
    }
    return table;
}

// The result points into the bucket itself, so a later put or delete may move or replace what it
// refers to. The stored type is not checked: the caller must use the get function that matches the
// put.
ObjValItem* get(ObjVal* table, va_list ap) {
    if (!isTable(table)) return nullptr;
    Key key(table, ap);
    if (key.text() == nullptr) return nullptr;
    ObjVal* bucket = bucketOf(table, key);
    int64_t at = find(bucket, key);
    return at < 0 ? nullptr : &bucket->items[at + 1];
}

template <int32_t Code, class T>
ObjValItem itemOf(T value) {
    return objval_detail::Slot<Code>::Make(value);
}

}  // namespace

uint32_t qor::HashKeyBytes(const void* key, size_t length, uint32_t initial) {
    const auto* k = static_cast<const unsigned char*>(key);
    uint32_t a = 0x9E3779B9u, b = 0x9E3779B9u, c = initial;
    size_t len = length;
    // Words are read in little-endian order on every platform, so a key hashes the same
    // everywhere. A 15-byte key takes one round here and leaves 3 bytes for the switch.
    while (len >= 12) {
        a += qor::GetLE32(k);
        b += qor::GetLE32(k + 4);
        c += qor::GetLE32(k + 8);
        mix(a, b, c);
        k += 12;
        len -= 12;
    }
    // The length is not added to c here; c's low byte stays free all the same.
    switch (len) {
        case 11:
            // Entering at the number of bytes left, control falls through to take every lower byte
            // too. The widening to uint32_t comes before the shift, as a byte would otherwise
            // promote to signed int and could overflow at 24 bits.
            c += uint32_t{k[10]} << 24;
            [[fallthrough]];
        case 10:
            c += uint32_t{k[9]} << 16;
            [[fallthrough]];
        case 9:
            c += uint32_t{k[8]} << 8;
            [[fallthrough]];
        case 8:
            b += uint32_t{k[7]} << 24;
            [[fallthrough]];
        case 7:
            b += uint32_t{k[6]} << 16;
            [[fallthrough]];
        case 6:
            b += uint32_t{k[5]} << 8;
            [[fallthrough]];
        case 5:
            b += k[4];
            [[fallthrough]];
        case 4:
            a += uint32_t{k[3]} << 24;
            [[fallthrough]];
        case 3:
            a += uint32_t{k[2]} << 16;
            [[fallthrough]];
        case 2:
            a += uint32_t{k[1]} << 8;
            [[fallthrough]];
        case 1:
            a += k[0];
            break;
        default:
            break;
    }
    // Runs even when no bytes are left, so an empty key still gets a mixed value.
    mix(a, b, c);
    return c;
}

uint32_t ObjValHashBytes(const void* key, size_t length) {
    return qor::HashKeyBytes(key, length, 0x487F9845u);
}

ObjVal* ObjValHashCreate(const char* format, uint32_t n, int32_t keyLength) {
    if (format == nullptr) return nullptr;
    ObjVal* table = _ObjValCreate();
    if (table == nullptr) return nullptr;
    table->hashFormat = qor_strdup(format);
    table->hashKeyLength = keyLength;
    // A table needs at least one bucket, or isTable would reject it.
    if (n == 0) n = 1;
    for (uint32_t i = 0; i < n; ++i) {
        if (ObjValExpand(table) == nullptr) break;
    }
    // One check covers a failed format copy and a failed bucket; the partial table is deleted, so
    // a returned table has exactly n buckets.
    if (table->hashFormat == nullptr || table->count != n) {
        _ObjValDelete(table);
        return nullptr;
    }
    return table;
}

// The arguments after value fill the table's format. With format "%s.%d", ObjValHashPutInt(t, 5,
// "a", 2) stores 5 under "a.2".
#define QOR_HASH_PUT(Suffix, Code, T)                            \
    ObjVal* ObjValHashPut##Suffix(ObjVal* table, T value, ...) { \
        va_list ap;                                              \
        va_start(ap, value);                                     \
        ObjVal* result = put(table, itemOf<Code, T>(value), ap); \
        va_end(ap);                                              \
        return result;                                           \
    }

QOR_HASH_PUT(Int, OV_INT, int32_t)
QOR_HASH_PUT(UInt, OV_UINT, uint32_t)
QOR_HASH_PUT(ObjId, OV_OBJID, const ObjId*)
QOR_HASH_PUT(ObjVal, OV_OBJVAL, const ObjVal*)
QOR_HASH_PUT(String, OV_STRING, const char*)
QOR_HASH_PUT(Octstr, OV_OCTSTR, const Octstr*)
QOR_HASH_PUT(Time, OV_TIME, const TimeVal*)
QOR_HASH_PUT(Pointer, OV_POINTER, void*)

#undef QOR_HASH_PUT

#define QOR_HASH_GET(Suffix, T, Expr)             \
    T ObjValHashGet##Suffix(ObjVal* table, ...) { \
        va_list ap;                               \
        va_start(ap, table);                      \
        ObjValItem* it = get(table, ap);          \
        va_end(ap);                               \
        return it == nullptr ? nullptr : (Expr);  \
    }

QOR_HASH_GET(Int, int32_t*, &it->v.i)
QOR_HASH_GET(UInt, uint32_t*, &it->v.u)
QOR_HASH_GET(ObjId, ObjId*, static_cast<ObjId*>(it->v.p))
QOR_HASH_GET(ObjVal, ObjVal*, static_cast<ObjVal*>(it->v.p))
QOR_HASH_GET(String, char*, static_cast<char*>(it->v.p))
QOR_HASH_GET(Octstr, Octstr*, static_cast<Octstr*>(it->v.p))
QOR_HASH_GET(Time, TimeVal*, static_cast<TimeVal*>(it->v.p))
QOR_HASH_GET(Pointer, void*, it->v.p)

#undef QOR_HASH_GET

int ObjValHashDelete(ObjVal* table, ...) {
    if (!isTable(table)) return 0;
    va_list ap;
    va_start(ap, table);
    Key key(table, ap);
    va_end(ap);
    if (key.text() == nullptr) return 0;
    ObjVal* bucket = bucketOf(table, key);
    int64_t at = find(bucket, key);
    if (at < 0) return 0;
    auto i = static_cast<uint32_t>(at);
    // A found key implies at least two items, so this cannot wrap.
    uint32_t last = bucket->count - 2;
    // The last pair is swapped into the gap, then dropped from the end, so nothing else shifts.
    // With 6 items and the key at 2, items 2 and 3 trade places with 4 and 5. The order within the
    // bucket is not kept.
    ObjValSwap(bucket, i, last);
    ObjValSwap(bucket, i + 1, last + 1);
    ObjValShrink(bucket);
    ObjValShrink(bucket);
    return 1;
}

// Keys come out in bucket order, not in order of insertion.
void ObjValHashListKeys(const ObjVal* table, ObjVal* list) {
    if (!isTable(table) || list == nullptr) return;
    for (uint32_t b = 0; b < table->count; ++b) {
        const auto* bucket = static_cast<const ObjVal*>(table->items[b].v.p);
        for (uint32_t i = 0; i + 1 < bucket->count; i += 2) ObjValGrowQuery(list, bucket, i);
    }
}

// Walks the table just as ObjValHashListKeys does, so for an unchanged table the nth value belongs
// to the nth key.
void ObjValHashListValues(const ObjVal* table, ObjVal* list) {
    if (!isTable(table) || list == nullptr) return;
    for (uint32_t b = 0; b < table->count; ++b) {
        const auto* bucket = static_cast<const ObjVal*>(table->items[b].v.p);
        for (uint32_t i = 0; i + 1 < bucket->count; i += 2) ObjValGrowQuery(list, bucket, i + 1);
    }
}

// Empties the buckets but keeps them and the format, so the table can be filled again at once.
void ObjValHashClear(ObjVal* table) {
    if (!isTable(table)) return;
    for (uint32_t b = 0; b < table->count; ++b)
        ObjValClear(static_cast<ObjVal*>(table->items[b].v.p));
}

uint32_t ObjValHashDim(const ObjVal* table) {
    if (!isTable(table)) return 0;
    uint32_t n = 0;
    // Each entry takes two items: buckets of 4, 0 and 2 items make 3 entries.
    for (uint32_t b = 0; b < table->count; ++b)
        n += static_cast<const ObjVal*>(table->items[b].v.p)->count / 2;
    return n;
}
