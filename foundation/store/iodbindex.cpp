#include "foundation/store/iodbindex.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <sys/uio.h>

#include "foundation/runtime/qorcoding.h"
#include "foundation/store/iodbhsh.h"
#include "foundation/store/iodbkey.h"

namespace qor::iodb {

bool valid(const QORIO* h) {
    return h != nullptr && h->magic == QORIO_MAGIC && h->shared != nullptr;
}

const unsigned char* Op::slowAt(Mapped& m, int fd, uint64_t off, uint64_t n) {
    uint64_t size;
    if (off + n > m.mapLen || !fileSize(fd, size)) return nullptr;
    m.size = size;
    return off + n <= size ? m.base + off : nullptr;
}

bool Op::idxBytes(uint64_t& size) {
    if (!fileSize(h->idxFd, size)) return false;
    s.idx.size = size;
    return true;
}

bool Op::valBytes(uint64_t& size) {
    if (!fileSize(h->valFd, size)) return false;
    s.val.size = size;
    return true;
}

bool Op::entryCount(uint64_t& count) {
    uint64_t size;
    if (!idxBytes(size)) return false;
    count = size > QORIO_TABLE_BYTES ? (size - QORIO_TABLE_BYTES) / QORIO_ENTRY_BYTES : 0;
    return true;
}

int ChainGuard::step() {
    if (++steps_ <= limit_) return 0;
    if (!exact_) {
        exact_ = true;
        if (!op_.entryCount(limit_)) return QORIO_ERR_READ;
        if (steps_ <= limit_) return 0;
    }
    return QORIO_ERR_READ;
}

namespace {

// Writes bytes of the index in place: through the shared mapping when the
// handle may write (the page is the page cache, so the change is in the
// kernel at once, as with a write), else with a write that then fails as
// it must on a read-only handle.
int writeIdxInPlace(Op& op, uint64_t off, const unsigned char* bytes, uint32_t n) {
    if (op.h->writable && op.s.idx.writable && op.idxAt(off, n) != nullptr) {
        std::memcpy(op.s.idx.base + off, bytes, n);
        return 0;
    }
    iovec v{const_cast<unsigned char*>(bytes), n};
    return writeAllV(op.h->idxFd, &v, 1, off) ? 0 : QORIO_ERR_WRITE;
}

}  // namespace

int writeEntry(Op& op, uint32_t off, const Entry& e) {
    unsigned char b[QORIO_ENTRY_BYTES];
    ByteWriter w(b);
    w.be32(e.next);
    w.be32(e.keyOff);
    w.be32(e.valOff);
    return writeIdxInPlace(op, off, b, sizeof b);
}

int writeIdxWord(Op& op, uint64_t off, uint32_t word) {
    unsigned char b[4];
    PutBE32(b, word);
    return writeIdxInPlace(op, off, b, sizeof b);
}

int appendEntry(Op& op, const Entry& e, uint32_t& at) {
    uint64_t end = op.s.idx.size;
    if (end < QORIO_TABLE_BYTES && !op.idxBytes(end)) return QORIO_ERR_TELL;
    if (end < QORIO_TABLE_BYTES) return QORIO_ERR_READ;  // the bucket table is cut short
    if (end + QORIO_ENTRY_BYTES > kMaxOffset) return QORIO_ERR_WRITE;
    unsigned char b[QORIO_ENTRY_BYTES];
    ByteWriter w(b);
    w.be32(e.next);
    w.be32(e.keyOff);
    w.be32(e.valOff);
    // Appended wherever the file ends now, which the size last seen may not
    // know: the entry is then found by its blob offsets, which no other entry
    // holds (the blobs were just appended at the true end of the value file).
    iovec v{b, sizeof b};
    ssize_t n;
    do {
        n = ::pwritev2(op.h->idxFd, &v, 1, -1, RWF_APPEND);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof b)) return QORIO_ERR_WRITE;
    // The file held at least `end` bytes and now 12 more.
    if (op.s.idx.size < end + QORIO_ENTRY_BYTES) op.s.idx.size = end + QORIO_ENTRY_BYTES;
    const uint64_t grid =
        QORIO_TABLE_BYTES + (end - QORIO_TABLE_BYTES) / QORIO_ENTRY_BYTES * QORIO_ENTRY_BYTES;
    uint64_t found = 0;
    if (grid == end) {
        for (uint64_t off = end;; off += QORIO_ENTRY_BYTES) {
            const unsigned char* p = op.idxAt(off, QORIO_ENTRY_BYTES);
            if (p == nullptr) break;
            if (std::memcmp(p + 4, b + 4, 8) == 0) {
                found = off;
                break;
            }
        }
    }
    if (found == 0) {
        // Off the grid (a torn entry before it): the file's end tells.
        uint64_t size;
        if (!op.idxBytes(size) || size < QORIO_TABLE_BYTES + QORIO_ENTRY_BYTES)
            return QORIO_ERR_TELL;
        found = size - QORIO_ENTRY_BYTES;
    }
    if (found + QORIO_ENTRY_BYTES > kMaxOffset) return QORIO_ERR_WRITE;
    if (op.s.idx.size < found + QORIO_ENTRY_BYTES) op.s.idx.size = found + QORIO_ENTRY_BYTES;
    at = static_cast<uint32_t>(found);
    return 0;
}

