/*
 * Carries lists between agents over connections kept as records in three lists: incoming ones
 * listen, opening ones were accepted and wait for an OPEN, outgoing ones are what sends look up by
 * name, alias or "default". A send to a record that is not up starts its connect and answers
 * kRouteNotYet; notifications tell the waiter when it can go. Lists received are delivered here or
 * relayed, and queued in g.relay if the next hop cannot take them. All state sits in g, without a
 * lock. Connection callbacks may free a record, so pointers to it must not outlive such calls.
 */
#include "agent/kernel/route/route.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "agent/kernel/connect/conntcp.h"
#include "agent/kernel/connect/peerfold.h"
#include "foundation/runtime/qorlog.h"
#include "foundation/runtime/qortimer.h"
#include "foundation/runtime/qortrace.h"
#include "foundation/values/objid.h"

using namespace qor;

// One peer connection or listener. It belongs to the list it stands in; its address in memory is
// the user data of the connection callbacks and the timer, so it must not move or be deleted while
// either can still fire.
struct RouteConnection {
    std::string name;     // the peer agent's id as text
    std::string address;  // "A:..." for outgoing records, "P:..." for incoming ones
    int state = kRouteUnknown;
    Connection* conn = nullptr;  // while connecting, listening or connected
    int row = 0;                 // protocol slot
    QorTimer* timer = nullptr;
    int timerKind = 0;  // 0 idle, 1 opening
    // Time of the last traffic, read by the idle timer when it fires.
    uint32_t lastActive = 0;
    int idletimeout = -1;  // ms; below 1: the default
    int openingtimeout = -1;
    int recv = 0;
    int send = 0;
    int ipcheck = -1;        // -1: the default's
    int retries = 0;         // failed connect phases in a row
    bool initiated = false;  // its connection was opened by this agent
    bool busy = false;       // the peer has not read what waits: sends wait for the drain
    uint32_t upSince = 0;    // when it became Established
};

