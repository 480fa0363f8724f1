/*
 * Sends each log event to every open log whose filters all accept it. Open logs sit on a ring in
 * one static anchor, each with a device of open, write and close functions and a chain of filters.
 * QORLogInit has to come first, since events are dropped while the anchor is inactive, and
 * QORLogExit closes whatever is still open. The record functions at the end turn the fields of one
 * event into a single line of text. Nothing here takes a lock.
 */
#include "foundation/runtime/qorlog.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/runtime/qorclock.h"
#include "foundation/runtime/qorsys.h"

namespace {

struct Anchor {
    int initialised = 0;
    int active = 0;  // events are written only while 1
    char* libName = nullptr;
    char* libVersion = nullptr;
    int product = QOR_PRODUCT;
    char* appId = nullptr;
    char* appVersion = nullptr;
    char* buildDate = nullptr;
    QORLog ring{nullptr, nullptr, nullptr};  // sentinel; ring.next is the newest log
};

Anchor g_anchor;

// The sentinel is linked to itself on first use. Later calls leave the ring alone, so logs that
// are open stay on it.
QORLog& logRing() {
    if (g_anchor.ring.next == nullptr) g_anchor.ring.next = &g_anchor.ring;
    return g_anchor.ring;
}

// Takes the pointer by reference to reset it, so that a second call finds null and does nothing.
void freeText(char*& text) {
    if (text != nullptr) QOR_FREE(text);
    text = nullptr;
}

time_t now() {
    return static_cast<time_t>(qor::ClockNow().seconds);
}

// Compares addresses only and never reads through log, so a pointer to a log already closed can be
// asked about.
bool inRing(QORLog* log) {
    QORLog& ring = logRing();
    for (QORLog* l = ring.next; l != &ring; l = l->next)
        if (l == log) return true;
    return false;
}

// Releases memory only. The device's close function and the removal of filters are the caller's
// part.
void freeLog(QORLog* log) {
    if (log == nullptr) return;
    if (log->device != nullptr) {
        freeText(log->device->name);
        QOR_FREE(log->device);
    }
    QOR_FREE(log);
}

}  // namespace

// Old texts are released first, so a repeated call does not leak them.
int QORLogInit() {
    freeText(g_anchor.libName);
    freeText(g_anchor.libVersion);
    freeText(g_anchor.appId);
    freeText(g_anchor.appVersion);
    freeText(g_anchor.buildDate);
    g_anchor.libName = qor_strdup(QOR_LIB_NAME);
    g_anchor.libVersion = qor_strdup(QOR_LIB_VERSION);
    g_anchor.product = QOR_PRODUCT;
    g_anchor.appId = qor_strdup(QOR_APP_ID);
    g_anchor.appVersion = qor_strdup(QOR_APP_VERSION);
    g_anchor.buildDate = qor_strdup(QOR_BUILD_DATE);
    logRing();
    g_anchor.initialised = 1;
    g_anchor.active = 1;
    return 0;
}

// Returns 0 on success, 8 if a function is null or the device refuses to open, and 4 if memory
// runs out. On failure *log is null.
int QORLogOpen(QORLog** log, const char* name, long arg1, void* arg2, QORLogOpenFn open,
               QORLogWriteFn write, QORLogCloseFn close) {
    if (log != nullptr) *log = nullptr;
    if (open == nullptr || write == nullptr || close == nullptr) return 8;
    // Each allocation is tried only if the one before succeeded, so a non-null copy proves that
    // all three are there.
    auto* l = QOR_NEW(QORLog);
    auto* device = l != nullptr ? QOR_NEW(QORLogDevice) : nullptr;
    char* copy = device != nullptr ? qor_strdup(name != nullptr ? name : "Anonymous Log") : nullptr;
    if (copy == nullptr) {
        if (device != nullptr) QOR_FREE(device);
        if (l != nullptr) QOR_FREE(l);
        return 4;
    }
    device->name = copy;
    device->open = open;
    device->write = write;
    device->close = close;
    l->device = device;
    // A device that failed to open is not closed; only its memory is released.
    if (open(arg1, arg2, &device->state) != 0) {
        freeLog(l);
        return 8;
    }
    QORLog& ring = logRing();
    // Linked in at the front before the opening message is logged, so that the new log can receive
    // it.
    l->next = ring.next;
    ring.next = l;
    if (log != nullptr) *log = l;

    char when[128];
    QORLocalTimeText(now(), when, sizeof when);
    QORLogMsg(QOR_LOG_MODULE, __FILE__, QOR_VERSION_RUNTIME, __LINE__, 5, 0, 10,
              ID_LOG_QORLOG_LOGOPENED_LNG20, device->name, g_anchor.appId, g_anchor.appVersion,
              g_anchor.buildDate, static_cast<const char*>(when));
    return 0;
}