namespace {

// Compares the stored key blob at off with key. A stored key longer than
// QORIO_MAX_KEY, or one that runs past the end of the value file, is damage.
// When mayEqual is false the bytes need not be compared (the fingerprints
// differ), but the blob is still checked.
int keyMatches(Op& op, uint32_t off, const void* key, uint32_t klen, bool mayEqual, bool& equal) {
    equal = false;
    const unsigned char* p = op.valAt(off, 4);
    if (p == nullptr) return QORIO_ERR_READ;
    const uint32_t stored = GetBE32(p);
    if (stored > QORIO_MAX_KEY) return QORIO_ERR_READ;
    p = op.valAt(off, uint64_t{4} + stored);
    if (p == nullptr) return QORIO_ERR_READ;
    equal = mayEqual && IODBKeyEqual(p + 4, stored, key, klen) != 0;
    return 0;
}

bool chainsWanted(Op& op) {
    if (op.s.chains.on) return true;
    if (op.s.idx.size < QORIO_TABLE_BYTES + kChainsFrom * QORIO_ENTRY_BYTES) return false;
    enableChains(op.s);
    return true;
}

// What a hint of n links is given room for: an eighth more, so that a
// chain that grows is copied once every few writes rather than held at up
// to twice its length.
size_t roomFor(size_t n) {
    return n + n / 8 + 4;
}

// Lets go of a bucket's hint and the memory it holds.
void forget(Chains& c, uint32_t bucket) {
    std::vector<Link>& links = c.links[bucket];
    c.held -= links.capacity();
    std::vector<Link>().swap(links);
    c.known[bucket] = 0;
}

// Walks the bucket's chain again and keeps it as its hint; gives up (the
// bucket stays unknown) on anything a search would report, or when the
// chain does not fit what is left of the store's links.
void relearn(Op& op, uint32_t bucket, uint32_t head) {
    Chains& c = op.s.chains;
    std::vector<Link>& links = c.links[bucket];
    c.known[bucket] = 0;
    c.held -= links.capacity();
    links.clear();
    ChainGuard guard(op);
    const auto giveUp = [&] {
        c.held += links.capacity();
        forget(c, bucket);
    };
    for (uint32_t cur = head; cur != 0;) {
        Entry e;
        if (guard.step() != 0 || readEntry(op, cur, e) != 0) return giveUp();
        const unsigned char* p = op.valAt(e.keyOff, 4);
        if (p == nullptr) return giveUp();
        const uint32_t len = GetBE32(p);
        if (len > QORIO_MAX_KEY || (p = op.valAt(e.keyOff, uint64_t{4} + len)) == nullptr)
            return giveUp();
        const size_t grown = links.size() < links.capacity()
                                 ? links.capacity()
                                 : std::max<size_t>(1, 2 * links.capacity());
        if (c.held + grown > chainLinksMax) return giveUp();
        links.push_back({cur, e.keyOff, fingerprint(p + 4, len)});
        cur = e.next;
    }
    // Held to its length: a vector's doubling would keep half as much again.
    if (links.capacity() > roomFor(links.size())) links.shrink_to_fit();
    c.held += links.capacity();
    c.known[bucket] = 1;
}

}  // namespace

int QORIOIdxFirst(Op& op, const void* key, uint32_t klen, Hit& hit) {
    hit = Hit{};
    hit.bucket = IODBHashKey(key, klen);
    const unsigned char* p = op.idxAt(uint64_t{hit.bucket} * 4, 4);
    if (p == nullptr) return QORIO_ERR_READ;
    hit.head = GetBE32(p);
    return 0;
}

