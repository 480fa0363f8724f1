// pluvet <dbname> [<text-file>]: writes every record of a record store as a
// record line of the text value form ("key = (values)"), to the text file or
// to the standard output.
//
// A text file is replaced only by a whole dump: on a failure the old file
// stays.
//
// Exit codes: 0 done; 1 usage; 2 the store does not open; 3 the text file
// cannot be created; 4 no first record (an empty store too); 5 a value or the
// next key cannot be read; 10-12 a key or value beyond the fixed buffers; 13
// a record line could not be converted or written, or the output not closed.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "foundation/runtime/qorfile.h"
#include "foundation/store/iodbapi.h"
#include "foundation/values/objvalascii.h"
#include "foundation/values/objvalxdr.h"
#include "tools/common/toolruntime.h"

namespace {

constexpr uint32_t kKeyBuffer = 1024;
constexpr uint32_t kValueBuffer = 65000;

enum Exit : int {
    kExitOk = 0,
    kExitUsage = 1,
    kExitOpenStore = 2,
    kExitOpenText = 3,
    kExitFirst = 4,
    kExitRead = 5,
    kExitFirstKey = 10,
    kExitValue = 11,
    kExitNextKey = 12,
    kExitWrite = 13,
    kExitLog = 255,
};

// The values of one record: the binary forms one after another, each decoded
// until the blob is used up.
bool decodeValues(const uint8_t* data, uint32_t length, std::vector<qor::UniquePtr<ObjVal>>& out) {
    const uint8_t* end = data + length;
    while (data < end) {
        qor::UniquePtr<ObjVal> value{_ObjValCreate()};
        if (!value) return false;
        data = ObjValDecode(data, static_cast<size_t>(end - data), value.get());
        if (data == nullptr) return false;
        out.push_back(std::move(value));
    }
    return true;
}

int conversionFailed(const char* db) {
    std::printf("Conversion of a database record failed, database: <%s>\n", db);
    return kExitWrite;
}

int dump(const char* db, const char* textFile, FILE* out) {
    qor::UniquePtr<QORIO> store{QORIOOpen(db, QORIO_MODE_READ)};
    if (!store) {
        std::printf("Can't open dbase %s\n", db);
        return kExitOpenStore;
    }
    // A text file is written aside and replaces the old one only when whole.
    qor::ReplacingFile text;
    FILE* file = out;
    if (textFile != nullptr) {
        if (text.Open(textFile, 0600) != 0) {
            std::printf("Can't open text-file %s\n", textFile);
            return kExitOpenText;
        }
        file = text.stream();
    }
    std::vector<uint8_t> key(kKeyBuffer), next(kKeyBuffer), value(kValueBuffer);
    uint32_t keyLength = 0;
    int result = kExitOk;
    if (QORIOFirst(store.get(), key.data(), kKeyBuffer, &keyLength) != 0) {
        std::printf("Can't get first record of %s\n", db);
        result = kExitFirst;
    } else if (keyLength > kKeyBuffer) {
        std::printf("Key buffer %d is too small to get first key %d\n",
                    static_cast<int>(kKeyBuffer), static_cast<int>(keyLength));
        result = kExitFirstKey;
    }
    while (result == kExitOk) {
        uint32_t valueLength = 0;
        if (QORIORead(store.get(), key.data(), keyLength, value.data(), kValueBuffer,
                      &valueLength) != 0) {
            std::printf("Read error on %s\n", db);
            result = kExitRead;
            break;
        }
        if (valueLength > kValueBuffer) {
            std::printf("Buffer %d is too small to get Record %d\n", static_cast<int>(kValueBuffer),
                        static_cast<int>(valueLength));
            result = kExitValue;
            break;
        }
        qor::UniquePtr<ObjVal> keyList{_ObjValCreate()};
        std::vector<qor::UniquePtr<ObjVal>> values;
        if (!keyList ||
            ObjValDecode(key.data(), keyLength, keyList.get()) != key.data() + keyLength ||
            !decodeValues(value.data(), valueLength, values)) {
            result = conversionFailed(db);
            break;
        }
        std::vector<ObjVal*> lists;
        for (const auto& v : values) lists.push_back(v.get());
        switch (ObjValAsciDumpRecord(file, keyList.get(), lists.data(),
                                     static_cast<uint32_t>(lists.size()))) {
            case 0:
                break;
            case 1:
            case 2:
                result = conversionFailed(db);
                break;
            case 3:
                if (textFile == nullptr)
                    std::fprintf(stderr, "Cannot write to stdout\n");
                else
                    std::printf("Cannot write to text file: <%s>\n", textFile);
                result = kExitWrite;
                break;
            default:
                std::printf(
                    "An unexpected error occurred while converting a database record, or "
                    "writing the result, database: <%s>, result file: <%s>\n",
                    db, textFile != nullptr ? textFile : "stdout");
                result = kExitWrite;
                break;
        }
        if (result != kExitOk) break;

        uint32_t nextLength = 0;
        const int rc =
            QORIONext(store.get(), key.data(), keyLength, next.data(), kKeyBuffer, &nextLength);
        if (rc == QORIO_ERR_NO_MORE) break;
        if (rc != 0) {
            std::printf("Get-next error on %s\n", db);
            result = kExitRead;
        } else if (nextLength > kKeyBuffer) {
            std::printf("Key Buffer %d is too small to store next key %d\n",
                        static_cast<int>(kKeyBuffer), static_cast<int>(nextLength));
            result = kExitNextKey;
        }
        key.swap(next);
        keyLength = nextLength;
    }

    // Buffered lines that cannot be written are lost lines: a failure.
    if (textFile != nullptr) {
        if (result == kExitOk && text.Commit() != 0) {
            std::printf("Can't close text-file %s\n", textFile);
            result = kExitWrite;
        }
    } else if ((std::fflush(file) != 0 || std::ferror(file)) && result == kExitOk) {
        std::fprintf(stderr, "Cannot write to stdout\n");
        result = kExitWrite;
    }
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::printf("Use as: %s <dbname> [<text-file>]\n", argv[0]);
        return kExitUsage;
    }
    const char* textFile = argc == 3 ? argv[2] : nullptr;
    // The log never goes into a dump on the standard output.
    qor::ToolRuntime runtime(argc, argv, textFile != nullptr ? stdout : stderr);
    if (!runtime.ok()) return kExitLog;
    return dump(argv[1], textFile, stdout);
}
