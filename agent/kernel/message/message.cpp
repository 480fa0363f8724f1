/*
 * Builds, reads, edits and checks requests and replies held as nested ObjVal lists. The accessors
 * look an element up by position and expected type through the small helpers at the top, which
 * turn a missing or differently typed element into null, 0 or a result of 1. Code that indexes the
 * lists directly first proves the layout, mostly through checkStructure. A request starts in
 * MessageRequestCreate with unset fields, is filled by the setters, is checked and copied by the
 * transfer functions, and is turned into its reply in place by MessageRequest2Reply.
 */
#include "agent/kernel/message/message.h"

#include "foundation/runtime/qorlog.h"

using namespace qor;

namespace {

// Both go into every record that MessageCheckMessage logs, and message_test.cpp expects exactly
// these two numbers.
constexpr int kAudience = 6;
constexpr unsigned kSeverity = 8;

// Null when element 1 is missing or is not a list; the lookups below pass that null on, so only
// code that dereferences the header has to test it.
ObjVal* headerOf(const Message* m) {
    return ItemList(m, kMsgHeader);
}

ObjValItem* headerField(const Message* m, uint32_t index, int32_t type) {
    return ItemOfType(headerOf(m), index, type);
}

// The message type is not looked at. Position 1 is the command of a request and the status of a
// reply, so a status getter used on a request with command 261 gives 261.
ObjValItem* typeInfoField(const Message* m, uint32_t index, int32_t type) {
    return ItemOfType(ItemList(headerOf(m), kHdrTypeInfo), index, type);
}

// A missing field and a stored 0 look the same to the caller.
uint32_t uintOf(const ObjValItem* it) {
    return it != nullptr ? it->v.u : 0;
}

int setUint(ObjValItem* it, uint32_t value) {
    if (it == nullptr) return 1;
    it->v.u = value;
    return 0;
}

// The id stays the property of the message; the caller must not delete it.
ObjId* idOf(const ObjValItem* it) {
    return it != nullptr ? static_cast<ObjId*>(it->v.p) : nullptr;
}

// Replaces an ObjId field of the header by a copy (the copy is made before
// the old value goes, so value may point anywhere into the message).
int setHeaderId(Message* m, uint32_t index, const ObjId* value) {
    // A null value is a success that changes nothing. MessageSetSource and MessageSetDestination
    // rely on this to set one id of a pair and leave the other.
    if (headerField(m, index, OV_OBJID) == nullptr) return 1;
    if (value != nullptr) ObjValUpdateObjId(headerOf(m), index, value);
    return 0;
}

// Times are plain words: overwritten where they stand, so a pointer handed
// out earlier keeps pointing at the field.
int setHeaderTime(Message* m, uint32_t index, const TimeVal* value) {
    // Unlike the ids, a null time is refused with 1.
    ObjValItem* it = headerField(m, index, OV_TIME);
    if (it == nullptr || value == nullptr) return 1;
    *static_cast<TimeVal*>(it->v.p) = *value;
    return 0;
}

TimeVal* headerTime(Message* m, uint32_t index) {
    ObjValItem* it = headerField(m, index, OV_TIME);
    return it != nullptr ? static_cast<TimeVal*>(it->v.p) : nullptr;
}

// Only the one-field id "0" counts as unset; "0.1" has two fields and is a set id. Starting first
// at -1 keeps it from passing for 0 before the field is read.
bool isUnset(const ObjId* id) {
    int32_t first = -1;
    return ObjIdLength(id) == 1 && ObjIdGetField(id, 0, &first) == 0 && first == 0;
}

// The levels are separate values, not flags to combine: 3 is refused although 1 and 2 are both
// levels.
bool validSecurity(uint32_t level) {
    return level == kSecurityPlain || level == kSecurityMac || level == kSecurityEncrypted ||
           level == kSecurityRefresh || level == kSecuritySigned;
}

bool validGuaranty(uint32_t level) {
    return level == kGuarantyNone || level == kGuarantyMinimal || level == kGuarantyGuaranteed;
}

// Reads n elements without looking at the count, so the caller must have made sure that the list
// has at least n.
bool hasTypes(const ObjVal* list, const int32_t* types, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        if (list->items[i].type != types[i]) return false;
    return true;
}

// Checks 1 to 5: 0 when the structure holds, else 1 or 2.
int checkStructure(const Message* m) {
    static constexpr int32_t kMessageTypes[] = {OV_UINT, OV_OBJVAL, OV_OBJVAL};
    // The order mirrors the kHdr positions: 3 to 6 are ids, 7 to 9 times, 10 and 11 levels. A
    // position moved in MessageIndex has to move here and in MessageRequestCreate too.
    static constexpr int32_t kHeaderTypes[kHdrCount] = {OV_UINT,  OV_OBJVAL, OV_UINT,  OV_OBJID,
                                                        OV_OBJID, OV_OBJID,  OV_OBJID, OV_TIME,
                                                        OV_TIME,  OV_TIME,   OV_UINT,  OV_UINT};
    // Serves replies as well: their two uints are the first two entries, so only the number of
    // entries compared differs.
    static constexpr int32_t kRequestInfo[] = {OV_UINT, OV_UINT, OV_OBJID};
    // The count is tested before the types and the types before any v.u is read; another order
    // could read past the list or take the wrong member of the value.
    if (m == nullptr || m->count != 3 || !hasTypes(m, kMessageTypes, 3)) return 1;
    // Comes before the header tests, so a message of another format version gives 2 even when its
    // header has a different shape.
    if (m->items[kMsgFormat].v.u != kMessageFormatVersion) return 2;
    const ObjVal* h = headerOf(m);
    if (h->count != kHdrCount || !hasTypes(h, kHeaderTypes, kHdrCount)) return 1;
    const uint32_t type = h->items[kHdrType].v.u;
    if (type != kMessageRequest && type != kMessageReply) return 2;
    const ObjVal* info = ItemList(h, kHdrTypeInfo);
    const uint32_t need = type == kMessageRequest ? 3 : 2;
    // Type info may be longer than needed, while the header must have exactly twelve elements. A
    // request with a fourth info element passes, one with only two gives 1.
    if (info->count < need || !hasTypes(info, kRequestInfo, need)) return 1;
    return 0;
}

}  // namespace

