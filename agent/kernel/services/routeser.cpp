/*
 * Turns numbered route commands into changes of the running routing layer and, for connections and
 * aliases, of the stored tables as well. Both request entries lead to run(), which checks the
 * value's shape first, so its cases can take items by index. Init replays the stored rows into the
 * layer and keeps the adapter that later table requests go out with; Exit drops it, so commands
 * that use tables belong between the two. Beside this sits a cached list of agent names for log
 * texts, marked stale by the connection commands and rebuilt by the translator at its next lookup.
 */
#include "agent/kernel/services/routeser.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "agent/kernel/dispatch/permformat.h"
#include "agent/kernel/engine/oveng.h"
#include "foundation/runtime/qormem.h"
#include "foundation/store/baselib.h"

using namespace qor;

// The functions are told apart by position alone. Four of them share one signature, so two swapped
// entries would not show up as a type mismatch.
const AdapterService RouteService =
    MakeAdapterService<RouteServiceInit, RouteServiceExit, RouteServiceRequest,
                       RouteServiceRequestDirect, RouteServiceReply,
                       RouteServicePermissionFormat>();

namespace {

// Callers send these numbers in requests, so a changed value breaks them. A new command needs an
// entry in shapeOf and a case in run().
enum : uint32_t {
    kConnect = 1300,
    kDisconnect = 1400,
    kSetLocal = 1700,
    kShow = 1800,
    kAddAlias = 1910,
    kAddAlias2 = 1911,
    kDeleteAlias = 1912,
    kListAliases = 1913,
    kAddConnection = 1920,
    kDeleteConnection = 1930,
    kListConnections = 1931,
    kSetProperties = 1932,
    kNothing = 1933,
    kGetProperties = 1934,
    kSetDefaults = 1935,
    kGetDefaults = 1936,
};

constexpr const char* kIncoming = "Incoming";
constexpr const char* kOutgoing = "Outgoing";
constexpr const char* kAliases = "routetable";
constexpr const char* kProperties = "Properties";

// The adapter object the table requests go out with, while installed.
ObjVal* g_adapter = nullptr;

// The translator's agent names: [id, host text], rebuilt from the tables
// only after they changed, never for a plain miss.
std::vector<std::pair<UniquePtr<ObjId>, std::string>> g_names;
// True at the start so that the first lookup builds the list; rebuildNames alone clears it.
bool g_namesStale = true;
// Set for the length of one lookup, so a nested call is turned away before it can clear or grow
// g_names under the outer one.
bool g_translating = false;

// A direction other than the two has no table and gives null. Commands 1920 and 1930 then skip the
// table request but still call the routing layer.
const char* tableOf(int direction) {
    return direction == kRouteIncoming   ? kIncoming
           : direction == kRouteOutgoing ? kOutgoing
                                         : nullptr;
}

// The expected item types of a command's value; -1 for any value.
const std::vector<int32_t>* shapeOf(uint32_t command) {
    // The lists are static because the function hands out pointers to them. A pointer to an empty
    // list means "takes no items", while null means "no such command", so the two must stay apart.
    static const std::vector<int32_t> oneString{OV_STRING};
    static const std::vector<int32_t> none{};
    static const std::vector<int32_t> twoStrings{OV_STRING, OV_STRING};
    // The order here fixes the indexes run() uses: direction 0, name 1, protocol row 2, address 3,
    // properties 4.
    static const std::vector<int32_t> add{OV_INT, OV_STRING, OV_STRING, OV_STRING, OV_OBJVAL};
    static const std::vector<int32_t> named{OV_INT, OV_STRING};
    static const std::vector<int32_t> direction{OV_INT};
    static const std::vector<int32_t> setProps{OV_INT, OV_STRING, OV_OBJVAL};
    static const std::vector<int32_t> nothing{OV_INT, OV_STRING, OV_STRING};
    switch (command) {
        case kConnect:
        case kDisconnect:
        case kSetLocal:
            return &oneString;
        case kShow:
        case kListAliases:
        case kGetDefaults:
            return &none;
        case kAddAlias:
        case kAddAlias2:
        case kDeleteAlias:
            return &twoStrings;
        case kAddConnection:
            return &add;
        case kDeleteConnection:
        case kGetProperties:
            return &named;
        case kListConnections:
            return &direction;
        case kSetProperties:
            return &setProps;
        case kNothing:
            return &nothing;
        default:
            return nullptr;
    }
}

// 0 when the value fits the command, 31 for a wrong count, 33 for a wrong
// type, 32 for an unknown command.
uint32_t checkShape(uint32_t command, const ObjVal* value) {
    // Has to come before the lookup: shapeOf has no entry for this command, so it would be
    // answered as unknown.
    if (command == kSetDefaults) return kReplyOk;  // any property list
    const std::vector<int32_t>* shape = shapeOf(command);
    if (shape == nullptr) return kReplyUnknownCommand;
    // The count is tested before the types, so the loop never asks for an item that is not there.
    // An empty value for 1300 gives 31, a single INT gives 33, and a value wrong in both ways
    // gives 31.
    if (ObjValDim(value) != shape->size()) return kReplyWrongParamCount;
    for (uint32_t i = 0; i < shape->size(); ++i)
        if (ObjValQueryType(value, i) != (*shape)[i]) return kReplyWrongParamType;
    return kReplyOk;
}

// A stored connection row: [name, row, address, properties].
bool rowFields(ObjVal* row, const char** name, const char** protocol, const char** address,
               ObjVal** properties) {
    *name = ItemString(row, 0);
    *protocol = ItemString(row, 1);
    *address = ItemString(row, 2);
    *properties = ItemList(row, 3);
    // Missing properties do not fail the row; a caller that needs them has to test the pointer
    // itself.
    return *name != nullptr && *protocol != nullptr && *address != nullptr;
}

// A callback for RouteDBTableIterate. The void pointer hides the type, so the caller must pass the
// ObjVal list that is being filled.
void appendRow(ObjVal* row, void* out) {
    ObjValGrowObjVal(static_cast<ObjVal*>(out), row);
}

// An Outgoing row with the record's live properties in place of the stored ones.
void appendLiveRow(ObjVal* row, void* out) {
    const char *name, *protocol, *address;
    ObjVal* stored = nullptr;
    // A row without name, protocol row or address is left out of the listing.
    if (!rowFields(row, &name, &protocol, &address, &stored)) return;
    // Built with the same four items as a stored row, so the Incoming and Outgoing rows in one
    // reply have the same layout.
    UniquePtr<ObjVal> live{_ObjValCreate()};
    ObjValGrowString(live.get(), name);
    ObjValGrowString(live.get(), protocol);
    ObjValGrowString(live.get(), address);
    UniquePtr<ObjVal> properties{_ObjValCreate()};
    RouteConnectionPropertiesGet(kRouteOutgoing, name, properties.get());
    ObjValGrowObjVal(live.get(), properties.get());
    ObjValGrowObjVal(static_cast<ObjVal*>(out), live.get());
}

// Carries the direction through the callback's void pointer. The rows do not hold it, since the
// table they come from implies it.
struct Loading {
    int direction;
};

void loadConnection(ObjVal* row, void* arg) {
    const int direction = static_cast<Loading*>(arg)->direction;
    const char *name, *protocol, *address;
    ObjVal* properties = nullptr;
    if (!rowFields(row, &name, &protocol, &address, &properties)) return;
    (void)RouteAddConnection(direction, name, protocol, address);
    // Properties are addressed by direction and name, so the record has to be added before they
    // can be set.
    if (properties != nullptr) (void)RouteConnectionPropertiesSet(direction, name, properties);
}

// The item order is that of the 1910 and 1911 values, which run() stores unchanged as rows.
void loadAlias(ObjVal* row, void*) {
    const char* alias = ItemString(row, 0);
    const char* name = ItemString(row, 1);
    if (alias != nullptr && name != nullptr) (void)RouteAddAlias(alias, name);
}

// Property lists are flat, a name followed by its value. The row's two items are therefore
// appended to the list, where appendRow nests the whole row. Rows of another shape are skipped.
void loadProperty(ObjVal* row, void* out) {
    if (ObjValDim(row) == 2 && ObjValQueryType(row, 0) == OV_STRING &&
        ObjValQueryType(row, 1) == OV_OBJVAL)
        ObjValAppend(static_cast<ObjVal*>(out), row);
}

void addName(ObjVal* row, void*) {
    const char* name = ItemString(row, 0);
    const char* address = ItemString(row, 2);
    if (name == nullptr || address == nullptr) return;
    // Lookups compare ids, so a connection whose name yields no id is left out of the list.
    UniquePtr<ObjId> id{ObjIdCreate(name)};
    if (id != nullptr) g_names.emplace_back(std::move(id), address);
}

void rebuildNames() {
    g_names.clear();
    // The local agent goes in first. hostOf returns the first match, so "localhost" wins even if
    // an Outgoing row has the same id.
    if (ObjId* self = BaselibGetAgent(0)) {
        // g_names frees its ids, so it takes a copy and leaves the id from BaselibGetAgent alone.
        UniquePtr<ObjId> copy{ObjIdCreate(nullptr)};
        if (copy != nullptr && ObjIdCpy(copy.get(), self) == 0)
            g_names.emplace_back(std::move(copy), "localhost");
    }
    // Without an installed adapter no table can be read, and the list holds at most the local
    // agent.
    if (g_adapter != nullptr) (void)RouteDBTableIterate(g_adapter, kOutgoing, addName, nullptr);
    // Cleared whatever the table read returned, so a failed read is not repeated for each log
    // text; the next change of a connection triggers another.
    g_namesStale = false;
}

// The result points into g_names and is valid only until the list is next changed.
const std::string* hostOf(const ObjId* id) {
    for (const auto& [known, host] : g_names)
        if (ObjIdCmp(known.get(), id) == 0) return &host;
    return nullptr;
}

// Runs a command on the value; the reply status, with data filled.
uint32_t run(uint32_t command, ObjVal* value, ObjVal* data) {
    const uint32_t shape = checkShape(command, value);
    if (shape != kReplyOk) return shape;
    switch (command) {
        // These three commands pass the layer's verdict on: a non-zero result becomes
        // kReplyFailure. The commands after them answer kReplyOk whatever their calls return.
        case kConnect:
            return RouteConnect(ItemString(value, 0)) == 0 ? kReplyOk : kReplyFailure;
        case kDisconnect:
            return RouteDisConnect(ItemString(value, 0)) == 0 ? kReplyOk : kReplyFailure;
        case kSetLocal:
            return RouteSetLocal(ItemString(value, 0)) == 0 ? kReplyOk : kReplyFailure;
        case kShow:
            (void)RouteDBTableIterate(g_adapter, kIncoming, appendRow, data);
            (void)RouteDBTableIterate(g_adapter, kOutgoing, appendLiveRow, data);
            return kReplyOk;
        // The checked value, two strings, is already a complete alias row and is stored as it
        // stands.
        case kAddAlias:
        case kAddAlias2:
            (void)RouteDBRecordCreate(g_adapter, kAliases, value);
            (void)RouteAddAlias(ItemString(value, 0), ItemString(value, 1));
            return kReplyOk;
        // The alias table is keyed by both fields, so the whole value serves as the key pattern.
        case kDeleteAlias:
            (void)RouteDBRecordDelete(g_adapter, kAliases, value);
            (void)RouteDeleteAlias(ItemString(value, 0), ItemString(value, 1));
            return kReplyOk;
        case kListAliases:
            (void)RouteDBTableIterate(g_adapter, kAliases, appendRow, data);
            return kReplyOk;
        case kAddConnection: {
            const int direction = ItemInt(value, 0).value_or(-1);
            const char* name = ItemString(value, 1);
            ObjVal* properties = ItemList(value, 4);
            if (const char* table = tableOf(direction)) {
                // Drops the direction, which the table already tells: [1, name, row, address,
                // props] goes into Outgoing as [name, row, address, props], the layout rowFields
                // reads back.
                UniquePtr<ObjVal> row{_ObjValCreate()};
                ObjValAppendPart(row.get(), value, 1, 4);
                (void)RouteDBRecordCreate(g_adapter, table, row.get());
            }
            (void)RouteAddConnection(direction, name, ItemString(value, 2), ItemString(value, 3));
            (void)RouteConnectionPropertiesSet(direction, name, properties);
            // Set after the table request, because a log text made during that request could
            // rebuild the list from the old rows and clear the flag too early.
            g_namesStale = true;
            return kReplyOk;
        }
        case kDeleteConnection: {
            const int direction = ItemInt(value, 0).value_or(-1);
            if (const char* table = tableOf(direction)) {
                // Connection tables are keyed by name, so a pattern of just the name picks the
                // row.
                UniquePtr<ObjVal> pattern{_ObjValCreate()};
                ObjValGrowString(pattern.get(), ItemString(value, 1));
                (void)RouteDBRecordDelete(g_adapter, table, pattern.get());
            }
            (void)RouteDeleteConnection(direction, ItemString(value, 1));
            g_namesStale = true;
            return kReplyOk;
        }
        // A direction that is neither of the two, such as 7, gets an empty list and kReplyOk.
        case kListConnections: {
            const int direction = ItemInt(value, 0).value_or(-1);
            if (direction == kRouteIncoming)
                (void)RouteDBTableIterate(g_adapter, kIncoming, appendRow, data);
            else if (direction == kRouteOutgoing)
                (void)RouteDBTableIterate(g_adapter, kOutgoing, appendLiveRow, data);
            return kReplyOk;
        }
        case kSetProperties:
            (void)RouteConnectionPropertiesSet(ItemInt(value, 0).value_or(-1), ItemString(value, 1),
                                               ItemList(value, 2));
            return kReplyOk;
        // Has no effect, but its value was still checked, so a misfit is answered 31 or 33.
        case kNothing:
            return kReplyOk;
        case kGetProperties:
            (void)RouteConnectionPropertiesGet(ItemInt(value, 0).value_or(-1), ItemString(value, 1),
                                               data);
            return kReplyOk;
        // The defaults belong to no record, so the name is null and the whole value is the
        // property list.
        case kSetDefaults:
            (void)RouteConnectionPropertiesSet(kRouteDefaults, nullptr, value);
            return kReplyOk;
        case kGetDefaults:
            (void)RouteConnectionPropertiesGet(kRouteDefaults, nullptr, data);
            return kReplyOk;
        // checkShape has already refused unknown commands; this is reached only by a command that
        // was given a shape but no case.
        default:
            return kReplyUnknownCommand;
    }
}

}  // namespace

