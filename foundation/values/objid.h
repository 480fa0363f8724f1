// Dotted numeric identifier ("4.1.1.2") with cached raw and translated texts.
#pragma once

#include <cstdint>

#include "foundation/runtime/qorown.h"

struct ObjId {
    int32_t capacity;     // component slots allocated
    uint32_t length;      // components in use
    int32_t* components;  // leftmost first
    char* raw;            // cached dotted text, or null
    char* translated;     // cached translated text, or null; may equal raw
};

// Non-zero would make every printed identifier use its translated text.
constexpr int OBJIDSTRINGCONTEXT = 0;

// Returns a new text (guarded allocation, the identifier takes it over) or
// null when the identifier is not the translator's.
using ObjIdTranslator = char* (*)(ObjId* id);

// Null for any character other than digits and dots, or a component above
// 2147483647. A null text gives an empty identifier.
ObjId* ObjIdCreate(const char* text);
void ObjIdDelete(ObjId* id);
QOR_DELETER(ObjId, ObjIdDelete);
void ObjIdClear(ObjId* id);
// 0, or 1 when memory runs out (dst is then cleared).
int ObjIdCpy(ObjId* dst, const ObjId* src);
uint32_t ObjIdLength(const ObjId* id);
// 0, or 1 (nothing written) when index >= length.
int ObjIdGetField(const ObjId* id, uint32_t index, int32_t* out);
int ObjIdSetField(ObjId* id, uint32_t index, int32_t value);
// 0, or 1 when memory runs out (the identifier is then cleared).
int ObjIdAppend(ObjId* id, int32_t value);
// -1, 0 or 1; components compared unsigned, a prefix sorts first.
int ObjIdCmp(const ObjId* a, const ObjId* b);
// Kept by the identifier; the caller must not free it.
const char* ObjIdRawString(ObjId* id);
// 0 when added, 1 when registered already or the table is full.
int ObjIdAddTranslator(ObjIdTranslator fn);
const char* ObjIdTranslate(ObjId* id);
// The text used wherever an identifier is printed.
inline const char* ObjIdString(ObjId* id) {
    return OBJIDSTRINGCONTEXT ? ObjIdTranslate(id) : ObjIdRawString(id);
}
