// Test helpers: values from and to text.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "foundation/runtime/qormem.h"
#include "foundation/values/objval.h"
#include "foundation/values/objvalascii.h"

namespace qortest {

// Reads a value from its text form; a text that does not read fails the test.
inline ObjVal* Parse(const std::string& text) {
    ObjVal* v = _ObjValCreate();
    EXPECT_EQ(ObjValFromAscii(text.c_str(), text.size(), v), 0) << text;
    return v;
}

// The diagnostic print form.
inline std::string Print(const ObjVal* v) {
    char* text = StringFromObjVal(v);
    std::string s = text ? text : "<null>";
    if (text) QOR_FREE(text);
    return s;
}

}  // namespace qortest
