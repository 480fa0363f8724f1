/*
 * Builds a request in the name of a module by creating the owner id first, then the message, and
 * filling in its header fields; the caller adds the parameters through value.
 */
#include "agent/kernel/message/requests.h"

#include "foundation/runtime/qorown.h"
#include "foundation/store/modid.h"

using namespace qor;

Message* qor::NewModuleRequest(const char* ownerModule, uint32_t command, uint32_t security,
                               const ObjId* destAgent, const ObjId* destAdapter, ObjVal** value) {
    ObjId* owner = nullptr;
    if (CreateModuleOwnerId(ownerModule, &owner) != 0) return nullptr;
    // Releases the owner id on both returns below.
    UniquePtr<ObjId> ownerHeld{owner};
    Message* request = MessageRequestCreate(value);
    if (request == nullptr) return nullptr;
    MessageRequestSetVersion(request, 1);
    MessageRequestSetCommand(request, command);
    MessageRequestSetOwner(request, owner);
    MessageSetSecurityLvl(request, security);
    MessageSetGuarantyLvl(request, kGuarantyNone);
    MessageSetDestination(request, destAgent, destAdapter);
    return request;
}
