/*
 * Serves terminals that talk in parenthesised text over byte connections and passes their commands
 * to the central server's user module. Received bytes go through the framer, the parser and the
 * command switch, and callServer dispatches a request with a pending entry kept in the session.
 * The reply finds that entry again through its callback and becomes a text event, which is queued
 * and fed to the connection in pieces. All of this hangs on one state object, stored as the
 * adapter's first item from Init to Exit. Sends can close a session, so code after a send has to
 * respect the receiving and gone flags.
 */
#include "agent/adapters/ui/uiser.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "agent/adapters/ui/internal.h"
#include "agent/kernel/connect/conntcp.h"
#include "agent/kernel/connect/tcpframe.h"
#include "agent/kernel/dispatch/permformat.h"
#include "agent/kernel/engine/oveng.h"
#include "foundation/runtime/qorlog.h"
#include "foundation/runtime/qortrace.h"
#include "foundation/store/baselib.h"
#include "foundation/store/modid.h"
#include "foundation/values/objvalascii.h"

using namespace qor;
using namespace qor::ui;

const AdapterService UiService =
    MakeAdapterService<UiServInit, UiServExit, UiServRequest, UiServRequestDirect, UiServReply,
                       UiServPermissionFormat>();

namespace {

constexpr uint32_t kReplyVersion = 1;
constexpr uint32_t kCommandVersion = 1;
constexpr size_t kPiece = kTcpMaxFrame;
// Pieces are handed to the connection while it holds less than this.
constexpr size_t kFeedBelow = size_t{256} << 10;
constexpr uint32_t kFeedMs = 10;
constexpr const char* kAnonymous = "Anonymous";
constexpr const char* kNoUserId = "0.0.0.0";
constexpr const char* kUserModule = "ovusrverd";

void logEvent(int audience, unsigned severity, long event, auto id, auto... params) {
    QOR_LOG(kLogModuleUi, QOR_VERSION_ADAPTERS, audience, severity, event, id, params...);
}

const char* idText(ObjId* id) {
    return id != nullptr ? ObjIdRawString(id) : "<none>";
}

// Gives null before Init and after Exit has cleared the object, which lets the entry points and
// reply callbacks return early in place of using a deleted state.
UiServState* stateOf(const ObjVal* adapter) {
    if (adapter == nullptr || ObjValDim(adapter) < 1 || ObjValQueryType(adapter, 0) != OV_POINTER)
        return nullptr;
    return static_cast<UiServState*>(ItemPointer(adapter, 0));
}

// Events -----------------------------------------------------------------

ObjVal* textList(const char* text) {
    ObjVal* list = _ObjValCreate();
    ObjValGrowString(list, text);
    return list;
}

int sendText(UISession* s, uint32_t requestId, uint32_t status, const char* text) {
    UniquePtr<ObjVal> data{textList(text)};
    return UISessionNotifyEvent(s, requestId, status, data.get());
}

void feedLater(QorTimer*, uint32_t, void* data);

// Hands queued output to the connection while it holds little; false when
// a send failed (the connection is then closed).
bool feed(UISession* s) {
    // The level is tested before each piece, so the connection can end up holding up to one piece
    // more than kFeedBelow. A text of 2 * kPiece + 5 bytes leaves in three sends, the last of 5
    // bytes; if the level is reached after the first, outOffset stays at kPiece and the timer
    // continues from there.
    while (!s->out.empty() && s->conn != nullptr && TcpPendingOutput(s->conn) < kFeedBelow) {
        std::string& front = s->out.front();
        const size_t n = std::min(kPiece, front.size() - s->outOffset);
        const int sent = ConnectionSendByte(
            s->protocol->handle, s->conn,
            reinterpret_cast<const unsigned char*>(front.data() + s->outOffset), n);
        // The failed send has closed the connection, and UICloseSession may have freed the session
        // with it, so nothing of s is touched from here on. Callers must treat false the same way.
        if (sent != 0) return false;
        s->outOffset += n;
        s->outBytes -= n;
        if (s->outOffset == front.size()) {
            s->out.pop_front();
            s->outOffset = 0;
        }
    }
    // One timer at a time is enough, as its callback feeds the whole queue again and registers the
    // next one if output is still left.
    if (!s->out.empty() && s->feedTimer == nullptr && s->conn != nullptr)
        s->feedTimer = TimerRegister(feedLater, s, kFeedMs, 1, 0);
    return true;
}

void feedLater(QorTimer*, uint32_t, void* data) {
    auto* s = static_cast<UISession*>(data);
    // Cleared before feeding: feed registers a new timer only while this is null, and freeSession
    // would otherwise remove a timer that has already fired.
    s->feedTimer = nullptr;
    (void)feed(s);  // a failed send has closed the session
}

// Replies ----------------------------------------------------------------

void answerInPlace(Message* request, uint32_t status) {
    (void)MessageRequest2Reply(request, status, nullptr);
    (void)MessageReplySetVersion(request, kReplyVersion);
}

// Cancels every outstanding request of the session.
void cancelPending(UISession* s) {
    // The callbacks hold raw pointers to the entries of this map, so they are cancelled before
    // clear() frees those entries.
    for (auto& [id, pending] : s->pending) {
        (void)ReplyCallBackCancelOnId(id);
        logEvent(4, 4, 20, ID_LOG_UI_REQUESTCANCELED_LNG17, static_cast<int>(id));
    }
    s->pending.clear();
}

// Takes the session back to the anonymous state, forgetting outstanding requests and deferred
// results, so that nothing asked for by one user is delivered to the next. Callers that still need
// the name or id must copy them, or send their request, before calling this.
void unassignUser(UISession* s) {
    s->userId.reset(ObjIdCreate(kNoUserId));
    s->userName = kAnonymous;
    s->state = kNoUser;
    cancelPending(s);
    deleteMediators(s);
}

int UICBLogonRequest(ObjVal* adapter, Message* reply, void* arg);
int UICBVerdanthCommand(ObjVal* adapter, Message* reply, void* arg);

// Sends a request to the central server's user module for the session. 0,
// or 1 when it could not be sent.
int callServer(UISession* s, uint32_t command, const ObjVal* value,
               std::unique_ptr<UIPending> pending) {
    ObjVal* v = nullptr;
    UniquePtr<Message> m{MessageRequestCreate(&v)};
    if (m == nullptr) return 1;
    // The chain stops at the first setter that fails, and the message is then freed with m. The
    // owner is the session's current user id, which for a logon is the anonymous id because
    // unassignUser has just run.
    const bool ok =
        MessageRequestSetVersion(m.get(), kCommandVersion) == 0 &&
        MessageRequestSetCommand(m.get(), command) == 0 &&
        MessageRequestSetOwner(m.get(), s->userId.get()) == 0 &&
        MessageSetDestination(m.get(), s->targetAgent.get(), s->targetModule.get()) == 0 &&
        MessageSetSecurityLvl(m.get(), s->security) == 0 &&
        MessageSetGuarantyLvl(m.get(), s->guaranty) == 0 &&
        (value == nullptr || MessageSetValue(m.get(), value) == 0);
    // Until the dispatch succeeds the message belongs to this function. On failure the message and
    // the pending entry are both freed on return, and the caller has to answer the terminal
    // itself.
    if (!ok || DispatchRequest(s->server->adapter, m.get()) != 0) return 1;
    Message* sent = m.release();  // the message path's now
    const uint32_t id = MessageGetId(sent);
    pending->session = s;
    // Taken before the move: the entry keeps its address when the map takes ownership, and
    // takePending later compares the callback's argument with exactly this pointer.
    UIPending* arg = pending.get();
    const ReplyCallBackFn fn =
        pending->kind == UIPending::kLogon ? UICBLogonRequest : UICBVerdanthCommand;
    s->pending[id] = std::move(pending);
    (void)ReplyCallBackSet(id, fn, arg);
    return 0;
}

// The pending entry of a reply, taken out of its session; null when the
// session has forgotten it.
std::unique_ptr<UIPending> takePending(UiServState* server, Message* reply, void* arg) {
    // The argument is read straight away, so the entry must still exist; cancelPending keeps to
    // that by cancelling callbacks before it frees entries. The session pointer in it is only
    // compared with the live sessions and is used by the callbacks after a match.
    auto* p = static_cast<UIPending*>(arg);
    for (UISession* s : server->sessions) {
        if (s != p->session) continue;
        const auto found = s->pending.find(MessageGetId(reply));
        if (found == s->pending.end() || found->second.get() != p) return nullptr;
        // Ownership moves to the callback, so the entry outlives an unassignUser called while the
        // reply is handled and is freed when the callback returns.
        std::unique_ptr<UIPending> taken = std::move(found->second);
        s->pending.erase(found);
        return taken;
    }
    return nullptr;
}

// Checks the reply in a fixed order: status, shape [OBJID, STRING], user name, session state. The
// first check that fails decides the event for the terminal and the log text, and the user is set
// only when all four pass. For a logon as "anna" answered with the name "bert", the terminal gets
// kUiOtherUser and the session stays anonymous in kLogonSent, where forward refuses commands until
// another logon succeeds.
int UICBLogonRequest(ObjVal* adapter, Message* reply, void* arg) {
    UiServState* server = stateOf(adapter);
    if (server == nullptr) return 0;
    std::unique_ptr<UIPending> p = takePending(server, reply, arg);
    if (p == nullptr) return 0;
    UISession* s = p->session;
    ObjVal* v = MessageGetValue(reply);
    const char* name = p->userName.c_str();
    char text[512];
    uint32_t status = kReplyOk;
    const char* event = "Logon successful";
    unsigned severity = 8;
    if (MessageReplyGetStatus(reply) != kReplyOk) {
        status = kUiLogonFailed;
        event = "Logon failed";
        // The name comes from the terminal and can be of any length; snprintf cuts the log text to
        // the buffer. The event sent to the terminal uses the fixed texts and is not affected.
        std::snprintf(text, sizeof text, "Failed. User %s not authenticated", name);
    } else if (ObjValDim(v) != 2 || ObjValQueryType(v, 0) != OV_OBJID ||
               ObjValQueryType(v, 1) != OV_STRING) {
        logEvent(4, 8, 85, ID_LOG_UI_LOGONREPLYCHECK_LNG17,
                 ObjValDim(v) != 2 ? "failure. Invalid number of parameters"
                                   : "failure. Illegal parameters");
        status = kUiIllegalReply;
        event = "Illegal reply received";
        std::snprintf(text, sizeof text, "Failed.  User %s not logged on. Invalid message format",
                      name);
    } else if (p->userName != ItemString(v, 1)) {
        status = kUiOtherUser;
        event = "Reply for a different user received";
        std::snprintf(text, sizeof text, "Failed.  User %s not logged on. Expected user %s",
                      ItemString(v, 1), name);
    } else if (s->state != kLogonSent) {
        status = kUiUnexpectedReply;
        event = "Reply unexpected in current session state";
        severity = 4;
        std::snprintf(text, sizeof text,
                      "Failed. Unexpected Session state %d. User %s not logged on", s->state, name);
    } else {
        ObjId* id = nullptr;
        (void)ObjValQueryObjId(v, 0, &id);
        // The session keeps an id of its own, built from the text form, because UiServReply
        // deletes the reply as soon as the callback returns.
        s->userId.reset(ObjIdCreate(ObjIdRawString(id)));
        s->userName = ItemString(v, 1);
        s->state = kLoggedOn;
        severity = 0;
        std::snprintf(text, sizeof text, "Success. User %s (Id: %s) successfully logged on", name,
                      idText(s->userId.get()));
    }
    logEvent(5, severity, 55, ID_LOG_UI_LOGONATTEMPT_LNG17, static_cast<const char*>(text));
    (void)sendText(s, p->requestId, status, event);
    return 0;
}

int UICBVerdanthCommand(ObjVal* adapter, Message* reply, void* arg) {
    UiServState* server = stateOf(adapter);
    if (server == nullptr) return 0;
    std::unique_ptr<UIPending> p = takePending(server, reply, arg);
    if (p == nullptr) return 0;
    UISession* s = p->session;
    char text[512];
    // A reply that no longer fits the session's state or its user is logged and dropped without an
    // event, so the terminal hears nothing more about that request.
    if (s->state != kLoggedOn && s->state != kLogoffSent) {
        std::snprintf(text, sizeof text,
                      "Invalid session_state %d.  Verdanth Reply for user %s (Id: %s) Ignored",
                      s->state, p->userName.c_str(), idText(p->userId.get()));
        logEvent(5, 8, 60, ID_LOG_UI_VZCALLRESULT_LNG17, static_cast<const char*>(text));
        return 0;
    }
    // The entry carries the name and id from the time of the request. Both must still equal the
    // session's, otherwise one user's result would show up at a terminal now used by another.
    if (p->userName != s->userName || ObjIdCmp(p->userId.get(), s->userId.get()) != 0) {
        std::snprintf(text, sizeof text, "Reply for user %s (Id: %s) ignored. Current user %s (%s)",
                      p->userName.c_str(), idText(p->userId.get()), s->userName.c_str(),
                      idText(s->userId.get()));
        logEvent(5, 8, 60, ID_LOG_UI_VZCALLRESULT_LNG17, static_cast<const char*>(text));
        return 0;
    }
    const uint32_t status = MessageReplyGetStatus(reply);
    ObjVal* v = MessageGetValue(reply);
    if (status == kReplyWaitNotification) {
        if (ObjValDim(v) != 1 || ObjValQueryType(v, 0) != OV_UINT) {
            logEvent(6, 8, 60, ID_LOG_UI_VZCALLRESULT_LNG17, "Invalid Wait for Notification reply");
            (void)sendText(s, p->requestId, kUiInvalidWait, "Invalid Wait for Notification reply");
            return 0;
        }
        // No event goes out yet. The mediator keeps the terminal's request id and sends the event
        // when the notification with this id is there, which may be at once if it came before this
        // reply.
        SaveWFNData2Mediator(server, s, v->items[0].v.u, p->requestId);
        return 0;
    }
    if (s->state == kLogoffSent) {
        // Copied because unassignUser sets the session's name back to the anonymous one before the
        // log line below uses it.
        const std::string name = s->userName;
        if (status == kReplyOk) {
            std::snprintf(text, sizeof text, "User %s successfully logged off from Verdanth ",
                          name.c_str());
            // Built before unassignUser, which resets the name and id that the event reports.
            UniquePtr<ObjVal> data{_ObjValCreate()};
            ObjValGrowString(data.get(), name.c_str());
            ObjValGrowObjId(data.get(), s->userId.get());
            unassignUser(s);
            (void)UISessionNotifyEvent(s, p->requestId, kReplyOk, data.get());
        } else {
            std::snprintf(text, sizeof text, "User %s could not logoff from Verdanth ",
                          name.c_str());
            logEvent(1, 8, 60, ID_LOG_UI_VZCALLRESULT_LNG17, static_cast<const char*>(text));
            // The session loses its user even when the server refused the logoff, so the terminal
            // has to log on again before it can issue commands.
            unassignUser(s);
            (void)sendText(s, p->requestId, kUiNoUserLogoff, "No user, unable to logoff");
        }
        logEvent(1, 0, 30, ID_LOG_UI_LOGOFFSUCCESS_LNG17, name.c_str(),
                 static_cast<const char*>(text));
        return 0;
    }
    QORTrace("Reply for user %s (Id: %s) handled", p->userName.c_str(), idText(p->userId.get()));
    (void)UISessionNotifyEvent(s, p->requestId, status, v);
    return 0;
}

// Terminal commands --------------------------------------------------------

// 0, or 3 when the answer could not be sent (stop processing the chunk).
int logon(UISession* s, uint32_t requestId, ObjVal* args) {
    // Both argument checks come before unassignUser, so a malformed logon leaves the current user
    // logged on. These answers carry request id 0 and not the terminal's own id.
    if (ObjValDim(args) != 2)
        return sendText(s, 0, kReplyWrongParamCount, "Illegal command issued");
    if (ObjValQueryType(args, 0) != OV_STRING || ObjValQueryType(args, 1) != OV_STRING)
        return sendText(s, 0, kReplyWrongParamType, "Illegal command issued");
    // A well-formed logon gives up the current user at once, even if the new logon fails later. It
    // also makes the anonymous id the owner of the request sent below.
    unassignUser(s);
    auto pending = std::make_unique<UIPending>();
    pending->kind = UIPending::kLogon;
    pending->requestId = requestId;
    pending->userName = ItemString(args, 0);
    if (callServer(s, kUiServerLogon, args, std::move(pending)) != 0)
        return sendText(s, requestId, kUiLogonFailed, "Logon failed");
    // Set only once the request is on its way; a failed dispatch leaves the session in kNoUser, as
    // unassignUser put it.
    s->state = kLogonSent;
    return 0;
}

// Sends a command to the server under its own number and with its arguments unchanged. It returns
// 0 when the request went out or when the refusal could be sent, so a refused command does not
// stop the commands behind it in the same chunk.
int forward(UISession* s, uint32_t requestId, uint32_t command, ObjVal* args) {
    if (s->state != kLoggedOn) {
        logEvent(5, 8, 50, ID_LOG_UI_VZCALLFAILED_NOUSER_LNG17);
        return sendText(s, requestId, kReplyNotPermitted, "No user logged on");
    }
    auto pending = std::make_unique<UIPending>();
    pending->requestId = requestId;
    pending->userName = s->userName;
    // The entry needs its own copy of the id, since a later logon or logoff replaces the one in
    // the session and the reply is compared with this one.
    pending->userId.reset(ObjIdCreate(ObjIdRawString(s->userId.get())));
    if (callServer(s, command, args, std::move(pending)) != 0)
        return sendText(s, requestId, kReplyFailure, "Illegal command issued");
    QORTrace("User %s (Id %s) issued Verdanth Call", s->userName.c_str(), idText(s->userId.get()));
    return 0;
}

int logoff(UISession* s, uint32_t requestId, ObjVal* args) {
    if (s->state != kLoggedOn) {
        logEvent(1, 4, 25, ID_LOG_UI_LOGOFFFAILED_LNG17);
        return sendText(s, requestId, kUiNoUserLogoff, "No user, unable to logoff");
    }
    const int result = forward(s, requestId, kUiServerLogoff, args);
    s->state = kLogoffSent;
    return result;
}

int command(UISession* s, uint32_t requestId, uint32_t cmd, ObjVal* args) {
    switch (cmd) {
        case kUiLogon:
            return logon(s, requestId, args);
        case kUiLogoff:
            return logoff(s, requestId, args);
        case kUiSetTarget: {
            ObjId* agent = nullptr;
            ObjId* module = nullptr;
            if (ObjValQueryType(args, 0) == OV_OBJID) (void)ObjValQueryObjId(args, 0, &agent);
            if (ObjValQueryType(args, 1) == OV_OBJID) (void)ObjValQueryObjId(args, 1, &module);
            logEvent(5, 8, 45, ID_LOG_UI_REFUSETARGETCHANGE_LNG17, s->userName.c_str(),
                     idText(s->userId.get()), idText(agent), idText(module));
            return sendText(s, requestId, kReplyUnknownCommand, "Illegal command issued");
        }
        case kUiSetUserId: {
            const uint32_t n = ObjValDim(args);
            uint32_t status = kUiIllegalReply;
            const char* text = "Illegal command issued";
            if (s->state != kLoggedOn) {
                status = kReplyNotPermitted;
                // The user id is not changed in any case; only the refusal differs. The n > 0 test
                // keeps n - 1 from wrapping to 4294967295 on an empty list, so a logged-on user
                // who sends no arguments gets kUiIllegalReply, and one whose last argument is an
                // ObjId gets kReplyUnknownCommand.
                text = "No user logged on";
            } else if (n > 0 && ObjValQueryType(args, n - 1) == OV_OBJID) {
                status = kReplyUnknownCommand;
            }
            logEvent(5, 0, 95, ID_LOG_UI_REFUSEUSERIDCHANGE_LNG17, s->userName.c_str(),
                     idText(s->userId.get()), static_cast<int>(status));
            return sendText(s, requestId, status, text);
        }
        default:
            return forward(s, requestId, cmd, args);
    }
}

// Connection callbacks -------------------------------------------------------

int UIOpenSession(void* user, Connection* conn);
int UIRecvData(void* user, Connection* conn, const unsigned char* bytes, size_t length);
int UICloseSession(void* user, Connection* conn);
int UIHandleException(void* user, int kind);

UISession* newSession(UIProtocol* p) {
    auto* s = new UISession;
    s->protocol = p;
    s->server = p->server;
    s->userId.reset(ObjIdCreate(kNoUserId));
    s->userName = kAnonymous;
    // The target ids are looked up when the session is prepared and not when a terminal connects,
    // so a session keeps the central server and module known at that time.
    s->targetAgent.reset(ObjIdCreate(idText(BaselibGetAgent(BASELIB_CENTRAL_SERVER))));
    s->targetModule.reset(ObjIdCreate(idText(GetModule(kUserModule))));
    return s;
}

// Listens for the protocol's next terminal. 0, or the layer's result.
int listenFor(UIProtocol* p) {
    Engine* engine = nullptr;
    (void)OvEngineGetEngine(&engine);
    UISession* s = newSession(p);
    // Set before the connect call, as the callbacks registered there compare the protocol's
    // prepared session with the one they are given.
    p->prepared = s;
    const int result =
        ConnectionConnectByte(p->handle, engine, &s->conn, p->address.c_str(), UIOpenSession,
                              UIRecvData, UICloseSession, UIHandleException, s);
    // A zero result without a connection counts as a failure too and is reported as 1, so a return
    // of 0 means that a listening session exists.
    if (result != 0 || s->conn == nullptr) {
        if (p->prepared == s) p->prepared = nullptr;
        delete s;
        return result != 0 ? result : 1;
    }
    return 0;
}

// Runs when a terminal has connected to the prepared session. The session moves from the protocol
// to the front of server->sessions, and a new one is prepared at the same address, so one
// listening session serves one terminal. If listening again fails, this terminal is served all the
// same and the protocol stays listed with no prepared session.
int UIOpenSession(void* user, Connection*) {
    auto* s = static_cast<UISession*>(user);
    QORTrace("UI:Kfe UIOpenSession %p", static_cast<void*>(s));
    UIProtocol* p = s->protocol;
    s->state = kNoUser;
    p->server->sessions.insert(p->server->sessions.begin(), s);
    if (p->prepared == s) p->prepared = nullptr;
    if (listenFor(p) != 0) QORTrace("UI: listening again on %s failed", p->address.c_str());
    return 0;
}

void freeSession(UISession* s) {
    // The timer holds a raw pointer to the session and must be gone before the delete. The framer
    // is wiped because an unfinished command in it may contain a password.
    if (s->feedTimer != nullptr) (void)TimerRemove(s->feedTimer);
    s->feedTimer = nullptr;
    s->framer.Wipe();
    delete s;
}

int UICloseSession(void* user, Connection*) {
    auto* s = static_cast<UISession*>(user);
    QORTrace("UI:Kfe UICloseSession %p", static_cast<void*>(s));
    UiServState* server = s->server;
    // A user still logged on is logged off at the server. This comes before unassignUser because
    // the request needs the user's id as its owner; unassignUser then cancels the callback, so the
    // reply no longer reaches the session. In kLogoffSent a logoff was already requested and no
    // second one is sent.
    if (s->state == kLoggedOn) {
        auto pending = std::make_unique<UIPending>();
        pending->requestId = kUiCloseRequestId;
        pending->userName = s->userName;
        pending->userId.reset(ObjIdCreate(ObjIdRawString(s->userId.get())));
        (void)callServer(s, kUiServerLogoff, nullptr, std::move(pending));
    }
    unassignUser(s);
    s->out.clear();
    // Off the list, the session can no longer be found by takePending or by the search for
    // mediators.
    server->sessions.erase(std::remove(server->sessions.begin(), server->sessions.end(), s),
                           server->sessions.end());
    // UIRecvData is still working with the session further up the stack when a send or close
    // inside it leads here, so freeing is left to it.
    if (s->receiving)
        s->gone = true;  // freed once the receive callback returns
    else
        freeSession(s);
    return 0;
}

// Ends a session whose listening stopped before a terminal came. It is freed without a search
// through server->sessions, which it joins only in UIOpenSession, and the protocol is left without
// a prepared session.
int UIHandleException(void* user, int kind) {
    auto* s = static_cast<UISession*>(user);
    QORTrace("UI: listening on %s ended (%d)", s->protocol->address.c_str(), kind);
    if (s->protocol->prepared == s) s->protocol->prepared = nullptr;
    freeSession(s);
    return 0;
}

int UIRecvData(void* user, Connection*, const unsigned char* bytes, size_t length) {
    auto* s = static_cast<UISession*>(user);
    // From here to the end of the loop a close only marks the session as gone, so s stays valid
    // after each answer.
    s->receiving = true;
    s->framer.Append(bytes, length);
    std::string text;
    // Tested again for each command, since answering the previous one may have closed the
    // connection.
    while (!s->gone && s->conn != nullptr) {
        const TerminalFramer::Result r = s->framer.Next(&text);
        if (r == TerminalFramer::Result::kNeedMore) break;
        if (r == TerminalFramer::Result::kTooLarge) {
            (void)sendText(s, 0, kUiIllegalData, "Illegal data received");
            s->framer.Wipe();
            // Checked again because the event sent just before may have failed and closed the
            // connection already.
            if (s->conn != nullptr) (void)ConnectionCloseByte(s->protocol->handle, s->conn);
            break;
        }
        uint32_t requestId = 0;
        uint32_t cmd = 0;
        UniquePtr<ObjVal> args{_ObjValCreate()};
        const uint32_t parsed = UiParseCommand(text, &requestId, &cmd, args.get());
        // The raw command may hold a password, so it is zeroed as soon as it has been parsed.
        std::fill(text.begin(), text.end(), '\0');
        int sent = 0;
        // Text that cannot be parsed is answered and logged, but the connection stays open and the
        // next command in the buffer is still read. The answer has request id 0, as none could be
        // taken from the text.
        if (parsed == kUiIllegalData) {
            logEvent(4, 8, 65, ID_LOG_UI_INVALIDTERMINALDATA_LNG17, s->userName.c_str(),
                     idText(s->userId.get()));
            sent = sendText(s, 0, kUiIllegalData, "Illegal data received");
        } else if (parsed != kReplyOk) {
            sent = sendText(s, 0, kReplyUnknownCommand, "Illegal command issued");
        } else {
            sent = command(s, requestId, cmd, args.get());
            // The arguments may hold a password: wipe every string.
            for (uint32_t i = 0; i < ObjValDim(args.get()); ++i)
                if (ObjValQueryType(args.get(), i) == OV_STRING) {
                    char* p = const_cast<char*>(ItemString(args.get(), i));
                    std::memset(p, 0, std::strlen(p));
                }
        }
        if (sent != 0) break;
    }
    s->receiving = false;
    // This has to be the last use of s: the session was taken off the server's list by
    // UICloseSession and nobody else frees it.
    if (s->gone) freeSession(s);
    return 0;
}

// Agent-side commands -----------------------------------------------------------

bool fromAgent(Message* request, int role) {
    ObjId* agent = nullptr;
    MessageGetSource(request, &agent, nullptr);
    ObjId* wanted = BaselibGetAgent(role);
    // An unknown source or an unknown role gives false, so two missing ids do not count as a match
    // and the request is refused.
    return agent != nullptr && wanted != nullptr && ObjIdCmp(agent, wanted) == 0;
}

// 0, 31 or 33 for [INT, STRING]; the check's verdict logged with the texts.
uint32_t checkProtocolArgs(ObjVal* v, bool add) {
    uint32_t status = kReplyOk;
    if (ObjValDim(v) != 2)
        status = kReplyWrongParamCount;
    else if (ObjValQueryType(v, 0) != OV_INT || ObjValQueryType(v, 1) != OV_STRING)
        status = kReplyWrongParamType;
    const unsigned severity = status == kReplyOk ? 0 : 8;
    if (add)
        logEvent(4, severity, 70, ID_LOG_UI_NEWPROTREQUESTCHECK_LNG17,
                 status == kReplyOk                ? "Valid"
                 : status == kReplyWrongParamCount ? "Failure. Invalid number of parameters"
                                                   : "Failure. Illegal parameters");
    else
        logEvent(4, severity, 75, ID_LOG_UI_DELPROTREQUESTCHECK_LNG17,
                 status == kReplyOk ? "UI: Delete Protocol request valid"
                 : status == kReplyWrongParamCount
                     ? "UI: Delete Protocol request failure. Invalid number of parameters"
                     : "UI: Delete Protocol request failure. Illegal parameters");
    return status;
}

uint32_t addProtocol(UiServState* server, ObjVal* v) {
    const uint32_t checked = checkProtocolArgs(v, true);
    if (checked != kReplyOk) return checked;
    // The protocol enters the server's list only when it is listening. The handle test comes first
    // and keeps listenFor from running without a handle, and a failure at either step undoes what
    // was opened.
    auto* p = new UIProtocol;
    p->kind = v->items[0].v.i;
    p->address = ItemString(v, 1);
    p->server = server;
    p->handle = ProtocolOpenByte(p->kind);
    if (p->handle == nullptr || listenFor(p) != 0) {
        if (p->handle != nullptr) (void)ProtocolCloseByte(p->handle);
        delete p;
        return kReplyFailure;
    }
    server->protocols.insert(server->protocols.begin(), p);
    return kReplyOk;
}

void breakSession(UISession* s) {
    // When the event cannot be sent, the connection has already been closed and s may be freed, so
    // the order of this condition keeps s->conn from being read then.
    if (sendText(s, 0, kReplySessionBroken, "Session broken") == 0 && s->conn != nullptr)
        (void)ConnectionCloseByte(s->protocol->handle, s->conn);
}

void removeProtocol(UiServState* server, UIProtocol* p) {
    // A copy, because closing a connection makes UICloseSession erase the session from
    // server->sessions.
    const std::vector<UISession*> sessions = server->sessions;
    for (UISession* s : sessions)
        if (s->protocol == p && std::find(server->sessions.begin(), server->sessions.end(), s) !=
                                    server->sessions.end())
            breakSession(s);
    server->protocols.erase(std::remove(server->protocols.begin(), server->protocols.end(), p),
                            server->protocols.end());
    // The prepared session is not in server->sessions, so the loop above does not reach it. Its
    // listen is cancelled and it is freed here, while the protocol handle that both kinds of close
    // need is still open.
    if (UISession* prepared = p->prepared) {
        p->prepared = nullptr;
        if (prepared->conn != nullptr) (void)ConnectionCancelConnectByte(p->handle, prepared->conn);
        freeSession(prepared);
    }
    (void)ProtocolCloseByte(p->handle);
    delete p;
}

uint32_t deleteProtocol(UiServState* server, ObjVal* v) {
    const uint32_t checked = checkProtocolArgs(v, false);
    if (checked != kReplyOk) return checked;
    // Kind and address text must both match exactly. With the newest protocol first in the list,
    // the latest of several equal ones goes. Returning straight after the removal matters, as
    // removeProtocol changes the vector this loop walks through.
    for (UIProtocol* p : server->protocols) {
        if (p->kind == v->items[0].v.i && p->address == ItemString(v, 1)) {
            removeProtocol(server, p);
            return kReplyOk;
        }
    }
    return kReplyFailure;
}

// Each known command is tied to one sender: notifications to the central server, protocol changes
// to the local agent. The sender is checked before the value, so a wrong sender gets
// kReplyNotPermitted whatever its parameters look like.
uint32_t agentCommand(UiServState* server, Message* request) {
    ObjVal* v = MessageGetValue(request);
    switch (MessageRequestGetCommand(request)) {
        case kUiNotify: {
            if (!fromAgent(request, BASELIB_CENTRAL_SERVER)) return kReplyNotPermitted;
            const uint32_t status = SaveNData2Mediator(server, v);
            if (status != kReplyOk)
                logEvent(4, 8, 80, ID_LOG_UI_NOTIFYREQUESTCHECK_LNG17,
                         status == kReplyWrongParamCount ? "failure. Invalid number of parameters"
                                                         : "failure. Illegal parameters");
            return status;
        }
        case kUiAddProtocol:
            if (!fromAgent(request, BASELIB_LOCAL_AGENT)) return kReplyNotPermitted;
            return addProtocol(server, v);
        case kUiDeleteProtocol:
            if (!fromAgent(request, BASELIB_LOCAL_AGENT)) return kReplyNotPermitted;
            return deleteProtocol(server, v);
        default:
            return kReplyUnknownCommand;
    }
}

}  // namespace