// Keys of a chain an enumeration fetches ahead of the one it returns.
constexpr std::ptrdiff_t kEnumAhead = 3;

// The walk is the plain one: every entry and stored key on the way to the
// key is read from the file and checked. The chain hint only lets the bytes
// be fetched ahead in one go instead of one link after another; a walk that
// finds the chain changed (by this or another process) learns it again.
int QORIOIdxSearch(Op& op, const void* key, uint32_t klen, Hit& hit, bool ahead) {
    hit = Hit{};
    hit.bucket = IODBHashKey(key, klen);
    const bool chains = klen <= QORIO_MAX_KEY && chainsWanted(op);
    if (chains) {
        // The head word and the hint are fetched while the fingerprint is made.
        __builtin_prefetch(op.s.idx.base + uint64_t{hit.bucket} * 4);
        __builtin_prefetch(&op.s.chains.links[hit.bucket]);
        hit.fp = fingerprint(key, klen);
    }
    const unsigned char* headWord = op.idxAt(uint64_t{hit.bucket} * 4, 4);
    if (headWord == nullptr) return QORIO_ERR_READ;
    hit.head = GetBE32(headWord);
    if (klen > QORIO_MAX_KEY) return 0;  // no stored key is that long
    int rc;
    const std::vector<Link>* links = nullptr;
    if (chains) {
        if (op.s.chains.known[hit.bucket] != 0) {
            links = &op.s.chains.links[hit.bucket];
            const unsigned char* idx = op.s.idx.base;
            const unsigned char* val = op.s.val.base;
            const uint32_t fp = hit.fp;
            // The candidate's key first (in the value file, the farthest
            // fetch), then the entries up to it.
            auto l = links->begin();
            while (l != links->end() && l->fp != fp) ++l;
            if (l != links->end()) {
                __builtin_prefetch(val + l->keyOff);
                // An enumeration reads the key after this one next:
                // fetching a few ahead lets each arrive a call or two
                // before it is read.
                if (ahead) {
                    for (auto k = l + 1; k != links->end() && k - l <= kEnumAhead; ++k) {
                        __builtin_prefetch(idx + k->entry);
                        __builtin_prefetch(val + k->keyOff);
                    }
                }
            }
            // An enumeration walked this chain up to here a call ago: its
            // entries are fetched already.
            if (!ahead) {
                const auto last = l != links->end() ? l + 1 : l;
                for (auto k = links->begin(); k != last; ++k) __builtin_prefetch(idx + k->entry);
            }
        }
    }
    uint32_t prev = 0, pos = 0, cur = hit.head;
    const auto found = [&](const Entry& e) {
        hit.off = cur;
        hit.prev = prev;
        hit.e = e;
        hit.pos = pos;
    };
    bool same = links != nullptr;
    if (same) {
        // While the chain is as learnt, each entry's offset is known before
        // its predecessor's link is read, so the reads do not wait on one
        // another; every link and key offset is still checked against the
        // file. The first difference hands over to the walk below.
        for (const size_t n = links->size(); pos < n; ++pos) {
            const Link& l = (*links)[pos];
            Entry e;
            if (l.entry != cur || readEntry(op, l.entry, e) != 0 || e.keyOff != l.keyOff) break;
            if (l.fp == hit.fp) {
                bool equal = false;
                if ((rc = keyMatches(op, e.keyOff, key, klen, true, equal)) != 0) return rc;
                if (equal) {
                    found(e);
                    hit.hinted = true;
                    return 0;
                }
            }
            prev = cur;
            cur = e.next;
        }
        if (pos == links->size() && cur == 0) {
            hit.hinted = true;
            return 0;
        }
    }
    ChainGuard guard(op);
    for (; cur != 0; ++pos) {
        if ((rc = guard.step()) != 0) return rc;
        Entry e;
        if ((rc = readEntry(op, cur, e)) != 0) return rc;
        bool mayEqual = true;
        if (same) {
            same = pos < links->size() && (*links)[pos].entry == cur &&
                   (*links)[pos].keyOff == e.keyOff;
            if (same) mayEqual = (*links)[pos].fp == hit.fp;
        }
        // A stored key whose fingerprint differs cannot be the key: while the
        // chain is as learnt (same entries, same key blobs) its blob need not
        // be read. Any other key is compared, and checked, from the file.
        bool equal = false;
        if (mayEqual || !same) {
            if ((rc = keyMatches(op, e.keyOff, key, klen, mayEqual, equal)) != 0) return rc;
        }
        if (equal) {
            found(e);
            if (chains && !same) relearn(op, hit.bucket, hit.head);
            hit.hinted = chains && op.s.chains.known[hit.bucket] != 0;
            return 0;
        }
        prev = cur;
        cur = e.next;
    }
    if (chains && !(same && pos == links->size())) relearn(op, hit.bucket, hit.head);
    hit.hinted = chains && op.s.chains.known[hit.bucket] != 0;
    return 0;
}

