// Index format of the record store (internal to its files): entries, chain
// walks, key lookup and the blobs of the value file.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/store/iodbapi.h"
#include "foundation/store/iodbfile.h"

namespace qor::iodb {

// Largest offset a 32-bit word can hold: no blob or entry may end past it.
constexpr uint64_t kMaxOffset = 0xFFFFFFFFull;

bool valid(const QORIO* h);

struct Entry {
    uint32_t next = 0;
    uint32_t keyOff = 0;
    uint32_t valOff = 0;
};

// One call on a handle: starts with empty buffers, so it sees the files as
// they are now, and learns the file sizes only when it needs them.
struct Op {
    explicit Op(QORIO* handle) : h(handle) {
        h->idx.winValid = 0;
        h->val.winValid = 0;
    }
    QORIO* h;
    bool haveIdxSize = false;
    bool haveValSize = false;
    uint64_t idxSize = 0;
    uint64_t valSize = 0;

    [[nodiscard]] bool idxBytes(uint64_t& size);
    [[nodiscard]] bool valBytes(uint64_t& size);
    // Entries in the index file: the most any sound chain walk can visit.
    [[nodiscard]] bool entryCount(uint64_t& count);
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

[[nodiscard]] int readEntry(Op& op, uint32_t off, Entry& e);
[[nodiscard]] int writeEntry(QORIOFile& f, uint32_t off, const Entry& e);

struct Hit {
    uint32_t bucket = 0;
    uint32_t head = 0;
    uint32_t off = 0;   // entry of the key, 0 when absent
    uint32_t prev = 0;  // entry before it in the chain, 0 when it is the head
    Entry e;
};

// The key's bucket and the head of its chain.
[[nodiscard]] int QORIOIdxFirst(Op& op, const void* key, uint32_t klen, Hit& hit);
// The key's bucket, entry and predecessor (hit.off 0 when absent).
[[nodiscard]] int QORIOIdxSearch(Op& op, const void* key, uint32_t klen, Hit& hit);

// First non-empty bucket at or after `from`: 0 with its head, -1 when there is
// none, else an error code.
[[nodiscard]] int scanBuckets(Op& op, uint32_t from, uint32_t& bucket, uint32_t& head);

// Reads the blob at off: its length into *stored and at most cap bytes into
// dst. A length above maxLen, or one that runs past the end of the file, is
// damage (1011) and is never reported to the caller.
[[nodiscard]] int readBlob(Op& op, uint32_t off, void* dst, uint32_t cap, uint32_t* stored,
                           uint32_t maxLen);
// Reads the blob at off into v, sized to fit.
[[nodiscard]] int readBlobAll(Op& op, uint32_t off, std::vector<unsigned char>& v, uint32_t maxLen);

// Appends the key blob and then the value blob to the value file.
[[nodiscard]] int WriteBuffer(Op& op, const void* key, uint32_t klen, const void* value,
                              uint32_t vlen, uint32_t& keyOff, uint32_t& valOff);

}  // namespace qor::iodb
