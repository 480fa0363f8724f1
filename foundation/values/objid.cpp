/*
 * Parses dotted numbers into an array of components and keeps up to two texts per identifier, the
 * dotted one and a translated one, each built when first asked for. Setting a field, appending,
 * clearing or copying onto an identifier drops both texts, so a text handed out lasts only until
 * the next change. Translation asks the functions of one process-wide table in the order they were
 * registered and falls back to the dotted text.
 */
#include "foundation/values/objid.h"

#include <charconv>
#include <climits>
#include <cstring>

#include "foundation/runtime/qormem.h"

namespace {

constexpr int kTranslatorSlots = 11;
ObjIdTranslator translators[kTranslatorSlots];

// The translated text may be the raw text itself, so the two pointers are compared while both are
// still set; a shared text is freed once.
void dropCaches(ObjId* id) {
    if (id->translated && id->translated != id->raw) QOR_FREE(id->translated);
    if (id->raw) QOR_FREE(id->raw);
    id->raw = nullptr;
    id->translated = nullptr;
}

// Components made with the identifier live in its own block, just past the
// record; any grown or copied later have a block of their own.
int32_t* inlineParts(ObjId* id) {
    return reinterpret_cast<int32_t*>(id + 1);
}

bool hasInlineParts(ObjId* id) {
    return id->components == inlineParts(id);
}

}  // namespace

// The first pass rejects bad characters and counts the dots, the second reads the numbers and
// skips empty places. Since n dots separate at most n + 1 numbers, dots + 2 slots always suffice:
// "1..2" gets 4 slots and uses 2.
ObjId* ObjIdCreate(const char* text) {
    uint32_t dots = 0;
    if (text) {
        for (const char* c = text; *c; ++c) {
            if (*c == '.')
                ++dots;
            else if (*c < '0' || *c > '9')
                return nullptr;
        }
    }
    const uint32_t capacity = dots + 2;
    // One block: the record and its components.
    auto* id = static_cast<ObjId*>(QOR_CALLOC(1, sizeof(ObjId) + capacity * sizeof(int32_t)));
    if (!id) return nullptr;
    id->components = inlineParts(id);
    id->capacity = static_cast<int32_t>(capacity);
    for (const char* c = text; c && *c;) {
        if (*c == '.') {
            ++c;
            continue;
        }
        int64_t value = 0;
        for (; *c >= '0' && *c <= '9'; ++c) {
            value = value * 10 + (*c - '0');
            // Tested after each digit, so the 64-bit value cannot overflow however many digits
            // follow.
            if (value > INT32_MAX) {
                ObjIdDelete(id);
                return nullptr;
            }
        }
        id->components[id->length++] = static_cast<int32_t>(value);
    }
    return id;
}

void ObjIdDelete(ObjId* id) {
    if (!id) return;
    ObjIdClear(id);
    memset(id, 0xE5, sizeof *id);
    QOR_FREE(id);
}

// Leaves a usable empty identifier. Slots inside the record's own block are not taken up again:
// the next append starts from capacity 0 and allocates an array.
void ObjIdClear(ObjId* id) {
    dropCaches(id);
    if (id->components && !hasInlineParts(id)) QOR_FREE(id->components);
    id->components = nullptr;
    id->length = 0;
    id->capacity = 0;
}

int ObjIdCpy(ObjId* dst, const ObjId* src) {
    // Has to come before the clear, which would destroy the source.
    if (dst == src) return 0;
    ObjIdClear(dst);
    // The extra slot makes an empty source ask for 4 bytes instead of none, so a null result can
    // only mean failure.
    dst->components = static_cast<int32_t*>(QOR_MALLOC((src->length + 1) * sizeof(int32_t)));
    if (!dst->components) return 1;
    if (src->length) memcpy(dst->components, src->components, src->length * sizeof(int32_t));
    dst->capacity = static_cast<int32_t>(src->length + 1);
    dst->length = src->length;
    if (src->translated) {
        const size_t n = strlen(src->translated) + 1;
        dst->translated = static_cast<char*>(QOR_MALLOC(n));
        if (!dst->translated) {
            ObjIdClear(dst);
            return 1;
        }
        memcpy(dst->translated, src->translated, n);
    }
    return 0;
}

