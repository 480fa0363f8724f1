// Chained hash tables with the caller's hash and equality functions. Entries
// come from one process-wide pool (blocks of 20 entries with a free list);
// a cursor walks a table; byte-string keys are hashed with Jenkins' lookup2.
//
//     QorHashTableInit(1000);
//     QorBaseHashTable* t = QorByteHashCreateTable(0);   // 1024 buckets
//     QorByteHashAddEntry(t, "alice", 5, user);           // 0 added, 1 present
//     void* v;
//     if (QorByteHashGetEntry(t, "alice", 5, &v) == 0) ...
//     QorByteHashDeleteTable(t);
//     QorHashTableExit();
//
// Keys and values are the caller's: a base table stores the pointers it is
// given; a byte table stores its own copy of each key and frees it. The pool
// is not thread-safe (the programs that use it have one thread).
#pragma once

#include <cstddef>
#include <cstdint>
struct QorHashEntry {
    void* key;
    void* value;
    QorHashEntry* next;
};

constexpr int QOR_HASH_BLOCK_ENTRIES = 20;

struct QorHashMemory {
    QorHashEntry** blocks;  // each a block of QOR_HASH_BLOCK_ENTRIES entries
    int blockCount;
    int blockCapacity;
    int blockStep;  // the block array grows by this many slots
    QorHashEntry* freeList;
    int freeCount;
};

// The process-wide pool; null outside QorHashTableInit .. QorHashTableExit.
extern QorHashMemory* pGlobalMemory;

using QorHashFunction = uint32_t (*)(const void* key);
using QorHashIsEqual = int (*)(const void* a, const void* b);  // nonzero when equal

struct QorBaseHashTable {
    QorHashEntry** buckets;
    int bits;
    uint32_t mask;
    QorHashIsEqual isEqual;
    QorHashFunction hash;
    int cursorBucket;           // -1 after a reset
    QorHashEntry* cursorEntry;  // null after a reset
    int entries;
};

// Byte-string key; the bytes follow it in the same allocation.
struct QorByteKey {
    size_t length;
    unsigned char* bytes;
};

// Pool: one block, and a block-array step of 256 for up to 1024 expected
// entries, else expected / 4. 0, or 1 when memory runs out (an existing pool
// is kept and 0 returned).
[[nodiscard]] int QorHashTableInit(int expectedEntries);
void QorHashTableExit();

QorHashMemory* QorHashMemoryInit(int blockStep);
void QorHashMemoryExit(QorHashMemory* memory);
// Adds one block and chains its entries into the free list; 0, or 1 when
// memory runs out.
[[nodiscard]] int QorHashMemoryAlloc(QorHashMemory* memory);
// A cleared entry of the global pool; null when memory runs out.
QorHashEntry* QorHashCreateEntry();
void QorHashDeleteEntry(QorHashEntry* entry);
// Entries the pool holds and of them free.
void QorHashMemoryFreeStatics(int* allocated, int* free);

// A table of 2^bits buckets (bits below 1 mean 10); null when memory runs out.
QorBaseHashTable* QorBaseHashCreateTable(int bits, QorHashIsEqual isEqual, QorHashFunction hash);
// Returns every entry to the pool (keys and values are left alone).
void QorBaseHashDeleteTable(QorBaseHashTable* table);
// 0 added at the head of its chain; 1 when an equal key is present (the table
// is unchanged); 2 when memory runs out.
int QorBaseHashAddEntry(QorBaseHashTable* table, void* key, void* value);
// 0 found (value set), 1 not.
int QorBaseHashGetEntry(const QorBaseHashTable* table, const void* key, void** value);
// Removes the first entry with an equal key and returns its key (null when
// absent). A cursor standing on it moves back, so a walk goes on with the next.
void* QorBaseHashRemoveEntry(QorBaseHashTable* table, const void* key, void** value);
void QorBaseHashCursorReset(QorBaseHashTable* table);
// 0 with the next key and value (chain by chain, buckets in index order); 1 at the end.
int QorBaseHashCursorGetNext(QorBaseHashTable* table, void** key, void** value);
void QorBaseHashGetStatics(const QorBaseHashTable* table, int* buckets, int* entries,
                           int* usedBuckets, int* longestChain, float* averageChain);

// Byte-key tables.
QorBaseHashTable* QorByteHashCreateTable(int bits);
void QorByteHashDeleteTable(QorBaseHashTable* table);
int QorByteHashAddEntry(QorBaseHashTable* table, const void* bytes, size_t length, void* value);
int QorByteHashGetEntry(const QorBaseHashTable* table, const void* bytes, size_t length,
                        void** value);
// 0 removed (its key freed), 1 absent.
int QorByteHashRemoveEntry(QorBaseHashTable* table, const void* bytes, size_t length, void** value);
void QorByteHashCursorReset(QorBaseHashTable* table);
// The bytes stay owned by the table.
int QorByteHashCursorGetNext(QorBaseHashTable* table, const void** bytes, size_t* length,
                             void** value);
QorByteKey* QorByteCreateKey(const void* bytes, size_t length);
void QorByteDeleteKey(QorByteKey* key);
int QorByteHashIsEqual(const void* a, const void* b);
uint32_t QorByteHashFunction(const void* key);

// Jenkins' lookup2 over the bytes, without adding the length.
uint32_t QorHashKey(const void* bytes, size_t length, uint32_t initial);