void QORLogEvent(int module, const char* file, const char* version, int line, int audience,
                 unsigned severity, long event, const char* text) {
    if (!g_anchor.active) return;
    // Filters and devices can therefore rely on non-null texts.
    if (text == nullptr) text = "";
    if (version == nullptr) version = "";
    if (file == nullptr) file = "";
    // Read once, so that all logs get the same time for the event.
    const time_t when = now();
    const int product = g_anchor.product;
    QORLog& ring = logRing();
    // The next pointer is read after the write, so a write function must not close the log it is
    // writing to.
    for (QORLog* l = ring.next; l != &ring; l = l->next) {
        bool pass = true;
        // The first filter that returns anything but 1 ends the search. A log without filters
        // takes every event.
        for (QORFilter* f = l->filters; f != nullptr && pass; f = f->next)
            pass = f->interested(product, module, file, version, line, audience, severity, event,
                                 text, f->state) == 1;
        if (pass)
            l->device->write(when, product, module, file, version, line, audience, severity, event,
                             text, l->device->state);
    }
}

void QORLogClose(QORLog* log, long arg1, void* arg2) {
    if (log == nullptr || !inRing(log)) return;
    // The log still receives its own closing record.
    QORLogMsg(QOR_LOG_MODULE, __FILE__, QOR_VERSION_RUNTIME, __LINE__, 5, 0, 15,
              ID_LOG_QORLOG_LOGCLOSED_LNG20, log->device->name);
    QORLog& ring = logRing();
    // The ring is linked one way only, so the predecessor has to be searched for. Starting at the
    // sentinel also covers the newest log.
    for (QORLog* p = &ring; p->next != &ring; p = p->next) {
        if (p->next == log) {
            p->next = log->next;
            break;
        }
    }
    while (log->filters != nullptr) QORLogRemoveFilter(log, log->filters);
    // By now the log is off the ring and its filters are detached, so no event can reach the
    // device. The state must be read before freeLog releases the device.
    log->device->close(arg1, arg2, log->device->state);
    freeLog(log);
}

void QORLogExit() {
    QORLog& ring = logRing();
    // Each round closes the newest log and so shortens the ring by one, until only the sentinel is
    // left.
    while (ring.next != &ring) {
        QORLog* log = ring.next;
        QORLogMsg(QOR_LOG_MODULE, __FILE__, QOR_VERSION_RUNTIME, __LINE__, 2, 0, 20,
                  ID_LOG_QORLOG_LOGFORCEDCLOSE_LNG20, log->device->name);
        QORLogClose(log, 0, nullptr);
    }
    // Comes after the loop, so the message file stays open while the closing records are being
    // logged.
    QORMsgFileClose();
    freeText(g_anchor.libName);
    freeText(g_anchor.libVersion);
    freeText(g_anchor.appId);
    freeText(g_anchor.appVersion);
    freeText(g_anchor.buildDate);
    g_anchor.active = 0;
    g_anchor.initialised = 0;
}

QORLog* QORLogFirstActive() {
    QORLog& ring = logRing();
    return ring.next != &ring ? ring.next : nullptr;
}

// Reads log->next, so log must still be open. A loop that closes logs has to fetch the next one
// before closing the current one.
QORLog* QORLogGetNextActive(QORLog* log) {
    if (log == nullptr) return nullptr;
    return log->next != &logRing() ? log->next : nullptr;
}

