// The certificate manager's and the authority's tests: their ids, their
// databases as tobrel describes them, a test clock that runs the timers due
// and hands on what delivery queued, as the main loop would, and the own
// agent they run in (store, dispatcher, delivery and adapters in one process).
#pragma once

#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent/kernel/delivery/guaranty.h"
#include "agent/kernel/dispatch/dispatch.h"
#include "agent/kernel/services/dbaseser.h"
#include "agent/kernel/services/timerser.h"
#include "foundation/runtime/qorclock.h"
#include "foundation/runtime/qortimer.h"
#include "foundation/store/baselib.h"
#include "foundation/store/fdqorio.h"
#include "foundation/store/fire.h"
#include "foundation/store/modid.h"
#include "foundation/values/objvalascii.h"
#include "tests/support/logcapture.h"
#include "tests/support/scratch.h"
#include "tests/support/storetext.h"
#include "tests/support/valuetext.h"

namespace qortest {

// The agents and modules of the tests (modules by their ids in the module
// table).
namespace certid {
inline constexpr const char* kOwn = "4.1.1.1";
inline constexpr const char* kCaAgent = "4.1.1.7";
inline constexpr const char* kStranger = "4.1.1.8";
inline constexpr const char* kPeer = "4.1.1.9";
inline constexpr const char* kInstaller = "1.2.3.1";
inline constexpr const char* kRoute = "1.2.3.4";
inline constexpr const char* kTimer = "1.2.3.9";
inline constexpr const char* kKeyExchange = "1.2.3.21";
inline constexpr const char* kLcm = "1.2.3.26";
inline constexpr const char* kCa = "1.2.3.27";
inline constexpr const char* kUi = "1.2.3.30";
inline constexpr const char* kAlgorithm = "QORCRYPT_ELGAMAL_SIGNER";
}  // namespace certid

inline qor::UniquePtr<ObjId> Id(const char* text) {
    return qor::UniquePtr<ObjId>{ObjIdCreate(text)};
}
// The value's text form, "<null>" for none.
inline std::string Str(const ObjVal* v) {
    const char* text = ObjValToString(v);
    return text != nullptr ? text : "<null>";
}

// LCMdbase.
inline constexpr const char* kLcmDicts =
    "((objid) 4.1.1.6) = (((objval) (relational (string) \"LCMdbase\" (uint) 0 (objval) ("
    " (objval) ((string) \"lcmcertificates\" (uint) 0 (objval) ("
    "  (objval) ((string) \"lcmcertrec\" (uint) 3 (objval) ("
    "   (objval) (atom (string) \"version\" (uint) 0) (objval) (atom (string) \"serial\" (time) "
    "0.0)"
    "   (objval) (atom (string) \"issuer\" (string) \"\") (objval) (atom (string) \"cert\" "
    "(objval) ())"
    "   (objval) (atom (string) \"signature\" (octstr) :)"
    "   (objval) (atom (string) \"signerversion\" (uint) 0)"
    "   (objval) (atom (string) \"signerserial\" (time) 0.0)))))"
    " (objval) ((string) \"cacertificates\" (uint) 0 (objval) ("
    "  (objval) ((string) \"cacertrec\" (uint) 3 (objval) ("
    "   (objval) (atom (string) \"version\" (uint) 0) (objval) (atom (string) \"serial\" (time) "
    "0.0)"
    "   (objval) (atom (string) \"issuer\" (string) \"\") (objval) (atom (string) \"cert\" "
    "(objval) ())"
    "   (objval) (atom (string) \"signature\" (octstr) :)"
    "   (objval) (atom (string) \"signerversion\" (uint) 0)"
    "   (objval) (atom (string) \"signerserial\" (time) 0.0)))))"
    " (objval) ((string) \"signkey\" (uint) 0 (objval) ("
    "  (objval) ((string) \"signkeyrec\" (uint) 3 (objval) ("
    "   (objval) (atom (string) \"version\" (uint) 0) (objval) (atom (string) \"serial\" (time) "
    "0.0)"
    "   (objval) (atom (string) \"issuer\" (string) \"\")"
    "   (objval) (atom (string) \"key\" (objval) ())))))"
    " (objval) ((string) \"blacklist\" (uint) 0 (objval) ("
    "  (objval) ((string) \"blacklistrec\" (uint) 3 (objval) ("
    "   (objval) (atom (string) \"version\" (uint) 0) (objval) (atom (string) \"serial\" (time) "
    "0.0)"
    "   (objval) (atom (string) \"issuer\" (string) \"\") (objval) (atom (string) \"cert\" "
    "(objval) ())"
    "   (objval) (atom (string) \"signature\" (octstr) :)"
    "   (objval) (atom (string) \"signerversion\" (uint) 0)"
    "   (objval) (atom (string) \"signerserial\" (time) 0.0)))))))))\n";

// CAdbase.
inline constexpr const char* kCaDicts =
    "((objid) 4.1.1.3) = (((objval) (relational (string) \"CAdbase\" (uint) 0 (objval) ("
    " (objval) ((string) \"cakeypairs\" (uint) 0 (objval) ("
    "  (objval) ((string) \"cakeypairrec\" (uint) 2 (objval) ("
    "   (objval) (atom (string) \"version\" (uint) 0) (objval) (atom (string) \"serial\" (time) "
    "0.0)"
    "   (objval) (atom (string) \"cert\" (objval) ())"
    "   (objval) (atom (string) \"signkey\" (objval) ())))))))))\n";

// PermissionDBase.
inline constexpr const char* kPermissionDicts =
    "((objid) 4.1.1.2) = (((objval) ((string) \"PermissionDBase\" (uint) 0 (objval) ("
    " (objval) ((string) \"AgentAccess\" (uint) 0 (objval) ("
    "  (objval) ((string) \"agtacrec\" (uint) 3 (objval) ("
    "   (objval) (atom (string) \"target\" (objid) 0) (objval) (atom (string) \"agent\" (objid) 0)"
    "   (objval) (atom (string) \"adapter\" (objid) 0)))))))))\n";

// Milliseconds since test time 0, which is kBase seconds on the wall clock.
class StepClock {
  public:
    static constexpr uint32_t kBase = 1700000000;

