/*
 * Implements a chained hash table over caller-supplied hash and comparison functions, and on top
 * of it a variant whose keys are copied byte strings. Entries of all tables come from one global
 * pool, which QorHashTableInit must create before the first insertion and which must outlive the
 * tables. Tables own their entries but not the values; keys are owned only by the byte-string
 * variant. Each table has one built-in cursor, which removal keeps valid. The shared pool and the
 * cursors have no locking.
 */
#include "tools/ferno/qorhash.h"

#include <cstring>

#include "foundation/runtime/qormem.h"
#include "foundation/values/objvalhash.h"

QorHashMemory* pGlobalMemory = nullptr;

namespace {

constexpr int kDefaultBits = 10;
constexpr uint32_t kGolden = 0x9e3779b9;

uint32_t bucketOf(const QorBaseHashTable* table, const void* key) {
    // The mask is the bucket count less one, and the count is a power of two, so the low bits of
    // the hash pick the bucket: with 8 buckets and mask 7, hash 29 lands in bucket 5.
    return table->hash(key) & table->mask;
}

}  // namespace

uint32_t QorHashKey(const void* bytes, size_t length, uint32_t initial) {
    return qor::HashKeyBytes(bytes, length, initial);
}

QorHashMemory* QorHashMemoryInit(int blockStep) {
    auto* memory = QOR_NEW(QorHashMemory);
    if (memory == nullptr) return nullptr;
    // The step is how many block pointers the array grows by, not a number of entries; values
    // below 1 become 256.
    memory->blockStep = blockStep < 1 ? 256 : blockStep;
    if (QorHashMemoryAlloc(memory) != 0) {
        QorHashMemoryExit(memory);
        return nullptr;
    }
    return memory;
}

void QorHashMemoryExit(QorHashMemory* memory) {
    if (memory == nullptr) return;
    // Frees whole blocks, including entries still linked into a table. Delete the tables first, or
    // their chains point into freed memory.
    for (int i = 0; i < memory->blockCount; ++i) QOR_FREE(memory->blocks[i]);
    if (memory->blocks != nullptr) QOR_FREE(memory->blocks);
    QOR_FREE(memory);
}

// Adds one block to the pool, first enlarging the pointer array if it is full. A return of 1
// leaves the existing blocks and the free list usable.
int QorHashMemoryAlloc(QorHashMemory* memory) {
    if (memory->blockCount == memory->blockCapacity) {
        int capacity = memory->blockCapacity + memory->blockStep;
        // Kept in a separate variable because a failed reallocation leaves the old array in place,
        // and memory->blocks must go on pointing to it.
        auto* grown = static_cast<QorHashEntry**>(
            QOR_REALLOC(memory->blocks, sizeof(QorHashEntry*) * static_cast<size_t>(capacity)));
        if (grown == nullptr) return 1;
        memory->blocks = grown;
        memory->blockCapacity = capacity;
    }
    auto* block =
        static_cast<QorHashEntry*>(QOR_CALLOC(QOR_HASH_BLOCK_ENTRIES, sizeof(QorHashEntry)));
    if (block == nullptr) return 1;
    memory->blocks[memory->blockCount++] = block;
    // Linking from the last entry to the first makes the free list hand out the block in ascending
    // order.
    for (int i = QOR_HASH_BLOCK_ENTRIES - 1; i >= 0; --i) {
        block[i].next = memory->freeList;
        memory->freeList = &block[i];
    }
    memory->freeCount += QOR_HASH_BLOCK_ENTRIES;
    return 0;
}

int QorHashTableInit(int expectedEntries) {
    // A further call keeps the existing pool and ignores its argument. Calls are not counted, so a
    // single QorHashTableExit ends the pool for everyone.
    if (pGlobalMemory != nullptr) return 0;
    // Up to 1024 expected entries give a step of 256; 4096 give 1024.
    pGlobalMemory = QorHashMemoryInit(expectedEntries <= 1024 ? 256 : expectedEntries / 4);
    return pGlobalMemory == nullptr ? 1 : 0;
}

