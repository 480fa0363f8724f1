/*
 * Runs callbacks from one linked list kept in order of due time, so the head is the next to fire.
 * TimerRegister inserts a timer; each TimerCheck call fires heads until one is not yet due, and
 * puts each back with its next alarm or frees it. The list, the clock offset and the firing timer
 * are shared by all functions without a lock, so calls must not overlap across threads. TimerInit
 * sets the zero point for TimerNow and for the time handed to callbacks, so it belongs before
 * both.
 */
#include "foundation/runtime/qortimer.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "foundation/runtime/qorclock.h"
#include "foundation/runtime/qormem.h"
#include "foundation/runtime/qortrace.h"

namespace {

bool g_initialised = false;
uint32_t g_offset = 0;
QorTimer* g_list = nullptr;
// The timer whose callback runs; removing it then only unlinks it.
QorTimer* g_firing = nullptr;

// Clock values are compared through their signed difference, which stays
// right across the wrap while they are less than 2^31 ms apart.
int32_t diff(uint32_t a, uint32_t b) {
    // Across the wrap, 5 minus 4294967291 gives 10, so the small value rightly counts as the later
    // one.
    return static_cast<int32_t>(a - b);
}

bool reached(uint32_t alarm, uint32_t now) {
    return diff(now, alarm) >= 0;
}

// Whether alarm a is due no earlier than alarm b.
bool notEarlier(uint32_t a, uint32_t b, uint32_t now) {
    bool a_reached = reached(a, now);
    bool b_reached = reached(b, now);
    if (a_reached == b_reached) return diff(a, b) >= 0;
    // Just one of the two is due, and that one goes first. An overdue alarm and a distant one can
    // lie more than 2^31 ms apart, where their direct difference would have the wrong sign.
    return b_reached;
}

// After every timer due at the same time or earlier.
void insert(QorTimer* timer) {
    uint32_t now = qor::ClockMillis();
    if (g_list == nullptr || !notEarlier(timer->alarm, g_list->alarm, now)) {
        timer->next = g_list;
        g_list = timer;
        return;
    }
    QorTimer* at = g_list;
    while (at->next != nullptr && notEarlier(timer->alarm, at->next->alarm, now)) at = at->next;
    timer->next = at->next;
    at->next = timer;
}

// Unlinks a timer found by address alone; false when it is not listed.
bool unlink(QorTimer* timer) {
    for (QorTimer** link = &g_list; *link != nullptr; link = &(*link)->next) {
        if (*link == timer) {
            *link = timer->next;
            timer->next = nullptr;
            return true;
        }
    }
    return false;
}

bool listed(const QorTimer* timer) {
    for (const QorTimer* t = g_list; t != nullptr; t = t->next)
        if (t == timer) return true;
    return false;
}

uint32_t left(const QorTimer* timer, uint32_t now) {
    int32_t d = diff(timer->alarm, now);
    return d > 0 ? static_cast<uint32_t>(d) : 0;
}

// One firing counted; true while firings remain.
bool countDown(QorTimer* timer) {
    // A count of 0 turns into -1 and stays there, so the timer repeats without end, because 0
    // after a firing means used up. A count of 3 goes to 2, 1 and 0, and the third firing returns
    // false.
    if (timer->count == 0)
        timer->count = -1;
    else if (timer->count > 0)
        --timer->count;
    return timer->count != 0;
}

}  // namespace

int TimerInit() {
    // Later calls keep the first offset, so times already handed out stay comparable.
    if (!g_initialised) {
        g_initialised = true;
        g_offset = qor::ClockMillis();
    }
    return 1;
}

QorTimer* TimerRegister(TimerCallback callback, void* data, uint32_t msecs, int32_t count,
                        int32_t skip) {
    auto* timer = QOR_NEW(QorTimer);
    if (timer == nullptr) {
        std::fputs("Timer error: malloc() failed\n", stderr);
        std::exit(1);
    }
    timer->callback = callback;
    timer->data = data;
    // With a period of 0 a repeating timer's alarm would never move on, and TimerCheck would find
    // it due for ever.
    timer->msecs = msecs == 0 ? 1 : msecs;
    timer->alarm = qor::ClockMillis() + timer->msecs;
    timer->count = count;
    timer->skip = skip;
    insert(timer);
    return timer;
}