int RouteServiceInit(ObjVal* adapter, ObjVal*) {
    (void)RouteInit();
    // Engine and local name are handed over before any row is loaded, since an added connection
    // can start at once: an Incoming one begins to listen.
    Engine* engine = nullptr;
    if (OvEngineGetEngine(&engine) == 0) (void)RouteSetEngine(engine);
    ObjId* self = BaselibGetAgent(0);
    (void)RouteSetLocal(self != nullptr ? ObjIdRawString(self) : "");
    // Borrowed, never freed here. run() uses this pointer, not the adapter that comes with each
    // request.
    g_adapter = adapter;

    // The defaults are in force before the first connection is added.
    UniquePtr<ObjVal> defaults{_ObjValCreate()};
    (void)RouteDBTableIterate(adapter, kProperties, loadProperty, defaults.get());
    (void)RouteConnectionPropertiesSet(kRouteDefaults, nullptr, defaults.get());
    // A local can be passed by address because the table requests are synchronous. The aliases are
    // loaded last, after the connections they name.
    Loading outgoing{kRouteOutgoing};
    (void)RouteDBTableIterate(adapter, kOutgoing, loadConnection, &outgoing);
    Loading incoming{kRouteIncoming};
    (void)RouteDBTableIterate(adapter, kIncoming, loadConnection, &incoming);
    (void)RouteDBTableIterate(adapter, kAliases, loadAlias, nullptr);

    g_names.clear();
    g_namesStale = true;
    (void)ObjIdAddTranslator(AgentIdTranslator);
    return 0;
}

