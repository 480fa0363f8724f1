// N concurrent timers set and expired: through the timer adapter (a set
// request each, one timeout request sent through the dispatcher per expiry,
// on the process timer list), beside libevent's timer heap (evtimer_add and
// a callback per expiry; built with libevent when it is found).
//
// The delays spread over 10 ms. The adapter runs on a test clock moved past
// them; libevent waits for them in its loop, so compare CPU time, which
// leaves the waiting out.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "agent/kernel/services/timerser.h"
#include "foundation/runtime/qorclock.h"
#include "foundation/store/baselib.h"
#include "foundation/store/modid.h"

#ifdef QOR_BENCH_LIBEVENT
#include <event2/event.h>
#endif

using qor::UniquePtr;

namespace {

constexpr uint32_t kSpreadMs = 10;

int64_t g_fired = 0;
int DropRequest(Message* m) {
    ++g_fired;
    MessageDelete(m);
    return 0;
}

ObjVal* Adapter() {
    static ObjVal* adapter = [] {
        SetLocalRobot("4.1.1.2");
        qor::ClockSetMillis(0);
        UniquePtr<ObjId> module{ObjIdCreate("1.2.3.9")};
        (void)qor::AdapterTypeRegister(module.get(), &TimerService);
        DispatchSetup(qor::kDispatchSlotRequest, DropRequest);
        DispatchInit();
        UniquePtr<ObjVal> object{_ObjValCreate()};
        ObjValAddClass(object.get(), "1.2.3.9");
        DispatchInstallAdapter(module.get(), object.get(), nullptr);
        return DispatchGetAdapter(module.get());
    }();
    return adapter;
}

// A set request of a one-shot timer with the delay in microseconds.
Message* SetRequest(uint32_t micros) {
    ObjVal* v = nullptr;
    Message* m = MessageRequestCreate(&v);
    MessageRequestSetVersion(m, 1);
    MessageRequestSetCommand(m, qor::kTimerSet);
    UniquePtr<ObjId> owner{ObjIdCreate("2.1.1.4.1.1.2.1.2.3.22")};
    UniquePtr<ObjId> agent{ObjIdCreate("4.1.1.2")}, from{ObjIdCreate("1.2.3.22")};
    MessageRequestSetOwner(m, owner.get());
    MessageSetSource(m, agent.get(), from.get());
    MessageSetSecurityLvl(m, 2);
    MessageSetGuarantyLvl(m, 1);
    TimeVal delay{0, micros};
    ObjValGrowTime(v, &delay);
    ObjValGrowUInt(v, 1);
    ObjValGrowUInt(v, 3344);
    return m;
}

void BM_TimerAdapterSetAndExpire(benchmark::State& state) {
    ObjVal* adapter = Adapter();
    const auto n = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        g_fired = 0;
        for (uint32_t i = 0; i < n; ++i) {
            Message* m = SetRequest(i * kSpreadMs * 1000 / n);
            TimerServRequestDirect(adapter, m);
            MessageDelete(m);
        }
        qor::ClockAdvance(kSpreadMs + 1);
        TimerCheck();
        if (g_fired != n) state.SkipWithError("not every timer fired");
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_TimerAdapterSetAndExpire)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The timer list alone: register and fire, no requests.
void Count(QorTimer*, uint32_t, void*) {
    ++g_fired;
}
void BM_TimerListSetAndExpire(benchmark::State& state) {
    Adapter();
    const auto n = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        g_fired = 0;
        for (uint32_t i = 0; i < n; ++i) TimerRegister(Count, nullptr, i * kSpreadMs / n, 1, 1);
        qor::ClockAdvance(kSpreadMs + 1);
        TimerCheck();
        if (g_fired != n) state.SkipWithError("not every timer fired");
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_TimerListSetAndExpire)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

#ifdef QOR_BENCH_LIBEVENT

void Fired(evutil_socket_t, short, void*) {
    ++g_fired;
}

void BM_LibeventSetAndExpire(benchmark::State& state) {
    event_base* base = event_base_new();
    const auto n = static_cast<uint32_t>(state.range(0));
    std::vector<event*> events(n);
    for (auto& e : events) e = evtimer_new(base, Fired, nullptr);
    for (auto _ : state) {
        g_fired = 0;
        for (uint32_t i = 0; i < n; ++i) {
            const timeval tv{0, static_cast<suseconds_t>(i * kSpreadMs * 1000 / n)};
            evtimer_add(events[i], &tv);
        }
        while (g_fired < n) event_base_loop(base, EVLOOP_ONCE);
    }
    for (event* e : events) event_free(e);
    event_base_free(base);
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_LibeventSetAndExpire)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

#endif

}  // namespace

BENCHMARK_MAIN();