const char* QORLogGetDescription(QORLog* log) {
    return log != nullptr && log->device != nullptr ? log->device->name : nullptr;
}

void* _QORLogGetDeviceState(QORLog* log) {
    return log != nullptr && log->device != nullptr ? log->device->state : nullptr;
}

// ---------------------------------------------------------------- filters

QORFilter* QORFilterCreate(const char* name, QORFilterInitFn init, QORFilterInterestedFn interested,
                           QORFilterExitFn exit, long arg1, void* arg2) {
    // All three functions are required, because they are later called without a check.
    if (init == nullptr || interested == nullptr || exit == nullptr) return nullptr;
    auto* f = QOR_NEW(QORFilter);
    if (f == nullptr) return nullptr;
    f->name = qor_strdup(name != nullptr ? name : "Nameless Filter");
    if (f->name == nullptr) {
        QOR_FREE(f);
        return nullptr;
    }
    f->init = init;
    f->interested = interested;
    f->exit = exit;
    // If init refuses, exit is not called, so init must clean up after itself.
    if (init(arg1, arg2, &f->state) != 0) {
        QOR_FREE(f->name);
        QOR_FREE(f);
        return nullptr;
    }
    return f;
}

// A log holds only a bare pointer to its filters, so the filter must be taken out with
// QORLogRemoveFilter first.
void QORFilterDelete(QORFilter* filter, long arg1, void* arg2) {
    if (filter == nullptr) return;
    filter->exit(arg1, arg2, &filter->state);
    QOR_FREE(filter->name);
    QOR_FREE(filter);
}

// Appends at the end and returns 8 for null arguments or a filter already on this log. A filter
// has a single next pointer, so it can be on one log at a time.
int QORLogAddFilter(QORLog* log, QORFilter* filter) {
    int result = 8;
    if (log != nullptr && filter != nullptr) {
        QORFilter** end = &log->filters;
        while (*end != nullptr && *end != filter) end = &(*end)->next;
        if (*end == nullptr) {
            filter->next = nullptr;
            *end = filter;
            result = 0;
        }
    }
    // Failures are reported too, with severity 8 instead of 0.
    QORLogMsg(QOR_LOG_MODULE, __FILE__, QOR_VERSION_RUNTIME, __LINE__, 4, result != 0 ? 8 : 0, 25,
              ID_LOG_QORLOG_FILTERADDED_LNG20, result);
    return result;
}

// Only unlinks the filter; it still belongs to whoever created it. An unknown filter gives 8.
int QORLogRemoveFilter(QORLog* log, QORFilter* filter) {
    int result = 8;
    if (log != nullptr && filter != nullptr) {
        for (QORFilter** p = &log->filters; *p != nullptr; p = &(*p)->next) {
            if (*p == filter) {
                *p = filter->next;
                // Cleared so that the filter no longer points into this log's chain.
                filter->next = nullptr;
                result = 0;
                break;
            }
        }
    }
    QORLogMsg(QOR_LOG_MODULE, __FILE__, QOR_VERSION_RUNTIME, __LINE__, 4, result != 0 ? 8 : 0, 26,
              ID_LOG_QORLOG_FILTERREMOVED_LNG20, result);
    return result;
}

namespace {

// The setting is kept in the pointer value itself, not behind it, so the exit functions have
// nothing to free.
int storeArg(void* arg2, void** state) {
    *state = arg2;
    return 0;
}

intptr_t setting(void* state) {
    return reinterpret_cast<intptr_t>(state);
}

}  // namespace

int FilterAudienceInit(long, void* arg2, void** state) {
    return storeArg(arg2, state);
}
// The setting is a bit mask: 6 lets audience 2 and 4 through, but not 1, as 1 & 6 is 0. Audience 0
// matches no mask.
int FilterAudienceInterested(int, int, const char*, const char*, int, int audience, unsigned, long,
                             const char*, void* state) {
    return (audience & setting(state)) != 0 ? 1 : 0;
}
void FilterAudienceExit(long, void*, void** state) {
    *state = nullptr;
}