    static uint64_t Now() { return ms(); }
    static void Set(uint64_t at) {
        ms() = at;
        qor::ClockSetMillis(static_cast<uint32_t>(at));
        qor::ClockSet(TimeVal{kBase + static_cast<uint32_t>(at / 1000), 0});
    }
    // Hands on everything delivery has queued.
    static void Pump() {
        for (int guard = 0; qor::GuarantyQueued() > 0 && guard < 1000000; ++guard)
            GuarantyDeliver();
    }
    // Moves on by `by` ms, firing every timer at its time.
    static void Advance(uint64_t by) {
        Pump();
        for (;;) {
            const uint32_t due = TimerRemaining();
            if (due > by) {
                Set(ms() + by);
                return;
            }
            Set(ms() + due);
            by -= due;
            TimerCheck();
            Pump();
        }
    }

  private:
    static uint64_t& ms() {
        static uint64_t value = 0;
        return value;
    }
};

// A timer the manager set (no skip) through its request slot: its delay in
// whole seconds, the command it is to deliver and its argument's text.
struct TimerAsk {
    uint32_t seconds;
    uint32_t command;
    std::string argument;
};
// Notes m when it is a request to the own timer adapter: a timer set in
// asks, a removal's timer id in removes.
inline void NoteTimerRequest(Message* m, std::vector<TimerAsk>* asks,
                             std::vector<uint32_t>* removes) {
    ObjId* adapter = nullptr;
    MessageGetDestination(m, nullptr, &adapter);
    if (adapter == nullptr || std::string(ObjIdRawString(adapter)) != certid::kTimer) return;
    ObjVal* v = MessageGetValue(m);
    if (MessageRequestGetCommand(m) == qor::kTimerSetNoSkip) {
        TimeVal* delay = nullptr;
        uint32_t command = 0;
        ObjValQueryTime(v, 0, &delay);
        ObjValQueryUInt(v, 2, &command);
        EXPECT_EQ(delay->microseconds, 0u);
        asks->push_back(
            {delay->seconds, command, ObjValDim(v) > 3 ? Str(qor::ItemList(v, 3)) : std::string()});
    } else if (MessageRequestGetCommand(m) == qor::kTimerRemove) {
        uint32_t id = 0;
        ObjValQueryUInt(v, 0, &id);
        removes->push_back(id);
    }
}

// The texts a module logged, each without its "event/audience/severity: "
// and without prefix where it starts with it.
inline std::vector<std::string> LoggedTexts(int module, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& e : Logged(module)) {
        const std::string text = e.substr(e.find(": ") + 2);
        out.push_back(text.rfind(prefix, 0) == 0 ? text.substr(prefix.size()) : text);
    }
    return out;
}

// A request from the module adapter of agent to the own agent's module to:
// version 1, owned by the sender's module owner id (or owner), at the given
// levels, with a copy of value (when given). The caller hands it on.
inline Message* RequestFrom(const char* agent, const char* adapter, const ObjId* to,
                            uint32_t command, uint32_t security, uint32_t guaranty,
                            const ObjVal* value, const char* owner = nullptr) {
    Message* m = MessageRequestCreate(nullptr);
    MessageRequestSetVersion(m, 1);
    MessageRequestSetCommand(m, command);
    const std::string own = std::string("2.1.1.") + agent + "." + adapter;
    MessageRequestSetOwner(m, Id(owner != nullptr ? owner : own.c_str()).get());
    MessageSetSource(m, Id(agent).get(), Id(adapter).get());
    MessageSetDestination(m, Id(certid::kOwn).get(), const_cast<ObjId*>(to));
    MessageSetSecurityLvl(m, security);
    MessageSetGuarantyLvl(m, guaranty);
    if (value != nullptr) MessageSetValue(m, value);
    return m;
}

