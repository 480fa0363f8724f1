#include "foundation/store/iodbstat.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/runtime/qorcoding.h"
#include "foundation/runtime/qormem.h"
#include "foundation/store/iodbindex.h"

QORIOStatEx* pDbStats = nullptr;
QORIOStatEx* pDbStatsTail = nullptr;

namespace qor::iodb {

namespace {

void clampInt(uint64_t v, int& out) {
    out = v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

}  // namespace

QORIOStatEx* findStats(const char* name) {
    if (name == nullptr) return nullptr;
    for (QORIOStatEx* e = pDbStats; e != nullptr; e = e->next)
        if (std::strcmp(e->name, name) == 0) return e;
    return nullptr;
}

QORIOStatEx* statsOf(const QORIO* h) {
    return findStats(h->name);
}

namespace {

// The part of a first open's statistics scan that needs the value file: the
// lengths of the values live at the open. Values are never overwritten, so
// they read the same whenever they are read; until then the entry's
// pairsWritten holds only what was counted since the open.
struct Pending {
    std::string name;
    Shared* shared = nullptr;  // the files as opened (a reference held)
    std::vector<uint32_t> valOffs;
    uint64_t entries = 0;
    uint64_t valSize = 0;
    uint64_t keySum = 0;
};

std::vector<Pending>& pendings() {
    static std::vector<Pending> all;
    return all;
}

}  // namespace

void dropPending(const char* name) {
    if (name == nullptr) return;
    auto& all = pendings();
    for (auto it = all.begin(); it != all.end(); ++it) {
        if (it->name != name) continue;
        detach(it->shared);
        all.erase(it);
        return;
    }
}

namespace {

int sumValues(const Pending& p, uint64_t& sum) {
    const unsigned char* base = p.shared->val.base;
    for (uint32_t off : p.valOffs) {
        // Within the file as it was at the open, as the scan would have read it.
        if (uint64_t{off} + 4 > p.valSize) return QORIO_ERR_READ;
        sum += uint64_t{GetBE32(base + off)} + 4;
    }
    return 0;
}

}  // namespace

// Ends the scan of name when part of it is still due: false when it fails
// (the name then has no statistics, as when the scan fails at the open).
bool finishPending(const char* name) {
    if (name == nullptr) return true;
    auto& all = pendings();
    auto it =
        std::find_if(all.begin(), all.end(), [&](const Pending& p) { return p.name == name; });
    if (it == all.end()) return true;
    uint64_t sum = it->keySum;
    const int rc = guarded([&] { return sumValues(*it, sum); });
    const uint64_t live = it->valOffs.size(), entries = it->entries, valSize = it->valSize;
    dropPending(name);
    QORIOStatEx* st = findStats(name);
    if (st == nullptr) return false;
    if (rc != 0) {
        QORIODeleteStatEx(name);
        return false;
    }
    uint64_t pairs = entries;
    const uint64_t average = sum / live;
    if (average != 0) pairs = std::max(valSize / average, entries);
    clampInt(pairs + static_cast<uint64_t>(std::max(st->pairsWritten, 0)), st->pairsWritten);
    return true;
}

namespace {

// Walks every chain of the index once: the live entries, their key blobs'
// sizes (from the offsets alone) and where their values lie.
int walkChains(Op& op, uint64_t entries, Pending& p) {
    const unsigned char* table = op.idxAt(0, QORIO_TABLE_BYTES);
    if (table == nullptr) return QORIO_ERR_READ;
    for (uint32_t b = 0; b < QORIO_BUCKETS; ++b) {
        for (uint32_t cur = GetBE32(table + 4 * b); cur != 0;) {
            // Every entry sits in one chain: more steps than entries is a cycle.
            if (p.valOffs.size() >= entries) return QORIO_ERR_READ;
            Entry e;
            if (readEntry(op, cur, e) != 0) return QORIO_ERR_READ;
            p.keySum += static_cast<uint32_t>(e.valOff - e.keyOff);
            p.valOffs.push_back(e.valOff);
            cur = e.next;
        }
    }
    return 0;
}

}  // namespace

// The byte sum of the live pairs gives an average pair size, from which the
// size of the value file tells how many pairs were ever written. The index
// is walked at the open; the value lengths are summed when the statistics
// are first needed (a flush's compaction check, QORIOGetStatEx), so that an
// open reads the index only.
int scanStatistics(QORIO* h, QORIOStatEx* st) {
    Op op(h);
    st->pairsWritten = 0;
    st->liveRecords = 0;
    st->buckets = static_cast<int>(QORIO_BUCKETS);
    dropPending(h->name);
    Pending p;
    p.name = h->name;
    if (!op.entryCount(p.entries) || !op.valBytes(p.valSize)) return QORIO_ERR_READ;
    if (p.entries >= kChainsFrom && !op.s.chains.on) enableChains(op.s);
    p.valOffs.reserve(p.entries);
    const int rc = guarded([&] { return walkChains(op, p.entries, p); });
    if (rc != 0) return rc;
    clampInt(p.valOffs.size(), st->liveRecords);
    if (p.valOffs.empty()) {
        clampInt(p.entries, st->pairsWritten);
        return 0;
    }
    p.shared = h->shared;
    ++p.shared->refs;
    pendings().push_back(std::move(p));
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

}  // namespace qor::iodb

QORIOStatEx* QORIOGetStatEx(const char* name) {
    if (!qor::iodb::finishPending(name)) return nullptr;
    return qor::iodb::findStats(name);
}

QORIOStatEx* QORIOCreateStatEx(const char* name) {
    if (name == nullptr) return nullptr;
    // The counters are the caller's to set from here on.
    qor::iodb::dropPending(name);
    if (QORIOStatEx* e = qor::iodb::findStats(name)) return e;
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
    qor::iodb::dropPending(name);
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

namespace qor::iodb {
namespace {

void statChains(Op& op, QORIOStatReport* report) {
    const unsigned char* table = op.idxAt(0, QORIO_TABLE_BYTES);
    if (table == nullptr) return;
    for (uint32_t b = 0; b < QORIO_BUCKETS; ++b) {
        uint32_t cur = qor::GetBE32(table + 4 * b);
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
}

}  // namespace
}  // namespace qor::iodb

int QORIOStat(QORIO* h, QORIOStatReport* report) {
    using namespace qor::iodb;
    if (report == nullptr) return 0;
    report->buckets = static_cast<int>(QORIO_BUCKETS);
    report->usedBuckets = 0;
    report->records = 0;
    if (!valid(h)) return 0;
    Op op(h);
    // Read errors end the walk where they happen; the report keeps what was counted.
    (void)guarded([&] {
        statChains(op, report);
        return 0;
    });
    return 0;
}