namespace {

constexpr const char* kVersion = "0.1.36.0";

#define ROUTE_LOG(audience, severity, event, ...) \
    QOR_LOG(kLogModuleRoute, kVersion, (audience), (severity), (event), __VA_ARGS__)

// Indexed by the state number, so the order here must follow the state constants.
const char* const route_state_names[] = {
    "Closed",   "Established", "Connecting", "Closing", "Accepting",    "Opening",
    "ShutDown", "Unknown",     "8",          "9",       "Accept Error", "Connect Error"};

struct RouteAlias {
    std::string alias;
    std::string name;
};

struct Global {
    // Since the front is searched first and RouteAddAlias refuses a second entry for an alias, a
    // lookup has at most one match.
    std::vector<RouteAlias> aliases;  // newest first
    std::vector<RouteConnection*> incoming;
    // Names can repeat here: an accepted connection keeps its listener's name until an OPEN tells
    // who the peer is.
    std::vector<RouteConnection*> opening;  // oldest first
    std::vector<RouteConnection*> outgoing;
    std::string local;
    RouteDeliverFn deliver = nullptr;
    // Opened protocols by row. Records refer to them by index, which is why the slots are closed
    // only after the records are gone.
    ProtocolHandle* slots[kRouteSlots] = {};
    int slotsUsed = 0;
    Engine* engine = nullptr;
    int idletimeout = 3600000;
    int openingtimeout = 30000;
    int recv = 0;
    int send = 0;
    int ipcheck = 1;  // an OPEN must come from the record's host
    // Relayed lists waiting for their next hop, in arrival order.
    std::map<std::string, std::deque<ObjVal*>> relay;
    // Destinations with notifications waiting, by the name they were given
    // (an alias or a name reached through "default" included).
    std::set<std::string> watched[2];
};

Global g;

// Null for a record whose row text was not a valid slot number, since parseRow stores -1 for it.
ProtocolHandle* slotOf(const RouteConnection* r) {
    return r->row >= 0 && r->row < kRouteSlots ? g.slots[r->row] : nullptr;
}

// The address without its "A:"/"P:" prefix, as events show it.
const char* bare(const RouteConnection* r) {
    // A text of two characters or fewer has nothing behind a prefix and is shown whole.
    return r->address.size() > 2 ? r->address.c_str() + 2 : r->address.c_str();
}

std::vector<RouteConnection*>* listOf(int direction) {
    switch (direction) {
        case kRouteIncoming:
            return &g.incoming;
        case kRouteOutgoing:
            return &g.outgoing;
        case kRouteOpening:
            return &g.opening;
        default:
            return nullptr;
    }
}

// The first match wins. In the outgoing list names stay unique, because adding a record replaces
// one of the same name and a takeover removes the old record first.
RouteConnection* findIn(const std::vector<RouteConnection*>& list, const std::string& name) {
    for (RouteConnection* r : list)
        if (r->name == name) return r;
    return nullptr;
}

bool unlink(std::vector<RouteConnection*>& list, RouteConnection* r) {
    const auto at = std::find(list.begin(), list.end(), r);
    if (at == list.end()) return false;
    list.erase(at);
    return true;
}

// Events that a peer's lists cause are folded per peer address, those of a
// destination per its name (peerfold.h).
bool fromPeer(const RouteConnection* r, long event) {
    // Reads the connection, so it has to be asked before RouteConnectionClose, which can free an
    // Opening record.
    return PeerEventAllowed(kLogModuleRoute, event, TcpPeerAddress(r->conn).c_str());
}
bool forName(const std::string& name, long event) {
    return PeerEventAllowed(kLogModuleRoute, event, name.c_str());
}

void unlinkAnywhere(RouteConnection* r) {
    // A record stands in at most one list, so the search ends at the first hit.
    if (!unlink(g.incoming, r) && !unlink(g.opening, r)) (void)unlink(g.outgoing, r);
}

void RouteConnectionSetState(RouteConnection* r, int state) {
    QORTrace("Route: RouteConnectionSetState(): STATE: %s (%s => %s)", r->name.c_str(),
             RouteStateName(r->state), RouteStateName(state));
    r->state = state;
}

void dropTimer(RouteConnection* r) {
    // Clearing the pointer makes a second call harmless, and touch then knows that it must arm a
    // new timer.
    if (r->timer != nullptr) (void)TimerRemove(r->timer);
    r->timer = nullptr;
}

int idleOf(const RouteConnection* r) {
    // A record's own value counts from 1 ms upwards; with -1 or 0 the global one applies, 3600000
    // ms unless it was changed.
    return r->idletimeout >= 1 ? r->idletimeout : g.idletimeout;
}
int openingOf(const RouteConnection* r) {
    return r->openingtimeout >= 1 ? r->openingtimeout : g.openingtimeout;
}
bool ipcheckOf(const RouteConnection* r) {
    // Here 0 is a real setting, the check switched off, so only a negative value falls back to the
    // default.
    return (r->ipcheck >= 0 ? r->ipcheck : g.ipcheck) != 0;
}

void RouteConnectionTimedOut(QorTimer*, uint32_t, void* data);

// A record has one timer for both purposes: arming the idle timer ends the opening timer, and the
// other way round.
void RouteConnectionSetTimeOut(RouteConnection* r, int kind, uint32_t ms) {
    dropTimer(r);
    r->timerKind = kind;
    QORTrace("Route: RouteConnectionSetTimeOut(): TIMER : %s in %d msecs", r->name.c_str(),
             static_cast<int>(ms));
    r->timer = TimerRegister(RouteConnectionTimedOut, r, ms, 1, 1);
}

// Traffic keeps a record alive; the idle timer looks at the last activity
// when it fires instead of being re-armed for every list.
void touch(RouteConnection* r) {
    r->lastActive = TimerNow();
    // A running idle timer is left alone. An opening timer (kind 1) is replaced, as the record is
    // now in use.
    if (r->timer == nullptr || r->timerKind != 0)
        RouteConnectionSetTimeOut(r, 0, static_cast<uint32_t>(idleOf(r)));
}

void freeRecord(RouteConnection* r);
int RouteConnectionClose(RouteConnection* r);

// Ends a record without callbacks: it leaves its list, its connection goes.
void dispose(RouteConnection* r) {
    // Works for a record that is in no list any more, as after a takeover or a delete.
    unlinkAnywhere(r);
    r->state = kRouteShutDown;  // the closed callback leaves it alone
    if (r->conn != nullptr) {
        ProtocolHandle* slot = slotOf(r);
        // The state no longer tells whether the connection was up or still pending, so a close
        // that fails is followed by the cancel used for pending ones. A conn that has become null
        // needs neither.
        if (ConnectionClose(slot, r->conn) != 0 && r->conn != nullptr)
            (void)ConnectionCancelConnect(slot, r->conn);
    }
    freeRecord(r);
}

void freeRecord(RouteConnection* r) {
    // The timer carries r as its data, so it must go before the memory does.
    dropTimer(r);
    delete r;
}

// ---- Notifications and the relay queue ---------------------------------

// Destinations given by the caller that now lead to the record.
std::vector<std::string> namesLeadingTo(const RouteConnection* r,
                                        const std::set<std::string>& extra) {
    // The record's own name and its aliases come first; the names in extra are added if a lookup
    // leads here and they are not listed yet. With "default" pointing to 12.1.2, a waiter for
    // 12.1.99 without a record of its own is found this way.
    std::vector<std::string> names{r->name};
    for (const RouteAlias& a : g.aliases)
        if (a.name == r->name) names.push_back(a.alias);
    for (const std::string& d : extra) {
        RouteConnection* via = nullptr;
        if (std::find(names.begin(), names.end(), d) == names.end() &&
            RouteFindHandler(d.c_str(), &via) == 0 && via == r)
            names.push_back(d);
    }
    return names;
}

int RouteSendCommand(const char* destination, ObjVal* list, RouteConnection* from);

void flushRelay(RouteConnection* r) {
    // The matching destinations are collected first, because sending can change g.relay while it
    // would be iterated. The record r is only compared here and not used in the sending loop.
    std::vector<std::string> keys;
    for (const auto& [destination, queue] : g.relay) {
        RouteConnection* via = nullptr;
        if (!queue.empty() && RouteFindHandler(destination.c_str(), &via) == 0 && via == r)
            keys.push_back(destination);
    }
    for (const std::string& destination : keys) {
        for (;;) {
            auto at = g.relay.find(destination);
            if (at == g.relay.end() || at->second.empty()) break;
            // The list stays at the front of its queue during the send, so nothing is lost or
            // reordered if it has to wait on.
            ObjVal* list = at->second.front();
            const int result = RouteSendCommand(destination.c_str(), list, nullptr);
            if (result == kRouteNotYet || result == kRouteBusy) break;  // the rest waits
            // The send may have run callbacks that changed the queue, so it is looked up again and
            // popped only if this list is still in front.
            at = g.relay.find(destination);
            if (at != g.relay.end() && !at->second.empty() && at->second.front() == list)
                at->second.pop_front();
            _ObjValDelete(list);
        }
        const auto at = g.relay.find(destination);
        if (at != g.relay.end() && at->second.empty()) g.relay.erase(at);
    }
}

// Established (level 0) or closed (level 1): every waiter of the record's
// name, of its aliases and of destinations reached through it.
void RouteNotifyConnection(RouteConnection* r, int level) {
    // Copied, because a callback may delete the record, and the name is needed afterwards to find
    // it again.
    const std::string name = r->name;
    const std::vector<std::string> names = namesLeadingTo(r, g.watched[level]);
    for (const std::string& n : names) {
        // Removed before the callbacks run: one that registers again adds the name anew, and
        // erasing it later would drop that new wait.
        g.watched[level].erase(n);
        NotifyCallNotifies(kRouteCallerId, n.c_str(), level, 0);
    }
    if (level == 0) {
        // The record may be gone after the callbacks: look it up again.
        RouteConnection* again = findIn(g.outgoing, name);
        if (again != nullptr && again->state == kRouteEstablished) flushRelay(again);
    }
}

void RouteQueueCommand(const char* destination, const ObjVal* list) {
    // Up but full: the drain flushes the queue; else it waits for the connect.
    RouteConnection* via = nullptr;
    const bool up = RouteFindHandler(destination, &via) == 0 && via->state == kRouteEstablished;
    // The send before this has usually started the connect already, so the normal answer is
    // kRouteConnecting, which counts as success below.
    const int connecting = up ? kRouteOk : RouteConnect(destination);
    // Behind a default route any destination text finds a record: the
    // number of queues is bounded too, by the total.
    size_t total = 0;
    for (const auto& [name, waiting] : g.relay) total += waiting.size();
    // Taken only after RouteConnect, and it creates an empty queue for a new destination; the
    // refusal below removes that again so that no empty entries pile up.
    std::deque<ObjVal*>& queue = g.relay[destination];
    if ((connecting != 0 && connecting != kRouteConnecting) ||
        queue.size() >= static_cast<size_t>(kRouteRelayQueue) ||
        total >= static_cast<size_t>(kRouteRelayTotal)) {
        if (queue.empty()) g.relay.erase(destination);
        if (forName(destination, 10))
            ROUTE_LOG(6, 8, 10, ID_LOG_ROUTE_DESTNOTFOUND_LNG40, destination);
        return;
    }
    ObjVal* copy = _ObjValCreate();
    if (copy == nullptr) return;
    // The list belongs to the caller, so the queue keeps a copy of its own, trailer included,
    // ready to be sent as it is.
    ObjValCpy(copy, list);
    queue.push_back(copy);
}

// ---- Connection callbacks ----------------------------------------------

int RouteRecv(void* user, Connection* conn, ConnectionData* data);
int RouteRemoveConnect(void* user, Connection* conn);
int onOutEstablished(void* user, Connection* conn);
int onOutException(void* user, int kind);
int RouteConnectionMoveToOpening(void* user, Connection* conn);
int onInException(void* user, int kind);

// The peer has read most of what waited: whatever waits for it follows, as
// when the connection came up.
int onDrained(void* user, Connection*) {
    auto* r = static_cast<RouteConnection*>(user);
    // Cleared first: the waiters called next send again, and with the flag still set they would
    // all get kRouteBusy. The connection may fill up and set it anew meanwhile.
    r->busy = false;
    if (r->state == kRouteEstablished) RouteNotifyConnection(r, 0);
    return 0;
}

// A peer that does not read holds our sends back instead of losing its
// connection (the stall time still ends one that reads nothing at all).
int withDrain(RouteConnection* r, int started) {
    // Only a connection that was started can carry the drain callback; the start result is passed
    // through for the caller to judge.
    if (started == 0) (void)ConnectionSetDrained(slotOf(r), r->conn, onDrained);
    return started;
}

int startConnect(RouteConnection* r) {
    // The connection layer gets the address of r->conn and r itself as user data, which ties the
    // record to the connection: its callbacks can arrive from now on.
    return withDrain(
        r, ConnectionConnect(slotOf(r), g.engine, &r->conn, r->address.c_str(), onOutEstablished,
                             RouteRecv, RouteRemoveConnect, onOutException, r));
}

int startListen(RouteConnection* r) {
    // Like startConnect, but an accepted connection goes to RouteConnectionMoveToOpening, since
    // the peer has yet to say who it is.
    return withDrain(r, ConnectionConnect(slotOf(r), g.engine, &r->conn, r->address.c_str(),
                                          RouteConnectionMoveToOpening, RouteRecv,
                                          RouteRemoveConnect, onInException, r));
}

int onOutEstablished(void* user, Connection*) {
    auto* r = static_cast<RouteConnection*>(user);
    QORTrace("Route: RouteConnectionOutEstablished(): %s", r->name.c_str());
    r->retries = 0;
    r->initiated = true;
    // OPEN is a bare trailer: own name, peer's name, command. It goes out before the state becomes
    // Established, so no waiting list can get ahead of it; a peer in state Opening closes on
    // anything else.
    UniquePtr<ObjVal> open{_ObjValCreate()};
    ObjValGrowString(open.get(), g.local.c_str());
    ObjValGrowString(open.get(), r->name.c_str());
    ObjValGrowUInt(open.get(), kRouteOpen);
    const int result = ConnectionSend(slotOf(r), r->conn, open.get());
    if (result != 0) {
        ROUTE_LOG(6, 8, 25, ID_LOG_ROUTE_CONNSENDFAILED_LNG40, result);
        // The closed callback does nothing for a record still in state Connecting, so the state
        // has to be set here.
        if (r->conn == nullptr) {  // the failed send closed it already
            RouteConnectionSetState(r, kRouteClosed);
            return 0;
        }
        // With Closing set, the closed callback completes the change to Closed and tells the
        // waiters.
        RouteConnectionSetState(r, kRouteClosing);
        (void)ConnectionClose(slotOf(r), r->conn);
        return 0;
    }
    RouteConnectionSetState(r, kRouteEstablished);
    r->upSince = TimerNow();
    touch(r);
    // Comes last, because the waiters send from inside this call and need the record Established;
    // they may also remove it.
    RouteNotifyConnection(r, 0);
    return 0;
}

int onOutException(void* user, int) {
    auto* r = static_cast<RouteConnection*>(user);
    // connectRecord starts the count at 0, so failures one and two lead to another attempt and the
    // third gives up.
    if (++r->retries >= 3) {
        ROUTE_LOG(6, 8, 46, ID_LOG_ROUTE_CONNECTMAXFAILED_LNG40, r->name.c_str(), bare(r));
        RouteConnectionSetState(r, kRouteClosed);
        return 0;
    }
    ROUTE_LOG(6, 8, 45, ID_LOG_ROUTE_CONNECTFAILED_LNG40, r->name.c_str(), bare(r));
    // A record being disposed of must not start a new connection.
    if (r->state == kRouteShutDown) return 0;
    RouteConnectionSetState(r, kRouteConnectingState);
    // Back to Closed, from where the next send can start over.
    if (startConnect(r) != 0) RouteConnectionSetState(r, kRouteClosed);
    return 0;
}

// Listens again after a failed listen, up to three failures in a row.
void relisten(RouteConnection* r) {
    // Counting from 0, the rounds with 1 and 2 each try to listen and 3 ends the loop, so one call
    // makes at most two attempts. An accepted connection sets the count back.
    while (++r->retries < 3) {
        RouteConnectionSetState(r, kRouteAccepting);
        if (startListen(r) == 0) return;
    }
    ROUTE_LOG(6, 8, 46, ID_LOG_ROUTE_CONNECTMAXFAILED_LNG40, r->name.c_str(), bare(r));
    RouteConnectionSetState(r, kRouteClosed);
}

int onInException(void* user, int) {
    auto* r = static_cast<RouteConnection*>(user);
    // Disposal cancels the listener too, and a record on its way out must not listen again.
    if (r->state == kRouteShutDown) return 0;
    relisten(r);
    return 0;
}

// An accepted connection: the record moves to the opening list and waits for
// the OPEN; a fresh record listens in its place.
int RouteConnectionMoveToOpening(void* user, Connection*) {
    auto* r = static_cast<RouteConnection*>(user);
    QORTrace("Route: RouteConnectionMoveToOpening(): %s", r->name.c_str());
    r->retries = 0;
    auto* fresh = new RouteConnection;
    (void)unlink(g.incoming, r);
    g.opening.push_back(r);
    // The state is set before anything else can close the record, since the closed callback frees
    // a record by this state.
    RouteConnectionSetState(r, kRouteOpening);
    // A peer that connects and stays silent is closed by this timer.
    RouteConnectionSetTimeOut(r, 1, static_cast<uint32_t>(openingOf(r)));
    // The listener's settings are carried over, but the traffic counters start at 0, as they
    // belong to the accepted connection.
    fresh->name = r->name;
    fresh->address = r->address;
    fresh->row = r->row;
    fresh->idletimeout = r->idletimeout;
    fresh->openingtimeout = r->openingtimeout;
    fresh->ipcheck = r->ipcheck;
    g.incoming.push_back(fresh);
    RouteConnectionSetState(fresh, kRouteAccepting);
    if (startListen(fresh) != 0) relisten(fresh);
    // Accepted connections that never say who they are cannot pile up.
    if (g.opening.size() > static_cast<size_t>(kRouteOpeningCap))
        (void)RouteConnectionClose(g.opening.front());
    return 0;
}

int RouteRemoveConnect(void* user, Connection*) {
    auto* r = static_cast<RouteConnection*>(user);
    QORTrace("Route: RouteRemoveConnect(): dest %s", r->name.c_str());
    r->busy = false;
    // Called when a connection has gone; what is left to do depends on how far the record had
    // come.
    switch (r->state) {
        case kRouteEstablished:
        case kRouteClosing:
            // The record stays in its list as Closed, so a later send can connect it again.
            // Notifying comes last, as a waiter may delete the record.
            dropTimer(r);
            RouteConnectionSetState(r, kRouteClosed);
            RouteNotifyConnection(r, 1);
            break;
        case kRouteOpening:
            (void)unlink(g.opening, r);
            // An accepted peer that never became an outgoing record has no further use. This is
            // why callers must not touch an Opening record after closing it.
            freeRecord(r);
            break;
        // Covers among others ShutDown, where dispose still holds the record and frees it itself.
        default:
            break;
    }
    return 0;
}

// ---- Receiving -----------------------------------------------------------

// OPEN on an accepted connection: it takes the place of the outgoing record
// named by the origin.
int RouteConnectionOpeningToOutGoing(RouteConnection* r, const std::string& origin) {
    // A peer is accepted only under a name that is configured as an outgoing record here; the OPEN
    // alone does not create one.
    RouteConnection* o = findIn(g.outgoing, origin);
    if (o == nullptr) {
        if (fromPeer(r, 15)) ROUTE_LOG(6, 8, 15, ID_LOG_ROUTE_ORIGNOTFOUND_LNG40, origin.c_str());
        (void)RouteConnectionClose(r);
        return kRouteNotFound;
    }
    switch (o->state) {
        case kRouteAccepting:
        case kRouteOpening:
        case kRouteShutDown:
            return kRouteOk;  // the opening timer decides
        default:
            break;
    }
    // The configured record's settings now apply to the accepted connection, including the timeout
    // read below.
    r->idletimeout = o->idletimeout;
    r->openingtimeout = o->openingtimeout;
    r->ipcheck = o->ipcheck;
    if (ipcheckOf(o)) {
        char peer[256] = "";
        // The real peer is compared with the host in the configured address, and peer receives its
        // text for the event.
        if (ConnectionHasValidPeer(slotOf(r), r->conn, o->address.c_str(), peer) != 1) {
            if (fromPeer(r, 182))
                ROUTE_LOG(4, 8, 182, ID_LOG_ROUTE_IMPERSONATION_LNG40, peer, origin.c_str(),
                          o->address.c_str());
            (void)RouteConnectionClose(r);
            return kRouteOk;
        }
    }
    if (o->state == kRouteEstablished) {
        // Both agents opened a connection to each other at about the same
        // time: each side would adopt the other's and close its own, and
        // both would end with nothing. The connection opened by the agent
        // with the lower id wins on both sides. A connection of ours that has
        // been up longer than the opening timeout is no race: the peer has
        // come back and its new connection replaces the old one.
        UniquePtr<ObjId> self{ObjIdCreate(g.local.c_str())};
        UniquePtr<ObjId> peer{ObjIdCreate(origin.c_str())};
        // Unsigned subtraction stays right when the timer value wraps around. With the default of
        // 30000, a connection up for 5000 ms counts as young and one up for 40000 ms does not.
        const bool young = TimerNow() - o->upSince < static_cast<uint32_t>(openingOf(o));
        // With agents 12.1.1 and 12.1.2 opening to each other, 12.1.1 closes the accepted
        // connection here and keeps its own, while on 12.1.2 the test fails and it takes over the
        // other's. Both end on the same connection.
        if (o->initiated && young && self != nullptr && peer != nullptr &&
            ObjIdCmp(self.get(), peer.get()) < 0) {
            ROUTE_LOG(6, 4, 75, ID_LOG_ROUTE_ALREADYCONNECTED_LNG40, origin.c_str(), bare(o));
            (void)RouteConnectionClose(r);
            return kRouteOk;
        }
        ROUTE_LOG(4, 0, 183, ID_LOG_ROUTE_RECONNECT_LNG40, origin.c_str());
    }

    // Take over.
    (void)unlink(g.opening, r);
    (void)unlink(g.outgoing, o);
    // The record that stays needs the address to connect to, as it will use it to reconnect after
    // a close; the accepted one came with the listener's address.
    std::swap(r->address, o->address);
    r->row = o->row;
    r->name = origin;
    r->idletimeout = o->idletimeout;
    r->openingtimeout = o->openingtimeout;
    r->ipcheck = o->ipcheck;
    (void)RouteConnectionClose(o);
    // Frees o, so whatever r needs from it has been copied by now.
    dispose(o);
    dropTimer(r);
    // This connection was opened by the peer, so a further OPEN from it is not settled by
    // comparing ids but replaces this one.
    r->initiated = false;
    r->retries = 0;
    RouteConnectionSetState(r, kRouteEstablished);
    r->upSince = TimerNow();
    // In the outgoing list before the notification, because waiters look the record up there by
    // name.
    g.outgoing.push_back(r);
    touch(r);
    RouteNotifyConnection(r, 0);
    return kRouteOk;
}

int RouteHandleCommand(RouteConnection* r, ObjVal* list, const char* origin,
                       const char* destination, uint32_t command) {
    // Counted before the command is looked at, so refused lists are included.
    ++r->recv;
    ++g.recv;
    switch (command) {
        case kRouteData:
            break;
        case kRouteOpen:
            // OPEN belongs to the opening phase and must not change the identity of an established
            // connection.
            if (fromPeer(r, 180))
                ROUTE_LOG(6, 8, 180, ID_LOG_ROUTE_UNEXPECTED_CMD_LNG40, origin,
                          static_cast<int>(command));
            return kRouteRefused;
        case kRouteClose:
            // The peer is done with it: close now, so the next send reconnects.
            RouteConnectionSetState(r, kRouteClosing);
            (void)RouteConnectionClose(r);
            return kRouteOk;
        default:
            if (fromPeer(r, 181))
                ROUTE_LOG(6, 4, 181, ID_LOG_ROUTE_UNIMPLEMENTED_CMD_LNG40, origin, destination,
                          static_cast<int>(command));
            // An unknown command for this agent ends here, but one for another agent goes on to
            // the relay, as the receiver may know it.
            if (g.local == destination) return kRouteOk;
            break;
    }
    touch(r);
    // No legitimate path brings our own name, or no agent name, as origin;
    // nor an origin that our own routes do not reach through this peer: we
    // could not answer it, and keeping its state would be for nothing. A
    // destination that is no agent name goes nowhere either.
    RouteConnection* back = nullptr;
    // The origin must be reachable through the very record the list came in on. If 12.1.5 is
    // routed through 12.1.2, a list with that origin is taken from 12.1.2 and refused from any
    // other peer.
    if (g.local == origin || !RouteIsAgentName(origin) || RouteFindHandler(origin, &back) != 0 ||
        back != r || (g.local != destination && !RouteIsAgentName(destination))) {
        if (fromPeer(r, 110)) ROUTE_LOG(6, 8, 110, ID_LOG_ROUTE_RECV_WRONG_FORMAT_LNG40);
        return kRouteBadTrailer;
    }
    if (g.local == destination) {
        if (command != kRouteData) return kRouteOk;
        const std::string from = origin;  // the items go before the call
        // Takes off command, destination and origin, in that order. The receiver must see the bare
        // list: PlainUnseal, for one, accepts exactly two items.
        ObjValShrink(list);
        ObjValShrink(list);
        ObjValShrink(list);
        return g.deliver != nullptr ? g.deliver(from.c_str(), list) : kRouteOk;
    }
    // Relay, as it came; never back where it came from.
    const int result = RouteSendCommand(destination, list, r);
    // Only data waits for the next hop; other commands are dropped if they cannot go at once.
    if ((result == kRouteNotYet || result == kRouteBusy) && command == kRouteData)
        RouteQueueCommand(destination, list);
    return result;
}

int RouteRecv(void* user, Connection*, ConnectionData* data) {
    auto* r = static_cast<RouteConnection*>(user);
    ObjVal* list = data->list;
    // The text is built only while tracing, as converting every list would cost time for nothing.
    if (GetTracing()) {
        char* text = StringFromObjVal(list);
        QORTrace("Route: RouteRecv(): Receive %s", text != nullptr ? text : "");
        if (text != nullptr) QOR_FREE(text);
    }
    const char* origin = nullptr;
    const char* destination = nullptr;
    uint32_t command = 0;
    // origin and destination point into the list, so they are valid only while its trailer is in
    // place.
    if (RouteCheckTrailer(list, &origin, &destination, &command) != 0) {
        if (fromPeer(r, 110)) ROUTE_LOG(6, 8, 110, ID_LOG_ROUTE_RECV_WRONG_FORMAT_LNG40);
        // A connection must say who it is first: anything else ends it.
        if (r->state == kRouteOpening) (void)RouteConnectionClose(r);
        return kRouteBadTrailer;
    }
    // What may come depends on the state: Established takes commands, Opening takes only an OPEN,
    // and any other state ends the connection.
    switch (r->state) {
        case kRouteEstablished:
            return RouteHandleCommand(r, list, origin, destination, command);
        case kRouteOpening:
            if (command == kRouteOpen) {
                QORTrace("Route: RouteRecv(): OPEN CMD");
                // Nothing may follow this with r, since a refused OPEN closes the connection and
                // frees the record.
                return RouteConnectionOpeningToOutGoing(r, origin);
            }
            if (fromPeer(r, 180))
                ROUTE_LOG(6, 8, 180, ID_LOG_ROUTE_UNEXPECTED_CMD_LNG40, origin,
                          static_cast<int>(command));
            (void)RouteConnectionClose(r);
            return kRouteOk;
        default:
            if (fromPeer(r, 115))
                ROUTE_LOG(6, 8, 115, ID_LOG_ROUTE_RECV_INVALID_CONNECTION_STATE_LNG40, origin,
                          destination, RouteStateName(r->state), static_cast<int>(command));
            (void)RouteConnectionClose(r);
            return kRouteOk;
    }
}

void RouteConnectionTimedOut(QorTimer*, uint32_t, void* data) {
    auto* r = static_cast<RouteConnection*>(data);
    // Otherwise dropTimer would later remove a timer that no longer exists.
    r->timer = nullptr;  // a one-shot timer leaves the list by itself
    if (r->timerKind == 0 && r->state == kRouteEstablished) {
        const uint32_t quiet = TimerNow() - r->lastActive;
        const auto idle = static_cast<uint32_t>(idleOf(r));
        // There was traffic since the timer was armed, so it waits for the rest: with 3600000 ms
        // allowed and the last list 600000 ms ago, it is armed for another 3000000.
        if (quiet < idle) {
            RouteConnectionSetTimeOut(r, 0, idle - quiet);
            return;
        }
    }
    QORTrace("Route: RouteConnectionTimedOut(): TIMED OUT: %s %s", r->name.c_str(),
             RouteStateName(r->state));
    switch (r->state) {
        case kRouteEstablished:
        case kRouteConnectingState:
        case kRouteOpening:
        case kRouteClosing:
            (void)RouteConnectionClose(r);
            break;
        default:
            break;
    }
}

// ---- Closing and sending -------------------------------------------------

// Closes a record's connection by its state. An Opening record is freed by
// the closed callback, so the caller must not use it afterwards.
int RouteConnectionClose(RouteConnection* r) {
    ProtocolHandle* slot = slotOf(r);
    switch (r->state) {
        case kRouteEstablished:
        case kRouteClosing:
            // Setting Closing first keeps sends from using the connection; the closed callback
            // then makes it Closed.
            RouteConnectionSetState(r, kRouteClosing);
            // Without a connection no callback will come, so the record is completed here.
            if (r->conn == nullptr) {
                dropTimer(r);
                RouteConnectionSetState(r, kRouteClosed);
                return kRouteOk;
            }
            return ConnectionClose(slot, r->conn);
        case kRouteOpening:
            return ConnectionClose(slot, r->conn);
        case kRouteConnectingState:
        case kRouteAccepting: {
            // Set before the cancel, so that the closed callback finds nothing left to do and does
            // not report the end of a connection that never came up.
            RouteConnectionSetState(r, kRouteClosed);
            if (r->conn == nullptr) return kRouteOk;
            return ConnectionCancelConnect(slot, r->conn);
        }
        default:
            return kRouteOk;
    }
}

int connectRecord(RouteConnection* r) {
    // Only a Closed record starts a connect; in the other states the result tells why not, and the
    // record is left as it is.
    switch (r->state) {
        case kRouteClosed: {
            // Each new start gets the full number of attempts, whatever failed before.
            r->retries = 0;
            // Set before the start, because callbacks may already run inside it and move the state
            // on.
            RouteConnectionSetState(r, kRouteConnectingState);
            if (startConnect(r) == 0) {
                ROUTE_LOG(4, 0, 150, ID_LOG_ROUTE_CONNECTING2_LNG40, r->name.c_str(), bare(r));
                return kRouteOk;
            }
            RouteConnectionSetState(r, kRouteClosed);
            ROUTE_LOG(6, 4, 120, ID_LOG_ROUTE_ERRORCONNECTING_LNG40, r->name.c_str(), bare(r));
            return kRouteConnecting;
        }
        case kRouteEstablished:
            ROUTE_LOG(6, 4, 75, ID_LOG_ROUTE_ALREADYCONNECTED_LNG40, r->name.c_str(), bare(r));
            return kRouteExists;
        case kRouteConnectingState:
            if (forName(r->name, 80))
                ROUTE_LOG(6, 4, 80, ID_LOG_ROUTE_ALREADYCONNECTING_LNG40, r->name.c_str(), bare(r));
            return kRouteConnecting;
        case kRouteClosing:
        case kRouteAccepting:
        case kRouteOpening:
            QORTrace("Route: RouteConnect(): %s state %s", r->name.c_str(),
                     RouteStateName(r->state));
            return kRouteRefused;
        default:
            QORTrace("Route: RouteConnect(): %s state UNKNOWN %d", r->name.c_str(), r->state);
            return kRouteRefused;
    }
}

// Sends a list with its trailer over the record the destination leads to;
// `from` is the record it came in on (a relay never goes back there).
int RouteSendCommand(const char* destination, ObjVal* list, RouteConnection* from) {
    RouteConnection* r = nullptr;
    // A list whose next hop is the record it came from would go back and forth, so it is treated
    // as having no route.
    if (RouteFindHandler(destination, &r) != 0 || r == from) {
        if (forName(destination, 10))
            ROUTE_LOG(6, 8, 10, ID_LOG_ROUTE_DESTNOTFOUND_LNG40, destination);
        return kRouteNoRoute;
    }
    // The list is not kept here. kRouteNotYet tells the caller to hold it, and
    // RouteSetNotifyEstablished tells when to try again; the result of the connect makes no
    // difference to the answer.
    if (r->state != kRouteEstablished) {
        QORTrace("Route: RouteSendCommand(): connection to %s is not available yet", destination);
        (void)connectRecord(r);
        return kRouteNotYet;
    }
    // Without this a new list could slip in as soon as some room is free and overtake those that
    // wait.
    if (r->busy) return kRouteBusy;  // what waits goes first, at the drain
    const int result = ConnectionSend(slotOf(r), r->conn, list);
    // A full connection did not take the list, and it stays up. From here on sends are held until
    // onDrained, or the closed callback, clears the flag.
    if (result == kConnFull) {
        QORTrace("Route: RouteSendCommand(): %s reads too slowly; held until it drains",
                 destination);
        r->busy = true;
        return kRouteBusy;
    }
    if (result != 0) {
        ROUTE_LOG(6, 8, 25, ID_LOG_ROUTE_CONNSENDFAILED_LNG40, result);
        return result;
    }
    ++r->send;
    ++g.send;
    // Only a list that went out counts as activity here; a failed send leaves the idle time
    // running.
    touch(r);
    return kRouteOk;
}

// The whole text must be a decimal number within the slots: "0" gives 0, while "0x", a negative or
// a too large number gives -1.
int parseRow(const char* row) {
    if (row == nullptr || *row == '\0') return -1;
    char* end = nullptr;
    const long n = std::strtol(row, &end, 10);
    return *end == '\0' && n >= 0 && n < kRouteSlots ? static_cast<int>(n) : -1;
}

// Writes a property as its name followed by a list holding the value, such as "idletimeout",
// [3600000]. RouteConnectionPropertiesSet reads the same form.
void appendPair(ObjVal* out, const char* name, int value) {
    ObjValGrowString(out, name);
    UniquePtr<ObjVal> v{_ObjValCreate()};
    ObjValGrowInt(v.get(), value);
    ObjValGrowObjVal(out, v.get());
}

}  // namespace

