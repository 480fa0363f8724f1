// Helpers the files of the certhndl unit share.
#pragma once

#include <cstdint>

#include "agent/security/cert/certhndl.h"
#include "foundation/values/objval.h"

namespace qor::certhndl {

// True when item index is of the type, or a POINTER (an absent value).
inline bool TypedOrAbsent(const ObjVal* list, uint32_t index, int32_t type) {
    const ObjValItem* it = list != nullptr ? ObjValQueryVal(list, index) : nullptr;
    return it != nullptr && (it->type == type || it->type == OV_POINTER);
}

// Member i of a collection's list (the caller checked the index).
inline Certificate* MemberAt(const ObjVal* list, uint32_t i) {
    return static_cast<Certificate*>(list->items[i].v.p);
}

// "%u.%u" of a time or serial number, "-" when absent, into a buffer of 24.
void SerialText(const TimeVal* t, char (&buffer)[24]);

}  // namespace qor::certhndl
