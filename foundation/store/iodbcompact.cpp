#include "foundation/store/iodbcompact.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "foundation/runtime/qortrace.h"
#include "foundation/store/iodbfile.h"
#include "foundation/store/iodbindex.h"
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
    QORIOStatEx* st = statsOf(h);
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
        rc = t != nullptr ? qor::iodb::copyRecords(s.get(), t.get()) : QORIO_ERR_COPY_TARGET;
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
            (void)QORIODelete(old.c_str());
        }
        if (rc != 0) (void)QORIODelete(tmp.c_str());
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
