// Record store: one table of unique byte-string keys with byte-string values,
// kept in "<name>.idx" (hash index) and "<name>.val" (append-only blob heap).
//
// Index file, big-endian 32-bit words: QORIO_BUCKETS bucket heads (offset of
// the first chain entry in the index file, 0 = empty), then 12-byte entries
// {next, key offset, value offset} appended one after another. Value file:
// blobs [u32 length][bytes], no header, no padding. Nothing is overwritten in
// the value file; compaction removes what writes, updates and erases left.
//
// Files are never opened through a link, and a store is whole or absent: an
// index shorter than its bucket table (a create or delete cut short) is
// refused on open and created over. What a killed compaction, copy or create
// left beside a store ("<name>.old.*", "<name>.tmp.*", "<name>.idx.new") is
// put back or removed at the next open or create of the name.
//
// Ownership: QORIOOpen hands out a handle that QORIOClose frees (or
// qor::UniquePtr<QORIO>); names and buffers are borrowed for the call.
#pragma once

#include <cstdint>

#include "foundation/runtime/qorown.h"
#include "foundation/store/iodbhsh.h"

constexpr int QORIO_MAGIC = 12345;
constexpr uint32_t QORIO_TABLE_BYTES = QORIO_BUCKETS * 4;  // 60484
constexpr uint32_t QORIO_ENTRY_BYTES = 12;
constexpr uint32_t QORIO_MAX_KEY = 4096;
constexpr int QORIO_BUFFER_BYTES = 32000;
constexpr int QORIO_MODE_READ = 2;  // any other mode opens read/write

// Status codes (0 is success).
enum : int {
    QORIO_ERR_EXISTS = 1001,       // create: both files exist already
    QORIO_ERR_CREATE = 1002,       // create: the files cannot be created
    QORIO_ERR_DELETE = 1003,       // delete: the files cannot be opened
    QORIO_ERR_KEY_EXISTS = 1004,   // write: key exists
    QORIO_ERR_NOT_FOUND = 1005,    // read or update: key not found
    QORIO_ERR_ERASE = 1006,        // erase: key not found
    QORIO_ERR_EMPTY = 1007,        // first: the store is empty
    QORIO_ERR_NEXT_KEY = 1008,     // next: the given key is not in the store
    QORIO_ERR_NO_MORE = 1009,      // next: no more keys
    QORIO_ERR_FLUSH = 1010,        // flush failed
    QORIO_ERR_READ = 1011,         // read error (or damaged file)
    QORIO_ERR_WRITE = 1012,        // write error (or a key/blob the format cannot hold)
    QORIO_ERR_TELL = 1013,         // file position unknown
    QORIO_ERR_SEEK = 1014,         // seek failed; also any call on an invalid handle
    QORIO_ERR_COPY_SOURCE = 1015,  // copy: the source store cannot be opened
    QORIO_ERR_COPY_TARGET = 1016,  // copy: the target store cannot be opened
};

namespace qor::iodb {
struct Shared;
}

// Handle on one open store. Reads go through shared mappings of the files that
// every handle on them in the process shares (a write by any handle or process
// is seen by the next call); changes reach the kernel before each call
// returns. Statistics are looked up by name on use, so a handle never holds an
// entry that another handle's delete or rename freed.
struct QORIO {
    int magic;   // QORIO_MAGIC while valid; 0 once closed or after a failed reopen
    char* name;  // base name without extension
    int idxFd;   // -1 when closed
    int valFd;
    int writable;               // opened read/write
    qor::iodb::Shared* shared;  // the files' mappings; null when closed
};

// Statistics of one store name, shared by every handle in the process.
struct QORIOStatEx {
    char* name;
    int pairsWritten;  // pairs appended to the value file (writes and updates)
    int liveRecords;
    int buckets;
    QORIOStatEx* next;
};

extern QORIOStatEx* pDbStats;
extern QORIOStatEx* pDbStatsTail;

QORIOStatEx* QORIOGetStatEx(const char* name);
QORIOStatEx* QORIOCreateStatEx(const char* name);  // finds or appends a zeroed entry
void QORIODeleteStatEx(const char* name);

// Report of QORIOStat. longestChain is only ever raised above the caller's value.
struct QORIOStatReport {
    int usedBuckets;
    int records;
    int buckets;
    int longestChain;
};

int QORIOCreate(const char* name, int sizeHint1, int sizeHint2);
int QORIODelete(const char* name);
QORIO* QORIOOpen(const char* name, int mode);
namespace qor {
// QORIOOpen with the reason of a failure in *status: QORIO_ERR_READ for files
// that are no whole table (an index cut short), else the errno of the open.
[[nodiscard]] QORIO* OpenStore(const char* name, int mode, int* status);
// True when the index file at name (from the working folder) is still the
// one h has open, as a whole table: nothing deleted, created, compacted or
// moved it since. One look at the file's name.
[[nodiscard]] bool StoreStillAt(const QORIO* h, const char* name);
}  // namespace qor
int QORIOClose(QORIO* h);
// Closes, dropping the status; for handles whose close result does not matter.
inline void QORIOCloseQuiet(QORIO* h) {
    (void)QORIOClose(h);
}
QOR_DELETER(QORIO, QORIOCloseQuiet);
int QORIOWrite(QORIO* h, const void* key, uint32_t keyLen, const void* value, uint32_t valueLen);
int QORIORead(QORIO* h, const void* key, uint32_t keyLen, void* buf, uint32_t bufLen,
              uint32_t* storedLen);
int QORIOUpdate(QORIO* h, const void* key, uint32_t keyLen, const void* value, uint32_t valueLen);
int QORIOErase(QORIO* h, const void* key, uint32_t keyLen);
namespace qor {
// Replaces the value of key, or adds the pair when the key is absent: the
// bytes and codes of QORIOUpdate followed, on 1005, by QORIOWrite, with one
// search of the chain instead of two.
[[nodiscard]] int StorePut(QORIO* h, const void* key, uint32_t keyLen, const void* value,
                           uint32_t valueLen);
}  // namespace qor
int QORIOFirst(QORIO* h, void* keyBuf, uint32_t bufLen, uint32_t* keyLen);
int QORIONext(QORIO* h, const void* key, uint32_t keyLen, void* keyBuf, uint32_t bufLen,
              uint32_t* nextLen);
int QORIOFlush(QORIO* h);
int QORIOCopy(const char* source, const char* target);
int QORIORename(const char* oldName, const char* newName);
int QORIOCompress(QORIO* h);
int QORIOStat(QORIO* h, QORIOStatReport* report);

// Test hook: called before each step that can fail in compaction and rename;
// a nonzero return makes that step fail. Null (the default) runs every step.
enum QORIOFaultStep : int {
    QORIO_STEP_COPY = 1,        // copy the store to "<name>.tmp"
    QORIO_STEP_ASIDE_IDX = 2,   // move "<name>.idx" to "<name>.old.idx"
    QORIO_STEP_ASIDE_VAL = 3,   // move "<name>.val" to "<name>.old.val"
    QORIO_STEP_INTO_IDX = 4,    // move "<name>.tmp.idx" to "<name>.idx"
    QORIO_STEP_INTO_VAL = 5,    // move "<name>.tmp.val" to "<name>.val"
    QORIO_STEP_REOPEN = 6,      // reopen the handle's files
    QORIO_STEP_RENAME_IDX = 7,  // QORIORename: the index file
    QORIO_STEP_RENAME_VAL = 8,  // QORIORename: the value file
};
using QORIOFaultHook = int (*)(int step);
void QORIOSetFaultHook(QORIOFaultHook hook);
