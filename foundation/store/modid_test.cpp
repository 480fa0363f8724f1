/*
 * Checks lookup by name, reverse translation, and the owner and class ids composed from the module
 * table, plus the local agent id that owner ids contain. The agent id is process-wide, so the
 * fixture resets it around each test; the module ids stay built from one test to the next. Ids are
 * compared as dotted text, except where the identity of the object is the point.
 */
#include "foundation/store/modid.h"

#include <string>

#include <gtest/gtest.h>

#include "foundation/runtime/qormem.h"
#include "foundation/store/baselib.h"

namespace {

std::string textOf(ObjId* id) {
    return id ? ObjIdRawString(id) : "<null>";
}

using Id = qor::UniquePtr<ObjId>;

std::string translated(const char* dotted) {
    // The temporary Id lives until the returned string is built, so the identifier is still there
    // while it is translated.
    return ObjIdTranslate(Id{ObjIdCreate(dotted)}.get());
}

// An owner id CreateModuleOwnerId made; "<failed>" when it refused.
std::string ownerOf(const char* module) {
    ObjId* owner = nullptr;
    if (CreateModuleOwnerId(module, &owner) != 0) return "<failed>";
    // Id takes over the new owner id and deletes it after its text has been copied.
    return textOf(Id{owner}.get());
}

class ModuleIds : public ::testing::Test {
  protected:
    // Every test starts from the built-in local agent id 1.2.3.
    void SetUp() override { ResetLocalRobot(nullptr); }
    void TearDown() override { ResetLocalRobot(nullptr); }
};

// The rows cover cases a shortcut would get wrong: localdatabase is ninth in the table but
// numbered 17, worm and ipcworm share one id, and the two audit names share number 20 under
// different prefixes.
TEST_F(ModuleIds, TableRowsByName) {
    const struct {
        const char* name;
        const char* id;
    } rows[] = {
        {"dispatch", "1.2.3.1"},
        {"localdatabase", "1.2.3.17"},
        {"timer", "1.2.3.9"},
        {"worm", "1.2.3.16"},
        {"ipcworm", "1.2.3.16"},
        {"ipc", "1.2.3.18"},
        {"AuditVigilor", "1.2.4.20"},
        {"Internal Audit Vigilor", "1.2.3.20"},
        {"Local Certificate Manager", "1.2.3.26"},
        {"Realtime Splitter", "1.2.4.32"},
    };
    for (const auto& r : rows) EXPECT_EQ(textOf(GetModule(r.name)), r.id) << r.name;
    // Names match exactly, including case.
    EXPECT_EQ(GetModule("Timer"), nullptr);
    EXPECT_EQ(GetModule(""), nullptr);
    EXPECT_EQ(GetModule(nullptr), nullptr);
    // The table keeps its ids: the same object on every call.
    EXPECT_EQ(GetModule("route"), GetModule("route"));
}

TEST_F(ModuleIds, TranslatorNamesFourComponentIdsFirstRowWins) {
    ASSERT_NE(GetModule("dispatch"), nullptr);  // registers the translator
    EXPECT_EQ(translated("1.2.3.16"), "worm");
    EXPECT_EQ(translated("1.2.4.20"), "AuditVigilor");
    EXPECT_EQ(translated("1.2.3.20"), "Internal Audit Vigilor");
    // Ids the translator declines come back as their dotted text: three and five components fail
    // its length check, and no row has number 99.
    EXPECT_EQ(translated("1.2.3"), "1.2.3");
    EXPECT_EQ(translated("1.2.3.99"), "1.2.3.99");
    EXPECT_EQ(translated("1.2.3.16.1"), "1.2.3.16.1");

    // Called directly, the translator shows its own null instead of the dotted fallback.
    EXPECT_EQ(qor::Text{GetModuleTranslator(Id{ObjIdCreate("1.2.3")}.get())}, nullptr);
    qor::Text name{GetModuleTranslator(Id{ObjIdCreate("1.2.3.16")}.get())};
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name.get(), "worm");
    // Registered once only.
    EXPECT_EQ(ObjIdAddTranslator(GetModuleTranslator), 1);
}