// The framer ------------------------------------------------------------------

void TerminalFramer::Append(const unsigned char* bytes, size_t n) {
    // Drops the consumed front once it makes up half of the buffer, so the bytes moved stay about
    // as few as the bytes dropped. With 100 bytes held, start_ at 60 and scan_ at 70, 40 bytes
    // remain and scan_ becomes 10. scan_ is never below start_, so the subtraction cannot wrap.
    if (start_ > 0 && start_ >= buffer_.size() / 2) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(start_));
        scan_ -= start_;
        start_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes, bytes + n);  // grows geometrically
}

// Cuts the next balanced command out of the buffer. The scan position, depth and quote flags
// survive between calls, so a command arriving in pieces is scanned once and not from its start
// each time. In x(1 ")")y the x is skipped, the quoted parenthesis is ignored, the last one brings
// the depth to 0, and the seven characters (1 ")") are handed out while y stays for the next call.
TerminalFramer::Result TerminalFramer::Next(std::string* text, size_t limit) {
    if (!open_) {
        const auto first =
            std::find(buffer_.begin() + static_cast<long>(start_), buffer_.end(), '(');
        // Without an opening parenthesis nothing held can begin a command, so all of it is
        // dropped, including line ends between commands.
        if (first == buffer_.end()) {
            buffer_.clear();
            start_ = scan_ = 0;
            return Result::kNeedMore;
        }
        start_ = static_cast<size_t>(first - buffer_.begin());
        scan_ = start_;
        open_ = true;
        depth_ = 0;
        quoted_ = escaped_ = false;
    }
    for (; scan_ < buffer_.size(); ++scan_) {
        const char c = buffer_[scan_];
        // Parentheses inside a string do not count, and a backslash takes the special meaning from
        // the character after it, so \" does not end the string. escaped_ is a member because a
        // piece may end right after the backslash.
        if (quoted_) {
            if (escaped_)
                escaped_ = false;
            else if (c == '\\')
                escaped_ = true;
            else if (c == '"')
                quoted_ = false;
            continue;
        }
        if (c == '"') {
            quoted_ = true;
        } else if (c == '(') {
            ++depth_;
        } else if (c == ')' && --depth_ == 0) {
            text->assign(buffer_.data() + start_, scan_ + 1 - start_);
            // The consumed bytes stay in the buffer until a later Append drops them, so they are
            // zeroed now in case they held a password.
            std::fill(buffer_.begin() + static_cast<long>(start_),
                      buffer_.begin() + static_cast<long>(scan_ + 1), '\0');
            start_ = ++scan_;
            open_ = false;
            return Result::kCommand;
        }
    }
    // Reached only when the command is still incomplete; one whose closing parenthesis has arrived
    // is handed out without a look at the limit.
    return Held() > limit ? Result::kTooLarge : Result::kNeedMore;
}