// ---- Team additions ------------------------------------------------------

const char* qor::RouteStateName(int state) {
    return state >= 0 && state < static_cast<int>(std::size(route_state_names))
               ? route_state_names[state]
               : "Unknown";
}

int qor::RouteCheckTrailer(const ObjVal* list, const char** origin, const char** destination,
                           uint32_t* command) {
    const uint32_t n = ObjValDim(list);
    // The length test has to come first, as n - 3 would wrap around for a shorter list.
    if (n < 3 || ObjValQueryType(list, n - 3) != OV_STRING ||
        ObjValQueryType(list, n - 2) != OV_STRING || ObjValQueryType(list, n - 1) != OV_UINT)
        return kRouteBadTrailer;
    // The query functions take a non-const list; nothing is changed here.
    auto* l = const_cast<ObjVal*>(list);
    char* o = nullptr;
    char* d = nullptr;
    uint32_t c = 0;
    ObjValQueryString(l, n - 3, &o);
    ObjValQueryString(l, n - 2, &d);
    ObjValQueryUInt(l, n - 1, &c);
    if (o == nullptr || d == nullptr) return kRouteBadTrailer;
    // The caller gets pointers into the list, not copies. The outputs are written only on success,
    // and each may be null if it is not wanted.
    if (origin != nullptr) *origin = o;
    if (destination != nullptr) *destination = d;
    if (command != nullptr) *command = c;
    return kRouteOk;
}

