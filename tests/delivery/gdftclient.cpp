// "gdftclient": a client of the local file-transfer adapter, driven by the
// file "ftjobs" of the run folder. A repeating timer of the timer adapter
// makes it read the file every 20 ms; each new line "<command> <value>"
// (the value in the text form of a list) is one job, sent to the local
// FileTransfer adapter once the job before it is answered; a line
// "@<agent> <command> <value>" goes to that agent's FileTransfer adapter
// instead, as a peer would send it (owner id of this agent's module 9.9.9.4). ftclient.log
// gets one line per event:
//   reply <job> <status> <value on one line>
//   notify <agent> <name>          a 12300 from that agent
// After a restart the jobs answered in an earlier run are not sent again.
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "agent/kernel/message/requests.h"
#include "foundation/runtime/qortrace.h"
#include "foundation/store/baselib.h"
#include "foundation/values/objvalascii.h"
#include "tests/delivery/gdagent.h"

using namespace qor;

namespace {

constexpr uint32_t kPollCommand = 7;
constexpr uint32_t kNotify = 12300;
constexpr const char* kOwnerModule = "9.9.9.4";
constexpr const char* kFileTransferId = "1.2.3.25";

struct Client {
    uint32_t nextJob = 1;     // first job not yet sent
    uint32_t waitingId = 0;   // message id of the job in flight
    uint32_t waitingJob = 0;  // its number
    int log = -1;
};
Client* g_client = nullptr;

void logLine(const std::string& line) {
    std::string text = line;
    for (char& c : text)
        if (c == '\n') c = ' ';
    text += "\n";
    if (g_client->log >= 0 &&
        write(g_client->log, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        QORTrace("gdftclient: short write");
}

// A request to an adapter of agent ("0": this one).
Message* newRequest(const char* agent, const char* adapterId, uint32_t command, uint32_t security,
                    ObjVal** value) {
    Message* m = MessageRequestCreate(value);
    UniquePtr<ObjId> local{ObjIdCreate(agent)};
    UniquePtr<ObjId> to{ObjIdCreate(adapterId)};
    ObjId* own = BaselibGetAgent(BASELIB_LOCAL_AGENT);
    const std::string ownerText =
        std::string("2.1.1.") + (own != nullptr ? ObjIdRawString(own) : "0") + "." + kOwnerModule;
    UniquePtr<ObjId> owner{ObjIdCreate(ownerText.c_str())};
    MessageRequestSetVersion(m, 1);
    MessageRequestSetCommand(m, command);
    MessageRequestSetOwner(m, owner.get());
    MessageSetDestination(m, local.get(), to.get());
    MessageSetSecurityLvl(m, security);
    MessageSetGuarantyLvl(m, std::string(agent) == "0" ? kGuarantyNone : kGuarantyMinimal);
    return m;
}

// Sends the next job of the file when none is in flight.
void poll(ObjVal* adapter) {
    if (g_client == nullptr || g_client->waitingId != 0) return;
    std::ifstream in("ftjobs");
    std::string line;
    for (uint32_t n = 1; std::getline(in, line); ++n) {
        if (in.eof()) return;  // a last line the test is still writing
        if (n < g_client->nextJob) continue;
        std::istringstream l(line);
        std::string agent = "0";
        if (line.rfind('@', 0) == 0) {
            l.ignore(1);
            l >> agent;
        }
        uint32_t command = 0;
        if (!(l >> command)) return;
        std::string rest;
        std::getline(l, rest);
        ObjVal* value = nullptr;
        Message* m =
            newRequest(agent.c_str(), kFileTransferId, command, kSecurityEncrypted, &value);
        if (ObjValFromAscii(rest.c_str(), rest.size(), value) != 0) {
            MessageDelete(m);
            logLine("reply " + std::to_string(n) + " unreadable");
            g_client->nextJob = n + 1;
            continue;
        }
        if (DispatchRequest(adapter, m) != 0) {
            MessageDelete(m);
            return;  // tried again at the next poll
        }
        g_client->waitingId = MessageGetId(m);
        g_client->waitingJob = n;
        g_client->nextJob = n + 1;
        return;
    }
}

int clientInit(ObjVal* adapter, ObjVal*) {
    delete g_client;
    g_client = new Client();
    // Jobs answered in an earlier run are done.
    std::ifstream in("ftclient.log");
    std::string word;
    uint32_t job = 0;
    for (std::string line; std::getline(in, line);) {
        std::istringstream l(line);
        if (l >> word >> job && word == "reply" && job >= g_client->nextJob)
            g_client->nextJob = job + 1;
    }
    g_client->log = open("ftclient.log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ObjVal* value = nullptr;
    Message* m = newRequest("0", "1.2.3.9", kTimerSet, kSecurityMac, &value);
    const TimeVal every{0, 20000};
    ObjValGrowTime(value, &every);
    ObjValGrowUInt(value, kTimerRepeatForever);
    ObjValGrowUInt(value, kPollCommand);
    if (DispatchRequest(adapter, m) != 0) {
        MessageDelete(m);
        QORTrace("gdftclient: no poll timer");
    }
    return 0;
}

int clientExit(ObjVal*, ObjVal*) {
    if (g_client != nullptr && g_client->log >= 0) close(g_client->log);
    delete g_client;
    g_client = nullptr;
    return 0;
}

int clientRequest(ObjVal* adapter, Message* request) {
    const uint32_t command = MessageRequestGetCommand(request);
    if (command == kNotify && g_client != nullptr) {
        ObjId* from = nullptr;
        MessageGetSource(request, &from, nullptr);
        ObjVal* v = MessageGetValue(request);
        const ObjValItem* name = ObjValQueryVal(v, 0);
        logLine(std::string("notify ") + (from != nullptr ? ObjIdRawString(from) : "?") + " " +
                (name != nullptr && name->type == OV_STRING ? static_cast<const char*>(name->v.p)
                                                            : "?"));
    }
    (void)MessageRequest2Reply(
        request, command == kNotify || command == kPollCommand ? kReplyOk : kReplyUnknownCommand,
        nullptr);
    (void)MessageReplySetVersion(request, 1);
    if (DispatchReply(adapter, request) != 0) MessageDelete(request);
    if (command == kPollCommand) poll(adapter);
    return 0;
}

int clientDirect(ObjVal*, Message* request) {
    (void)MessageRequest2Reply(request, kReplyUnknownCommand, nullptr);
    (void)MessageReplySetVersion(request, 1);
    return 0;
}

int clientReply(ObjVal* adapter, Message* reply) {
    if (g_client != nullptr && g_client->waitingId != 0 &&
        MessageGetId(reply) == g_client->waitingId) {
        const char* text = ObjValToString(MessageGetValue(reply));
        logLine("reply " + std::to_string(g_client->waitingJob) + " " +
                std::to_string(MessageReplyGetStatus(reply)) + " " + (text != nullptr ? text : ""));
        g_client->waitingId = 0;
        poll(adapter);
    }
    MessageDelete(reply);
    return 0;
}

}  // namespace

const AdapterService GdFtClientService =
    MakeAdapterService<clientInit, clientExit, clientRequest, clientDirect, clientReply,
                       clientRequest>();