int FilterSeverityInit(long, void* arg2, void** state) {
    return storeArg(arg2, state);
}
// The setting is the lowest severity to pass: 8 lets 8 and 16 through and drops 4.
int FilterSeverityInterested(int, int, const char*, const char*, int, int, unsigned severity, long,
                             const char*, void* state) {
    return severity >= static_cast<unsigned>(setting(state)) ? 1 : 0;
}
void FilterSeverityExit(long, void*, void** state) {
    *state = nullptr;
}

int FilterEventCodeInit(long, void* arg2, void** state) {
    return storeArg(arg2, state);
}
// Works the other way round from a selection: the one event code given is suppressed and all
// others pass.
int FilterEventCodeInterested(int, int, const char*, const char*, int, int, unsigned, long event,
                              const char*, void* state) {
    return event != static_cast<long>(setting(state)) ? 1 : 0;
}
void FilterEventCodeExit(long, void*, void** state) {
    *state = nullptr;
}

// ---------------------------------------------------------------- records

namespace {

// Bytes from 0x80 up do not count, so UTF-8 text passes unchanged. The parameter must be unsigned
// for these comparisons to hold.
bool isControl(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

// A look ahead that spares the usual text the copy into a string.
bool hasControl(const char* text) {
    for (const char* p = text; *p != '\0'; ++p)
        if (isControl(static_cast<unsigned char>(*p))) return true;
    return false;
}

// text with each control character as \n, \r, \t or \xHH; a pointer into out.
const char* escapeControls(const char* text, std::string& out) {
    // Appends to out, which has to start empty and outlive the returned pointer. A backslash
    // already in the text is not doubled, so the escaping cannot be undone reliably.
    static const char kHex[] = "0123456789abcdef";
    for (const char* p = text; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (!isControl(c)) {
            out += *p;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += "\\x";
            // High half first: 0x1b gives 1 and then b, written as \x1b.
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out.c_str();
}

}  // namespace

// The caller owns the result and releases it with LogRecordDelete. Null means that formatting or
// the allocation failed.
char* LogRecordCreate(time_t when, int product, int module, const char* /*file*/,
                      const char* version, int line, int audience, unsigned severity, long event,
                      const char* text) {
    char stamp[32] = "";
    struct tm utc;
    // If the time cannot be converted, the stamp stays empty and the record starts with "<>".
    if (gmtime_r(&when, &utc) != nullptr)
        std::strftime(stamp, sizeof stamp, "%Y%m%d %H:%M:%S utc", &utc);
    if (version == nullptr) version = "";
    if (text == nullptr) text = "";
    // One record is one line: control characters (a newline in a user or
    // file name from outside) are written escaped, so no parameter can end
    // the record and forge the next.
    std::string safeVersion, safeText;
    // The two strings live until the end of the function because version and text may point into
    // them from here on.
    if (hasControl(version)) version = escapeControls(version, safeVersion);
    if (hasControl(text)) text = escapeControls(text, safeText);
#define QOR_RECORD_FORMAT "<%s> P%dM%dV%sL%dA%dS%dE%ld:%s"
    // One pass for the usual short record; a second only for a long one.
    char local[512];
    // Returns the full length even if the text was cut. A length of 511 still fits with its
    // terminator; 512 does not and takes the second pass.
    int n = std::snprintf(local, sizeof local, QOR_RECORD_FORMAT, stamp, product, module, version,
                          line, audience, static_cast<int>(severity), event, text);
    if (n < 0) return nullptr;
    // One byte more than the length, for the terminator.
    char* record = static_cast<char*>(QOR_MALLOC(static_cast<size_t>(n) + 1));
    if (record == nullptr) return nullptr;
    if (static_cast<size_t>(n) < sizeof local)
        std::memcpy(record, local, static_cast<size_t>(n) + 1);
    else
        std::snprintf(record, static_cast<size_t>(n) + 1, QOR_RECORD_FORMAT, stamp, product, module,
                      version, line, audience, static_cast<int>(severity), event, text);
#undef QOR_RECORD_FORMAT
    return record;
}

void LogRecordDelete(char* record) {
    if (record != nullptr) QOR_FREE(record);
}