bool qor::RouteIsAgentName(const char* name) {
    if (name == nullptr || *name == '\0' || std::strlen(name) > 255) return false;
    UniquePtr<ObjId> id{ObjIdCreate(name)};
    // The text must equal the parsed id's own spelling. Names are compared as plain text in this
    // layer, so another spelling of the same id would count as a different agent.
    return id != nullptr && ObjIdLength(id.get()) > 0 &&
           std::strcmp(ObjIdRawString(id.get()), name) == 0;
}

int qor::RouteStateOf(int direction, const char* name) {
    const std::vector<RouteConnection*>* list = listOf(direction);
    const RouteConnection* r = list != nullptr && name != nullptr ? findIn(*list, name) : nullptr;
    // A missing record, a null name and an unknown direction all give -1, which is no state of a
    // record.
    return r != nullptr ? r->state : -1;
}

int qor::RouteCount(int list) {
    const std::vector<RouteConnection*>* l = listOf(list);
    return l != nullptr ? static_cast<int>(l->size()) : 0;
}

int qor::RouteQueued(const char* destination) {
    const auto at = g.relay.find(destination != nullptr ? destination : "");
    return at != g.relay.end() ? static_cast<int>(at->second.size()) : 0;
}

// Connections still using a slot must have been ended before, as in RouteExit.
void qor::RouteCloseSlots() {
    for (ProtocolHandle*& slot : g.slots) {
        if (slot != nullptr) (void)ProtocolClose(slot);
        slot = nullptr;
    }
    g.slotsUsed = 0;
}

