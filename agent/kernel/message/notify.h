// Notification registry: one-shot callbacks waiting for an event about a named
// destination. A layer that cannot go on yet (no route, no session keys)
// registers a callback under (its caller id, the destination's name, a
// level); when the event happens it calls every callback of that key with a
// status, and they are gone. Routing registers as caller 25 (levels 0
// established, 1 closed), the encryption layer as caller 15 (security
// levels). What a status means belongs to the caller; 100 flushes.
//
// Keys and callbacks are taken off the registry before a callback runs, so
// a callback may register again (it then waits for the next event) and may
// free the text its destination came from.
#pragma once

namespace qor {

// Status of the calls NotifyExit makes.
constexpr int kNotifyFlush = 100;

}  // namespace qor

// Called as callback(destination, level, data, status); the destination text
// is valid only during the call. The registry does not own data.
using NotifyCallback = void (*)(const char* destination, int level, void* data, int status);

// Puts the callback first among those waiting under (caller, destination,
// level); the destination is copied. Returns the caller id, or -1 when
// memory runs out (nothing registered).
int NotifySetNotifyInQueue(int caller, const char* destination, int level, NotifyCallback callback,
                           void* data);
// Calls and removes every callback of the key, the latest registered first.
void NotifyCallNotifies(int caller, const char* destination, int level, int status);
// Callbacks waiting under the key (0 when there is none).
int NotifyGetNrNotifies(int caller, const char* destination, int level);
// Calls every callback of the caller with status 100 and removes it;
// callbacks registered while this runs stay for later.
void NotifyExit(int caller);