int RouteServiceExit(ObjVal*, ObjVal*) {
    (void)RouteExit();
    g_names.clear();
    g_namesStale = true;
    // The translator is not unregistered here, so it can still be called; with a null adapter it
    // knows only the local agent.
    g_adapter = nullptr;
    return 0;
}

int RouteServiceRequestDirect(ObjVal*, Message* request) {
    // The request message itself becomes the reply, so the command is read first and the answer
    // gathers in a list of its own while run() still reads the request's value.
    const uint32_t command = MessageRequestGetCommand(request);
    UniquePtr<ObjVal> data{_ObjValCreate()};
    const uint32_t status = run(command, MessageGetValue(request), data.get());
    (void)MessageRequest2Reply(request, status, status == kReplyOk ? data.get() : nullptr);
    // Runs after the conversion, because it sets a property of the reply. Other commands keep the
    // version the conversion left.
    if (command == kConnect || command == kDisconnect || command == kSetLocal ||
        status == kReplyUnknownCommand)
        (void)MessageReplySetVersion(request, 1);
    return 0;
}

int RouteServiceRequest(ObjVal* adapter, Message* request) {
    (void)RouteServiceRequestDirect(adapter, request);
    // Once DispatchReply accepts the message it must not be touched here; if it refuses, the
    // message is still ours to delete.
    if (DispatchReply(adapter, request) != 0) MessageDelete(request);
    return 0;
}

