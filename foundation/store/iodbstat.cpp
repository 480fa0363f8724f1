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

// The byte sum of the live pairs gives an average pair size, from which the
// size of the value file tells how many pairs were ever written.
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
        for (uint32_t cur = GetBE32(&table[4 * b]); cur != 0;) {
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

int QORIOStat(QORIO* h, QORIOStatReport* report) {
    using namespace qor::iodb;
    if (report == nullptr) return 0;
    report->buckets = static_cast<int>(QORIO_BUCKETS);
    report->usedBuckets = 0;
    report->records = 0;
    if (!valid(h)) return 0;
    Op op(h);
    std::vector<unsigned char> table(QORIO_TABLE_BYTES, 0);
    (void)readFull(h->idx.fd, table.data(), table.size(), 0);
    for (uint32_t b = 0; b < QORIO_BUCKETS; ++b) {
        uint32_t cur = qor::GetBE32(&table[4 * b]);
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