Message* MessageRequestCreate(ObjVal** value) {
    // Cleared first, so that each failing return leaves the caller with null and not with an old
    // pointer.
    if (value != nullptr) *value = nullptr;
    qor::UniquePtr<Message> m{_ObjValCreate()};
    // This single id fills the owner and all four address fields, and is freed on return whichever
    // way the function ends.
    qor::UniquePtr<ObjId> unset{ObjIdCreate("0")};
    if (!m || !unset) return nullptr;
    const TimeVal zero{0, 0};

    // Built in place: nested lists are appended empty and filled, not copied.
    ObjValGrowUInt(m.get(), kMessageFormatVersion);
    ObjVal* header = ObjValExpand(m.get());
    // The value list is appended before the header is filled, which puts it at position 2. The
    // header pointer stays in use after the outer list has grown.
    if (header == nullptr || ObjValExpand(m.get()) == nullptr) return nullptr;
    ObjValGrowUInt(header, kMessageRequest);
    ObjVal* info = ObjValExpand(header);
    if (info == nullptr) return nullptr;
    ObjValGrowUInt(info, 0);
    ObjValGrowUInt(info, 0);
    ObjValGrowObjId(info, unset.get());
    ObjValGrowUInt(header, 0);
    // Positions 3 to 6, then the times at 7 to 9. With type, type info and id before them and two
    // levels after them, this makes 3 + 4 + 3 + 2 = 12 elements.
    for (int i = 0; i < 4; ++i) ObjValGrowObjId(header, unset.get());
    for (int i = 0; i < 3; ++i) ObjValGrowTime(header, &zero);
    ObjValGrowUInt(header, 0);
    ObjValGrowUInt(header, 0);
    // A grow that ran out of memory leaves a short list: no half-made message.
    if (checkStructure(m.get()) != 0) return nullptr;
    if (value != nullptr) *value = ItemList(m.get(), kMsgValue);
    // Handing over the ownership does not move the list, so the pointer stored in value stays
    // good.
    return m.release();
}

void MessageDelete(Message* message) {
    _ObjValDelete(message);
}

// The format version of the message itself, not the version in the type info that
// MessageRequestGetVersion reads.
uint32_t MessageGetVersion(const Message* message) {
    return uintOf(ItemOfType(message, kMsgFormat, OV_UINT));
}

uint32_t MessageGetType(const Message* message) {
    return uintOf(headerField(message, kHdrType, OV_UINT));
}