void hintWritten(Op& op, const Hit& hit, uint32_t at, uint32_t keyOff) {
    Chains& c = op.s.chains;
    if (!c.on) return;
    if (!hit.hinted) {
        c.known[hit.bucket] = 0;
        return;
    }
    auto& links = c.links[hit.bucket];
    const size_t before = links.capacity();
    if (links.size() == before) links.reserve(roomFor(before));
    links.insert(links.begin(), Link{at, keyOff, hit.fp});
    c.held += links.capacity() - before;
    if (c.held > chainLinksMax) forget(c, hit.bucket);
}

void hintUpdated(Op& op, const Hit& hit, uint32_t keyOff) {
    if (!op.s.chains.on) return;
    if (!hit.hinted) {
        op.s.chains.known[hit.bucket] = 0;
        return;
    }
    op.s.chains.links[hit.bucket][hit.pos].keyOff = keyOff;
}

void hintErased(Op& op, const Hit& hit) {
    if (!op.s.chains.on) return;
    if (!hit.hinted) {
        op.s.chains.known[hit.bucket] = 0;
        return;
    }
    auto& links = op.s.chains.links[hit.bucket];
    links.erase(links.begin() + hit.pos);
}

int scanBuckets(Op& op, uint32_t from, uint32_t& bucket, uint32_t& head) {
    if (from >= QORIO_BUCKETS) return -1;
    const unsigned char* p = op.idxAt(uint64_t{from} * 4, uint64_t{QORIO_BUCKETS - from} * 4);
    if (p == nullptr) return QORIO_ERR_READ;
    for (uint32_t b = from; b < QORIO_BUCKETS; ++b, p += 4) {
        const uint32_t word = GetBE32(p);
        if (word != 0) {
            bucket = b;
            head = word;
            return 0;
        }
    }
    return -1;
}

int blobAt(Op& op, uint32_t off, const unsigned char*& bytes, uint32_t& len, uint32_t maxLen) {
    const unsigned char* p = op.valAt(off, 4);
    if (p == nullptr) return QORIO_ERR_READ;
    len = GetBE32(p);
    if (len > maxLen) return QORIO_ERR_READ;
    p = op.valAt(off, uint64_t{4} + len);
    if (p == nullptr) return QORIO_ERR_READ;
    bytes = p + 4;
    return 0;
}

int readBlob(Op& op, uint32_t off, void* dst, uint32_t cap, uint32_t* stored, uint32_t maxLen) {
    const unsigned char* bytes;
    uint32_t len;
    int rc = blobAt(op, off, bytes, len, maxLen);
    if (rc != 0) return rc;
    const uint32_t n = std::min(len, cap);
    if (n > 0) std::memcpy(dst, bytes, n);
    if (stored != nullptr) *stored = len;
    return 0;
}

int WriteBuffer(Op& op, const void* key, uint32_t klen, const void* value, uint32_t vlen,
                uint32_t& keyOff, uint32_t& valOff) {
    // The true end of the value file: another process may have appended.
    uint64_t end;
    if (!op.valBytes(end)) return QORIO_ERR_TELL;
    // Offsets are 32-bit words in the index: refuse what they cannot reach.
    if (end + 8 + klen + vlen > kMaxOffset) return QORIO_ERR_WRITE;
    unsigned char klenWord[4];
    unsigned char vlenWord[4];
    PutBE32(klenWord, klen);
    PutBE32(vlenWord, vlen);
    iovec v[4] = {{klenWord, 4},
                  {const_cast<void*>(key), klen},
                  {vlenWord, 4},
                  {const_cast<void*>(value), vlen}};
    if (!writeAllV(op.h->valFd, v, 4, end)) return QORIO_ERR_WRITE;
    op.s.val.size = end + 8 + klen + vlen;
    keyOff = static_cast<uint32_t>(end);
    valOff = static_cast<uint32_t>(end + 4 + klen);
    return 0;
}

}  // namespace qor::iodb
