// Routing: between the encryption layer and the connection layer.
//
// One record per configured peer connection. Outgoing records connect on
// demand (the first send to a closed record starts the connect); incoming
// records listen, and every accepted connection becomes a record of its own
// that must name its sender in an OPEN handshake before anything else is
// taken from it; the OPEN's origin must be a configured outgoing record, whose
// place the accepted connection then takes.
//
// Every list routing sends ends in the trailer [STRING origin, STRING
// destination, UINT command] (command 0 data, 1 OPEN, 2 CLOSE). Lists for the
// local agent go up through the delivery callback without their trailer;
// lists for others are relayed as they came, queued (10 per destination, in
// order) while the next hop connects or while its peer does not read.
//
// A peer that does not read holds our sends back, it does not lose its
// connection: past the connection's output limit a send is refused (3250),
// and once the peer has read most of what waits, the relay queue goes out
// and the established-notifications run again, so the layers above send what
// they held. Only a peer that reads nothing for the connection's stall time
// is closed.
//
// A destination is found by alias first, then (when a "default" alias exists)
// by exact record name or through "default", else by exact name.
//
// Guards beyond the bare protocol: an OPEN is taken only from the host of the
// record's configured address unless the record's (or the default) "ipcheck"
// is 0; an accepted connection whose first list is not an OPEN is closed;
// lists whose origin is the local agent, no agent id, or an agent that our
// own routes do not reach through the connection it came on are dropped, and
// so are lists for a destination that is no agent id; a relay never goes
// back over the connection it came on; a CLOSE from the peer closes the
// connection; at most 64 accepted connections wait for their OPEN. Events
// that a peer causes are folded (peerfold.h).
#pragma once

#include <cstdint>

#include "agent/kernel/connect/connect.h"
#include "agent/kernel/message/notify.h"
#include "foundation/runtime/qorcodes.h"
#include "foundation/values/objval.h"

struct QorTimer;

// The delivery callback: a list for the local agent and its origin. The
// list is the caller's, valid during the call.
using RouteDeliverFn = int (*)(const char* origin, ObjVal* list);

struct RouteConnection;

namespace qor {

constexpr int kLogModuleRoute = QOR_MODULE_ROUTING;
constexpr int kRouteSlots = 10;
constexpr int kRouteRelayQueue = 10;   // relayed lists waiting per destination
constexpr int kRouteRelayTotal = 640;  // and for all destinations together
constexpr int kRouteOpeningCap = 64;   // accepted connections waiting for OPEN
constexpr int kRouteCallerId = 25;     // in the notification registry

enum RouteStatus : int {
    kRouteOk = 0,
    kRouteBadSetup = 3050,
    kRouteNoRoute = 3100,
    kRouteNotYet = 3200,  // not connected yet; a connect was started
    kRouteBusy = 3250,    // connected, but the peer has not read what waits
    kRouteNotFound = 3400,
    kRouteNoAlias = 3410,
    kRouteNoMemory = 3500,
    kRouteExists = 3700,
    kRouteSlotClosed = 3800,
    kRouteConnecting = 3900,
    kRouteBadTrailer = 3950,
    kRouteRefused = 3960,
};

enum RouteState : int {
    kRouteClosed = 0,
    kRouteEstablished = 1,
    kRouteConnectingState = 2,
    kRouteClosing = 3,
    kRouteAccepting = 4,
    kRouteOpening = 5,
    kRouteShutDown = 6,
    kRouteUnknown = 7,
};

enum RouteCommand : uint32_t {
    kRouteData = 0,
    kRouteOpen = 1,
    kRouteClose = 2,
};

enum RouteDirection : int {
    kRouteIncoming = 0,
    kRouteOutgoing = 1,
    kRouteDefaults = 2,
};

// The trace name of a state ("Closed", ...; "Unknown" outside 0-11).
const char* RouteStateName(int state);

// 0 and the trailer's parts (pointing into the list) when the list ends in
// STRING, STRING, UINT; else 3950.
int RouteCheckTrailer(const ObjVal* list, const char** origin, const char** destination,
                      uint32_t* command);
// True for an agent id as the peers name themselves: dotted decimal numbers
// in their plain form ("12.1.5"), at most 255 characters.
bool RouteIsAgentName(const char* name);

// Inspection for the route adapter and tests: the state of the record of
// that name in the list (-1 when there is none), and the number of records
// in a list (0 incoming, 1 outgoing, 5 opening).
int RouteStateOf(int direction, const char* name);
int RouteCount(int list);
// Relayed lists waiting for a destination.
int RouteQueued(const char* destination);
// End of the process: closes the protocol slots opened at start-up when the
// route adapter never ran (its Exit closes them otherwise).
void RouteCloseSlots();

}  // namespace qor

// Life of the layer. 0.
int RouteInit();
int RouteExit();
// Code 1 installs the delivery callback: 0; other codes 3050.
int RouteSetup(int code, RouteDeliverFn fn);
// 0, or 3700 when an engine is set already.
int RouteSetEngine(Engine* engine);
// 0, or 3500.
int RouteSetLocal(const char* name);
// Opens protocol row 0 to 2 into its slot: 0, 3700 when open, 3050 for
// another row.
int RouteSetConnectTable(int row);

int RouteAddAlias(const char* alias, const char* name);
int RouteDeleteAlias(const char* alias, const char* name);
// direction 0 incoming (listens at once), 1 outgoing (Closed); a record of
// the same name in that list is replaced. Protocol row as decimal text.
int RouteAddConnection(int direction, const char* name, const char* row, const char* address);
int RouteDeleteConnection(int direction, const char* name);

int RouteConnect(const char* destination);
int RouteDisConnect(const char* destination);
// Sends one data list to a destination; the caller's list is unchanged
// afterwards. 0 sent, 3100 no route, 3200 not connected yet (a connect was
// started), 3250 connected but the peer has not read what waits (nothing
// sent), or the connection layer's code.
int RouteSend(const char* destination, ObjVal* list);
// fn(destination, 0, data, status) once the destination's record is
// Established and the peer reads (at once when it is; status 30 at once
// without a record). A record whose peer has not read what waits calls it
// when that has drained.
int RouteSetNotifyEstablished(const char* destination, NotifyCallback fn, void* data);
// fn(destination, 1, data, status) when an Established record closes (status
// 0 at once when it is not Established, 30 without a record).
int RouteSetNotifyClosed(const char* destination, NotifyCallback fn, void* data);

// Properties are pairs of items: STRING name, OBJVAL [INT value]; names
// "idletimeout" and "openingtimeout" (ms) and "ipcheck" (0 off, else on).
// Pairs of another shape are skipped. direction 2 sets the defaults. 0.
int RouteConnectionPropertiesSet(int direction, const char* name, const ObjVal* properties);
// Appends "status" (records only), then the properties that are set. 0.
int RouteConnectionPropertiesGet(int direction, const char* name, ObjVal* out);

// 0 and the record a destination goes over, or 3400.
int RouteFindHandler(const char* destination, RouteConnection** record);
// 3700 local name or existing outgoing record, 3800 slot not open, else 0.
int RouteCheckAddRoute(const char* name, const char* row);
