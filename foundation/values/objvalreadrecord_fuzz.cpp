// Fuzz target: the record file reader, with and without folding. Every
// record read must dump to a line that reads back and dumps the same.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/runtime/qormem.h"
#include "foundation/values/objvalascii.h"
#include "foundation/values/objvalclass.h"

namespace {

void freeRecord(ObjVal* key, ObjVal** values, uint32_t n) {
    _ObjValDelete(key);
    for (uint32_t i = 0; i < n; ++i) _ObjValDelete(values[i]);
    QOR_FREE(values);
}

// Writes the record to a memory stream and returns the text; any failure aborts, which the fuzzer
// reports as a crash.
std::string dump(const ObjVal* key, ObjVal** values, uint32_t n) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    if (out == nullptr) std::abort();
    if (ObjValAsciDumpRecord(out, key, values, n) != 0) std::abort();
    // open_memstream guarantees buf and len after a flush or close, so the stream is closed before
    // they are read. The buffer then belongs to the caller and goes back through free.
    std::fclose(out);
    std::string line(buf, len);
    std::free(buf);
    return line;
}

void checkReload(const std::string& line) {
    FILE* in = fmemopen(const_cast<char*>(line.data()), line.size(), "r");
    if (in == nullptr) std::abort();
    ObjVal* key = nullptr;
    ObjVal** values = nullptr;
    uint32_t n = 0;
    if (ObjValAsciReadRecord(in, &key, &values, &n) != 0) std::abort();
    std::fclose(in);
    // Compares texts rather than values: the second dump must match the first byte for byte.
    if (dump(key, values, n) != line) std::abort();
    freeRecord(key, values, n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A static initialiser runs once per process, so the class is created on the first input
    // alone.
    static const bool classes = ObjValClassCreate("atom") == 0;
    (void)classes;
    if (size == 0) return 0;

    for (int fold = 0; fold <= 1; ++fold) {
        // Opened anew for each pass, so both start at the first byte.
        FILE* in = fmemopen(const_cast<uint8_t*>(data), size, "r");
        if (in == nullptr) return 0;
        // The bound ends the pass even if the reader keeps returning errors.
        for (int records = 0; records < 10000; ++records) {
            ObjVal* key = nullptr;
            ObjVal** values = nullptr;
            uint32_t n = 0;
            int r = ObjValReadRecord(in, &key, &values, &n, fold);
            if (r == 1) break;
            if (r != 0) continue;
            checkReload(dump(key, values, n));
            freeRecord(key, values, n);
        }
        std::fclose(in);
    }
    return 0;
}
