// The record store's operations; file access, index format, statistics and
// compaction are in iodbfile, iodbindex, iodbstat and iodbcompact.
#include "foundation/store/iodbapi.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

#include "foundation/runtime/qormem.h"
#include "foundation/runtime/qortrace.h"
#include "foundation/store/iodbcompact.h"
#include "foundation/store/iodbfile.h"
#include "foundation/store/iodbindex.h"
#include "foundation/store/iodbmap.h"
#include "foundation/store/iodbstat.h"

using namespace qor::iodb;

namespace {

// One file of a store as create finds it.
struct Found {
    bool present = false;
    bool readable = false;  // opened: a regular file, not a link
    uint64_t size = 0;
};

Found probe(const std::string& path) {
    Found f;
    int fd = openRecordFile(path, O_RDONLY);
    if (fd < 0) {
        f.present = errno != ENOENT;
        return f;
    }
    f.present = f.readable = fileSize(fd, f.size);
    closeFd(fd);
    return f;
}

// Writes the empty bucket table aside and moves it into place, so that a
// create cut short by a kill or a full disk leaves no table rather than a
// short one: 0, 1 when the table cannot be written, QORIO_ERR_CREATE.
int createFiles(const char* name) {
    const std::string idx = idxPath(name), val = valPath(name), scratch = idx + ".new";
    struct stat st;
    if (::lstat(idx.c_str(), &st) == 0) forgetInode(st.st_dev, st.st_ino);
    // From here on there is no table until the rename: the index goes first.
    if (::unlink(idx.c_str()) != 0 && errno != ENOENT) return QORIO_ERR_CREATE;
    ::unlink(scratch.c_str());
    int fd = openRecordFile(scratch, O_WRONLY | O_CREAT | O_EXCL);
    if (fd < 0) return QORIO_ERR_CREATE;
    std::vector<unsigned char> zeros(QORIO_TABLE_BYTES, 0);
    iovec v{zeros.data(), zeros.size()};
    int rc = writeAllV(fd, &v, 1, 0) ? 0 : 1;
    closeFd(fd);
    if (rc == 0) {
        fd = openRecordFile(val, O_WRONLY | O_CREAT | O_TRUNC);
        forgetFd(fd);
        if (fd < 0 || ::rename(scratch.c_str(), idx.c_str()) != 0) rc = QORIO_ERR_CREATE;
        closeFd(fd);
    }
    if (rc != 0) ::unlink(scratch.c_str());
    return rc;
}

}  // namespace

int QORIOCreate(const char* name, int sizeHint1, int sizeHint2) {
    (void)sizeHint1;
    (void)sizeHint2;
    if (name == nullptr) return QORIO_ERR_CREATE;
    recoverLeftovers(name);
    const Found idx = probe(idxPath(name)), val = probe(valPath(name));
    if (idx.readable && val.readable && idx.size >= QORIO_TABLE_BYTES) return QORIO_ERR_EXISTS;
    // Half a store, or one whose index was cut short, is created anew; a file
    // this process cannot read, or a link, is not its to replace.
    if ((idx.present && !idx.readable) || (val.present && !val.readable)) return QORIO_ERR_CREATE;
    const int rc = createFiles(name);
    if (rc != 0) return rc;
    if (QORIOStatEx* st = QORIOCreateStatEx(name)) {
        st->pairsWritten = 0;
        st->liveRecords = 0;
        st->buckets = static_cast<int>(QORIO_BUCKETS);
    }
    return 0;
}

int QORIODelete(const char* name) {
    if (name == nullptr) return QORIO_ERR_DELETE;
    int idx, val;
    // Truncate first: the space comes back even while a handle keeps them
    // open. The index goes first, so a delete cut short leaves an index too
    // short to open as a table.
    bool opened = QORIOFileOpen(name, O_WRONLY | O_CREAT | O_TRUNC, idx, val);
    forgetFd(idx);
    forgetFd(val);
    closeFd(idx);
    closeFd(val);
    if (!opened) return QORIO_ERR_DELETE;
    int rc = 1;
    if (::unlink(idxPath(name).c_str()) == 0 && ::unlink(valPath(name).c_str()) == 0) rc = 0;
    QORIODeleteStatEx(name);
    return rc;
}

