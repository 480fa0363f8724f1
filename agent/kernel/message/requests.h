// The request vocabulary every adapter shares: the reply statuses, the
// results of guaranteed delivery's entry points, the commands of the
// local-database and timer adapters, and the maker of module requests.
#pragma once

#include <cstdint>

#include "agent/kernel/message/message.h"

namespace qor {

// Results of the request slot (guaranteed delivery): 0 accepted (the message
// belongs to the message path), else refused and still the caller's.
enum DeliveryResult : int {
    kDeliveryAccepted = 0,
    kDeliveryTooLarge = 1,
    kDeliveryCorrupted = 2,
    kDeliveryInvalid = 3,
};

// Reply status codes, one space shared by all adapters.
enum ReplyStatus : uint32_t {
    kReplyOk = 0,
    kReplyFailure = 1,
    kReplyTimedOut = 3,
    kReplyCancelled = 4,  // a request of ours cancelled before its reply
    kReplyIllegalDestination = 10,
    kReplyDatabaseError = 11,
    kReplyNotPermitted = 20,
    kReplySessionRefused = 21,
    kReplyNoSuchItem = 30,
    kReplyWrongParamCount = 31,
    kReplyUnknownCommand = 32,  // also: no permission format
    kReplyWrongParamType = 33,
    kReplyNotConnected = 40,
    kReplyAdapterInactive = 41,
    kReplyWaitNotification = 50,
    kReplySessionBroken = 60,
    kReplyRemoteStartRefused = 100,
    kReplyLocalDbFirst = 801,  // 801 to 806: the failed local-database command
    kReplyLocalDbLast = 806,
    kReplyNegativeEngage = 1000,
    kReplyDuplicateEngage = 1005,
    kReplyOutOfSync = 1006,
    kReplyNoConnection = 2102,
    kReplyInstallPending = 2701,
};

// Commands of the local-database adapter ("localdatabase"); a failed one
// answers its own number as status.
constexpr uint32_t kDbAddEntry = 801;
constexpr uint32_t kDbSelectAll = 802;
constexpr uint32_t kDbSelectOne = 803;
constexpr uint32_t kDbSelectNext = 804;
constexpr uint32_t kDbErase = 805;
constexpr uint32_t kDbStore = 806;

// Commands of the timer adapter ("timer").
constexpr uint32_t kTimerSet = 1001;  // missed periods skipped
constexpr uint32_t kTimerRemove = 1002;
constexpr uint32_t kTimerSetNoSkip = 1003;
constexpr uint32_t kTimerRepeatForever = 0xFFFFFFFF;

// A new request owned by the module ownerModule of this agent: version 1,
// guaranty level 1, the given command, security level and destination.
// value receives its value list. Null when memory runs out.
Message* NewModuleRequest(const char* ownerModule, uint32_t command, uint32_t security,
                          const ObjId* destAgent, const ObjId* destAdapter, ObjVal** value);

}  // namespace qor
