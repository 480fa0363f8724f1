#include "foundation/store/iodbstat.h"

#include <algorithm>
#include <climits>
#include <cstring>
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

QORIOStatEx* statsOf(const QORIO* h) {
    return QORIOGetStatEx(h->name);
}

namespace {

// Walks every chain once. With chains kept for the store, each is learnt on
// the way (the keys lie beside the value lengths the sum needs anyway).
int scanChains(Op& op, uint64_t entries, uint64_t& live, uint64_t& sum) {
    const unsigned char* table = op.idxAt(0, QORIO_TABLE_BYTES);
    if (table == nullptr) return QORIO_ERR_READ;
    Chains& chains = op.s.chains;
    for (uint32_t b = 0; b < QORIO_BUCKETS; ++b) {
        std::vector<Link>* links = chains.on ? &chains.links[b] : nullptr;
        if (links != nullptr) links->clear();
        bool learnt = links != nullptr;
        for (uint32_t cur = GetBE32(table + 4 * b); cur != 0;) {
            // Every entry sits in one chain: more steps than entries is a cycle.
            if (++live > entries) return QORIO_ERR_READ;
            Entry e;
            if (readEntry(op, cur, e) != 0) return QORIO_ERR_READ;
            const unsigned char* p = op.valAt(e.valOff, 4);
            if (p == nullptr) return QORIO_ERR_READ;
            sum += static_cast<uint32_t>(e.valOff - e.keyOff);
            sum += uint64_t{GetBE32(p)} + 4;
            if (learnt) {
                const unsigned char* k = op.valAt(e.keyOff, 4);
                const uint32_t len = k != nullptr ? GetBE32(k) : 0;
                if (k == nullptr || len > QORIO_MAX_KEY ||
                    (k = op.valAt(e.keyOff, uint64_t{4} + len)) == nullptr)
                    learnt = false;
                else
                    links->push_back({cur, e.keyOff, fingerprint(k + 4, len)});
            }
            cur = e.next;
        }
        if (chains.on) chains.known[b] = learnt ? 1 : 0;
    }
    return 0;
}

}  // namespace

// The byte sum of the live pairs gives an average pair size, from which the
// size of the value file tells how many pairs were ever written.
int scanStatistics(QORIO* h, QORIOStatEx* st) {
    Op op(h);
    st->pairsWritten = 0;
    st->liveRecords = 0;
    st->buckets = static_cast<int>(QORIO_BUCKETS);
    uint64_t entries, valSize;
    if (!op.entryCount(entries) || !op.valBytes(valSize)) return QORIO_ERR_READ;
    if (entries >= kChainsFrom && !op.s.chains.on) enableChains(op.s);
    uint64_t live = 0, sum = 0;
    const int rc = guarded([&] { return scanChains(op, entries, live, sum); });
    if (rc != 0) return rc;
    uint64_t pairs = entries;
    if (sum != 0) {
        uint64_t average = sum / live;
        if (average != 0) pairs = std::max(valSize / average, entries);
    }
    clampInt(pairs, st->pairsWritten);
    clampInt(live, st->liveRecords);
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
