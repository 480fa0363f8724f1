// loftin <dbname> [<text-file>]: builds a record store afresh from record
// lines of the text value form ("key = (values)"), read from the text file or
// the standard input. The key is stored in its binary value form, the values
// as their binary forms one after another.
//
// Exit codes: 0 done; 1 usage; 2 the store cannot be created; 3 it does not
// open; 4 the text file does not open; 5 a record cannot be written (a
// repeated key too); 6 a record line is malformed; 255 no log. A failing
// record ends the run, with a count of the records that went in.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "foundation/runtime/qormem.h"
#include "foundation/store/iodbapi.h"
#include "foundation/values/objvalascii.h"
#include "foundation/values/objvalxdr.h"
#include "tools/common/toolruntime.h"

namespace {

enum Exit : int {
    kExitOk = 0,
    kExitUsage = 1,
    kExitCreate = 2,
    kExitOpenStore = 3,
    kExitOpenText = 4,
    kExitWrite = 5,
    kExitFormat = 6,
    kExitLog = 255,
};

// One record line as read: the key and its values, freed together.
struct Record {
    ObjVal* key = nullptr;
    ObjVal** values = nullptr;
    uint32_t count = 0;
    ~Record() {
        if (key != nullptr) _ObjValDelete(key);
        for (uint32_t i = 0; values != nullptr && i < count; ++i) _ObjValDelete(values[i]);
        if (values != nullptr) QOR_FREE(values);
    }
};

struct Input {
    FILE* file;
    bool owned;
    ~Input() {
        if (owned) std::fclose(file);
    }
};

int load(const char* db, FILE* in) {
    // A fresh store: whatever stood under the name goes first.
    (void)QORIODelete(db);
    qor::UniquePtr<QORIO> store{QORIOOpen(db, 1)};
    if (!store) {
        if (QORIOCreate(db, 0, 0) != 0) {
            std::printf("Can't create dbase %s\n", db);
            return kExitCreate;
        }
        store.reset(QORIOOpen(db, 1));
        if (!store) {
            std::printf("Can't open dbase %s\n", db);
            return kExitOpenStore;
        }
    }

    int loaded = 0;
    int result = kExitOk;
    std::vector<uint8_t> key, value;
    for (int number = 1;; ++number) {
        Record r;
        const int rc = ObjValAsciReadRecord(in, &r.key, &r.values, &r.count);
        if (rc == 1) break;  // end of input
        if (rc != 0) {
            std::printf("Input record %d contains a format error\n", number);
            result = kExitFormat;
            break;
        }
        key.resize(ObjValEncodeSize(r.key));
        value.resize(ObjValSizeArray(r.count, r.values));
        if (ObjValEncode(key.data(), key.size(), r.key) == nullptr ||
            (r.count != 0 &&
             ObjValEncodeArray(value.data(), value.size(), r.count, r.values) == nullptr) ||
            QORIOWrite(store.get(), key.data(), static_cast<uint32_t>(key.size()), value.data(),
                       static_cast<uint32_t>(value.size())) != 0) {
            std::printf("Write error on %s\n", db);
            result = kExitWrite;
            break;
        }
        ++loaded;
    }
    if (result != kExitOk) std::printf("%d records loaded into %s\n", loaded, db);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::printf("Use as: %s <dbname> [<text-file>]\n", argv[0]);
        return kExitUsage;
    }
    qor::ToolRuntime runtime(argc, argv, stdout);
    if (!runtime.ok()) return kExitLog;
    // The input opens before the old store is deleted: a wrong file name
    // costs nothing.
    Input in{stdin, false};
    if (argc == 3) {
        in.file = std::fopen(argv[2], "r");
        if (in.file == nullptr) {
            std::printf("Can't open ascii file %s\n", argv[2]);
            return kExitOpenText;
        }
        in.owned = true;
    }
    return load(argv[1], in.file);
}