void QorHashTableExit() {
    QorHashMemoryExit(pGlobalMemory);
    pGlobalMemory = nullptr;
}

QorHashEntry* QorHashCreateEntry() {
    if (pGlobalMemory == nullptr) return nullptr;
    // The pool grows only when the free list is empty, so null means either no pool or no memory.
    if (pGlobalMemory->freeList == nullptr && QorHashMemoryAlloc(pGlobalMemory) != 0) {
        return nullptr;
    }
    QorHashEntry* entry = pGlobalMemory->freeList;
    pGlobalMemory->freeList = entry->next;
    --pGlobalMemory->freeCount;
    *entry = {};
    return entry;
}

void QorHashDeleteEntry(QorHashEntry* entry) {
    if (entry == nullptr || pGlobalMemory == nullptr) return;
    // Key and value are only forgotten here, not freed; whoever owns them must release them
    // separately.
    entry->key = nullptr;
    entry->value = nullptr;
    entry->next = pGlobalMemory->freeList;
    pGlobalMemory->freeList = entry;
    ++pGlobalMemory->freeCount;
}

void QorHashMemoryFreeStatics(int* allocated, int* free) {
    // Counts every entry in the blocks, whether in use or not; the number in use is this total
    // less the free count.
    int total = pGlobalMemory ? pGlobalMemory->blockCount * QOR_HASH_BLOCK_ENTRIES : 0;
    if (allocated != nullptr) *allocated = total;
    if (free != nullptr) *free = pGlobalMemory ? pGlobalMemory->freeCount : 0;
}

QorBaseHashTable* QorBaseHashCreateTable(int bits, QorHashIsEqual isEqual, QorHashFunction hash) {
    if (isEqual == nullptr || hash == nullptr) return nullptr;
    // Below 1 selects the default of 10 bits, or 1024 buckets. The upper limit of 30 keeps bucket
    // numbers, and the position one past the last, within the int used by the cursor.
    if (bits < 1) bits = kDefaultBits;
    if (bits > 30) return nullptr;
    auto* table = QOR_NEW(QorBaseHashTable);
    if (table == nullptr) return nullptr;
    size_t count = size_t{1} << bits;
    table->buckets = static_cast<QorHashEntry**>(QOR_CALLOC(count, sizeof(QorHashEntry*)));
    if (table->buckets == nullptr) {
        QOR_FREE(table);
        return nullptr;
    }
    table->bits = bits;
    table->mask = static_cast<uint32_t>(count - 1);
    table->isEqual = isEqual;
    table->hash = hash;
    QorBaseHashCursorReset(table);
    return table;
}

void QorBaseHashDeleteTable(QorBaseHashTable* table) {
    if (table == nullptr) return;
    for (uint32_t b = 0; b <= table->mask; ++b) {
        for (QorHashEntry* e = table->buckets[b]; e != nullptr;) {
            // Read before the entry goes back to the pool, since QorHashDeleteEntry reuses next
            // for the free list.
            QorHashEntry* next = e->next;
            QorHashDeleteEntry(e);
            e = next;
        }
    }
    QOR_FREE(table->buckets);
    QOR_FREE(table);
}

int QorBaseHashAddEntry(QorBaseHashTable* table, void* key, void* value) {
    uint32_t b = bucketOf(table, key);
    for (QorHashEntry* e = table->buckets[b]; e != nullptr; e = e->next) {
        // An equal key leaves the table as it was, with the old value in place; the caller keeps
        // ownership of the rejected key.
        if (table->isEqual(e->key, key)) return 1;
    }
    QorHashEntry* entry = QorHashCreateEntry();
    if (entry == nullptr) return 2;
    entry->key = key;
    entry->value = value;
    // New entries go to the head of their chain, so a cursor already inside or past that bucket
    // will not meet them.
    entry->next = table->buckets[b];
    table->buckets[b] = entry;
    ++table->entries;
    return 0;
}