uint32_t ObjIdLength(const ObjId* id) {
    return id->length;
}

int ObjIdGetField(const ObjId* id, uint32_t index, int32_t* out) {
    if (index >= id->length) return 1;
    *out = id->components[index];
    return 0;
}

int ObjIdSetField(ObjId* id, uint32_t index, int32_t value) {
    if (index >= id->length) return 1;
    id->components[index] = value;
    dropCaches(id);
    return 0;
}

int ObjIdAppend(ObjId* id, int32_t value) {
    dropCaches(id);
    if (id->length >= static_cast<uint32_t>(id->capacity)) {
        const uint32_t capacity = static_cast<uint32_t>(id->capacity) + 2;
        void* p;
        // Inline slots are the tail of the record's block and cannot be passed to realloc. Their
        // contents move to a new array.
        if (hasInlineParts(id)) {
            p = QOR_MALLOC(capacity * sizeof(int32_t));
            if (p) memcpy(p, id->components, id->length * sizeof(int32_t));
        } else {
            p = QOR_REALLOC(id->components, capacity * sizeof(int32_t));
        }
        if (!p) {
            ObjIdClear(id);
            return 1;
        }
        id->components = static_cast<int32_t*>(p);
        id->capacity = static_cast<int32_t>(capacity);
    }
    id->components[id->length++] = value;
    return 0;
}

int ObjIdCmp(const ObjId* a, const ObjId* b) {
    if (a == b) return 0;
    const uint32_t n = a->length < b->length ? a->length : b->length;
    for (uint32_t k = 0; k < n; ++k) {
        // A component of -1 counts as 4294967295 here.
        const auto x = static_cast<uint32_t>(a->components[k]);
        const auto y = static_cast<uint32_t>(b->components[k]);
        if (x != y) return x < y ? -1 : 1;
    }
    return a->length < b->length ? -1 : a->length > b->length;
}

const char* ObjIdRawString(ObjId* id) {
    if (id->raw) return id->raw;
    // Up to 11 characters a component, plus its dot or the final NUL.
    const size_t size = static_cast<size_t>(id->length) * 12 + 1;
    char* text = static_cast<char*>(QOR_MALLOC(size));
    if (!text) return "";
    // Every encode of an id that was copied formats it again: no printf.
    char* at = text;
    // Holds back the last byte for the NUL.
    char* const end = text + size - 1;
    for (uint32_t k = 0; k < id->length; ++k) {
        if (k != 0) *at++ = '.';
        at = std::to_chars(at, end, id->components[k]).ptr;
    }
    *at = '\0';
    id->raw = text;
    return text;
}

int ObjIdAddTranslator(ObjIdTranslator fn) {
    // Slots fill from the front and are never emptied, so a duplicate is met before the first free
    // slot. A null fn equals a free slot and is refused with 1.
    for (auto& slot : translators) {
        if (slot == fn) return 1;
        if (!slot) {
            slot = fn;
            return 0;
        }
    }
    return 1;
}

const char* ObjIdTranslate(ObjId* id) {
    // A translated text that is the raw text is only the fallback, so the translators are asked
    // again on the next call.
    if (id->translated && id->translated != id->raw) return id->translated;
    id->translated = const_cast<char*>(ObjIdRawString(id));
    if (!id->raw) {  // out of memory: nothing cached
        id->translated = nullptr;
        return "";
    }
    for (ObjIdTranslator fn : translators) {
        if (!fn) break;
        if (char* text = fn(id)) {
            id->translated = text;
            return text;
        }
    }
    return id->raw;
}