void TerminalFramer::Wipe() {
    // Zeroed first because clear() does not overwrite the vector's storage. The scan state is
    // reset as well, so the next byte is treated as the start of fresh input.
    std::fill(buffer_.begin(), buffer_.end(), '\0');
    buffer_.clear();
    start_ = scan_ = 0;
    open_ = quoted_ = escaped_ = false;
    depth_ = 0;
}

uint32_t qor::UiParseCommand(const std::string& text, uint32_t* requestId, uint32_t* command,
                             ObjVal* args) {
    *requestId = 0;
    *command = 0;
    // The text must be a list of two lists, [[UINT request id, UINT command], arguments]: [[7, 3],
    // ["x"]] gives request id 7, command 3 and the arguments ["x"]. Unparsable text gives
    // kUiIllegalData and any other shape kReplyUnknownCommand; in both cases the id and command
    // stay 0 and args is left as it was.
    UniquePtr<ObjVal> list{_ObjValCreate()};
    if (ObjValFromAscii(text.data(), text.size(), list.get()) != 0) return kUiIllegalData;
    ObjVal* v = list.get();
    if (ObjValDim(v) != 2 || ObjValQueryType(v, 0) != OV_OBJVAL ||
        ObjValQueryType(v, 1) != OV_OBJVAL)
        return kReplyUnknownCommand;
    ObjVal* header = ItemList(v, 0);
    if (ObjValDim(header) != 2 || ObjValQueryType(header, 0) != OV_UINT ||
        ObjValQueryType(header, 1) != OV_UINT)
        return kReplyUnknownCommand;
    *requestId = header->items[0].v.u;
    *command = header->items[1].v.u;
    ObjValCpy(args, ItemList(v, 1));
    // The parsed copy may hold a password.
    ObjVal* parsed = ItemList(v, 1);
    for (uint32_t i = 0; i < ObjValDim(parsed); ++i)
        if (ObjValQueryType(parsed, i) == OV_STRING) {
            char* p = const_cast<char*>(ItemString(parsed, i));
            std::memset(p, 0, std::strlen(p));
        }
    return kReplyOk;
}