// ---- The layer's interface -----------------------------------------------

int RouteInit() {
    QORTrace("Route: RouteInit()");
    ROUTE_LOG(4, 0, 125, ID_LOG_ROUTE_INIT_LNG40);
    // The lists are emptied without freeing their records, so records from an earlier run must
    // have been ended by RouteExit.
    g.aliases.clear();
    g.incoming.clear();
    g.opening.clear();
    g.outgoing.clear();
    g.idletimeout = 3600000;
    g.openingtimeout = 30000;
    g.recv = 0;
    g.send = 0;
    g.ipcheck = 1;
    return kRouteOk;
}

int RouteExit() {
    ROUTE_LOG(4, 8, 130, ID_LOG_ROUTE_EXIT_LNG40);
    for (auto* list : {&g.incoming, &g.opening, &g.outgoing}) {
        // Runs until the list is empty instead of iterating, since closing can run callbacks that
        // change the list.
        while (!list->empty()) {
            RouteConnection* r = list->front();
            // Closing an Opening record frees it in the closed callback, and dispose would then
            // work on freed memory. dispose alone sets ShutDown first and avoids that.
            if (r->state == kRouteOpening) {
                dispose(r);
                continue;
            }
            (void)RouteConnectionClose(r);
            dispose(r);
        }
    }
    g.aliases.clear();
    // Relayed lists still waiting are dropped; the queues own their copies.
    for (auto& [destination, queue] : g.relay)
        for (ObjVal* list : queue) _ObjValDelete(list);
    g.relay.clear();
    g.watched[0].clear();
    g.watched[1].clear();
    // The records are gone by now, so a callback that asks for a route finds none.
    NotifyExit(kRouteCallerId);
    RouteCloseSlots();
    g.local.clear();
    // Without this RouteSetEngine would refuse the engine of the next start.
    g.engine = nullptr;
    g.deliver = nullptr;
    return kRouteOk;
}

