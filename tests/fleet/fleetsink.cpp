/*
 * Counts and stores the numbered requests it is sent. A request with a nonzero number and a known
 * sender is first written to the log, then stored through a request of the sink's own, and only
 * then turned into its reply in place. The log descriptor is the one state shared between calls:
 * init opens it, requests append through it and exit closes it.
 */
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "agent/kernel/message/requests.h"
#include "foundation/runtime/qortrace.h"
#include "tests/fleet/fleetagent.h"

using namespace qor;

namespace {

int g_exec = -1;

// One line with one write: in the file once write returns, whatever happens
// to the process after.
void appendLine(const std::string& line) {
    const std::string text = line + "\n";
    // With no open log the line is skipped, and a failed write is only traced; the request goes on
    // either way.
    if (g_exec >= 0 && write(g_exec, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        QORTrace("fleetsink: short write");
}

// Stores (agent, n, record) through the local database; its status.
uint32_t store(ObjVal* adapter, ObjId* agent, uint32_t n, const Octstr* record) {
    ObjVal* value = nullptr;
    UniquePtr<ObjId> local{ObjIdCreate("0")};
    UniquePtr<ObjId> db{ObjIdCreate("1.2.3.17")};
    UniquePtr<ObjId> owner{ObjIdCreate("1.5")};
    UniquePtr<Message> m{MessageRequestCreate(&value)};
    MessageRequestSetVersion(m.get(), 1);
    MessageRequestSetCommand(m.get(), kDbStore);
    MessageRequestSetOwner(m.get(), owner.get());
    MessageSetDestination(m.get(), local.get(), db.get());
    MessageSetSecurityLvl(m.get(), kSecurityMac);
    MessageSetGuarantyLvl(m.get(), kGuarantyNone);
    ObjVal* path = ObjValExpand(value);
    ObjValGrowString(path, fleetagent::kDatabase);
    ObjValGrowString(path, fleetagent::kTable);
    // The row sits one level deeper than the path, giving [[FleetDBase, RecordTable], [[agent, n,
    // record]]].
    ObjVal* row = ObjValExpand(ObjValExpand(value));
    ObjValGrowObjId(row, agent);
    ObjValGrowUInt(row, n);
    UniquePtr<Octstr> empty{OctstrSetData(nullptr, "", 0)};
    ObjValGrowOctstr(row, record != nullptr ? record : empty.get());
    if (DispatchRequestDirect(adapter, m.get()) != 0) return kReplyDatabaseError;
    // The reply comes back in the same message, so its status is read from m; any nonzero status
    // becomes the one database error.
    return MessageReplyGetStatus(m.get()) == 0 ? kReplyOk : kReplyDatabaseError;
}

int sinkInit(ObjVal*, ObjVal*) {
    // Appending keeps the lines of earlier runs when the agent is started again in the same
    // folder.
    g_exec = open("exec.log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    return 0;
}

int sinkExit(ObjVal*, ObjVal*) {
    if (g_exec >= 0) close(g_exec);
    g_exec = -1;
    return 0;
}

int sinkRequest(ObjVal* adapter, Message* request) {
    ObjVal* v = MessageGetValue(request);
    uint32_t n = 0;
    // n stays 0 when the number is absent or of another type, so [0] and [] both get
    // kReplyWrongParamType, unlogged and unstored.
    if (ObjValDim(v) >= 1 && ObjValQueryType(v, 0) == OV_UINT) ObjValQueryUInt(v, 0, &n);
    Octstr* record = nullptr;
    if (ObjValDim(v) >= 2 && ObjValQueryType(v, 1) == OV_OCTSTR) ObjValQueryOctstr(v, 1, &record);
    ObjId* agent = nullptr;
    ObjId* from = nullptr;
    MessageGetSource(request, &agent, &from);
    uint32_t status = kReplyWrongParamType;
    if (n != 0 && agent != nullptr) {
        // Logged before the store, so an execution whose store fails still leaves its line.
        appendLine(std::string(ObjIdRawString(agent)) + " " + std::to_string(n));
        status = store(adapter, agent, n, record);
    }
    UniquePtr<ObjVal> data{_ObjValCreate()};
    ObjValGrowUInt(data.get(), n);
    (void)MessageRequest2Reply(request, status, data.get());
    (void)MessageReplySetVersion(request, 1);
    if (DispatchReply(adapter, request) != 0) MessageDelete(request);
    return 0;
}

int answerUnknown(ObjVal*, Message* request) {
    (void)MessageRequest2Reply(request, kReplyUnknownCommand, nullptr);
    (void)MessageReplySetVersion(request, 1);
    return 0;
}

int dropReply(ObjVal*, Message* reply) {
    MessageDelete(reply);
    return 0;
}

}  // namespace

// Its permission-format entry answers requests itself, so any agent may send.
const AdapterService FleetSinkService =
    MakeAdapterService<sinkInit, sinkExit, sinkRequest, answerUnknown, dropReply, sinkRequest>();