// Events ----------------------------------------------------------------------

int UISessionNotifyEvent(UISession* s, uint32_t requestId, uint32_t status, const ObjVal* data) {
    // Turns a result into the text [[request id, status], data] and queues it. A nonzero result
    // means that the event was not delivered and that the session may already be freed, unless the
    // caller runs inside UIRecvData.
    if (s == nullptr || s->conn == nullptr || s->gone) return kReplyTimedOut;
    UniquePtr<ObjVal> event{_ObjValCreate()};
    UniquePtr<ObjVal> header{_ObjValCreate()};
    ObjValGrowUInt(header.get(), requestId);
    ObjValGrowUInt(header.get(), status);
    ObjValGrowObjVal(event.get(), header.get());
    UniquePtr<ObjVal> empty{_ObjValCreate()};
    // A missing value becomes an empty list, so the terminal can count on two items in an event.
    ObjValGrowObjVal(event.get(), data != nullptr ? data : empty.get());
    size_t size = ObjValToAsciiSize(event.get());
    if (size == 0 || size > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        // The header is kept when the data cannot be written as text or is too long, so the
        // terminal still learns the status of its request.
        UniquePtr<ObjVal> kept{textList("Data too large to display. Header kept, data discarded")};
        ObjValClear(event.get());
        ObjValGrowObjVal(event.get(), header.get());
        ObjValGrowObjVal(event.get(), kept.get());
        size = ObjValToAsciiSize(event.get());
    }
    std::string text(size + 1, '\0');
    // The buffer has one byte more than the computed size; the resize cuts it to the length
    // actually written, so no filler bytes reach the terminal.
    text.resize(ObjValToAscii(text.data(), text.size(), event.get()));
    // Counts only what has not yet been handed to the connection. With 16777000 bytes waiting, a
    // text of 300 bytes would pass the limit of 16777216, so the event is dropped and the
    // connection closed.
    if (s->outBytes + text.size() > kMaxQueued) {
        QORTrace("UI: terminal of %s does not read; closed", s->userName.c_str());
        if (s->conn != nullptr) (void)ConnectionCloseByte(s->protocol->handle, s->conn);
        return kReplyTimedOut;
    }
    // Added before feed, which subtracts each piece that it sends.
    s->outBytes += text.size();
    s->out.push_back(std::move(text));
    if (!feed(s)) return kReplyTimedOut;
    return kReplyOk;
}