int QorBaseHashGetEntry(const QorBaseHashTable* table, const void* key, void** value) {
    for (QorHashEntry* e = table->buckets[bucketOf(table, key)]; e != nullptr; e = e->next) {
        if (table->isEqual(e->key, key)) {
            if (value != nullptr) *value = e->value;
            return 0;
        }
    }
    return 1;
}

// Unlinks the entry and returns the stored key, which may be a different object from the one
// passed in, so that its owner can free it. Null means not found.
void* QorBaseHashRemoveEntry(QorBaseHashTable* table, const void* key, void** value) {
    uint32_t b = bucketOf(table, key);
    QorHashEntry* prev = nullptr;
    for (QorHashEntry* e = table->buckets[b]; e != nullptr; prev = e, e = e->next) {
        if (!table->isEqual(e->key, key)) continue;
        if (prev == nullptr) {
            table->buckets[b] = e->next;
        } else {
            prev->next = e->next;
        }
        if (table->cursorEntry == e) {
            // Back to the entry before it, or before the start of its chain.
            table->cursorEntry = prev;
            // Suppose the cursor stands on the first entry of bucket 5. It moves to bucket 4 with
            // no entry, and the next step enters bucket 5 again at its new head. This makes it
            // possible to remove the entry just returned during a walk without skipping its
            // successor.
            if (prev == nullptr) table->cursorBucket = static_cast<int>(b) - 1;
        }
        void* removed = e->key;
        if (value != nullptr) *value = e->value;
        QorHashDeleteEntry(e);
        --table->entries;
        return removed;
    }
    return nullptr;
}

void QorBaseHashCursorReset(QorBaseHashTable* table) {
    table->cursorBucket = -1;
    table->cursorEntry = nullptr;
}

int QorBaseHashCursorGetNext(QorBaseHashTable* table, void** key, void** value) {
    // Without a current entry the walk goes on with the bucket after cursorBucket.
    QorHashEntry* next = table->cursorEntry != nullptr ? table->cursorEntry->next : nullptr;
    int b = table->cursorBucket;
    while (next == nullptr) {
        // Past the last bucket the cursor is left without an entry beyond the end, so further
        // calls also return 1 until it is reset.
        if (++b > static_cast<int>(table->mask)) {
            table->cursorBucket = b;
            table->cursorEntry = nullptr;
            return 1;
        }
        next = table->buckets[b];
    }
    table->cursorBucket = b;
    table->cursorEntry = next;
    if (key != nullptr) *key = next->key;
    if (value != nullptr) *value = next->value;
    return 0;
}

// Walks all chains, so the cost grows with buckets plus entries. Any output pointer may be null.
void QorBaseHashGetStatics(const QorBaseHashTable* table, int* buckets, int* entries,
                           int* usedBuckets, int* longestChain, float* averageChain) {
    int used = 0, longest = 0, count = 0;
    for (uint32_t b = 0; b <= table->mask; ++b) {
        int chain = 0;
        for (QorHashEntry* e = table->buckets[b]; e != nullptr; e = e->next) ++chain;
        if (chain > 0) ++used;
        if (chain > longest) longest = chain;
        count += chain;
    }
    if (buckets != nullptr) *buckets = static_cast<int>(table->mask + 1);
    if (entries != nullptr) *entries = count;
    if (usedBuckets != nullptr) *usedBuckets = used;
    if (longestChain != nullptr) *longestChain = longest;
    // The average covers only buckets in use: chains of 3 and 1 in a table of 8 buckets give 2.0,
    // not 0.5. The test for zero avoids dividing by it in an empty table.
    if (averageChain != nullptr) {
        *averageChain = used == 0 ? 0.0f : static_cast<float>(count) / static_cast<float>(used);
    }
}

QorByteKey* QorByteCreateKey(const void* bytes, size_t length) {
    // Header, bytes and a closing zero share one allocation, so a single free releases the key.
    // The zero is not part of length; it lets a text key be read as a C string.
    auto* key = static_cast<QorByteKey*>(QOR_MALLOC(sizeof(QorByteKey) + length + 1));
    if (key == nullptr) return nullptr;
    key->length = length;
    key->bytes = reinterpret_cast<unsigned char*>(key + 1);
    if (length > 0) std::memcpy(key->bytes, bytes, length);
    key->bytes[length] = 0;
    return key;
}

