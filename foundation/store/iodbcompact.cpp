#include "foundation/store/iodbcompact.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

#include "foundation/runtime/qorcoding.h"
#include "foundation/runtime/qortrace.h"
#include "foundation/store/iodbfile.h"
#include "foundation/store/iodbindex.h"
#include "foundation/store/iodbkey.h"
#include "foundation/store/iodbmap.h"
#include "foundation/store/iodbstat.h"

namespace qor::iodb {

namespace {

QORIOFaultHook g_fault = nullptr;

// Renames both files of a store; when the value file cannot follow, the index
// file goes back so the store stays whole under its old name.
int renamePair(const char* from, const char* to, int stepIdx, int stepVal) {
    std::string fi = idxPath(from), ti = idxPath(to);
    if (faulted(stepIdx) || std::rename(fi.c_str(), ti.c_str()) != 0) return -1;
    if (faulted(stepVal) || std::rename(valPath(from).c_str(), valPath(to).c_str()) != 0) {
        std::rename(ti.c_str(), fi.c_str());
        return -1;
    }
    return 0;
}

// The new files of a copy, built in order and written in a few large writes.
struct CopyPlan {
    std::vector<unsigned char> val;      // value-file bytes not yet written
    uint64_t valWritten = 0;             // bytes of the value file already written
    std::vector<uint32_t> heads;         // bucket table
    std::vector<unsigned char> entries;  // index entries
    std::vector<Link> bucketKeys;        // keys copied so far of the current bucket
    uint32_t records = 0;
};

constexpr size_t kWriteChunk = size_t{4} << 20;

bool flushVal(int fd, CopyPlan& plan) {
    if (plan.val.empty()) return true;
    iovec v{plan.val.data(), plan.val.size()};
    if (!writeAllV(fd, &v, 1, plan.valWritten)) return false;
    plan.valWritten += plan.val.size();
    plan.val.clear();
    return true;
}

void appendBlob(CopyPlan& plan, const unsigned char* bytes, uint32_t len) {
    const size_t at = plan.val.size();
    plan.val.resize(at + 4 + len);
    PutBE32(plan.val.data() + at, len);
    // A plain copy out of the mapping: a fault here leaves the plan whole.
    if (len > 0) std::memcpy(plan.val.data() + at + 4, bytes, len);
}

// Lays out every record of s, in enumeration order (ascending bucket, newest
// first), exactly as a First/Next/Read/Write loop into the empty target t
// would: the value file gets key and value blobs one after another, each
// write's entry goes in front of its bucket's chain.
int copyRecords(Op& op, int targetVal, CopyPlan& plan) {
    uint32_t bucket = 0, head = 0;
    for (uint32_t from = 0;; from = bucket + 1) {
        int rc = scanBuckets(op, from, bucket, head);
        if (rc < 0) return 0;
        if (rc != 0) return rc;
        plan.bucketKeys.clear();
        ChainGuard guard(op);
        for (uint32_t cur = head; cur != 0;) {
            Entry e;
            const unsigned char *key, *value;
            uint32_t klen, vlen;
            if ((rc = guard.step()) != 0 || (rc = readEntry(op, cur, e)) != 0 ||
                (rc = blobAt(op, e.keyOff, key, klen, QORIO_MAX_KEY)) != 0 ||
                (rc = blobAt(op, e.valOff, value, vlen, UINT32_MAX)) != 0)
                return rc;
            // A key met twice (a damaged chain) is refused as the write would.
            const uint32_t fp = fingerprint(key, klen);
            for (const Link& seen : plan.bucketKeys) {
                const unsigned char* other;
                uint32_t olen;
                if (seen.fp == fp && blobAt(op, seen.keyOff, other, olen, QORIO_MAX_KEY) == 0 &&
                    IODBKeyEqual(other, olen, key, klen) != 0)
                    return QORIO_ERR_KEY_EXISTS;
            }
            plan.bucketKeys.push_back({cur, e.keyOff, fp});
            const uint64_t keyOff = plan.valWritten + plan.val.size();
            if (keyOff + 8 + klen + vlen > kMaxOffset) return QORIO_ERR_WRITE;
            const uint64_t at = QORIO_TABLE_BYTES + uint64_t{plan.records} * QORIO_ENTRY_BYTES;
            if (at + QORIO_ENTRY_BYTES > kMaxOffset) return QORIO_ERR_WRITE;
            appendBlob(plan, key, klen);
            appendBlob(plan, value, vlen);
            const size_t ep = plan.entries.size();
            plan.entries.resize(ep + QORIO_ENTRY_BYTES);
            ByteWriter w({plan.entries.data() + ep, QORIO_ENTRY_BYTES});
            w.be32(plan.heads[bucket]);
            w.be32(static_cast<uint32_t>(keyOff));
            w.be32(static_cast<uint32_t>(keyOff + 4 + klen));
            plan.heads[bucket] = static_cast<uint32_t>(at);
            ++plan.records;
            if (plan.val.size() >= kWriteChunk && !flushVal(targetVal, plan))
                return QORIO_ERR_WRITE;
            cur = e.next;
        }
    }
}

// Writes what copyRecords laid out into the target's files.
int writePlan(QORIO* t, CopyPlan& plan) {
    if (!flushVal(t->valFd, plan)) return QORIO_ERR_WRITE;
    std::vector<unsigned char> table(QORIO_TABLE_BYTES);
    for (uint32_t b = 0; b < QORIO_BUCKETS; ++b) PutBE32(table.data() + 4 * b, plan.heads[b]);
    iovec v[2] = {{table.data(), table.size()}, {plan.entries.data(), plan.entries.size()}};
    if (!writeAllV(t->idxFd, v, 2, 0)) return QORIO_ERR_WRITE;
    if (QORIOStatEx* st = QORIOGetStatEx(t->name)) {
        st->pairsWritten = static_cast<int>(plan.records);
        st->liveRecords = static_cast<int>(plan.records);
    }
    return 0;
}

}  // namespace

bool faulted(int step) {
    return step > 0 && g_fault != nullptr && g_fault(step) != 0;
}

// A compaction that stopped half way leaves the live files under
// "<name>.old": when the copy had been moved in whole, the old files are what
// is left to delete; otherwise they go back under the name. A copy or a
// create cut short leaves "<name>.tmp.*" or "<name>.idx.new" behind, which
// no table owns.
void recoverLeftovers(const char* name) {
    const std::string old = std::string(name) + ".old";
    const std::string tmp = std::string(name) + ".tmp";
    const bool oldIdx = ownRegularFile(idxPath(old.c_str()));
    const bool oldVal = ownRegularFile(valPath(old.c_str()));
    if (oldIdx || oldVal) {
        if (!(ownRegularFile(idxPath(name)) && ownRegularFile(valPath(name)))) {
            if (oldIdx) std::rename(idxPath(old.c_str()).c_str(), idxPath(name).c_str());
            if (oldVal) std::rename(valPath(old.c_str()).c_str(), valPath(name).c_str());
            QORTrace("Restored %s after an interrupted compaction", name);
        }
    }
    // Unlinking never touches what a planted link points at.
    for (const std::string& leftover :
         {idxPath(old.c_str()), valPath(old.c_str()), idxPath(tmp.c_str()), valPath(tmp.c_str()),
          idxPath(tmp.c_str()) + ".new", idxPath(name) + ".new"})
        ::unlink(leftover.c_str());
}

// Compacts a table of which less than a tenth of the pairs written still live.
void QORIOCheckStatAndCompress(QORIO* h) {
    QORIOStatEx* st = QORIOGetStatEx(h->name);
    if (st != nullptr && st->pairsWritten > 5000 &&
        int64_t{st->liveRecords} * 10 < int64_t{st->pairsWritten}) {
        QORTrace("Compress %s", h->name);
        (void)QORIOCompress(h);
    }
}

}  // namespace qor::iodb