// Stores any number, but a version of 0 is reported by the check as event 15.
int MessageRequestSetVersion(Message* message, uint32_t version) {
    return setUint(typeInfoField(message, 0, OV_UINT), version);
}
uint32_t MessageRequestGetVersion(const Message* message) {
    return uintOf(typeInfoField(message, 0, OV_UINT));
}
int MessageRequestSetCommand(Message* message, uint32_t command) {
    return setUint(typeInfoField(message, 1, OV_UINT), command);
}
uint32_t MessageRequestGetCommand(const Message* message) {
    return uintOf(typeInfoField(message, 1, OV_UINT));
}
// A null owner is refused here, while MessageSetSource takes null as "leave it". On a message
// already turned into a reply the result is 1, since its type info has no position 2.
int MessageRequestSetOwner(Message* message, const ObjId* owner) {
    if (typeInfoField(message, 2, OV_OBJID) == nullptr || owner == nullptr) return 1;
    ObjValUpdateObjId(ItemList(headerOf(message), kHdrTypeInfo), 2, owner);
    return 0;
}
ObjId* MessageRequestGetOwner(Message* message) {
    return idOf(typeInfoField(message, 2, OV_OBJID));
}
int MessageReplySetVersion(Message* message, uint32_t version) {
    return setUint(typeInfoField(message, 0, OV_UINT), version);
}
uint32_t MessageReplyGetVersion(const Message* message) {
    return uintOf(typeInfoField(message, 0, OV_UINT));
}
int MessageReplySetStatus(Message* message, uint32_t status) {
    return setUint(typeInfoField(message, 1, OV_UINT), status);
}
uint32_t MessageReplyGetStatus(const Message* message) {
    return uintOf(typeInfoField(message, 1, OV_UINT));
}

int MessageSetId(Message* message, uint32_t id) {
    return setUint(headerField(message, kHdrId, OV_UINT), id);
}
uint32_t MessageGetId(const Message* message) {
    return uintOf(headerField(message, kHdrId, OV_UINT));
}

int MessageSetSource(Message* message, const ObjId* agent, const ObjId* adapter) {
    // Both fields are looked up before either is written, so a header that lacks one of them is
    // not left half changed.
    if (headerField(message, kHdrSourceAgent, OV_OBJID) == nullptr ||
        headerField(message, kHdrSourceAdapter, OV_OBJID) == nullptr)
        return 1;
    // With both fields present each call gives 0; the | runs both and joins their results.
    return setHeaderId(message, kHdrSourceAgent, agent) |
           setHeaderId(message, kHdrSourceAdapter, adapter);
}
// With a null message both out-pointers become null, which MessageGetDescription makes use of.
void MessageGetSource(Message* message, ObjId** agent, ObjId** adapter) {
    if (agent != nullptr) *agent = idOf(headerField(message, kHdrSourceAgent, OV_OBJID));
    if (adapter != nullptr) *adapter = idOf(headerField(message, kHdrSourceAdapter, OV_OBJID));
}
int MessageSetDestination(Message* message, const ObjId* agent, const ObjId* adapter) {
    if (headerField(message, kHdrDestAgent, OV_OBJID) == nullptr ||
        headerField(message, kHdrDestAdapter, OV_OBJID) == nullptr)
        return 1;
    return setHeaderId(message, kHdrDestAgent, agent) |
           setHeaderId(message, kHdrDestAdapter, adapter);
}
void MessageGetDestination(Message* message, ObjId** agent, ObjId** adapter) {
    if (agent != nullptr) *agent = idOf(headerField(message, kHdrDestAgent, OV_OBJID));
    if (adapter != nullptr) *adapter = idOf(headerField(message, kHdrDestAdapter, OV_OBJID));
}

int MessageSetCreateTime(Message* message, const TimeVal* time) {
    return setHeaderTime(message, kHdrCreateTime, time);
}
TimeVal* MessageGetCreateTime(Message* message) {
    return headerTime(message, kHdrCreateTime);
}
int MessageSetTimeToLive(Message* message, const TimeVal* time) {
    return setHeaderTime(message, kHdrTimeToLive, time);
}
TimeVal* MessageGetTimeToLive(Message* message) {
    return headerTime(message, kHdrTimeToLive);
}
int MessageSetSendTime(Message* message, const TimeVal* time) {
    return setHeaderTime(message, kHdrSendTime, time);
}
TimeVal* MessageGetSendTime(Message* message) {
    return headerTime(message, kHdrSendTime);
}