int RouteSetup(int code, RouteDeliverFn fn) {
    if (code != 1) {
        ROUTE_LOG(6, 8, 100, ID_LOG_ROUTE_ROUTESETUPFAILEDWRONGARGS_LNG40);
        return kRouteBadSetup;
    }
    // Lists for this agent go to this function; while it is null they are accepted and dropped.
    g.deliver = fn;
    return kRouteOk;
}

int RouteSetEngine(Engine* engine) {
    // The engine cannot be exchanged while connections may run on it; RouteExit makes room for a
    // new one.
    if (g.engine != nullptr) return kRouteExists;
    g.engine = engine;
    return kRouteOk;
}

int RouteSetLocal(const char* name) {
    g.local = name != nullptr ? name : "";
    return kRouteOk;
}

int RouteSetConnectTable(int row) {
    if (row < 0 || row >= kProtocolRows) return kRouteBadSetup;
    if (g.slots[row] != nullptr) {
        ROUTE_LOG(6, 4, 105, ID_LOG_ROUTE_PROTOCOLALREADYOPENED_LNG40, row);
        return kRouteExists;
    }
    // The row is also the index under which records find the protocol, so it has to be opened
    // before a record with that row can connect.
    g.slots[row] = ProtocolOpen(row);
    if (g.slots[row] == nullptr) return kRouteSlotClosed;
    ++g.slotsUsed;
    return kRouteOk;
}

