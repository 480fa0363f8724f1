/*
 * Asks the certificate authority module of the same agent for one password per listed agent and
 * passes the answers on as text lines. Init sends the requests and files each agent under its
 * message id; the reply handler looks the id up, writes the line and drops the entry. The two meet
 * only in g_passwords, which exists between init and exit. Incoming requests are answered as
 * unknown commands.
 */
#include "tests/certificates/capasswords.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <unistd.h>

#include "agent/kernel/message/requests.h"
#include "foundation/runtime/qortrace.h"
#include "foundation/store/baselib.h"
#include "foundation/store/modid.h"

using namespace qor;

namespace {

constexpr uint32_t kInstallPassword = 271;

struct Passwords {
    std::string fifo;
    std::map<uint32_t, std::string> agents;  // by message id
};
Passwords* g_passwords = nullptr;

// One line in one write, so that lines of two answers never mix.
void hand(const std::string& line) {
    // With O_NONBLOCK, opening a FIFO that nobody reads fails at once instead of blocking the
    // agent.
    const int fd = open(g_passwords->fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        QORTrace("capasswords: cannot open the FIFO (%s)", std::strerror(errno));
        return;
    }
    // A full pipe gives -1 here rather than a wait, so that line is lost and only traced.
    if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        QORTrace("capasswords: short write to the FIFO");
    close(fd);
}

// Fails with 1 if the FIFO name is missing or a request cannot be built; a request that is not
// accepted costs only its own agent its line.
int passwordsInit(ObjVal* adapter, ObjVal* params) {
    delete g_passwords;
    g_passwords = new Passwords;
    const char* fifo = ItemString(params, 0);
    if (fifo == nullptr) return 1;
    g_passwords->fifo = fifo;
    // Item 0 is the FIFO, so four items make up to three requests.
    for (uint32_t i = 1; i < ObjValDim(params); ++i) {
        ObjId* agent = ItemId(params, i);
        if (agent == nullptr) continue;
        ObjVal* value = nullptr;
        Message* request = NewModuleRequest("control", kInstallPassword, kSecurityMac,
                                            BaselibGetAgent(BASELIB_LOCAL_AGENT),
                                            GetModule("Certificate Authority"), &value);
        if (request == nullptr) return 1;
        ObjValGrowObjId(value, agent);
        // Until delivery accepts the request it is still owned here and must be deleted.
        if (DispatchRequest(adapter, request) != kDeliveryAccepted) {
            MessageDelete(request);
            continue;
        }
        // The request belongs to the message path now; its id stays valid
        // for this pass, as the installation's own 271 uses it.
        g_passwords->agents[MessageGetId(request)] = ObjIdTranslate(agent);
        QORTrace("capasswords: asked for the password of %s", ObjIdTranslate(agent));
    }
    return 0;
}

int passwordsExit(ObjVal*, ObjVal*) {
    delete g_passwords;
    g_passwords = nullptr;
    return 0;
}

int passwordsReply(ObjVal*, Message* reply) {
    // A reply arriving after exit finds no state and is only deleted.
    if (g_passwords != nullptr && MessageGetType(reply) == kMessageReply) {
        const auto at = g_passwords->agents.find(MessageGetId(reply));
        if (at != g_passwords->agents.end()) {
            const uint32_t status = MessageReplyGetStatus(reply);
            auto* text = const_cast<char*>(ItemString(MessageGetValue(reply), 0));
            std::string line = at->second + " ";
            if (status == kReplyOk && text != nullptr)
                line += text;
            else
                line += "- " + std::to_string(status);
            line += "\n";
            hand(line);
            // explicit_bzero is not optimized away as a plain memset may be; text points into the
            // reply, so it is wiped before MessageDelete.
            explicit_bzero(line.data(), line.size());
            if (text != nullptr) explicit_bzero(text, std::strlen(text));
            QORTrace("capasswords: answer for %s handed over", at->second.c_str());
            // A second reply with the same id then writes nothing.
            g_passwords->agents.erase(at);
        }
    }
    MessageDelete(reply);
    return 0;
}

int refuse(ObjVal* adapter, Message* request) {
    (void)MessageRequest2Reply(request, kReplyUnknownCommand, nullptr);
    (void)MessageReplySetVersion(request, 1);
    // Nonzero means the reply was not taken, so it is deleted here.
    if (DispatchReply(adapter, request) != 0) MessageDelete(request);
    return 0;
}

// Turns the request into the reply in place and leaves it to the caller, neither dispatched nor
// deleted.
int answerUnknown(ObjVal*, Message* request) {
    (void)MessageRequest2Reply(request, kReplyUnknownCommand, nullptr);
    (void)MessageReplySetVersion(request, 1);
    return 0;
}

}  // namespace

const AdapterService CaPasswordsService =
    MakeAdapterService<passwordsInit, passwordsExit, refuse, answerUnknown, passwordsReply,
                       refuse>();