// The reply's content is not used, but the function owns the message and has to delete it.
int RouteServiceReply(ObjVal*, Message* reply) {
    MessageDelete(reply);
    return 0;
}

int RouteServicePermissionFormat(ObjVal*, Message* request) {
    // The same check as in run(), so a request that would be refused anyway is not formatted.
    if (checkShape(MessageRequestGetCommand(request), MessageGetValue(request)) != kReplyOk) {
        (void)DispatchPermission(request, nullptr);
        return 0;
    }
    (void)PermissionFormatStandard("route", request);
    return 0;
}

// This and the functions down to RouteServiceSetEngine pass their arguments and results straight
// through.
int RouteServiceSend(const char* destination, ObjVal* list) {
    return RouteSend(destination, list);
}

int RouteServiceSetup(int code, RouteDeliverFn fn) {
    return RouteSetup(code, fn);
}

int RouteServiceSetNotifyEstablished(const char* destination, NotifyCallback fn, void* data) {
    return RouteSetNotifyEstablished(destination, fn, data);
}

int RouteServiceSetNotifyClosed(const char* destination, NotifyCallback fn, void* data) {
    return RouteSetNotifyClosed(destination, fn, data);
}

int RouteServiceSetConnectTable(int row) {
    return RouteSetConnectTable(row);
}

int RouteServiceSetEngine(Engine* engine) {
    return RouteSetEngine(engine);
}

char* AgentIdTranslator(ObjId* id) {
    int32_t first = 0;
    if (id == nullptr || ObjIdLength(id) != 3 || ObjIdGetField(id, 0, &first) != 0 || first != 12)
        return nullptr;
    // Log texts made while the table is read must not read it again.
    if (g_translating) return nullptr;
    g_translating = true;
    if (g_namesStale) rebuildNames();
    const std::string* host = hostOf(id);
    // Reset before the null test, so that a miss does not leave the translator switched off.
    g_translating = false;
    if (host == nullptr) return nullptr;
    const char* shown = host->size() > 2 && (*host)[1] == ':' ? host->c_str() + 2 : host->c_str();
    const char* dotted = ObjIdRawString(id);
    const size_t size = std::strlen(dotted) + std::strlen(shown) + 5;
    // The caller owns the returned text and has to free it.
    auto* text = static_cast<char*>(QOR_MALLOC(size));
    if (text != nullptr) std::snprintf(text, size, "%s on %s", dotted, shown);
    return text;
}