int RouteAddAlias(const char* alias, const char* name) {
    if (alias == nullptr || name == nullptr) return kRouteNotFound;
    // An alias leads to one name only; to change it, it must be deleted first. Whether the name
    // has a record is not checked here, but at lookup.
    for (const RouteAlias& a : g.aliases)
        if (a.alias == alias) return kRouteExists;
    g.aliases.insert(g.aliases.begin(), RouteAlias{alias, name});
    return kRouteOk;
}

int RouteDeleteAlias(const char* alias, const char* name) {
    if (alias == nullptr || name == nullptr) return kRouteNotFound;
    for (auto at = g.aliases.begin(); at != g.aliases.end(); ++at) {
        // Both texts must match, so an alias that has since been given another target is not
        // removed by mistake.
        if (at->alias == alias && at->name == name) {
            g.aliases.erase(at);
            return kRouteOk;
        }
    }
    return kRouteNotFound;
}

int RouteAddConnection(int direction, const char* name, const char* row, const char* address) {
    std::vector<RouteConnection*>* list = nullptr;
    if (direction == kRouteIncoming || direction == kRouteOutgoing) list = listOf(direction);
    // Directions that cannot be configured, such as opening, and null arguments are ignored and
    // still report success.
    if (list == nullptr || name == nullptr || address == nullptr) return kRouteOk;
    // A new record replaces the old one of the same name, whose connection is closed first, so the
    // name stays unique in the list.
    if (RouteConnection* old = findIn(*list, name)) {
        (void)RouteConnectionClose(old);
        dispose(old);
    }
    auto* r = new RouteConnection;
    r->name = name;
    r->address = address;
    r->row = parseRow(row);
    list->push_back(r);
    if (direction == kRouteOutgoing) {
        // Nothing is connected yet: the first send or RouteConnect does that.
        RouteConnectionSetState(r, kRouteClosed);
        return kRouteOk;
    }
    RouteConnectionSetState(r, kRouteAccepting);
    const int result = startListen(r);
    // The record stays in the list even if listening failed, and its state shows it.
    if (result != 0) RouteConnectionSetState(r, kRouteClosed);
    return result;
}

int RouteDeleteConnection(int direction, const char* name) {
    std::vector<RouteConnection*>* list = nullptr;
    if (direction == kRouteIncoming || direction == kRouteOutgoing) list = listOf(direction);
    RouteConnection* r = list != nullptr && name != nullptr ? findIn(*list, name) : nullptr;
    if (r == nullptr) return kRouteNotFound;
    (void)unlink(*list, r);
    // Closing comes before disposal, so that waiters for the end of an established connection are
    // told while the record still exists.
    const int result = RouteConnectionClose(r);
    dispose(r);
    return result;
}

int RouteConnect(const char* destination) {
    RouteConnection* r = nullptr;
    if (destination == nullptr || RouteFindHandler(destination, &r) != 0) {
        ROUTE_LOG(6, 8, 70, ID_LOG_ROUTE_ROUTENOTFOUND_LNG40,
                  destination != nullptr ? destination : "");
        return kRouteNoRoute;
    }
    return connectRecord(r);
}

int RouteDisConnect(const char* destination) {
    RouteConnection* r = nullptr;
    if (destination == nullptr || RouteFindHandler(destination, &r) != 0) {
        ROUTE_LOG(6, 4, 85, ID_LOG_ROUTE_DISCONNFAILEDNOROUTE_LNG40,
                  destination != nullptr ? destination : "");
        return kRouteNoRoute;
    }
    return RouteConnectionClose(r);
}

int RouteSend(const char* destination, ObjVal* list) {
    if (destination == nullptr || list == nullptr) return kRouteNoRoute;
    const uint32_t before = ObjValDim(list);
    // The trailer is put on the caller's own list and taken off again on both ways out. A list of
    // 2 items goes out with 5 and is back at 2, so the caller can send it again without doubling
    // the trailer.
    ObjValGrowString(list, g.local.c_str());
    ObjValGrowString(list, destination);
    ObjValGrowUInt(list, kRouteData);
    // If an item could not be added, the list is cut back to its old length and nothing is sent.
    if (ObjValDim(list) != before + 3) {
        while (ObjValDim(list) > before) ObjValShrink(list);
        return kRouteNoMemory;
    }
    const int result = RouteSendCommand(destination, list, nullptr);
    while (ObjValDim(list) > before) ObjValShrink(list);
    return result;
}

