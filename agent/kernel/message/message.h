// Message: the one request and reply unit that adapters exchange.
//
// A Message is a value list of three elements: [uint format version 1,
// header list of twelve, value list]. The header holds, by index:
//
//    0 uint   type (1 request, 2 reply)
//    1 list   type info: request [uint version, uint command, ObjId owner],
//             reply [uint version, uint status]
//    2 uint   id
//    3 ObjId  source agent          4 ObjId  source adapter
//    5 ObjId  destination agent     6 ObjId  destination adapter
//             ("0" = not set; a destination agent "0" is the local agent)
//    7 time   create time   8 time   time to live   9 time   send time
//   10 uint   security level (1, 2, 4, 8, 16)
//   11 uint   guaranty level (1 NONE, 2 MINIMAL, 4 GUARANTEED)
//
// Ownership: whoever creates a message deletes it with MessageDelete, except
// that an asynchronous request handed to the dispatcher belongs to the
// message path from then on, and a reply delivered to an adapter's Reply
// entry belongs to that entry. Getters hand out pointers into the message,
// valid until that element is set again or the message is deleted; setters
// store copies, the caller keeps what it passed.
//
// Every accessor checks the layout of the element it reads or writes: on a
// message without that layout a getter gives 0 or null (out-pointers null)
// and a setter changes nothing and gives 1.
#pragma once

#include <cstdint>

#include "foundation/runtime/qorcodes.h"
#include "foundation/runtime/qortime.h"
#include "foundation/values/objid.h"
#include "foundation/values/objval.h"

using Message = ObjVal;

namespace qor {

// Log module of the message check.
constexpr int kLogModuleMessage = QOR_MODULE_MESSAGE_CHECK;

// Element and header positions.
enum MessageIndex : uint32_t {
    kMsgFormat = 0,
    kMsgHeader = 1,
    kMsgValue = 2,
    kHdrType = 0,
    kHdrTypeInfo = 1,
    kHdrId = 2,
    kHdrSourceAgent = 3,
    kHdrSourceAdapter = 4,
    kHdrDestAgent = 5,
    kHdrDestAdapter = 6,
    kHdrCreateTime = 7,
    kHdrTimeToLive = 8,
    kHdrSendTime = 9,
    kHdrSecurityLevel = 10,
    kHdrGuarantyLevel = 11,
    kHdrCount = 12,
};

constexpr uint32_t kMessageFormatVersion = 1;
constexpr uint32_t kMessageRequest = 1;
constexpr uint32_t kMessageReply = 2;

// Security levels: no protection, HMAC-MD5, HMAC-MD5 with DES-CBC, the same
// without the key-validity test, ElGamal-signed.
enum SecurityLevel : uint32_t {
    kSecurityPlain = 1,
    kSecurityMac = 2,
    kSecurityEncrypted = 4,
    kSecurityRefresh = 8,
    kSecuritySigned = 16,
};

enum GuarantyLevel : uint32_t {
    kGuarantyNone = 1,
    kGuarantyMinimal = 2,
    kGuarantyGuaranteed = 4,
};

// Largest encoded size of a message to another agent.
constexpr uint32_t kMessageRemoteMaxBytes = 32000;

}  // namespace qor

// A new request: type 1, type info [0, 0, "0"], id 0, all ObjIds "0", all
// times 0, both levels 0, an empty value. value (may be null) receives the
// value list inside the message. Null when memory runs out.
Message* MessageRequestCreate(ObjVal** value);
void MessageDelete(Message* message);

uint32_t MessageGetVersion(const Message* message);
uint32_t MessageGetType(const Message* message);

int MessageRequestSetVersion(Message* message, uint32_t version);
uint32_t MessageRequestGetVersion(const Message* message);
int MessageRequestSetCommand(Message* message, uint32_t command);
uint32_t MessageRequestGetCommand(const Message* message);
int MessageRequestSetOwner(Message* message, const ObjId* owner);
ObjId* MessageRequestGetOwner(Message* message);
int MessageReplySetVersion(Message* message, uint32_t version);
uint32_t MessageReplyGetVersion(const Message* message);
int MessageReplySetStatus(Message* message, uint32_t status);
uint32_t MessageReplyGetStatus(const Message* message);

int MessageSetId(Message* message, uint32_t id);
uint32_t MessageGetId(const Message* message);

// A null agent or adapter leaves that field as it is; a null out-pointer is
// skipped.
int MessageSetSource(Message* message, const ObjId* agent, const ObjId* adapter);
void MessageGetSource(Message* message, ObjId** agent, ObjId** adapter);
int MessageSetDestination(Message* message, const ObjId* agent, const ObjId* adapter);
void MessageGetDestination(Message* message, ObjId** agent, ObjId** adapter);

int MessageSetCreateTime(Message* message, const TimeVal* time);
TimeVal* MessageGetCreateTime(Message* message);
int MessageSetTimeToLive(Message* message, const TimeVal* time);
TimeVal* MessageGetTimeToLive(Message* message);
int MessageSetSendTime(Message* message, const TimeVal* time);
TimeVal* MessageGetSendTime(Message* message);

int MessageSetSecurityLvl(Message* message, uint32_t level);
uint32_t MessageGetSecurityLvl(const Message* message);
int MessageSetGuarantyLvl(Message* message, uint32_t level);
uint32_t MessageGetGuarantyLvl(const Message* message);

// Set replaces the whole value by a copy of list.
int MessageSetValue(Message* message, const ObjVal* list);
ObjVal* MessageGetValue(Message* message);

// Turns a request into its reply in place: type info [version, status],
// type 2, source and destination swapped, the value replaced by copies of
// data's elements (empty for null data; data stays the caller's). Id, times
// and levels stay. 0, or 1 when the message has not the layout (unchanged).
int MessageRequest2Reply(Message* message, uint32_t status, const ObjVal* data);

// 0 valid; 1 malformed (structure); 2 unsupported (format version or type);
// -1 invalid contents, each violated rule logged as its own event (module
// 20). The message is not changed.
int MessageCheckMessage(const Message* message);

// Version 1 is the only wire version and the local form itself: the target is
// emptied and receives copies of the message's elements (validated, logging
// only), result 0 even when invalid. Any other version: 1, target untouched.
int MessageTransferToMessage(const Message* message, uint32_t version, ObjVal* target);
int MessageTransferFromMessage(const ObjVal* wire, uint32_t version, Message* target);

// The four ObjIds and the guaranty level's name ("NONE", "MINIMAL",
// "GUARANTEED", else "UNKNOWN") for log records. Null out-pointers are
// skipped. 0, or 1 when the message has not the layout (outs null).
int MessageGetDescription(Message* message, ObjId** sourceAgent, ObjId** sourceAdapter,
                          ObjId** destAgent, ObjId** destAdapter, const char** guaranty);

// Appends copies of the format version and the header to target.
void MessageCopyHeader(ObjVal* target, const Message* message);

// Version-error list [uint 1, uint 1] that guaranteed delivery sends to a
// peer whose message version it does not understand.
ObjVal* ErrorMessageCreateVersionMessage();
uint32_t ErrorMessageGetCommand(const ObjVal* error);
uint32_t ErrorMessageGetVersion(const ObjVal* error);
void ErrorMessageDeleteMessage(ObjVal* error);
