// loftin <dbname> [<text-file>]: builds a record store afresh from record
// lines of the text value form ("key = (values)"), read from the text file or
// the standard input. The key is stored in its binary value form, the values
// as their binary forms one after another.
//
// The new store replaces the old one only when every line went in; any
// failure leaves the old store as it was.
//
// Exit codes: 0 done; 1 usage; 2 the store cannot be created; 3 it does not
// open; 4 the text file does not open or cannot be read; 5 a record cannot be
// written (a repeated key too); 6 a record line is malformed; 255 no log.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "foundation/runtime/qorfile.h"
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
// The files of a store, "<name>.idx" and "<name>.val".
std::string idxOf(const std::string& name) {
    return name + ".idx";
}
std::string valOf(const std::string& name) {
    return name + ".val";
}

bool syncFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
}

// Puts the loaded pair in place of the store db. The old index goes first:
// a kill between the steps leaves no store, never an old index over a new
// value file.
bool putInPlace(const std::string& loaded, const char* db) {
    if (!syncFile(idxOf(loaded)) || !syncFile(valOf(loaded))) return false;
    if (::unlink(idxOf(db).c_str()) != 0 && errno != ENOENT) return false;
    if (::rename(valOf(loaded).c_str(), valOf(db).c_str()) != 0 ||
        ::rename(idxOf(loaded).c_str(), idxOf(db).c_str()) != 0)
        return false;
    const std::string dbPath(db);
    const size_t slash = dbPath.rfind('/');
    const std::string folder =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : dbPath.substr(0, slash));
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        (void)::fsync(fd);
        ::close(fd);
    }
    return true;
}

// Loads the lines of in into a scratch store beside db and only when all of
// them went in puts it in place of db: on any failure (a bad line, a full
// disk, a kill) the old store stays as it was.
int load(const char* db, FILE* in, const char* inName) {
    // The scratch pairs of loads that were killed.
    for (const char* file : {".idx", ".val", ".idx.new"}) qor::RemoveStaleTemporaries(db, file);
    const std::string scratch = qor::TemporaryName(db);
    struct Cleanup {
        const std::string& name;
        bool armed = true;
        ~Cleanup() {
            if (!armed) return;
            ::unlink(idxOf(name).c_str());
            ::unlink(valOf(name).c_str());
        }
    } cleanup{scratch};
    if (QORIOCreate(scratch.c_str(), 0, 0) != 0) {
        std::printf("Can't create dbase %s\n", db);
        return kExitCreate;
    }
    qor::UniquePtr<QORIO> store{QORIOOpen(scratch.c_str(), 1)};
    if (!store) {
        std::printf("Can't open dbase %s\n", db);
        return kExitOpenStore;
    }

    int loaded = 0;
    int result = kExitOk;
    std::vector<uint8_t> key, value;
    for (int number = 1;; ++number) {
        qor::Record r;
        const int rc = r.Read(in);
        if (rc == 1) {
            // The reader takes a read error for the end: tell them apart.
            if (std::ferror(in) != 0) {
                std::printf("Read error on %s\n", inName);
                result = kExitOpenText;
            }
            break;
        }
        if (rc != 0) {
            std::printf("Input record %d contains a format error\n", number);
            result = kExitFormat;
            break;
        }
        key.resize(ObjValEncodeSize(r.Key()));
        value.resize(ObjValSizeArray(r.Count(), r.Values()));
        if (ObjValEncode(key.data(), key.size(), r.Key()) == nullptr ||
            (r.Count() != 0 &&
             ObjValEncodeArray(value.data(), value.size(), r.Count(), r.Values()) == nullptr) ||
            QORIOWrite(store.get(), key.data(), static_cast<uint32_t>(key.size()), value.data(),
                       static_cast<uint32_t>(value.size())) != 0) {
            std::printf("Write error on %s\n", db);
            result = kExitWrite;
            break;
        }
        ++loaded;
    }
    if (result == kExitOk && QORIOClose(store.release()) != 0) {
        std::printf("Write error on %s\n", db);
        result = kExitWrite;
    }
    store.reset();
    if (result == kExitOk) {
        if (!putInPlace(scratch, db)) {
            std::printf("Write error on %s\n", db);
            result = kExitWrite;
        } else {
            cleanup.armed = false;
        }
    }
    if (result != kExitOk) std::printf("%d records read, %s left as it was\n", loaded, db);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    // A name that looks like an option (--help) is a wrong command line, not
    // a store to make.
    if ((argc != 2 && argc != 3) || argv[1][0] == '-') {
        std::printf("Use as: %s <dbname> [<text-file>]\n", argv[0]);
        return kExitUsage;
    }
    qor::ToolRuntime runtime(argc, argv, stdout);
    if (!runtime.ok()) return kExitLog;
    qor::File named;
    if (argc == 3) {
        named = qor::OpenForReading(argv[2]);
        if (!named) {
            std::printf("Can't open ascii file %s\n", argv[2]);
            return kExitOpenText;
        }
    }
    return load(argv[1], named ? named.get() : stdin, argc == 3 ? argv[2] : "stdin");
}
