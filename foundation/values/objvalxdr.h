// Binary value form: the one byte-exact serialisation of a value list, in the
// manner of XDR (big-endian 32-bit words, data padded to multiples of 4). It
// travels between agents and is what digests and signatures are computed over.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/values/objval.h"
#include "foundation/values/qorxdr.h"

// Deepest nesting either value form reads, the outermost list included.
constexpr int OBJVAL_MAX_DEPTH = 256;

// Number of bytes of the list's form.
size_t ObjValEncodeSize(const ObjVal* list);
// Writes the form into buffer (size bytes, at least ObjValEncodeSize) and
// returns the position behind it; null when it does not fit.
unsigned char* ObjValEncode(unsigned char* buffer, size_t size, const ObjVal* list);
// Appends the items of the form at data to list, reading nothing beyond
// data + length; returns the position behind the form. Null for a malformed
// or truncated form, or one nested deeper than OBJVAL_MAX_DEPTH: the list
// then keeps the items decoded so far.
const unsigned char* ObjValDecode(const unsigned char* data, size_t length, ObjVal* list);

size_t ObjValSizeArray(uint32_t n, ObjVal* const* lists);
// The n forms one after the other; null when they do not fit in size bytes.
unsigned char* ObjValEncodeArray(unsigned char* buffer, size_t size, uint32_t n,
                                 ObjVal* const* lists);
// Creates lists[0..n-1] one by one and decodes one form into each, within
// length bytes in all and at most 4096 bytes each. Null at the first failure: the lists created so
// far stay for the caller to delete, the others are null.
const unsigned char* ObjValDecodeArray(const unsigned char* data, size_t length, uint32_t n,
                                       ObjVal** lists);