QORIO* qor::OpenStore(const char* name, int mode, int* status) {
    int ignored;
    int& rc = status != nullptr ? *status : ignored;
    rc = EINVAL;
    if (name == nullptr) return nullptr;
    recoverLeftovers(name);
    auto* h = QOR_NEW(QORIO);
    if (h == nullptr) {
        rc = ENOMEM;
        return nullptr;
    }
    h->idxFd = -1;
    h->valFd = -1;
    qor::UniquePtr<QORIO> owned{h};
    h->name = qor_strdup(name);
    if (h->name == nullptr) {
        rc = ENOMEM;
        return nullptr;
    }
    h->writable = mode != QORIO_MODE_READ;
    const int flags = mode == QORIO_MODE_READ ? O_RDONLY : O_RDWR;
    if (!QORIOFileOpen(name, flags, h->idxFd, h->valFd)) {
        rc = errno;
        return nullptr;
    }
    // An index shorter than its bucket table is no table: a create or delete
    // was cut short. It stays refused until it is created anew.
    uint64_t size = 0;
    if (!fileSize(h->idxFd, size) || size < QORIO_TABLE_BYTES) {
        rc = QORIO_ERR_READ;
        return nullptr;
    }
    h->shared = attach(h->idxFd, h->valFd, h->writable != 0);
    if (h->shared == nullptr) {
        rc = errno != 0 ? errno : ENOMEM;
        return nullptr;
    }
    h->magic = QORIO_MAGIC;
    if (findStats(name) == nullptr) {
        QORIOStatEx* st = QORIOCreateStatEx(name);
        // Without statistics the store is never compacted from this process.
        if (st != nullptr && scanStatistics(h, st) != 0) QORIODeleteStatEx(name);
    }
    rc = 0;
    return owned.release();
}

