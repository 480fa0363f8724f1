// The header every Message crossing the network carries as its last item.
#include "agent/kernel/delivery/gdprot.h"
#include "agent/kernel/delivery/internal.h"
#include "agent/kernel/delivery/version.h"

// Builds a new list for each sending instead of adding the header to p->msg, so a packet sent
// again carries its current retransmission count and acknowledgements, and only one header.
ObjVal* qor::gd::GDCreateSendMsg(Packet* p) {
    uint32_t first = 1;
    uint32_t second = 1;
    (void)GuarantyGetAgentVersion(p->peer.c_str(), &first, &second);
    GDHeader header;
    header.seq = p->seq;
    header.count = p->retrans;
    for (int i = 0; i < 3; ++i) header.ack[i] = timeOf(ackFor(p->peer, kLevels[i]));
    // A request is marked with the second version number held for the peer, or the 1 set above if
    // the lookup leaves it alone; a reply keeps the version of its own Message.
    header.messageVersion = p->request ? second : MessageGetVersion(p->msg);
    UniquePtr<ObjVal> list{_ObjValCreate()};
    UniquePtr<ObjVal> item{GDFillHeader(header)};
    if (!list || !item) return nullptr;
    // The Message's items must go in first, as the header has to be the last item.
    ObjValCpy(list.get(), p->msg);
    ObjValGrowObjVal(list.get(), item.get());
    return list.release();
}

namespace qor {

ObjVal* GDFillHeader(const GDHeader& h) {
    ObjVal* list = _ObjValCreate();
    if (list == nullptr) return nullptr;
    ObjValGrowUInt(list, h.version1);
    ObjValGrowUInt(list, h.version2);
    ObjValGrowTime(list, &h.seq);
    ObjValGrowUInt(list, h.count);
    for (const TimeVal& ack : h.ack) ObjValGrowTime(list, &ack);
    ObjValGrowUInt(list, h.messageVersion);
    // The results of the Grow calls are not looked at; an item that failed to go in shows up here
    // as a short list.
    if (ObjValDim(list) != kGDHeaderItems) {
        _ObjValDelete(list);
        return nullptr;
    }
    return list;
}

// Count and types are checked before anything is read. Use h only after true: a later failure can
// leave it partly filled.
bool GDHeaderRead(const ObjVal* list, GDHeader* h) {
    static constexpr int32_t kShape[kGDHeaderItems] = {OV_UINT, OV_UINT, OV_TIME, OV_UINT,
                                                       OV_TIME, OV_TIME, OV_TIME, OV_UINT};
    if (list == nullptr || ObjValDim(list) != kGDHeaderItems) return false;
    for (uint32_t i = 0; i < kGDHeaderItems; ++i)
        if (ObjValQueryType(list, i) != kShape[i]) return false;
    auto* l = const_cast<ObjVal*>(list);
    TimeVal* t = nullptr;
    ObjValQueryUInt(l, 0, &h->version1);
    ObjValQueryUInt(l, 1, &h->version2);
    ObjValQueryTime(l, 2, &t);
    if (t == nullptr) return false;
    h->seq = *t;
    ObjValQueryUInt(l, 3, &h->count);
    for (uint32_t i = 0; i < 3; ++i) {
        ObjValQueryTime(l, 4 + i, &t);
        if (t == nullptr) return false;
        h->ack[i] = *t;
    }
    ObjValQueryUInt(l, 7, &h->messageVersion);
    return true;
}

}  // namespace qor
