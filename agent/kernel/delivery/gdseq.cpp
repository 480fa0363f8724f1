// Sequence numbers of the requests sent and the acknowledgements that
// advertise which replies the receiver may forget.
#include <algorithm>

#include "agent/kernel/delivery/gdprot.h"
#include "agent/kernel/delivery/internal.h"
#include "agent/kernel/delivery/version.h"
#include "foundation/runtime/qorlog.h"
#include "foundation/runtime/qortrace.h"

namespace qor::gd {

namespace {

void outOfSync(const std::string& agent, const char* trace) {
    QORTrace("%s", trace);
    UniquePtr<ObjId> id{ObjIdCreate(agent.c_str())};
    QOR_LOG(kLogModule, kVersionText, 4, 16, 40, ID_LOG_GDPROT_OUTOFSYNC_LNG4,
            id ? ObjIdTranslate(id.get()) : agent.c_str());
}

// Removes seq from the record; when it was the first, the acknowledgement
// moves to the next one, or past seq when none is left.
void dropSeq(SeqRecord& rec, Seq seq) {
    const auto at = rec.outstanding.find(seq);
    if (at == rec.outstanding.end()) return;
    const bool first = at == rec.outstanding.begin();
    const auto next = rec.outstanding.erase(at);
    if (!first) return;
    rec.ack = next != rec.outstanding.end() ? *next : Seq{seq.s + 1, seq.c};
}

}  // namespace

SeqRecord& seqRecord(const std::string& agent, uint32_t level) {
    State& s = gdState();
    const auto [at, made] = s.povSequenceNr.try_emplace(Key{agent, level});
    if (made) {
        at->second.ack = Seq{gdNow().seconds, 0};
        watchSize("povSequenceNr", __LINE__, s.povSequenceNr.size());
    }
    return at->second;
}

Seq GDSendGetSeqNr(const std::string& agent, uint32_t level) {
    SeqRecord& rec = seqRecord(agent, level);
    // Never a second at or before our start (an earlier run may have used
    // it), nor the one after: an earlier run whose last number (s, c) was
    // answered advertised (s + 1, c), and a number (s + 1, c') with c' < c
    // would count as handled at the peer. Never below the last number (the
    // clock may step back).
    const uint32_t second = std::max(gdNow().seconds, gdState().startSecond + 2);
    if (rec.last.s != 0 && second <= rec.last.s)
        rec.last.c += 1;
    else
        rec.last = Seq{second, 0};
    const Seq seq = rec.last;
    if (isOwn(agent)) {
        rec.outstanding.clear();  // at most one outstanding
        rec.outstanding.insert(seq);
    } else {
        rec.outstanding.insert(seq);
        watchSize("outstanding numbers", __LINE__, rec.outstanding.size());
    }
    // The acknowledgement is the first outstanding number, and a reloaded
    // request of an earlier run may hold a later one than this.
    if (rec.outstanding.size() == 1 || seq < rec.ack) rec.ack = seq;
    return seq;
}

int GDSendUpdateAck(const std::string& agent, uint32_t level, Seq seq) {
    SeqRecord& rec = seqRecord(agent, level);
    if (seq < rec.ack) {
        outOfSync(agent, "GD: Ack Update Error: Update is smaller than Ack");
        return 1;
    }
    if (rec.outstanding.find(seq) == rec.outstanding.end()) {
        outOfSync(agent, "GD: Ack Update Error: can't find Sequence Number");
        return 1;
    }
    dropSeq(rec, seq);
    return 0;
}

void sendDropSeqNr(const std::string& agent, uint32_t level, Seq seq) {
    const auto at = gdState().povSequenceNr.find(Key{agent, level});
    if (at != gdState().povSequenceNr.end()) dropSeq(at->second, seq);
}

int GDSendAddSeqNr(const std::string& agent, uint32_t level, Seq seq) {
    SeqRecord& rec = seqRecord(agent, level);
    if (!rec.outstanding.insert(seq).second) return 1;
    if (rec.outstanding.size() == 1 || seq < rec.ack) rec.ack = seq;
    // New numbers follow the reloaded ones.
    if (rec.last < seq) rec.last = seq;
    return 0;
}

Seq ackFor(const std::string& agent, uint32_t level) {
    const auto at = gdState().povSequenceNr.find(Key{agent, level});
    if (at != gdState().povSequenceNr.end()) return at->second.ack;
    // What a new record would start with.
    return Seq{gdNow().seconds, 0};
}

}  // namespace qor::gd

using namespace qor::gd;

namespace qor {

bool GDReceiveIsMsgHandled(const TimeVal& seq, const TimeVal& ack) {
    return seqBelow(seqOf(seq), seqOf(ack));
}

TimeVal GDAckFor(const char* agent, uint32_t level) {
    return timeOf(ackFor(agent, level));
}

size_t GDOutstanding(const char* agent, uint32_t level) {
    const auto at = gdState().povSequenceNr.find(Key{agent, level});
    return at != gdState().povSequenceNr.end() ? at->second.outstanding.size() : 0;
}

}  // namespace qor