int RouteSetNotifyEstablished(const char* destination, NotifyCallback fn, void* data) {
    if (destination == nullptr || fn == nullptr) return kRouteNotFound;
    RouteConnection* r = nullptr;
    if (RouteFindHandler(destination, &r) != 0) {
        ROUTE_LOG(6, 4, 170, ID_LOG_ROUTE_NOTIFYDESTERROR_LNG40, destination);
        // Without a record no connection can come, so the waiter is called at once with status 30.
        // Callers must expect the callback to run before this function returns.
        fn(destination, 0, data, 30);
        return kRouteOk;
    }
    // Up and with room to send: there is nothing to wait for. A busy record does not count, or the
    // waiter would try again at once and fail.
    if (r->state == kRouteEstablished && !r->busy) {
        fn(destination, 0, data, 0);
        return kRouteOk;
    }
    // Not up yet, or up but full: told when it comes up or drains.
    if (NotifySetNotifyInQueue(kRouteCallerId, destination, 0, fn, data) < 0) return kRouteNoMemory;
    // The name is kept as the caller gave it, because a destination reached through "default" can
    // be traced back to its record only by looking it up again.
    g.watched[0].insert(destination);
    return kRouteOk;
}

int RouteSetNotifyClosed(const char* destination, NotifyCallback fn, void* data) {
    if (destination == nullptr || fn == nullptr) return kRouteNotFound;
    RouteConnection* r = nullptr;
    if (RouteFindHandler(destination, &r) != 0) {
        fn(destination, 1, data, 30);
        return kRouteOk;
    }
    if (r->state != kRouteEstablished) {
        // A connection that is not up counts as closed, so the waiter is told at once.
        fn(destination, 1, data, 0);
        return kRouteOk;
    }
    if (NotifySetNotifyInQueue(kRouteCallerId, destination, 1, fn, data) < 0) return kRouteNoMemory;
    g.watched[1].insert(destination);
    return kRouteOk;
}

int RouteConnectionPropertiesSet(int direction, const char* name, const ObjVal* properties) {
    RouteConnection* r = nullptr;
    if (direction == kRouteIncoming || direction == kRouteOutgoing) {
        // From here on r is null exactly when the defaults are meant.
        if (name == nullptr || (r = findIn(*listOf(direction), name)) == nullptr) return kRouteOk;
    } else if (direction != kRouteDefaults) {
        return kRouteOk;
    }
    auto* list = const_cast<ObjVal*>(properties);
    const uint32_t n = ObjValDim(list);
    // Items are read as pairs, a name and a list with its value. An odd item at the end is left
    // out, and a pair of other types is skipped without stopping the rest.
    for (uint32_t i = 0; i + 1 < n; i += 2) {
        if (ObjValQueryType(list, i) != OV_STRING || ObjValQueryType(list, i + 1) != OV_OBJVAL)
            continue;
        char* key = nullptr;
        ObjVal* holder = nullptr;
        ObjValQueryString(list, i, &key);
        ObjValQueryObjVal(list, i + 1, &holder);
        if (key == nullptr || ObjValDim(holder) < 1 || ObjValQueryType(holder, 0) != OV_INT)
            continue;
        int32_t value = 0;
        ObjValQueryInt(holder, 0, &value);
        const std::string k = key;
        if (r == nullptr) {
            // A default timeout below 1 ms would close everything at once.
            if (k == "idletimeout" && value >= 1) g.idletimeout = value;
            if (k == "openingtimeout" && value >= 1) g.openingtimeout = value;
            if (k == "ipcheck") g.ipcheck = value != 0 ? 1 : 0;
        } else {
            // Taken as it is: a value below 1 makes the record follow the default again. A timer
            // already running is not re-armed, so the new time counts from its next firing or
            // arming.
            if (k == "idletimeout") r->idletimeout = value;
            if (k == "openingtimeout") r->openingtimeout = value;
            if (k == "ipcheck") r->ipcheck = value != 0 ? 1 : 0;
        }
    }
    return kRouteOk;
}

int RouteConnectionPropertiesGet(int direction, const char* name, ObjVal* out) {
    if (out == nullptr) return kRouteOk;
    if (direction == kRouteDefaults) {
        appendPair(out, "idletimeout", g.idletimeout);
        appendPair(out, "openingtimeout", g.openingtimeout);
        // Counters that are still 0 are left out, as is a switched-off ipcheck, so a missing entry
        // means 0.
        if (g.recv != 0) appendPair(out, "#recv", g.recv);
        if (g.send != 0) appendPair(out, "#send", g.send);
        if (g.ipcheck != 0) appendPair(out, "ipcheck", g.ipcheck);
        return kRouteOk;
    }
    if (direction != kRouteIncoming && direction != kRouteOutgoing) return kRouteOk;
    const RouteConnection* r = name != nullptr ? findIn(*listOf(direction), name) : nullptr;
    if (r == nullptr) return kRouteOk;
    ObjValGrowString(out, "status");
    UniquePtr<ObjVal> status{_ObjValCreate()};
    ObjValGrowString(status.get(), RouteStateName(r->state));
    ObjValGrowObjVal(out, status.get());
    // Only the record's own settings are listed; a value taken from the defaults does not show up
    // here.
    if (r->idletimeout > 0) appendPair(out, "idletimeout", r->idletimeout);
    if (r->openingtimeout > 0) appendPair(out, "openingtimeout", r->openingtimeout);
    if (r->recv != 0) appendPair(out, "#recv", r->recv);
    if (r->send != 0) appendPair(out, "#send", r->send);
    if (r->ipcheck > 0) appendPair(out, "ipcheck", r->ipcheck);
    return kRouteOk;
}

int RouteFindHandler(const char* destination, RouteConnection** record) {
    // Cleared first, so the caller never sees an old pointer after a failed lookup.
    if (record != nullptr) *record = nullptr;
    if (destination == nullptr) return kRouteNotFound;
    const std::string d = destination;
    const RouteAlias* byName = nullptr;
    const RouteAlias* byDefault = nullptr;
    for (const RouteAlias& a : g.aliases) {
        // Both candidates are found in one pass; which of them counts is decided below.
        if (byName == nullptr && a.alias == d) byName = &a;
        if (byDefault == nullptr && a.alias == "default") byDefault = &a;
    }
    RouteConnection* r = nullptr;
    // A matching alias settles it: if its target has no outgoing record the lookup fails, without
    // trying "default". The target is taken as a record name and not looked up as an alias again,
    // so aliases cannot form a loop.
    if (byName != nullptr) {
        r = findIn(g.outgoing, byName->name);
    } else {
        // Without an alias, a record of that very name goes before the default route. With
        // "default" set to 12.1.2, the destination 12.1.3 uses its own record if there is one, and
        // otherwise that of 12.1.2.
        r = findIn(g.outgoing, d);
        if (r == nullptr && byDefault != nullptr) r = findIn(g.outgoing, byDefault->name);
    }
    if (r == nullptr) return kRouteNotFound;
    if (record != nullptr) *record = r;
    return kRouteOk;
}

int RouteCheckAddRoute(const char* name, const char* row) {
    // A null name and the agent's own name are refused like one that is taken.
    if (name == nullptr || g.local == name || findIn(g.outgoing, name) != nullptr)
        return kRouteExists;
    const int r = parseRow(row);
    // The range is tested before the index is used, and the slot must have been opened by
    // RouteSetConnectTable.
    if (r < 0 || g.slots[r] == nullptr) return kRouteSlotClosed;
    return kRouteOk;
}
