// Counted byte string; the data always carries one uncounted trailing NUL.
#pragma once

#include <cstdint>

#include "foundation/runtime/qorown.h"

constexpr uint32_t OCTSTR_OWNED = 0xA110C;     // the data buffer belongs to the byte string
constexpr uint32_t OCTSTR_RELEASED = 0xF8EED;  // data or record released

struct Octstr {
    uint32_t mark;  // OCTSTR_OWNED, OCTSTR_RELEASED, or 0 (data not owned)
    int32_t length;
    uint8_t* data;
    uint32_t reserved;
};

// o, or a new byte string when o is null; null when memory runs out (o then
// holds no data). bytes may point into o's own buffer.
Octstr* OctstrSetData(Octstr* o, const void* bytes, int32_t n);
Octstr* OctstrSetStr(const char* text);
Octstr* OctstrCpy(Octstr* dst, const Octstr* src);
// o with add appended; null when memory runs out (o keeps its data).
Octstr* OctstrCat(Octstr* o, const Octstr* add);
// memcmp result over the common length, else -1/1 for shorter/longer.
int OctstrCmp(const Octstr* a, const Octstr* b);
int OctstrGet(const Octstr* o, uint8_t** data, int32_t* length);
uint8_t* OctstrGetData(const Octstr* o);
int32_t OctstrGetLen(const Octstr* o);
void OctstrFree(Octstr* o);
QOR_DELETER(Octstr, OctstrFree);
// Lower-case hex, two digits a byte; the caller frees it with QOR_FREE.
char* StringFromOctstr(const Octstr* o);

namespace qor {

// A new byte string of n bytes whose data lives in the record's own block
// (one allocation instead of two). Its mark is 0: OctstrFree releases the
// data with the record, and setting new data installs a buffer of its own.
// Null when memory runs out.
Octstr* OctstrInline(const void* bytes, int32_t n);

}  // namespace qor
