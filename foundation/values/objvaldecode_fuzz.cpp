// Fuzz target: the binary form decoder. Whatever decodes must encode to a
// form of the reported size that decodes to an equal list and re-encodes to
// the same bytes.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/values/objvalascii.h"
#include "foundation/values/objvalclass.h"
#include "foundation/values/objvalxdr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool classes = ObjValClassCreate("atom") == 0;
    (void)classes;

    ObjVal* list = _ObjValCreate();
    if (ObjValDecode(data, size, list) != nullptr) {
        size_t n = ObjValEncodeSize(list);
        std::vector<unsigned char> once(n);
        if (ObjValEncode(once.data(), n, list) != once.data() + n) std::abort();
        ObjVal* again = _ObjValCreate();
        if (ObjValDecode(once.data(), n, again) != once.data() + n) std::abort();
        if (ObjValCmp(list, again) != 0) std::abort();
        std::vector<unsigned char> twice(ObjValEncodeSize(again));
        if (twice.size() != n || ObjValEncode(twice.data(), n, again) != twice.data() + n ||
            std::memcmp(once.data(), twice.data(), n) != 0)
            std::abort();
        ObjValToCString(again);
        ObjValToString(again);
        _ObjValDelete(again);
    }
    _ObjValDelete(list);
    return 0;
}
