// Mediators pair the two halves of a deferred terminal result: the reply of
// status 50 [UINT notify id] to a forwarded command, and the central
// server's notification 55 [UINT notify id, UINT status, OBJVAL data]. Either
// may come first; when both are there the terminal gets one event with its
// request id and the notification's status and data.
#include <algorithm>

#include "agent/adapters/ui/internal.h"
#include "agent/kernel/message/requests.h"
#include "foundation/runtime/qortrace.h"

using namespace qor;
using namespace qor::ui;

namespace {

struct Found {
    UISession* session = nullptr;
    size_t index = 0;
};

// The first session, from the newest, that holds a mediator of notifyId (its
// last such mediator).
Found searchForMediator(UiServState* server, uint32_t notifyId) {
    QORTrace("Mediator searchForMediator() %u ", notifyId);
    Found found;
    for (UISession* s : server->sessions) {
        for (size_t i = 0; i < s->mediators.size(); ++i) {
            if (s->mediators[i]->notifyId != notifyId) continue;
            QORTrace("Mediator searchForMediator() %u found", notifyId);
            found = {s, i};
        }
        if (found.session != nullptr) break;
    }
    return found;
}

Mediator* createMediator(UISession* session) {
    session->mediators.push_back(std::make_unique<Mediator>());
    return session->mediators.back().get();
}

// Keeps at most kMaxParked notifications without a waiting session in a
// session's list, dropping the oldest.
void capParked(UISession* session) {
    size_t parked = 0;
    for (const auto& m : session->mediators) parked += m->session == nullptr;
    for (auto it = session->mediators.begin();
         parked > kMaxParked && it != session->mediators.end();) {
        if ((*it)->session == nullptr) {
            QORTrace("Mediator ClearMediator() %u %u", (*it)->notifyId, (*it)->requestId);
            it = session->mediators.erase(it);
            --parked;
        } else {
            ++it;
        }
    }
}

// Sends the event once both halves are there; the mediator leaves holder's
// list before the send (a failed send closes the session).
void UseMediatorForNotify(UISession* holder, size_t index) {
    Mediator* m = holder->mediators[index].get();
    QORTrace("Mediator UseMediatorForNotify() %u %u", m->notifyId, m->requestId);
    if (m->session == nullptr || m->data == nullptr) return;
    QORTrace("Mediator UseMediatorForNotify() send message %u %u", m->notifyId, m->requestId);
    std::unique_ptr<Mediator> done = std::move(holder->mediators[index]);
    holder->mediators.erase(holder->mediators.begin() + static_cast<long>(index));
    (void)UISessionNotifyEvent(done->session, done->requestId, done->status, done->data.get());
}

}  // namespace

void SaveWFNData2Mediator(UiServState* server, UISession* session, uint32_t notifyId,
                          uint32_t requestId) {
    QORTrace("Mediator SaveWFNData2Mediator() %u %u", notifyId, requestId);
    const Found found = searchForMediator(server, notifyId);
    size_t index = 0;
    if (found.session != nullptr && found.session->mediators[found.index]->session == nullptr) {
        // A notification parked for nobody yet: it is ours.
        if (found.session != session) {
            QORTrace("Mediator CopyMediatorBetweenSessions()");
            session->mediators.push_back(std::move(found.session->mediators[found.index]));
            found.session->mediators.erase(found.session->mediators.begin() +
                                           static_cast<long>(found.index));
            index = session->mediators.size() - 1;
        } else {
            index = found.index;
        }
    } else {
        // Nothing yet, or a session already waits on that id: a new one.
        (void)createMediator(session);
        index = session->mediators.size() - 1;
    }
    Mediator* m = session->mediators[index].get();
    m->notifyId = notifyId;
    m->requestId = requestId;
    m->session = session;
    UseMediatorForNotify(session, index);
}

uint32_t SaveNData2Mediator(UiServState* server, const ObjVal* value) {
    QORTrace("Mediator SaveNData2Mediator()");
    if (ObjValDim(value) != 3) return kReplyWrongParamCount;
    if (ObjValQueryType(value, 0) != OV_UINT || ObjValQueryType(value, 1) != OV_UINT ||
        ObjValQueryType(value, 2) != OV_OBJVAL)
        return kReplyWrongParamType;
    const uint32_t notifyId = value->items[0].v.u;
    QORTrace("Mediator SaveNData2Mediator() REPLY_STAT_OK %u", notifyId);
    Found found = searchForMediator(server, notifyId);
    if (found.session == nullptr || found.session->mediators[found.index]->data != nullptr) {
        if (server->sessions.empty()) return kReplyOk;  // nobody to wait for it
        UISession* first = server->sessions.front();
        (void)createMediator(first);
        found = {first, first->mediators.size() - 1};
    }
    Mediator* m = found.session->mediators[found.index].get();
    m->notifyId = notifyId;
    m->status = value->items[1].v.u;
    m->data.reset(_ObjValCreate());
    ObjValCpy(m->data.get(), qor::ItemList(value, 2));
    if (m->session == nullptr) {
        capParked(found.session);
        return kReplyOk;
    }
    UseMediatorForNotify(found.session, found.index);
    return kReplyOk;
}

void deleteMediators(UISession* session) {
    QORTrace("Mediator deleteMediators()");
    session->mediators.clear();
}