TEST_F(ModuleIds, OwnerIdAppendsAgentAndModule) {
    // The parts are 2.1.1, the default agent 1.2.3 and the timer module 1.2.3.9.
    EXPECT_EQ(ownerOf("timer"), "2.1.1.1.2.3.1.2.3.9");
    ASSERT_EQ(SetLocalRobot("4.1.1.2"), 0);
    EXPECT_EQ(ownerOf("FileTransfer"), "2.1.1.4.1.1.2.1.2.3.25");
    // No length limit: a long agent id gives the whole owner id.
    ASSERT_EQ(SetLocalRobot("123456.123456.123456.123456"), 0);
    EXPECT_EQ(ownerOf("Local Certificate Manager"), "2.1.1.123456.123456.123456.123456.1.2.3.26");

    // A refused module clears the result without freeing what it held.
    Id before{ObjIdCreate("9")};
    // owner only borrows the object that before still holds; if the call deleted it, before would
    // delete it a second time.
    ObjId* owner = before.get();
    EXPECT_EQ(CreateModuleOwnerId("nosuchmodule", &owner), 1);
    EXPECT_EQ(owner, nullptr);
}

TEST_F(ModuleIds, ClassIdOfModule) {
    // Starts with five components of 7, so any left over from the old id would show in the result.
    Id id{ObjIdCreate("7.7.7.7.7")};
    ASSERT_EQ(GetModuleObjClass("route", id.get()), 0);
    EXPECT_EQ(textOf(id.get()), "3.2.1.2.3.4");
    ASSERT_EQ(GetModuleObjClass("FileTransfer", id.get()), 0);
    EXPECT_EQ(textOf(id.get()), "3.2.1.2.3.25");
    EXPECT_EQ(GetModuleObjClass("nosuchmodule", id.get()), 1);
    // The unknown name left the FileTransfer class id in place.
    EXPECT_EQ(textOf(id.get()), "3.2.1.2.3.25");
}

TEST_F(ModuleIds, LocalRobotTakesOnlyNonEmptyIdentifiers) {
    ObjId* local = BaselibGetAgent(BASELIB_LOCAL_AGENT);
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(textOf(local), "1.2.3");
    EXPECT_EQ(SetLocalRobot("4.a"), 1);
    EXPECT_EQ(SetLocalRobot(""), 1);
    EXPECT_EQ(SetLocalRobot("..."), 1);
    EXPECT_EQ(SetLocalRobot(nullptr), 1);
    EXPECT_EQ(textOf(BaselibGetAgent(0)), "1.2.3");
    // A later id replaces the one already in use, in the same object.
    EXPECT_EQ(SetLocalRobot("4.1.1.7"), 0);
    // The pointer fetched at the start stays good, and reading through it gives the new id.
    EXPECT_EQ(BaselibGetAgent(0), local);
    EXPECT_EQ(textOf(local), "4.1.1.7");
    EXPECT_EQ(ResetLocalRobot("5.5"), 0);
    EXPECT_EQ(textOf(BaselibGetAgent(0)), "5.5");
    // Unlike SetLocalRobot, which keeps the current id when it refuses a text, a refused reset
    // falls back to 1.2.3 and so drops 5.5.
    EXPECT_EQ(ResetLocalRobot("x"), 1);
    EXPECT_EQ(textOf(BaselibGetAgent(0)), "1.2.3");

    // Indexes just outside the range give null, while 3 still answers.
    EXPECT_EQ(BaselibGetAgent(4), nullptr);
    EXPECT_EQ(BaselibGetAgent(-1), nullptr);
    EXPECT_EQ(textOf(BaselibGetAgent(3)), "12.1.1");
}

}  // namespace
