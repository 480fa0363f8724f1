// The certificate manager's and the authority's tests: their databases as
// tobrel describes them, and a test clock that runs the timers due and hands
// on what delivery queued, as the main loop would.
#pragma once

#include <cstdint>

#include "agent/kernel/delivery/guaranty.h"
#include "foundation/runtime/qorclock.h"
#include "foundation/runtime/qortimer.h"

namespace qortest {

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

}  // namespace qortest