uint32_t TimerRemove(QorTimer* timer) {
    if (timer == nullptr) {
        QORTrace("QorTimer: TimerRemove(): Trying to delete a NULL timer");
        return 0;
    }
    if (!unlink(timer)) {
        QORTrace("QorTimer: TimerRemove(): Trying to delete a timer with an invalid pointer");
        return 0;
    }
    QORTrace("QorTimer: TimerRemove(): Deleting a timer with address %p",
             static_cast<void*>(timer));
    uint32_t ms = left(timer, qor::ClockMillis());
    // A callback may remove its own timer, and TimerCheck still reads the removed flag when the
    // callback returns, so the freeing is left to it.
    if (timer == g_firing)
        timer->removed = 1;
    else
        QOR_FREE(timer);
    return ms;
}

uint32_t TimerRemaining() {
    // The largest value marks an empty list, while 0 means the head is already due.
    if (g_list == nullptr) return UINT32_MAX;
    return left(g_list, qor::ClockMillis());
}

int TimerCheck() {
    while (g_list != nullptr) {
        uint32_t now = qor::ClockMillis();
        QorTimer* timer = g_list;
        if (!reached(timer->alarm, now)) break;

        // Kept and put back so that a TimerCheck run from inside a callback leaves g_firing as it
        // found it.
        QorTimer* outer = g_firing;
        g_firing = timer;
        timer->removed = 0;
        if (timer->callback != nullptr) timer->callback(timer, now - g_offset, timer->data);
        g_firing = outer;

        if (timer->removed != 0) {
            QOR_FREE(timer);
            continue;
        }
        // The timer leaves the list before its alarm changes, since insert relies on the listed
        // alarms being in order.
        if (!unlink(timer)) continue;

        // The clock is read again because the callback may have taken long enough for further
        // alarms to pass.
        now = qor::ClockMillis();
        bool again;
        // Steps from the old alarm, not from the clock, so delays do not add up. With alarm 1000,
        // period 100 and now 1350, skip 1 moves on to 1400 and uses four counts, or fewer if they
        // run out. Otherwise the alarm becomes 1100 and the missed firings follow at once, one per
        // pass of the outer loop.
        do {
            again = countDown(timer);
            timer->alarm += timer->msecs;
        } while (timer->skip == 1 && again && reached(timer->alarm, now));

        if (again)
            insert(timer);
        else
            QOR_FREE(timer);
    }
    return 1;
}

uint32_t TimerNow() {
    return qor::ClockMillis() - g_offset;
}

int TimerChange(QorTimer* timer, uint32_t msecs) {
    // Only a listed timer: a stale pointer must not be written through.
    if (timer == nullptr || !listed(timer)) return 0;
    // The pending alarm stays as it is; the new period counts from the next time TimerCheck moves
    // the alarm on.
    timer->msecs = msecs == 0 ? 1 : msecs;
    return 1;
}

void TimerListTimers(const char* title) {
    std::printf("%s report\n", title != nullptr ? title : "");
    for (const QorTimer* t = g_list; t != nullptr; t = t->next) {
        std::printf("\ttimer->alarm = %lu\n", static_cast<unsigned long>(t->alarm));
        std::printf("\ttimer->msecs = %lu\n", static_cast<unsigned long>(t->msecs));
    }
    uint32_t now = qor::ClockMillis();
    std::printf("TimerRemaining report\n");
    std::printf("theClock()         = %lu\n", static_cast<unsigned long>(now));
    std::printf("LONG_MAX            = %lu\n", static_cast<unsigned long>(INT32_MAX));
    if (g_list != nullptr) {
        std::printf("timerList->alarm    = %lu\n", static_cast<unsigned long>(g_list->alarm));
        // The difference is unsigned here, so a head 5 ms overdue prints 4294967291, where
        // TimerRemaining gives 0.
        std::printf("alarm - theClock() = %lu\n", static_cast<unsigned long>(g_list->alarm - now));
    } else {
        std::printf("TimerList is empty\n");
    }
}