void QorByteDeleteKey(QorByteKey* key) {
    if (key != nullptr) QOR_FREE(key);
}

int QorByteHashIsEqual(const void* a, const void* b) {
    const auto* x = static_cast<const QorByteKey*>(a);
    const auto* y = static_cast<const QorByteKey*>(b);
    // Comparing lengths first keeps "ab" and "abc" apart, and the bytes may contain zeros. For
    // length 0 memcmp is skipped, so an empty key may have a null pointer.
    return x->length == y->length &&
           (x->length == 0 || std::memcmp(x->bytes, y->bytes, x->length) == 0);
}

uint32_t QorByteHashFunction(const void* key) {
    const auto* k = static_cast<const QorByteKey*>(key);
    // Stored keys and lookup keys must be hashed from the same starting value, or a lookup would
    // search the wrong bucket.
    return QorHashKey(k->bytes, k->length, kGolden);
}

QorBaseHashTable* QorByteHashCreateTable(int bits) {
    return QorBaseHashCreateTable(bits, QorByteHashIsEqual, QorByteHashFunction);
}

void QorByteHashDeleteTable(QorBaseHashTable* table) {
    if (table == nullptr) return;
    for (uint32_t b = 0; b <= table->mask; ++b) {
        for (QorHashEntry* e = table->buckets[b]; e != nullptr; e = e->next) {
            // The keys have to go first, while the chains still lead to them. The base deletion
            // that follows reads only the links, not the keys.
            QorByteDeleteKey(static_cast<QorByteKey*>(e->key));
        }
    }
    QorBaseHashDeleteTable(table);
}

int QorByteHashAddEntry(QorBaseHashTable* table, const void* bytes, size_t length, void* value) {
    QorByteKey* key = QorByteCreateKey(bytes, length);
    if (key == nullptr) return 2;
    int rc = QorBaseHashAddEntry(table, key, value);
    // On a duplicate or lack of memory the table has not taken the copy, so it is freed here. The
    // code passes through: 1 for a duplicate, 2 for no memory.
    if (rc != 0) QorByteDeleteKey(key);
    return rc;
}

namespace {
// A key over the caller's bytes, for lookups.
QorByteKey probe(const void* bytes, size_t length) {
    // Copies nothing, so the result is valid only as long as the caller's bytes and must not be
    // stored in a table. The const_cast serves the field's type; lookups only read.
    return {length, static_cast<unsigned char*>(const_cast<void*>(bytes))};
}
}  // namespace

int QorByteHashGetEntry(const QorBaseHashTable* table, const void* bytes, size_t length,
                        void** value) {
    QorByteKey key = probe(bytes, length);
    return QorBaseHashGetEntry(table, &key, value);
}

int QorByteHashRemoveEntry(QorBaseHashTable* table, const void* bytes, size_t length,
                           void** value) {
    QorByteKey key = probe(bytes, length);
    void* removed = QorBaseHashRemoveEntry(table, &key, value);
    if (removed == nullptr) return 1;
    // The stored copy is freed, not the probe, which lives on the stack. The value is handed back
    // through value or stays with its owner.
    QorByteDeleteKey(static_cast<QorByteKey*>(removed));
    return 0;
}

void QorByteHashCursorReset(QorBaseHashTable* table) {
    QorBaseHashCursorReset(table);
}

int QorByteHashCursorGetNext(QorBaseHashTable* table, const void** bytes, size_t* length,
                             void** value) {
    void* key = nullptr;
    if (QorBaseHashCursorGetNext(table, &key, value) != 0) return 1;
    const auto* k = static_cast<const QorByteKey*>(key);
    // Points into the stored key, so it is valid only until that entry is removed or the table
    // deleted.
    if (bytes != nullptr) *bytes = k->bytes;
    if (length != nullptr) *length = k->length;
    return 0;
}