// Any number is stored; MessageCheckMessage is what reports a level outside the list, as event 13.
int MessageSetSecurityLvl(Message* message, uint32_t level) {
    return setUint(headerField(message, kHdrSecurityLevel, OV_UINT), level);
}
uint32_t MessageGetSecurityLvl(const Message* message) {
    return uintOf(headerField(message, kHdrSecurityLevel, OV_UINT));
}
int MessageSetGuarantyLvl(Message* message, uint32_t level) {
    return setUint(headerField(message, kHdrGuarantyLevel, OV_UINT), level);
}
uint32_t MessageGetGuarantyLvl(const Message* message) {
    return uintOf(headerField(message, kHdrGuarantyLevel, OV_UINT));
}

int MessageSetValue(Message* message, const ObjVal* list) {
    // Only the value element is looked at, so this also works on a list whose header is malformed.
    if (ItemOfType(message, kMsgValue, OV_OBJVAL) == nullptr || list == nullptr) return 1;
    ObjValUpdateObjVal(message, kMsgValue, list);
    return 0;
}
ObjVal* MessageGetValue(Message* message) {
    return ItemList(message, kMsgValue);
}

int MessageRequest2Reply(Message* message, uint32_t status, const ObjVal* data) {
    ObjVal* h = headerOf(message);
    ObjVal* info = ItemList(h, kHdrTypeInfo);
    ObjValItem* value = ItemOfType(message, kMsgValue, OV_OBJVAL);
    // A non-null info also proves that the header exists, which the direct use of h->items below
    // needs. Everything that can fail is done before the first change, so a result of 1 leaves the
    // message as it was.
    if (info == nullptr || value == nullptr || headerField(message, kHdrType, OV_UINT) == nullptr)
        return 1;
    // Positions 3 to 6 must all be ids before the swaps further down exchange them.
    for (uint32_t i = kHdrSourceAgent; i <= kHdrDestAdapter; ++i)
        if (ItemOfType(h, i, OV_OBJID) == nullptr) return 1;

    // The new value is built aside: data may live inside the old one.
    ObjVal* fresh = _ObjValCreate();
    if (fresh == nullptr) return 1;
    if (data != nullptr) ObjValAppend(fresh, data);

    // Has to be read before the clear, which empties the type info and with it drops the owner.
    const uint32_t version = uintOf(ItemOfType(info, 0, OV_UINT));
    ObjValClear(info);
    ObjValGrowUInt(info, version);
    ObjValGrowUInt(info, status);
    h->items[kHdrType].v.u = kMessageReply;
    ObjValSwap(h, kHdrSourceAgent, kHdrDestAgent);
    ObjValSwap(h, kHdrSourceAdapter, kHdrDestAdapter);
    // Deleted only now that data has been copied into fresh. The element keeps its list type, so
    // replacing the pointer is enough, and pointers from MessageGetValue end here.
    _ObjValDelete(static_cast<ObjVal*>(value->v.p));
    value->v.p = fresh;
    return 0;
}

int MessageCheckMessage(const Message* message) {
    // The rules below use the ids without null tests, which holds only once the structure is known
    // to be right.
    if (int structure = checkStructure(message); structure != 0) return structure;
    Message* m = const_cast<Message*>(message);  // translation caches texts in the ids
    ObjId *srcAgent, *srcAdapter, *dstAgent, *dstAdapter;
    MessageGetSource(m, &srcAgent, &srcAdapter);
    MessageGetDestination(m, &dstAgent, &dstAdapter);
    const bool request = MessageGetType(m) == kMessageRequest;
    // For a reply the same position holds the status, so the log record gets 0 as its command.
    const uint32_t command = request ? MessageRequestGetCommand(m) : 0;
    int result = 0;
    // Does not end the check: each broken rule adds its own record, and any one of them makes the
    // result -1.
    auto report = [&](long event, auto id) {
        QOR_LOG(kLogModuleMessage, QOR_VERSION_KERNEL, kAudience, kSeverity, event, id,
                ObjIdTranslate(srcAgent), ObjIdTranslate(srcAdapter), ObjIdTranslate(dstAgent),
                ObjIdTranslate(dstAdapter), command);
        result = -1;
    };
    if (isUnset(srcAgent)) report(10, ID_LOG_MESS_NOSOURCEAGENT_LNG35);
    if (isUnset(srcAdapter)) report(11, ID_LOG_MESS_NOSOURCEADAPTER_LNG35);
    // No such rule exists for the destination agent, because "0" there means the local agent.
    if (isUnset(dstAdapter)) report(12, ID_LOG_MESS_NODESTADAPTER_LNG35);
    if (!validSecurity(MessageGetSecurityLvl(m))) report(13, ID_LOG_MESS_SECLVLINVALID_LNG35);
    if (!validGuaranty(MessageGetGuarantyLvl(m))) report(14, ID_LOG_MESS_GDLVLINVALID_LNG35);
    if (request) {
        if (MessageRequestGetVersion(m) == 0) report(15, ID_LOG_MESS_NOADAPTVERION_LNG35);
        if (isUnset(MessageRequestGetOwner(m))) report(16, ID_LOG_MESS_NOOWNER_LNG35);
    } else if (MessageReplyGetVersion(m) == 0) {
        report(17, ID_LOG_MESS_NOADAPTVERSION2_LNG35);
    }
    return result;
}