// A test of the own agent kOwn in a scratch working folder: the store, the
// real dispatcher and guaranteed delivery with the test's slots, the adapter
// types it registers, on the stepping clock. SetUp calls OpenAgent,
// StartDispatch and RegisterAdapters; TearDown deletes the adapters, newest
// first, and closes it all.
class OwnAgentTest : public ::testing::Test {
  protected:
    using Texts = std::vector<std::pair<const char*, std::string>>;

    // Log capture, the stores from their texts (name, records), kOwn as the
    // own agent with the settings (name, value text), the clock at test
    // time 0, and SIGINT (the adapters stop the agent with it) to
    // onInterrupt until TearDown.
    void OpenAgent(const Texts& stores, const Texts& settings, void (*onInterrupt)(int)) {
        scratch_ = std::make_unique<Scratch>(kEnter);
        StartLogCapture();
        FireInit();
        FDQORIOInit();
        for (const auto& [name, text] : stores) ASSERT_TRUE(LoadStoreText(name, text)) << name;
        ASSERT_EQ(SetLocalRobot(certid::kOwn), 0);
        for (const auto& [name, text] : settings) {
            qor::UniquePtr<ObjVal> value{Parse(text)};
            ASSERT_EQ(BaselibSetData(name, value.get()), 0) << name;
        }
        BaselibRefresh();
        StepClock::Set(0);
        previous_ = std::signal(SIGINT, onInterrupt);
    }
    // The dispatcher's slots, delivery's slots to the dispatcher, the
    // permission check (null: none), and the dispatcher started.
    void StartDispatch(DispatchSlot request, DispatchSlot direct, DispatchSlot reply,
                       qor::PermissionCheckFn permission) {
        DispatchSetup(qor::kDispatchSlotRequest, request);
        DispatchSetup(qor::kDispatchSlotRequestDirect, direct);
        DispatchSetup(qor::kDispatchSlotReply, reply);
        (void)GuarantySetup(qor::kGuarantySlotRequest, DispatchModuleRequest);
        (void)GuarantySetup(qor::kGuarantySlotRequestDirect, DispatchModuleRequestDirect);
        (void)GuarantySetup(qor::kGuarantySlotReply, DispatchModuleReply);
        qor::DispatchSetupPermission(nullptr, permission);
        DispatchInit();
    }
    void RegisterAdapters(const std::vector<std::pair<const char*, const AdapterService*>>& types) {
        for (const auto& [name, service] : types) {
            ASSERT_EQ(qor::AdapterTypeRegister(GetModule(name), service), 0) << name;
            adapters_.push_back(name);
        }
    }
    // The local database and the timer adapter installed, beside the type of
    // the adapter under test; what was logged so far dropped.
    void StartServices(const char* name, const AdapterService* service) {
        ASSERT_NO_FATAL_FAILURE(RegisterAdapters(
            {{"localdatabase", &LocalDBaseService}, {"timer", &TimerService}, {name, service}}));
        InstallAdapter("localdatabase");
        InstallAdapter("timer");
        capturedEvents.clear();
    }
    void InstallAdapter(const char* name) {
        qor::UniquePtr<ObjVal> object{_ObjValCreate()};
        ASSERT_EQ(ObjValAddClass(object.get(), ObjIdRawString(GetModule(name))), 0);
        ASSERT_EQ(DispatchInstallAdapter(GetModule(name), object.get(), nullptr), 0);
    }
    // Installs the adapter and hands on what its start queued.
    ObjVal* StartAdapter(const char* name) {
        InstallAdapter(name);
        ObjVal* adapter = DispatchGetAdapter(GetModule(name));
        StepClock::Pump();
        return adapter;
    }
    // Hands a request to delivery and delivers what is queued.
    static void Deliver(Message* m) {
        ASSERT_EQ(GuarantyRequest(m), 0);
        StepClock::Pump();
    }

    // What a test started besides, stopped once the dispatcher is.
    virtual void StopOthers() {}

    void TearDown() override {
        for (auto name = adapters_.rbegin(); name != adapters_.rend(); ++name)
            if (DispatchGetAdapterId(DispatchGetAdapter(GetModule(*name))) != nullptr)
                DispatchDeleteAdapter(GetModule(*name));
        qor::GuarantyLayerExit();
        qor::DispatchExit();
        qor::ReplyCallBackClear();
        StopOthers();
        qor::ClockReset();
        std::signal(SIGINT, previous_);
        BaselibRefresh();
        ResetLocalRobot(nullptr);
        EXPECT_EQ(FDQORIOExit(), 1);
        FireExit();
        QORLogExit();
        ObjValClassTableDelete();
        scratch_.reset();
    }

  private:
    std::unique_ptr<Scratch> scratch_;
    std::vector<const char*> adapters_;
    void (*previous_)(int) = nullptr;
};

}  // namespace qortest
