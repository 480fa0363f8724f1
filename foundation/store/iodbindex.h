// Index format of the record store (internal to its files): entries, chain
// walks, key lookup and the blobs of the value file, read through the
// store's shared mappings.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/runtime/qorcoding.h"
#include "foundation/store/iodbapi.h"
#include "foundation/store/iodbfile.h"
#include "foundation/store/iodbmap.h"

namespace qor::iodb {

// Largest offset a 32-bit word can hold: no blob or entry may end past it.
constexpr uint64_t kMaxOffset = 0xFFFFFFFFull;

bool valid(const QORIO* h);

struct Entry {
    uint32_t next = 0;
    uint32_t keyOff = 0;
    uint32_t valOff = 0;
};

// One call on a handle. Bytes are read from the mappings; a read past the
// size last seen asks the file for its size again, so growth by another
// handle or process is seen and a read past the end fails as a pread would.
struct Op {
    explicit Op(QORIO* handle) : h(handle), s(*handle->shared) {}
    QORIO* h;
    Shared& s;

    // n bytes of the index or value file at off, or null when the file does
    // not hold them all. Good until the call returns.
    [[nodiscard]] const unsigned char* idxAt(uint64_t off, uint64_t n) {
        return off + n <= s.idx.size ? s.idx.base + off : slowAt(s.idx, h->idxFd, off, n);
    }
    [[nodiscard]] const unsigned char* valAt(uint64_t off, uint64_t n) {
        return off + n <= s.val.size ? s.val.base + off : slowAt(s.val, h->valFd, off, n);
    }
    [[nodiscard]] bool idxBytes(uint64_t& size);
    [[nodiscard]] bool valBytes(uint64_t& size);
    // Entries in the index file: the most any sound chain walk can visit.
    [[nodiscard]] bool entryCount(uint64_t& count);

  private:
    const unsigned char* slowAt(Mapped& m, int fd, uint64_t off, uint64_t n);
};

// Stops a chain walk that visits more entries than the index holds: a damaged
// index with a cycle ends with a read error instead of hanging.
class ChainGuard {
  public:
    explicit ChainGuard(Op& op) : op_(op) {}
    // 0 while the walk may go on, else QORIO_ERR_READ.
    [[nodiscard]] int step();

  private:
    static constexpr uint64_t kCheapSteps = 256;  // steps before the real count is looked up
    Op& op_;
    uint64_t steps_ = 0;
    uint64_t limit_ = kCheapSteps;
    bool exact_ = false;
};

// The entry at off (inline: every step of a chain walk reads one).
[[nodiscard]] inline int readEntry(Op& op, uint32_t off, Entry& e) {
    // Entries live after the bucket table; anything else is a damaged link.
    if (off < QORIO_TABLE_BYTES) return QORIO_ERR_READ;
    const unsigned char* p = op.idxAt(off, QORIO_ENTRY_BYTES);
    if (p == nullptr) return QORIO_ERR_READ;
    e.next = GetBE32(p);
    e.keyOff = GetBE32(p + 4);
    e.valOff = GetBE32(p + 8);
    return 0;
}
// Rewrites an entry or one word of the index in place (through the mapping
// when the handle may write).
[[nodiscard]] int writeEntry(Op& op, uint32_t off, const Entry& e);
[[nodiscard]] int writeIdxWord(Op& op, uint64_t off, uint32_t word);
// Appends an entry: 0 with its offset in at, or an error code.
[[nodiscard]] int appendEntry(Op& op, const Entry& e, uint32_t& at);

struct Hit {
    uint32_t bucket = 0;
    uint32_t head = 0;
    uint32_t off = 0;   // entry of the key, 0 when absent
    uint32_t prev = 0;  // entry before it in the chain, 0 when it is the head
    Entry e;
    uint32_t pos = 0;     // place of the entry in its chain
    bool hinted = false;  // the bucket's chain hint matched the walk up to the entry
    uint32_t fp = 0;      // fingerprint of the key when chains are kept
};

// The key's bucket and the head of its chain.
[[nodiscard]] int QORIOIdxFirst(Op& op, const void* key, uint32_t klen, Hit& hit);
// The key's bucket, entry and predecessor (hit.off 0 when absent). With
// ahead, the entry after the key is fetched too (an enumeration's next step).
[[nodiscard]] int QORIOIdxSearch(Op& op, const void* key, uint32_t klen, Hit& hit,
                                 bool ahead = false);

// Keeps the chain hints in step with a change this process made.
void hintWritten(Op& op, const Hit& hit, uint32_t at, uint32_t keyOff);
void hintUpdated(Op& op, const Hit& hit, uint32_t keyOff);
void hintErased(Op& op, const Hit& hit);

// First non-empty bucket at or after `from`: 0 with its head, -1 when there is
// none, else an error code.
[[nodiscard]] int scanBuckets(Op& op, uint32_t from, uint32_t& bucket, uint32_t& head);

// Reads the blob at off: its length into *stored and at most cap bytes into
// dst. A length above maxLen, or one that runs past the end of the file, is
// damage (1011) and is never reported to the caller.
[[nodiscard]] int readBlob(Op& op, uint32_t off, void* dst, uint32_t cap, uint32_t* stored,
                           uint32_t maxLen);
// The whole blob at off in place: its bytes and length.
[[nodiscard]] int blobAt(Op& op, uint32_t off, const unsigned char*& bytes, uint32_t& len,
                         uint32_t maxLen);

// Appends the key blob and then the value blob to the value file.
[[nodiscard]] int WriteBuffer(Op& op, const void* key, uint32_t klen, const void* value,
                              uint32_t vlen, uint32_t& keyOff, uint32_t& valOff);

}  // namespace qor::iodb
