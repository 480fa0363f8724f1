// The key exchange's tests and benchmark: the adapters of two agents beside
// each other on one dispatcher. The bus queues what they send, giving each
// message the agent that really sent it; the certificate manager's stand-in
// answers an agreement request at once.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "agent/security/keyexch/lock.h"
#include "foundation/runtime/qorclock.h"
#include "foundation/runtime/qormem.h"
#include "foundation/store/modid.h"

namespace qortest::lockbus {

// What the adapters sent, oldest first (owned), the next message id, and
// the agent whose code runs now.
inline std::deque<Message*> queue;
inline uint32_t nextId = 1;
inline std::string side;

inline bool IsModule(ObjId* id, const char* module) {
    return id != nullptr && ObjIdCmp(id, GetModule(module)) == 0;
}

// The dispatcher has one local agent: messages of the timer and the stand-in
// come from the agent they go to, the others from the side that runs.
inline void FixSource(Message* m) {
    ObjId *srcAdapter = nullptr, *destAgent = nullptr;
    MessageGetSource(m, nullptr, &srcAdapter);
    MessageGetDestination(m, &destAgent, nullptr);
    if (IsModule(srcAdapter, "timer") || IsModule(srcAdapter, "Local Certificate Manager")) {
        MessageSetSource(m, destAgent, nullptr);
    } else {
        qor::UniquePtr<ObjId> own{ObjIdCreate(side.c_str())};
        MessageSetSource(m, own.get(), nullptr);
    }
}

// The dispatcher's request and reply slots.
inline int Request(Message* m) {
    FixSource(m);
    MessageSetId(m, nextId++);
    const TimeVal now = qor::ClockNow();
    MessageSetCreateTime(m, &now);
    queue.push_back(m);
    return 0;
}
inline int Reply(Message* m) {
    FixSource(m);
    queue.push_back(m);
    return 0;
}

// The certificate manager's stand-in: answers the agreement request m of
// agent from at once (status 0, queued as from's) and gives its value, which
// names the continuation (item 0) and holds the pending message (item 4).
inline qor::UniquePtr<ObjVal> AnswerPkep(Message* m, const std::string& from) {
    qor::UniquePtr<ObjVal> params{_ObjValCreate()};
    ObjValCpy(params.get(), MessageGetValue(m));
    MessageRequest2Reply(m, 0, nullptr);
    side = from;
    Reply(m);
    return params;
}

// Runs the continuation that an agreement request's value names, as agent.
inline void Continue(ObjVal* params, const std::string& agent) {
    auto fn = reinterpret_cast<qor::LockContinuation>(qor::ItemPointer(params, 0));
    const std::string saved = side;
    side = agent;
    fn(params);
    side = saved;
}

}  // namespace qortest::lockbus