int MessageTransferToMessage(const Message* message, uint32_t version, ObjVal* target) {
    if (version != kMessageFormatVersion) return 1;
    if (message == nullptr || target == nullptr) return 1;
    (void)MessageCheckMessage(message);
    // Clearing a target that is the message itself would destroy the elements about to be copied.
    if (target != message) {
        ObjValClear(target);
        ObjValAppend(target, message);
    }
    return 0;
}

int MessageTransferFromMessage(const ObjVal* wire, uint32_t version, Message* target) {
    if (version != kMessageFormatVersion) return 1;
    if (wire == nullptr || target == nullptr) return 1;
    // Here the check follows the copy and runs on target, the list the receiver goes on to use.
    if (target != wire) {
        ObjValClear(target);
        ObjValAppend(target, wire);
    }
    (void)MessageCheckMessage(target);
    return 0;
}

int MessageGetDescription(Message* message, ObjId** sourceAgent, ObjId** sourceAdapter,
                          ObjId** destAgent, ObjId** destAdapter, const char** guaranty) {
    const bool whole = checkStructure(message) == 0;
    Message* m = whole ? message : nullptr;  // a null message gives null for everything
    MessageGetSource(m, sourceAgent, sourceAdapter);
    MessageGetDestination(m, destAgent, destAdapter);
    if (guaranty != nullptr) {
        // A malformed message is sent to the default case by the 0 and gets null. A well-formed
        // one whose level really is 0 lands there too, but gets "UNKNOWN". The names are literals,
        // so nobody frees them.
        switch (whole ? MessageGetGuarantyLvl(m) : 0) {
            case kGuarantyNone:
                *guaranty = "NONE";
                break;
            case kGuarantyMinimal:
                *guaranty = "MINIMAL";
                break;
            case kGuarantyGuaranteed:
                *guaranty = "GUARANTEED";
                break;
            default:
                *guaranty = whole ? "UNKNOWN" : nullptr;
                break;
        }
    }
    return whole ? 0 : 1;
}

void MessageCopyHeader(ObjVal* target, const Message* message) {
    if (target == nullptr || ItemOfType(message, kMsgFormat, OV_UINT) == nullptr ||
        headerOf(message) == nullptr)
        return;
    // Two elements from position 0 on. The target is not emptied first, so they follow whatever it
    // already holds.
    ObjValAppendPart(target, message, kMsgFormat, 2);
}

ObjVal* ErrorMessageCreateVersionMessage() {
    ObjVal* error = _ObjValCreate();
    if (error == nullptr) return nullptr;
    // Position 0 is read back by ErrorMessageGetCommand, position 1 by ErrorMessageGetVersion.
    ObjValGrowUInt(error, 1);
    ObjValGrowUInt(error, 1);
    // A short list is how a failed grow shows; it is deleted, so the caller gets either both
    // numbers or null.
    if (error->count != 2) {
        _ObjValDelete(error);
        return nullptr;
    }
    return error;
}

uint32_t ErrorMessageGetCommand(const ObjVal* error) {
    return uintOf(ItemOfType(error, 0, OV_UINT));
}

uint32_t ErrorMessageGetVersion(const ObjVal* error) {
    return uintOf(ItemOfType(error, 1, OV_UINT));
}

void ErrorMessageDeleteMessage(ObjVal* error) {
    _ObjValDelete(error);
}