// Entry points ------------------------------------------------------------------

int UiServInit(ObjVal* adapter, ObjVal*) {
    if (adapter == nullptr) return 1;
    auto* server = new UiServState;
    server->adapter = adapter;
    // stateOf looks for the pointer in item 0, so the object has to arrive here without items.
    ObjValGrowPointer(adapter, server);
    return 0;
}

int UiServExit(ObjVal* adapter, ObjVal*) {
    UiServState* server = stateOf(adapter);
    if (server == nullptr) return 0;
    // Sessions are told and closed first, while their protocol handles are open; then the
    // protocols go, then any sessions left over, and the state last, because the close callbacks
    // still use it. The loop runs over a copy, since closing a session erases it from the list.
    for (UISession* s : std::vector<UISession*>(server->sessions)) breakSession(s);
    while (!server->protocols.empty()) removeProtocol(server, server->protocols.front());
    // Sessions whose close did not go through (no connection any more).
    for (UISession* s : server->sessions) {
        // Neither call changes server->sessions, so this loop can run over the list itself.
        unassignUser(s);
        freeSession(s);
    }
    delete server;
    ObjValClear(adapter);
    return 0;
}

int UiServRequestDirect(ObjVal* adapter, Message* request) {
    UiServState* server = stateOf(adapter);
    const uint32_t status = server != nullptr ? agentCommand(server, request) : kReplyFailure;
    // Logged before answerInPlace turns the request into its reply, while the message is still a
    // request with an owner and a command. A failure is reported through the reply's status, and
    // the return value stays 0.
    if (status != kReplyOk)
        logEvent(6, 8, 10, ID_LOG_UI_REQUESTFAILED_LNG17, idText(MessageRequestGetOwner(request)),
                 static_cast<int>(MessageRequestGetCommand(request)), static_cast<int>(status));
    answerInPlace(request, status);
    return 0;
}

int UiServRequest(ObjVal* adapter, Message* request) {
    (void)UiServRequestDirect(adapter, request);
    // By now the request has become its own reply. A successful dispatch takes it over; otherwise
    // it is still ours and is deleted here.
    if (DispatchReply(adapter, request) != 0) MessageDelete(request);
    return 0;
}

int UiServReply(ObjVal* adapter, Message* reply) {
    int result = 0;
    if (ReplyCallBack(adapter, MessageGetId(reply), reply, &result) != 0)
        logEvent(4, 4, 15, ID_LOG_UI_UNEXPEXTEDREPLY_LNG17);
    // Deleted whether or not a callback was found, so callbacks must copy whatever they want to
    // keep from the reply.
    MessageDelete(reply);
    return 0;
}

int UiServPermissionFormat(ObjVal*, Message* request) {
    (void)PermissionFormatStandard("userinterface", request);
    return 0;
}