void QORIOSetFaultHook(QORIOFaultHook hook) {
    qor::iodb::g_fault = hook;
}

int QORIOCopy(const char* source, const char* target) {
    if (source == nullptr || target == nullptr) return QORIO_ERR_COPY_SOURCE;
    // Deleting the target first would wipe a source copied onto itself.
    if (std::strcmp(source, target) == 0) return QORIO_ERR_COPY_TARGET;
    qor::UniquePtr<QORIO> s{QORIOOpen(source, QORIO_MODE_READ)};
    if (s == nullptr) return QORIO_ERR_COPY_SOURCE;
    (void)QORIODelete(target);
    int rc = QORIOCreate(target, 0, 0);
    if (rc == 0) {
        qor::UniquePtr<QORIO> t{QORIOOpen(target, 1)};
        if (t == nullptr) {
            rc = QORIO_ERR_COPY_TARGET;
        } else {
            using namespace qor::iodb;
            CopyPlan plan;
            plan.heads.assign(QORIO_BUCKETS, 0);
            Op op(s.get());
            rc = guarded([&] { return copyRecords(op, t->valFd, plan); });
            if (rc == 0) rc = writePlan(t.get(), plan);
        }
    }
    if (rc != 0) (void)QORIODelete(target);
    return rc;
}

int QORIORename(const char* oldName, const char* newName) {
    using namespace qor::iodb;
    if (oldName == nullptr || newName == nullptr) return -1;
    if (renamePair(oldName, newName, QORIO_STEP_RENAME_IDX, QORIO_STEP_RENAME_VAL) != 0) return -1;
    moveStats(oldName, newName);
    return 0;
}

int QORIOCompress(QORIO* h) {
    using namespace qor::iodb;
    if (h == nullptr || h->name == nullptr) return QORIO_ERR_SEEK;
    const char* name = h->name;
    std::string tmp = std::string(name) + ".tmp";
    std::string old = std::string(name) + ".old";
    bool wasValid = valid(h);
    if (wasValid) {
        detach(h->shared);
        closeFd(h->idxFd);
        closeFd(h->valFd);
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
            (void)QORIODelete(old.c_str());
        }
        if (rc != 0) (void)QORIODelete(tmp.c_str());
    }
    if (wasValid) {
        if (faulted(QORIO_STEP_REOPEN) || !QORIOFileOpen(name, O_RDWR, h->idxFd, h->valFd) ||
            (h->shared = attach(h->idxFd, h->valFd, true)) == nullptr) {
            closeFd(h->idxFd);
            closeFd(h->valFd);
            h->magic = 0;
        }
    }
    if (rc != 0) QORTrace("Could not compress %s", name);
    return rc;
}
