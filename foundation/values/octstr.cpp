/*
 * Builds, joins, compares, prints and releases counted byte strings. Setting and appending both
 * end in Install, which swaps a finished heap buffer into the record and marks it owned; the C
 * string and copy forms only prepare arguments for OctstrSetData. The mark tells whether the data
 * is freed on its own, so borrowed and inline data is left alone when it is replaced or its record
 * is released.
 */
#include "foundation/values/octstr.h"

#include <cstring>

#include "foundation/runtime/qormem.h"

namespace {

// Installs a new buffer of n + 1 bytes made by fill; the old buffer goes only
// after the new one is complete, so the bytes may come from it.
template <class Fill>
bool Install(Octstr* o, int32_t n, Fill fill) {
    auto* data = static_cast<uint8_t*>(QOR_MALLOC(static_cast<size_t>(n) + 1));
    if (!data) return false;
    fill(data);
    data[n] = 0;
    // A mark of 0 means borrowed or inline data, and neither may go to QOR_FREE on its own.
    if (o->mark == OCTSTR_OWNED && o->data) QOR_FREE(o->data);
    o->data = data;
    o->length = n;
    o->mark = OCTSTR_OWNED;
    return true;
}

}  // namespace

Octstr* OctstrSetData(Octstr* o, const void* bytes, int32_t n) {
    if (n < 0 || (n > 0 && !bytes)) return nullptr;
    // A record made here must also go here on failure; a caller's record is emptied instead and
    // stays the caller's to free.
    const bool fresh = !o;
    if (fresh && !(o = QOR_NEW(Octstr))) return nullptr;
    if (Install(o, n, [&](uint8_t* d) {
            if (n) memcpy(d, bytes, static_cast<size_t>(n));
        }))
        return o;
    if (fresh) {
        QOR_FREE(o);
        return nullptr;
    }
    if (o->mark == OCTSTR_OWNED && o->data) QOR_FREE(o->data);
    o->data = nullptr;
    o->length = 0;
    o->mark = 0;
    return nullptr;
}

Octstr* qor::OctstrInline(const void* bytes, int32_t n) {
    if (n < 0 || (n > 0 && !bytes)) return nullptr;
    auto* o = static_cast<Octstr*>(QOR_MALLOC(sizeof(Octstr) + static_cast<size_t>(n) + 1));
    if (!o) return nullptr;
    auto* data = reinterpret_cast<uint8_t*>(o + 1);
    if (n) memcpy(data, bytes, static_cast<size_t>(n));
    data[n] = 0;
    o->mark = 0;
    o->length = n;
    o->data = data;
    o->reserved = 0;
    return o;
}

Octstr* OctstrSetStr(const char* text) {
    const size_t n = text ? strlen(text) : 0;
    // A longer length would not survive the cast to int32_t.
    if (n > INT32_MAX) return nullptr;
    return OctstrSetData(nullptr, text, static_cast<int32_t>(n));
}

Octstr* OctstrCpy(Octstr* dst, const Octstr* src) {
    if (!src || src->length <= 0) return OctstrSetData(dst, nullptr, 0);
    return OctstrSetData(dst, src->data, src->length);
}

Octstr* OctstrCat(Octstr* o, const Octstr* add) {
    if (!add || add->length <= 0) return o;
    // With a null o the result is a new record, so callers must take the return value.
    if (!o || o->length <= 0) return OctstrSetData(o, add->data, add->length);
    // Subtracting keeps the test itself from overflowing: with o->length at INT32_MAX - 1, two
    // more bytes exceed the 1 left and are refused.
    if (add->length > INT32_MAX - o->length) return nullptr;
    const int32_t old = o->length;
    const uint8_t* more = add->data;  // may be o's own data
    const int32_t extra = add->length;
    if (!Install(o, old + extra, [&](uint8_t* d) {
            memcpy(d, o->data, static_cast<size_t>(old));
            memcpy(d + old, more, static_cast<size_t>(extra));
        }))
        return nullptr;
    return o;
}

int OctstrCmp(const Octstr* a, const Octstr* b) {
    const int32_t la = a ? a->length : 0;
    const int32_t lb = b ? b->length : 0;
    const int32_t n = la < lb ? la : lb;
    // An empty side may have null data, which memcmp must not be given.
    if (n > 0) {
        const int r = memcmp(a->data, b->data, static_cast<size_t>(n));
        if (r != 0) return r;
    }
    return la < lb ? -1 : la > lb;
}

int OctstrGet(const Octstr* o, uint8_t** data, int32_t* length) {
    if (!o) return -1;
    *data = o->data;
    *length = o->length;
    return 0;
}

uint8_t* OctstrGetData(const Octstr* o) {
    return o ? o->data : nullptr;
}

int32_t OctstrGetLen(const Octstr* o) {
    return o ? o->length : 0;
}

void OctstrFree(Octstr* o) {
    if (!o) return;
    // Data that is not the byte string's own stays with its owner.
    if (o->mark == OCTSTR_OWNED && o->data) QOR_FREE(o->data);
    o->data = nullptr;
    o->length = 0;
    o->mark = OCTSTR_RELEASED;
    QOR_FREE(o);
}

char* StringFromOctstr(const Octstr* o) {
    static const char digits[] = "0123456789abcdef";
    // A null record or a negative length counts as 0 and gives an allocated empty text.
    const int32_t n = OctstrGetLen(o) > 0 ? o->length : 0;
    char* text = static_cast<char*>(QOR_MALLOC(2 * static_cast<size_t>(n) + 1));
    if (!text) return nullptr;
    for (int32_t k = 0; k < n; ++k) {
        text[2 * k] = digits[o->data[k] >> 4];
        text[2 * k + 1] = digits[o->data[k] & 0xF];
    }
    text[2 * n] = '\0';
    return text;
}
