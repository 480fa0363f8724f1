// Fuzz target: the text form reader. Whatever reads must write a text of
// the reported size that reads back and writes the same text again.
#include <cstdlib>
#include <string>

#include "foundation/values/objvalascii.h"
#include "foundation/values/objvalclass.h"

namespace {

std::string write(const ObjVal* list) {
    size_t n = ObjValToAsciiSize(list);
    std::string text(n + 1, '\0');
    if (ObjValToAscii(text.data(), text.size(), list) != n) std::abort();
    text.resize(n);
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool classes = ObjValClassCreate("atom") == 0;
    (void)classes;

    ObjVal* list = _ObjValCreate();
    if (ObjValFromAscii(reinterpret_cast<const char*>(data), size, list) == 0) {
        // Floats are written with six decimals: compare texts, not values.
        std::string once = write(list);
        ObjVal* again = _ObjValCreate();
        if (ObjValFromAscii(once.data(), once.size(), again) != 0) std::abort();
        if (write(again) != once) std::abort();
        ObjValToCString(again);
        _ObjValDelete(again);
    }
    _ObjValDelete(list);
    return 0;
}
