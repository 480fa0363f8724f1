#include "foundation/store/iodbapi.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

#include "foundation/runtime/qorlog.h"
#include "foundation/runtime/qormem.h"
#include "foundation/runtime/qortrace.h"
#include "foundation/store/iodbhsh.h"
#include "foundation/store/iodbkey.h"

QORIOStatEx* pDbStats = nullptr;
QORIOStatEx* pDbStatsTail = nullptr;

namespace {

QORIOFaultHook g_fault = nullptr;

// Steps numbered 0 (putting files back) never fail on purpose.
bool faulted(int step) {
    return step > 0 && g_fault != nullptr && g_fault(step) != 0;
}

// Smallest read that fills a buffer: one entry or key read usually brings the
// value that follows it along.
constexpr uint32_t kMinRead = 512;
// Chain steps taken before the walk looks up the real entry count.
constexpr uint64_t kCheapSteps = 256;
// Largest offset a 32-bit word can hold: no blob or entry may end past it.
constexpr uint64_t kMaxOffset = 0xFFFFFFFFull;

// Module number of the record store in log events.
constexpr int kLogModule = 9;

void logOpenDenied(const std::string& path) {
    QOR_LOG(kLogModule, QOR_VERSION_STORE, 4, 16, 10, ID_LOG_QORIODB_OPEN_ERROR_EACCES_LNG29,
            path.c_str());
}

uint32_t get32(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void put32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

std::string idxPath(const char* base) {
    return std::string(base) + ".idx";
}
std::string valPath(const char* base) {
    return std::string(base) + ".val";
}

int openFile(const std::string& path, int flags) {
    int fd;
    do {
        // Tables hold keys and passwords: only the owner may read them.
        fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno == EACCES) logOpenDenied(path);
    return fd;
}

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Opens both files of a store; true only when both opened. The caller closes
// whichever opened when it fails.
bool QORIOFileOpen(const char* base, int flags, int& idxFd, int& valFd) {
    idxFd = openFile(idxPath(base), flags);
    valFd = openFile(valPath(base), flags);
    return idxFd >= 0 && valFd >= 0;
}

// Reads up to n bytes at off; the count read (short only at the end of the
// file) or -1.
ssize_t readFull(int fd, void* dst, size_t n, uint64_t off) {
    size_t got = 0;
    while (got < n) {
        ssize_t r =
            ::pread(fd, static_cast<char*>(dst) + got, n - got, static_cast<off_t>(off + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

bool writeAllV(int fd, iovec* iov, int count, uint64_t off) {
    while (count > 0) {
        if (iov->iov_len == 0) {
            ++iov;
            --count;
            continue;
        }
        ssize_t n = ::pwritev(fd, iov, count, static_cast<off_t>(off));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
        off += static_cast<uint64_t>(n);
        auto left = static_cast<size_t>(n);
        while (count > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char*>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return true;
}

bool writeAll(QORIOFile& f, const void* data, size_t n, uint64_t off) {
    f.winValid = 0;
    iovec v{const_cast<void*>(data), n};
    return writeAllV(f.fd, &v, 1, off);
}

// Bytes at off through the file's buffer (n <= its size): a pointer to them and
// in got how many exist (fewer than n only at the end of the file); null on a
// read error.
const unsigned char* peek(QORIOFile& f, uint64_t off, uint32_t n, uint32_t& got) {
    if (f.winValid && off >= f.winStart) {
        uint64_t rel = off - f.winStart;
        if (rel + n <= f.winLen || (f.winEof && rel <= f.winLen)) {
            got = static_cast<uint32_t>(std::min<uint64_t>(n, f.winLen - rel));
            return f.buf + rel;
        }
    }
    uint32_t ask = std::min<uint32_t>(std::max(n, kMinRead), QORIO_BUFFER_BYTES);
    ssize_t r = readFull(f.fd, f.buf, ask, off);
    if (r < 0) {
        f.winValid = 0;
        return nullptr;
    }
    f.winValid = 1;
    f.winStart = off;
    f.winLen = static_cast<uint32_t>(r);
    f.winEof = f.winLen < ask;
    got = std::min(n, f.winLen);
    return f.buf;
}

// Reads exactly n bytes at off into dst; false when they are not all there.
bool readExact(QORIOFile& f, uint64_t off, void* dst, size_t n) {
    if (n <= QORIO_BUFFER_BYTES) {
        uint32_t got = 0;
        const unsigned char* p = peek(f, off, static_cast<uint32_t>(n), got);
        if (p == nullptr || got < n) return false;
        if (n > 0) std::memcpy(dst, p, n);
        return true;
    }
    return readFull(f.fd, dst, n, off) == static_cast<ssize_t>(n);
}

bool fileSize(int fd, uint64_t& size) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return false;
    size = static_cast<uint64_t>(st.st_size);
    return true;
}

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

    bool idxBytes(uint64_t& size) {
        if (!haveIdxSize && !fileSize(h->idx.fd, idxSize)) return false;
        haveIdxSize = true;
        size = idxSize;
        return true;
    }
    bool valBytes(uint64_t& size) {
        if (!haveValSize && !fileSize(h->val.fd, valSize)) return false;
        haveValSize = true;
        size = valSize;
        return true;
    }
    // Entries in the index file: the most any sound chain walk can visit.
    bool entryCount(uint64_t& count) {
        uint64_t size;
        if (!idxBytes(size)) return false;
        count = size > QORIO_TABLE_BYTES ? (size - QORIO_TABLE_BYTES) / QORIO_ENTRY_BYTES : 0;
        return true;
    }
};

// Stops a chain walk that visits more entries than the index holds: a damaged
// index with a cycle ends with a read error instead of hanging.
class ChainGuard {
  public:
    explicit ChainGuard(Op& op) : op_(op) {}
    int step() {
        if (++steps_ <= limit_) return 0;
        if (!exact_) {
            exact_ = true;
            if (!op_.entryCount(limit_)) return QORIO_ERR_READ;
            if (steps_ <= limit_) return 0;
        }
        return QORIO_ERR_READ;
    }

  private:
    Op& op_;
    uint64_t steps_ = 0;
    uint64_t limit_ = kCheapSteps;
    bool exact_ = false;
};

int readWord(QORIOFile& f, uint64_t off, uint32_t& word) {
    uint32_t got = 0;
    const unsigned char* p = peek(f, off, 4, got);
    if (p == nullptr || got < 4) return QORIO_ERR_READ;
    word = get32(p);
    return 0;
}

int readEntry(Op& op, uint32_t off, Entry& e) {
    // Entries live after the bucket table; anything else is a damaged link.
    if (off < QORIO_TABLE_BYTES) return QORIO_ERR_READ;
    uint32_t got = 0;
    const unsigned char* p = peek(op.h->idx, off, QORIO_ENTRY_BYTES, got);
    if (p == nullptr || got < QORIO_ENTRY_BYTES) return QORIO_ERR_READ;
    e.next = get32(p);
    e.keyOff = get32(p + 4);
    e.valOff = get32(p + 8);
    return 0;
}

// Compares the stored key blob at off with key. A stored key longer than
// QORIO_MAX_KEY, or one that runs past the end of the value file, is damage.
int keyMatches(Op& op, uint32_t off, const void* key, uint32_t klen, bool& equal) {
    equal = false;
    uint32_t want = 4 + klen;
    uint32_t got = 0;
    const unsigned char* p = peek(op.h->val, off, want, got);
    if (p == nullptr || got < 4) return QORIO_ERR_READ;
    uint32_t stored = get32(p);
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

struct Hit {
    uint32_t bucket = 0;
    uint32_t head = 0;
    uint32_t off = 0;   // entry of the key, 0 when absent
    uint32_t prev = 0;  // entry before it in the chain, 0 when it is the head
    Entry e;
};

// The key's bucket and the head of its chain.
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

// First non-empty bucket at or after `from`: 0 with its head, -1 when there is
// none, else an error code. Reads the table in growing runs of words.
int scanBuckets(Op& op, uint32_t from, uint32_t& bucket, uint32_t& head) {
    uint32_t run = 64;
    while (from < QORIO_BUCKETS) {
        uint32_t n = std::min(run, QORIO_BUCKETS - from);
        uint32_t got = 0;
        const unsigned char* p = peek(op.h->idx, uint64_t{from} * 4, n * 4, got);
        if (p == nullptr || got < n * 4) return QORIO_ERR_READ;
        for (uint32_t i = 0; i < n; ++i) {
            uint32_t word = get32(p + 4 * i);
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

// Reads the blob at off: its length into *stored and at most cap bytes into
// dst. A length above maxLen, or one that runs past the end of the file, is
// damage (1011) and is never reported to the caller.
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

// Reads the blob at off into v, sized to fit.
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

// Appends the key blob and then the value blob to the value file.
int WriteBuffer(Op& op, const void* key, uint32_t klen, const void* value, uint32_t vlen,
                uint32_t& keyOff, uint32_t& valOff) {
    uint64_t end;
    if (!fileSize(op.h->val.fd, end)) return QORIO_ERR_TELL;
    // Offsets are 32-bit words in the index: refuse what they cannot reach.
    if (end + 8 + klen + vlen > kMaxOffset) return QORIO_ERR_WRITE;
    unsigned char klenWord[4];
    unsigned char vlenWord[4];
    put32(klenWord, klen);
    put32(vlenWord, vlen);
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

int writeEntry(QORIOFile& f, uint32_t off, const Entry& e) {
    unsigned char b[QORIO_ENTRY_BYTES];
    put32(b, e.next);
    put32(b + 4, e.keyOff);
    put32(b + 8, e.valOff);
    return writeAll(f, b, sizeof b, off) ? 0 : QORIO_ERR_WRITE;
}

int writeWord(QORIOFile& f, uint64_t off, uint32_t word) {
    unsigned char b[4];
    put32(b, word);
    return writeAll(f, b, sizeof b, off) ? 0 : QORIO_ERR_WRITE;
}

bool valid(const QORIO* h) {
    return h != nullptr && h->magic == QORIO_MAGIC;
}

void initFile(QORIOFile& f) {
    f.fd = -1;
    f.winValid = 0;
}

QORIOStatEx* statsOf(const QORIO* h) {
    return QORIOGetStatEx(h->name);
}

void clampInt(uint64_t v, int& out) {
    out = v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

// Estimates the statistics of a store first opened in this process. The byte
// sum of the live pairs gives an average pair size, from which the size of the
// value file tells how many pairs were ever written.
int scanStatistics(QORIO* h, QORIOStatEx* st) {
    Op op(h);
    st->pairsWritten = 0;
    st->liveRecords = 0;
    st->buckets = static_cast<int>(QORIO_BUCKETS);
    uint64_t entries, valSize;
    if (!op.entryCount(entries) || !op.valBytes(valSize)) return QORIO_ERR_READ;
    std::vector<unsigned char> table(QORIO_TABLE_BYTES);
    if (readFull(h->idx.fd, table.data(), table.size(), 0) != static_cast<ssize_t>(table.size()))
        return QORIO_ERR_READ;
    uint64_t live = 0, sum = 0;
    for (uint32_t b = 0; b < QORIO_BUCKETS; ++b) {
        for (uint32_t cur = get32(&table[4 * b]); cur != 0;) {
            // Every entry sits in one chain: more steps than entries is a cycle.
            if (++live > entries) return QORIO_ERR_READ;
            Entry e;
            uint32_t len;
            if (readEntry(op, cur, e) != 0 || readWord(h->val, e.valOff, len) != 0)
                return QORIO_ERR_READ;
            sum += static_cast<uint32_t>(e.valOff - e.keyOff);
            sum += uint64_t{len} + 4;
            cur = e.next;
        }
    }
    uint64_t pairs = entries;
    if (sum != 0) {
        uint64_t average = sum / live;
        if (average != 0) pairs = std::max(valSize / average, entries);
    }
    clampInt(pairs, st->pairsWritten);
    clampInt(live, st->liveRecords);
    return 0;
}

// Renames both files of a store; when the value file cannot follow, the index
// file goes back so the store stays whole under its old name.
bool present(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// A compaction that stopped half way (the process was killed) leaves the live
// files under "<name>.old". When the copy had been moved in whole, the old
// files are what is left to delete; otherwise they go back under the name.
void recoverCompaction(const char* name) {
    const std::string old = std::string(name) + ".old";
    const std::string tmp = std::string(name) + ".tmp";
    const bool oldIdx = present(idxPath(old.c_str())), oldVal = present(valPath(old.c_str()));
    if (!oldIdx && !oldVal) return;
    if (!(present(idxPath(name)) && present(valPath(name)))) {
        if (oldIdx) std::rename(idxPath(old.c_str()).c_str(), idxPath(name).c_str());
        if (oldVal) std::rename(valPath(old.c_str()).c_str(), valPath(name).c_str());
        QORTrace("Restored %s after an interrupted compaction", name);
    }
    std::remove(idxPath(old.c_str()).c_str());
    std::remove(valPath(old.c_str()).c_str());
    std::remove(idxPath(tmp.c_str()).c_str());
    std::remove(valPath(tmp.c_str()).c_str());
}

int renamePair(const char* from, const char* to, int stepIdx, int stepVal) {
    std::string fi = idxPath(from), ti = idxPath(to);
    if (faulted(stepIdx) || std::rename(fi.c_str(), ti.c_str()) != 0) return -1;
    if (faulted(stepVal) || std::rename(valPath(from).c_str(), valPath(to).c_str()) != 0) {
        std::rename(ti.c_str(), fi.c_str());
        return -1;
    }
    return 0;
}

void moveStats(const char* from, const char* to) {
    if (std::strcmp(from, to) == 0) return;
    QORIOStatEx* old = QORIOGetStatEx(from);
    if (old == nullptr) return;
    QORIOStatEx* fresh = QORIOCreateStatEx(to);
    if (fresh != nullptr) {
        fresh->pairsWritten = old->pairsWritten;
        fresh->liveRecords = old->liveRecords;
        fresh->buckets = old->buckets;
    }
    QORIODeleteStatEx(from);
}

// Copies every record of s into the empty store t in enumeration order
// (ascending bucket, newest first), as a First/Next/Read loop would.
int copyRecords(QORIO* s, QORIO* t) {
    Op op(s);
    std::vector<unsigned char> key(1024), value(1024);
    uint32_t bucket = 0, head = 0;
    for (uint32_t from = 0;; from = bucket + 1) {
        int rc = scanBuckets(op, from, bucket, head);
        if (rc < 0) return 0;
        if (rc != 0) return rc;
        ChainGuard guard(op);
        for (uint32_t cur = head; cur != 0;) {
            Entry e;
            if ((rc = guard.step()) != 0 || (rc = readEntry(op, cur, e)) != 0 ||
                (rc = readBlobAll(op, e.keyOff, key, QORIO_MAX_KEY)) != 0 ||
                (rc = readBlobAll(op, e.valOff, value, UINT32_MAX)) != 0)
                return rc;
            rc = QORIOWrite(t, key.data(), static_cast<uint32_t>(key.size()), value.data(),
                            static_cast<uint32_t>(value.size()));
            if (rc != 0) return rc;
            cur = e.next;
        }
    }
}

}  // namespace

void QORIOSetFaultHook(QORIOFaultHook hook) {
    g_fault = hook;
}

QORIOStatEx* QORIOGetStatEx(const char* name) {
    if (name == nullptr) return nullptr;
    for (QORIOStatEx* e = pDbStats; e != nullptr; e = e->next)
        if (std::strcmp(e->name, name) == 0) return e;
    return nullptr;
}

QORIOStatEx* QORIOCreateStatEx(const char* name) {
    if (name == nullptr) return nullptr;
    if (QORIOStatEx* e = QORIOGetStatEx(name)) return e;
    auto* e = QOR_NEW(QORIOStatEx);
    if (e == nullptr) return nullptr;
    e->name = qor_strdup(name);
    if (e->name == nullptr) {
        QOR_FREE(e);
        return nullptr;
    }
    e->buckets = static_cast<int>(QORIO_BUCKETS);
    if (pDbStatsTail != nullptr)
        pDbStatsTail->next = e;
    else
        pDbStats = e;
    pDbStatsTail = e;
    return e;
}

void QORIODeleteStatEx(const char* name) {
    if (name == nullptr) return;
    QORIOStatEx* prev = nullptr;
    for (QORIOStatEx* e = pDbStats; e != nullptr; prev = e, e = e->next) {
        if (std::strcmp(e->name, name) != 0) continue;
        (prev != nullptr ? prev->next : pDbStats) = e->next;
        if (pDbStatsTail == e) pDbStatsTail = prev;
        QOR_FREE(e->name);
        QOR_FREE(e);
        return;
    }
}

int QORIOCreate(const char* name, int sizeHint1, int sizeHint2) {
    (void)sizeHint1;
    (void)sizeHint2;
    if (name == nullptr) return QORIO_ERR_CREATE;
    recoverCompaction(name);
    int idx, val;
    bool both = QORIOFileOpen(name, O_RDONLY, idx, val);
    closeFd(idx);
    closeFd(val);
    if (both) return QORIO_ERR_EXISTS;
    // Also when only one file exists: a half store is created anew.
    if (!QORIOFileOpen(name, O_WRONLY | O_CREAT | O_TRUNC, idx, val)) {
        closeFd(idx);
        closeFd(val);
        return QORIO_ERR_CREATE;
    }
    std::vector<unsigned char> zeros(QORIO_TABLE_BYTES, 0);
    iovec v{zeros.data(), zeros.size()};
    int rc = writeAllV(idx, &v, 1, 0) ? 0 : 1;
    closeFd(idx);
    closeFd(val);
    if (QORIOStatEx* st = QORIOCreateStatEx(name)) {
        st->pairsWritten = 0;
        st->liveRecords = 0;
        st->buckets = static_cast<int>(QORIO_BUCKETS);
    }
    return rc;
}

int QORIODelete(const char* name) {
    if (name == nullptr) return QORIO_ERR_DELETE;
    int idx, val;
    // Truncate first: the space comes back even while a handle keeps them open.
    bool opened = QORIOFileOpen(name, O_WRONLY | O_CREAT | O_TRUNC, idx, val);
    closeFd(idx);
    closeFd(val);
    if (!opened) return QORIO_ERR_DELETE;
    int rc = 1;
    if (::unlink(idxPath(name).c_str()) == 0 && ::unlink(valPath(name).c_str()) == 0) rc = 0;
    QORIODeleteStatEx(name);
    return rc;
}

QORIO* QORIOOpen(const char* name, int mode) {
    if (name == nullptr) return nullptr;
    recoverCompaction(name);
    auto* h = QOR_NEW(QORIO);
    if (h == nullptr) return nullptr;
    initFile(h->idx);
    initFile(h->val);
    int flags = mode == QORIO_MODE_READ ? O_RDONLY : O_RDWR;
    h->name = qor_strdup(name);
    if (h->name == nullptr || !QORIOFileOpen(name, flags, h->idx.fd, h->val.fd)) {
        closeFd(h->idx.fd);
        closeFd(h->val.fd);
        if (h->name != nullptr) QOR_FREE(h->name);
        QOR_FREE(h);
        return nullptr;
    }
    h->magic = QORIO_MAGIC;
    if (QORIOGetStatEx(name) == nullptr) {
        QORIOStatEx* st = QORIOCreateStatEx(name);
        // Without statistics the store is never compacted from this process.
        if (st != nullptr && scanStatistics(h, st) != 0) QORIODeleteStatEx(name);
    }
    return h;
}

int QORIOClose(QORIO* h) {
    if (h == nullptr) return 0;
    h->magic = 0;
    closeFd(h->val.fd);
    closeFd(h->idx.fd);
    QOR_FREE(h->name);
    QOR_FREE(h);
    return 0;
}

int QORIOWrite(QORIO* h, const void* key, uint32_t keyLen, const void* value, uint32_t valueLen) {
    if (!valid(h)) return QORIO_ERR_SEEK;
    if (keyLen > QORIO_MAX_KEY) return QORIO_ERR_WRITE;
    Op op(h);
    Hit hit;
    int rc = QORIOIdxSearch(op, key, keyLen, hit);
    if (rc != 0) return rc;
    if (hit.off != 0) return QORIO_ERR_KEY_EXISTS;
    Entry e;
    e.next = hit.head;
    if ((rc = WriteBuffer(op, key, keyLen, value, valueLen, e.keyOff, e.valOff)) != 0) return rc;
    if (QORIOStatEx* st = statsOf(h)) ++st->pairsWritten;
    uint64_t end;
    if (!fileSize(h->idx.fd, end)) return QORIO_ERR_TELL;
    if (end < QORIO_TABLE_BYTES) return QORIO_ERR_READ;  // the bucket table is cut short
    if (end + QORIO_ENTRY_BYTES > kMaxOffset) return QORIO_ERR_WRITE;
    auto at = static_cast<uint32_t>(end);
    if ((rc = writeEntry(h->idx, at, e)) != 0) return rc;
    if ((rc = writeWord(h->idx, uint64_t{hit.bucket} * 4, at)) != 0) return rc;
    if (QORIOStatEx* st = statsOf(h)) ++st->liveRecords;
    return 0;
}

int QORIORead(QORIO* h, const void* key, uint32_t keyLen, void* buf, uint32_t bufLen,
              uint32_t* storedLen) {
    if (!valid(h)) return QORIO_ERR_SEEK;
    Op op(h);
    Hit hit;
    int rc = QORIOIdxSearch(op, key, keyLen, hit);
    if (rc != 0) return rc;
    if (hit.off == 0) return QORIO_ERR_NOT_FOUND;
    return readBlob(op, hit.e.valOff, buf, buf != nullptr ? bufLen : 0, storedLen, UINT32_MAX);
}

int QORIOUpdate(QORIO* h, const void* key, uint32_t keyLen, const void* value, uint32_t valueLen) {
    if (!valid(h)) return QORIO_ERR_SEEK;
    if (keyLen > QORIO_MAX_KEY) return QORIO_ERR_WRITE;
    Op op(h);
    Hit hit;
    int rc = QORIOIdxSearch(op, key, keyLen, hit);
    if (rc != 0) return rc;
    if (hit.off == 0) return QORIO_ERR_NOT_FOUND;
    Entry e = hit.e;
    if ((rc = WriteBuffer(op, key, keyLen, value, valueLen, e.keyOff, e.valOff)) != 0) return rc;
    if (QORIOStatEx* st = statsOf(h)) ++st->pairsWritten;
    return writeEntry(h->idx, hit.off, e);
}

int QORIOErase(QORIO* h, const void* key, uint32_t keyLen) {
    if (!valid(h)) return QORIO_ERR_SEEK;
    Op op(h);
    Hit hit;
    int rc = QORIOIdxSearch(op, key, keyLen, hit);
    if (rc != 0) return rc;
    if (hit.off == 0) return QORIO_ERR_ERASE;
    // The link word is the first of an entry: relink the predecessor or the head.
    uint64_t at = hit.prev != 0 ? uint64_t{hit.prev} : uint64_t{hit.bucket} * 4;
    if ((rc = writeWord(h->idx, at, hit.e.next)) != 0) return rc;
    if (QORIOStatEx* st = statsOf(h)) --st->liveRecords;
    return 0;
}

int QORIOFirst(QORIO* h, void* keyBuf, uint32_t bufLen, uint32_t* keyLen) {
    if (!valid(h)) return QORIO_ERR_SEEK;
    Op op(h);
    uint32_t bucket = 0, head = 0;
    int rc = scanBuckets(op, 0, bucket, head);
    if (rc < 0) return QORIO_ERR_EMPTY;
    if (rc != 0) return rc;
    Entry e;
    if ((rc = readEntry(op, head, e)) != 0) return rc;
    return readBlob(op, e.keyOff, keyBuf, keyBuf != nullptr ? bufLen : 0, keyLen, QORIO_MAX_KEY);
}

int QORIONext(QORIO* h, const void* key, uint32_t keyLen, void* keyBuf, uint32_t bufLen,
              uint32_t* nextLen) {
    if (!valid(h)) return QORIO_ERR_SEEK;
    Op op(h);
    Hit hit;
    int rc = QORIOIdxSearch(op, key, keyLen, hit);
    if (rc != 0) return rc;
    if (hit.off == 0) return QORIO_ERR_NEXT_KEY;
    uint32_t following = hit.e.next;
    if (following == 0) {
        uint32_t bucket = 0;
        rc = hit.bucket + 1 < QORIO_BUCKETS ? scanBuckets(op, hit.bucket + 1, bucket, following)
                                            : -1;
        if (rc < 0) return QORIO_ERR_NO_MORE;
        if (rc != 0) return rc;
    }
    Entry e;
    if ((rc = readEntry(op, following, e)) != 0) return rc;
    return readBlob(op, e.keyOff, keyBuf, keyBuf != nullptr ? bufLen : 0, nextLen, QORIO_MAX_KEY);
}

// Compacts a table of which less than a tenth of the pairs written still live.
static void QORIOCheckStatAndCompress(QORIO* h) {
    QORIOStatEx* st = statsOf(h);
    if (st != nullptr && st->pairsWritten > 5000 &&
        int64_t{st->liveRecords} * 10 < int64_t{st->pairsWritten}) {
        QORTrace("Compress %s", h->name);
        QORIOCompress(h);
    }
}

int QORIOFlush(QORIO* h) {
    // Writes reach the kernel before each call returns: nothing is held back.
    if (!valid(h)) return QORIO_ERR_FLUSH;
    QORIOCheckStatAndCompress(h);
    return 0;
}

int QORIOCopy(const char* source, const char* target) {
    if (source == nullptr || target == nullptr) return QORIO_ERR_COPY_SOURCE;
    // Deleting the target first would wipe a source copied onto itself.
    if (std::strcmp(source, target) == 0) return QORIO_ERR_COPY_TARGET;
    QORIO* s = QORIOOpen(source, QORIO_MODE_READ);
    if (s == nullptr) return QORIO_ERR_COPY_SOURCE;
    QORIODelete(target);
    int rc = QORIOCreate(target, 0, 0);
    if (rc == 0) {
        QORIO* t = QORIOOpen(target, 1);
        if (t != nullptr) {
            rc = copyRecords(s, t);
            QORIOClose(t);
        } else {
            rc = QORIO_ERR_COPY_TARGET;
        }
    }
    if (rc != 0) QORIODelete(target);
    QORIOClose(s);
    return rc;
}

int QORIORename(const char* oldName, const char* newName) {
    if (oldName == nullptr || newName == nullptr) return -1;
    if (renamePair(oldName, newName, QORIO_STEP_RENAME_IDX, QORIO_STEP_RENAME_VAL) != 0) return -1;
    moveStats(oldName, newName);
    return 0;
}

int QORIOCompress(QORIO* h) {
    if (h == nullptr || h->name == nullptr) return QORIO_ERR_SEEK;
    const char* name = h->name;
    std::string tmp = std::string(name) + ".tmp";
    std::string old = std::string(name) + ".old";
    bool wasValid = valid(h);
    if (wasValid) {
        closeFd(h->idx.fd);
        closeFd(h->val.fd);
    }
    // The live files are moved aside, never deleted, until the copy is in
    // place; any failure before that puts them back.
    int rc = faulted(QORIO_STEP_COPY) ? QORIO_ERR_COPY_TARGET : QORIOCopy(name, tmp.c_str());
    if (rc == 0) {
        if (renamePair(name, old.c_str(), QORIO_STEP_ASIDE_IDX, QORIO_STEP_ASIDE_VAL) != 0) {
            rc = -1;
        } else if (renamePair(tmp.c_str(), name, QORIO_STEP_INTO_IDX, QORIO_STEP_INTO_VAL) != 0) {
            rc = -1;
            renamePair(old.c_str(), name, 0, 0);
        } else {
            // The name's statistics become those of the copy.
            moveStats(tmp.c_str(), name);
            QORIODelete(old.c_str());
        }
        if (rc != 0) QORIODelete(tmp.c_str());
    }
    if (wasValid) {
        if (faulted(QORIO_STEP_REOPEN) || !QORIOFileOpen(name, O_RDWR, h->idx.fd, h->val.fd)) {
            closeFd(h->idx.fd);
            closeFd(h->val.fd);
            h->magic = 0;
        }
    }
    if (rc != 0) QORTrace("Could not compress %s", name);
    return rc;
}

int QORIOStat(QORIO* h, QORIOStatReport* report) {
    if (report == nullptr) return 0;
    report->buckets = static_cast<int>(QORIO_BUCKETS);
    report->usedBuckets = 0;
    report->records = 0;
    if (!valid(h)) return 0;
    Op op(h);
    std::vector<unsigned char> table(QORIO_TABLE_BYTES, 0);
    readFull(h->idx.fd, table.data(), table.size(), 0);
    for (uint32_t b = 0; b < QORIO_BUCKETS; ++b) {
        uint32_t cur = get32(&table[4 * b]);
        if (cur == 0) continue;
        ++report->usedBuckets;
        int chain = 0;
        ChainGuard guard(op);
        while (cur != 0 && guard.step() == 0) {
            Entry e;
            if (readEntry(op, cur, e) != 0) break;
            ++chain;
            cur = e.next;
        }
        report->records += chain;
        if (chain > report->longestChain) report->longestChain = chain;
    }
    return 0;
}
