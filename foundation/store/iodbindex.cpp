#include "foundation/store/iodbindex.h"

#include <algorithm>

#include "foundation/runtime/qorcoding.h"
#include "foundation/store/iodbhsh.h"
#include "foundation/store/iodbkey.h"

namespace qor::iodb {

bool valid(const QORIO* h) {
    return h != nullptr && h->magic == QORIO_MAGIC;
}

bool Op::idxBytes(uint64_t& size) {
    if (!haveIdxSize && !fileSize(h->idx.fd, idxSize)) return false;
    haveIdxSize = true;
    size = idxSize;
    return true;
}

bool Op::valBytes(uint64_t& size) {
    if (!haveValSize && !fileSize(h->val.fd, valSize)) return false;
    haveValSize = true;
    size = valSize;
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

int readEntry(Op& op, uint32_t off, Entry& e) {
    // Entries live after the bucket table; anything else is a damaged link.
    if (off < QORIO_TABLE_BYTES) return QORIO_ERR_READ;
    uint32_t got = 0;
    const unsigned char* p = peek(op.h->idx, off, QORIO_ENTRY_BYTES, got);
    if (p == nullptr || got < QORIO_ENTRY_BYTES) return QORIO_ERR_READ;
    ByteReader r({p, QORIO_ENTRY_BYTES});
    e.next = r.be32();
    e.keyOff = r.be32();
    e.valOff = r.be32();
    return 0;
}

int writeEntry(QORIOFile& f, uint32_t off, const Entry& e) {
    unsigned char b[QORIO_ENTRY_BYTES];
    ByteWriter w(b);
    w.be32(e.next);
    w.be32(e.keyOff);
    w.be32(e.valOff);
    return writeAll(f, b, sizeof b, off) ? 0 : QORIO_ERR_WRITE;
}

namespace {

// Compares the stored key blob at off with key. A stored key longer than
// QORIO_MAX_KEY, or one that runs past the end of the value file, is damage.
int keyMatches(Op& op, uint32_t off, const void* key, uint32_t klen, bool& equal) {
    equal = false;
    uint32_t want = 4 + klen;
    uint32_t got = 0;
    const unsigned char* p = peek(op.h->val, off, want, got);
    if (p == nullptr || got < 4) return QORIO_ERR_READ;
    uint32_t stored = GetBE32(p);
    if (stored > QORIO_MAX_KEY) return QORIO_ERR_READ;
    if (stored == klen) {
        if (got < want) return QORIO_ERR_READ;
        equal = IODBKeyEqual(p + 4, stored, key, klen) != 0;
        return 0;
    }
    if (4 + stored <= got) return 0;
    if (got < want) return QORIO_ERR_READ;  // the file ended inside the blob
    uint64_t size;
    if (!op.valBytes(size)) return QORIO_ERR_READ;
    return uint64_t{off} + 4 + stored > size ? QORIO_ERR_READ : 0;
}

}  // namespace

int QORIOIdxFirst(Op& op, const void* key, uint32_t klen, Hit& hit) {
    hit = Hit{};
    hit.bucket = IODBHashKey(key, klen);
    return readWord(op.h->idx, uint64_t{hit.bucket} * 4, hit.head);
}

int QORIOIdxSearch(Op& op, const void* key, uint32_t klen, Hit& hit) {
    int rc = QORIOIdxFirst(op, key, klen, hit);
    if (rc != 0) return rc;
    if (klen > QORIO_MAX_KEY) return 0;  // no stored key is that long
    ChainGuard guard(op);
    uint32_t prev = 0;
    for (uint32_t cur = hit.head; cur != 0;) {
        if ((rc = guard.step()) != 0) return rc;
        Entry e;
        if ((rc = readEntry(op, cur, e)) != 0) return rc;
        bool equal;
        if ((rc = keyMatches(op, e.keyOff, key, klen, equal)) != 0) return rc;
        if (equal) {
            hit.off = cur;
            hit.prev = prev;
            hit.e = e;
            return 0;
        }
        prev = cur;
        cur = e.next;
    }
    return 0;
}

int scanBuckets(Op& op, uint32_t from, uint32_t& bucket, uint32_t& head) {
    // Reads the table in growing runs of words.
    uint32_t run = 64;
    while (from < QORIO_BUCKETS) {
        uint32_t n = std::min(run, QORIO_BUCKETS - from);
        uint32_t got = 0;
        const unsigned char* p = peek(op.h->idx, uint64_t{from} * 4, n * 4, got);
        if (p == nullptr || got < n * 4) return QORIO_ERR_READ;
        for (uint32_t i = 0; i < n; ++i) {
            uint32_t word = GetBE32(p + 4 * i);
            if (word != 0) {
                bucket = from + i;
                head = word;
                return 0;
            }
        }
        from += n;
        run = std::min<uint32_t>(run * 2, QORIO_BUFFER_BYTES / 4);
    }
    return -1;
}

int readBlob(Op& op, uint32_t off, void* dst, uint32_t cap, uint32_t* stored, uint32_t maxLen) {
    uint32_t len;
    int rc = readWord(op.h->val, off, len);
    if (rc != 0) return rc;
    if (len > maxLen) return QORIO_ERR_READ;
    uint32_t n = std::min(len, cap);
    if (n < len) {
        uint64_t size;
        if (!op.valBytes(size) || uint64_t{off} + 4 + len > size) return QORIO_ERR_READ;
    }
    if (!readExact(op.h->val, uint64_t{off} + 4, dst, n)) return QORIO_ERR_READ;
    if (stored != nullptr) *stored = len;
    return 0;
}

int readBlobAll(Op& op, uint32_t off, std::vector<unsigned char>& v, uint32_t maxLen) {
    uint32_t len = 0;
    int rc = readBlob(op, off, v.data(), static_cast<uint32_t>(v.size()), &len, maxLen);
    if (rc != 0) return rc;
    if (len <= v.size()) {
        v.resize(len);
        return 0;
    }
    v.resize(len);
    return readBlob(op, off, v.data(), len, &len, maxLen);
}

int WriteBuffer(Op& op, const void* key, uint32_t klen, const void* value, uint32_t vlen,
                uint32_t& keyOff, uint32_t& valOff) {
    uint64_t end;
    if (!fileSize(op.h->val.fd, end)) return QORIO_ERR_TELL;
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
    op.h->val.winValid = 0;
    op.haveValSize = false;
    if (!writeAllV(op.h->val.fd, v, 4, end)) return QORIO_ERR_WRITE;
    keyOff = static_cast<uint32_t>(end);
    valOff = static_cast<uint32_t>(end + 4 + klen);
    return 0;
}

}  // namespace qor::iodb
