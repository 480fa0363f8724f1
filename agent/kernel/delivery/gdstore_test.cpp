#include "agent/kernel/delivery/gdstore.h"

#include <gtest/gtest.h>

#include "agent/kernel/delivery/internal.h"
#include "agent/kernel/message/requests.h"
#include "foundation/store/baselib.h"
#include "foundation/store/modid.h"
#include "foundation/values/objvalascii.h"

using namespace qor;

namespace {

// The request built field by field, as the layer's requests to its own
// adapters are defined.
std::string expected(const char* own, const char* to, uint32_t command) {
    ObjVal* value = nullptr;
    UniquePtr<Message> m{MessageRequestCreate(&value)};
    ObjId* owner = nullptr;
    EXPECT_EQ(CreateModuleOwnerId("guaranty", &owner), 0);
    UniquePtr<ObjId> ownerHeld{owner};
    UniquePtr<ObjId> agent{ObjIdCreate(own)};
    (void)MessageRequestSetVersion(m.get(), 1);
    (void)MessageRequestSetCommand(m.get(), command);
    (void)MessageRequestSetOwner(m.get(), owner);
    (void)MessageSetSecurityLvl(m.get(), kSecurityMac);
    (void)MessageSetGuarantyLvl(m.get(), kGuarantyNone);
    (void)MessageSetSource(m.get(), agent.get(), GetModule("guaranty"));
    (void)MessageSetDestination(m.get(), agent.get(), GetModule(to));
    return ObjValToString(m.get());
}

// Each request is a fresh copy of its form: what one caller appends or turns
// into a reply is not in the next, and a change of the agent's id is.
TEST(GDModuleRequest, EachRequestIsAFreshOneOfTheCurrentAgent) {
    struct Step {
        const char* own;
        const char* to;
        uint32_t command;
    };
    for (const Step& s :
         {Step{"4.1.1.2", "localdatabase", kDbStore}, Step{"4.1.1.2", "localdatabase", kDbErase},
          Step{"4.1.1.2", "localdatabase", kDbStore}, Step{"4.1.1.2", "timer", 1001},
          Step{"4.1.9.3", "localdatabase", kDbStore}, Step{"4.1.9.3", "localdatabase", kDbErase}}) {
        ASSERT_EQ(ResetLocalRobot(s.own), 0);
        gd::gdState().own = s.own;
        for (int twice = 0; twice < 2; ++twice) {
            ObjVal* value = nullptr;
            UniquePtr<Message> m{GDModuleRequest(s.to, s.command, &value)};
            ASSERT_NE(m, nullptr);
            ASSERT_EQ(value, MessageGetValue(m.get()));
            EXPECT_EQ(ObjValToString(m.get()), expected(s.own, s.to, s.command))
                << s.own << " " << s.to << " " << s.command;
            ObjValGrowString(value, "used");
            (void)MessageRequest2Reply(m.get(), 31, nullptr);
        }
    }
    ResetLocalRobot(nullptr);
}

}  // namespace