bool qor::StoreStillAt(const QORIO* h, const char* name) {
    if (!valid(h) || name == nullptr) return false;
    struct stat st;
    return ::stat(idxPath(name).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           st.st_dev == h->shared->idx.dev && st.st_ino == h->shared->idx.ino &&
           static_cast<uint64_t>(st.st_size) >= QORIO_TABLE_BYTES;
}

QORIO* QORIOOpen(const char* name, int mode) {
    int status = 0;
    QORIO* h = qor::OpenStore(name, mode, &status);
    if (h == nullptr && status == QORIO_ERR_READ) errno = EINVAL;
    return h;
}

int QORIOClose(QORIO* h) {
    if (h == nullptr) return 0;
    h->magic = 0;
    detach(h->shared);
    closeFd(h->valFd);
    closeFd(h->idxFd);
    if (h->name != nullptr) QOR_FREE(h->name);
    QOR_FREE(h);
    return 0;
}

namespace {

// The pair appended as a new entry at the head of the searched chain.
int addPair(Op& op, const Hit& hit, const void* key, uint32_t keyLen, const void* value,
            uint32_t valueLen) {
    Entry e;
    e.next = hit.head;
    int rc;
    if ((rc = WriteBuffer(op, key, keyLen, value, valueLen, e.keyOff, e.valOff)) != 0) return rc;
    if (QORIOStatEx* st = statsOf(op.h)) ++st->pairsWritten;
    uint32_t at = 0;
    if ((rc = appendEntry(op, e, at)) != 0) return rc;
    if ((rc = writeIdxWord(op, uint64_t{hit.bucket} * 4, at)) != 0) return rc;
    hintWritten(op, hit, at, e.keyOff);
    if (QORIOStatEx* st = statsOf(op.h)) ++st->liveRecords;
    return 0;
}

// The found entry pointed at the pair appended anew; it keeps its place.
int replacePair(Op& op, const Hit& hit, const void* key, uint32_t keyLen, const void* value,
                uint32_t valueLen) {
    Entry e = hit.e;
    int rc;
    if ((rc = WriteBuffer(op, key, keyLen, value, valueLen, e.keyOff, e.valOff)) != 0) return rc;
    if (QORIOStatEx* st = statsOf(op.h)) ++st->pairsWritten;
    if ((rc = writeEntry(op, hit.off, e)) != 0) return rc;
    hintUpdated(op, hit, e.keyOff);
    return 0;
}

int writeImpl(QORIO* h, const void* key, uint32_t keyLen, const void* value, uint32_t valueLen) {
    Op op(h);
    Hit hit;
    int rc = QORIOIdxSearch(op, key, keyLen, hit);
    if (rc != 0) return rc;
    if (hit.off != 0) return QORIO_ERR_KEY_EXISTS;
    return addPair(op, hit, key, keyLen, value, valueLen);
}

int readImpl(QORIO* h, const void* key, uint32_t keyLen, void* buf, uint32_t bufLen,
             uint32_t* storedLen) {
    Op op(h);
    Hit hit;
    int rc = QORIOIdxSearch(op, key, keyLen, hit);
    if (rc != 0) return rc;
    if (hit.off == 0) return QORIO_ERR_NOT_FOUND;
    return readBlob(op, hit.e.valOff, buf, buf != nullptr ? bufLen : 0, storedLen, UINT32_MAX);
}

int updateImpl(QORIO* h, const void* key, uint32_t keyLen, const void* value, uint32_t valueLen) {
    Op op(h);
    Hit hit;
    int rc = QORIOIdxSearch(op, key, keyLen, hit);
    if (rc != 0) return rc;
    if (hit.off == 0) return QORIO_ERR_NOT_FOUND;
    return replacePair(op, hit, key, keyLen, value, valueLen);
}

int putImpl(QORIO* h, const void* key, uint32_t keyLen, const void* value, uint32_t valueLen) {
    Op op(h);
    Hit hit;
    int rc = QORIOIdxSearch(op, key, keyLen, hit);
    if (rc != 0) return rc;
    return hit.off != 0 ? replacePair(op, hit, key, keyLen, value, valueLen)
                        : addPair(op, hit, key, keyLen, value, valueLen);
}

int eraseImpl(QORIO* h, const void* key, uint32_t keyLen) {
    Op op(h);
    Hit hit;
    int rc = QORIOIdxSearch(op, key, keyLen, hit);
    if (rc != 0) return rc;
    if (hit.off == 0) return QORIO_ERR_ERASE;
    // The link word is the first of an entry: relink the predecessor or the head.
    uint64_t at = hit.prev != 0 ? uint64_t{hit.prev} : uint64_t{hit.bucket} * 4;
    if ((rc = writeIdxWord(op, at, hit.e.next)) != 0) return rc;
    hintErased(op, hit);
    if (QORIOStatEx* st = statsOf(h)) --st->liveRecords;
    return 0;
}

// An enumeration hands out an entry only when a search for its key finds that
// very entry, in the bucket walked, at the place after the one before it. One
// changed index byte can send a chain into another bucket's chain or back on
// itself; without the check such a key comes round again and again.
int checkedEntry(Op& op, uint32_t off, uint32_t bucket, uint32_t pos, Entry& e) {
    int rc = readEntry(op, off, e);
    if (rc != 0) return rc;
    uint32_t len = 0;
    unsigned char key[QORIO_MAX_KEY];
    if ((rc = readBlob(op, e.keyOff, key, sizeof key, &len, QORIO_MAX_KEY)) != 0) return rc;
    Hit again;
    if ((rc = QORIOIdxSearch(op, key, len, again, true)) != 0) return rc;
    if (again.off != off || again.bucket != bucket || again.pos != pos) {
        QORTrace("Store %s: a damaged index links to an entry out of its place",
                 op.h->name != nullptr ? op.h->name : "");
        return QORIO_ERR_READ;
    }
    return 0;
}

int firstImpl(QORIO* h, void* keyBuf, uint32_t bufLen, uint32_t* keyLen) {
    Op op(h);
    uint32_t bucket = 0, head = 0;
    int rc = scanBuckets(op, 0, bucket, head);
    if (rc < 0) return QORIO_ERR_EMPTY;
    if (rc != 0) return rc;
    Entry e;
    if ((rc = checkedEntry(op, head, bucket, 0, e)) != 0) return rc;
    return readBlob(op, e.keyOff, keyBuf, keyBuf != nullptr ? bufLen : 0, keyLen, QORIO_MAX_KEY);
}

int nextImpl(QORIO* h, const void* key, uint32_t keyLen, void* keyBuf, uint32_t bufLen,
             uint32_t* nextLen) {
    Op op(h);
    Hit hit;
    int rc = QORIOIdxSearch(op, key, keyLen, hit, true);
    if (rc != 0) return rc;
    if (hit.off == 0) return QORIO_ERR_NEXT_KEY;
    uint32_t following = hit.e.next, bucket = hit.bucket, pos = hit.pos + 1;
    if (following == 0) {
        rc = scanBuckets(op, hit.bucket + 1, bucket, following);
        if (rc < 0) return QORIO_ERR_NO_MORE;
        if (rc != 0) return rc;
        pos = 0;
    }
    Entry e;
    if ((rc = checkedEntry(op, following, bucket, pos, e)) != 0) return rc;
    return readBlob(op, e.keyOff, keyBuf, keyBuf != nullptr ? bufLen : 0, nextLen, QORIO_MAX_KEY);
}

}  // namespace

// Each operation runs under the fault guard: a file that another process cut
// short under the mapping reads as damage (1011), as a short read would.
int QORIOWrite(QORIO* h, const void* key, uint32_t keyLen, const void* value, uint32_t valueLen) {
    if (!valid(h)) return QORIO_ERR_SEEK;
    if (keyLen > QORIO_MAX_KEY) return QORIO_ERR_WRITE;
    return guarded([&] { return writeImpl(h, key, keyLen, value, valueLen); });
}

int QORIORead(QORIO* h, const void* key, uint32_t keyLen, void* buf, uint32_t bufLen,
              uint32_t* storedLen) {
    if (!valid(h)) return QORIO_ERR_SEEK;
    return guarded([&] { return readImpl(h, key, keyLen, buf, bufLen, storedLen); });
}

int QORIOUpdate(QORIO* h, const void* key, uint32_t keyLen, const void* value, uint32_t valueLen) {
    if (!valid(h)) return QORIO_ERR_SEEK;
    if (keyLen > QORIO_MAX_KEY) return QORIO_ERR_WRITE;
    return guarded([&] { return updateImpl(h, key, keyLen, value, valueLen); });
}

int qor::StorePut(QORIO* h, const void* key, uint32_t keyLen, const void* value,
                  uint32_t valueLen) {
    if (!valid(h)) return QORIO_ERR_SEEK;
    if (keyLen > QORIO_MAX_KEY) return QORIO_ERR_WRITE;
    return guarded([&] { return putImpl(h, key, keyLen, value, valueLen); });
}

int QORIOErase(QORIO* h, const void* key, uint32_t keyLen) {
    if (!valid(h)) return QORIO_ERR_SEEK;
    return guarded([&] { return eraseImpl(h, key, keyLen); });
}

int QORIOFirst(QORIO* h, void* keyBuf, uint32_t bufLen, uint32_t* keyLen) {
    if (!valid(h)) return QORIO_ERR_SEEK;
    return guarded([&] { return firstImpl(h, keyBuf, bufLen, keyLen); });
}

int QORIONext(QORIO* h, const void* key, uint32_t keyLen, void* keyBuf, uint32_t bufLen,
              uint32_t* nextLen) {
    if (!valid(h)) return QORIO_ERR_SEEK;
    return guarded([&] { return nextImpl(h, key, keyLen, keyBuf, bufLen, nextLen); });
}

int QORIOFlush(QORIO* h) {
    // Writes reach the kernel before each call returns: nothing is held back.
    if (!valid(h)) return QORIO_ERR_FLUSH;
    QORIOCheckStatAndCompress(h);
    return 0;
}
