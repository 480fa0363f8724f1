/*
 * Formats trace texts and passes them to the event log, and decides whether tracing is on.
 * QorTrace and QORTrace both go through emit; only QORTrace looks at the switch in g_tr first. The
 * switch follows the guiding file, and where that says "dynamical" or nothing usable, the static
 * trace count. AdjustStaticTracing ties this together: it changes the count, reads the file again
 * and sets the switch.
 */
#include "foundation/runtime/qortrace.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "foundation/runtime/qorlog.h"

namespace {

constexpr size_t kNameRoom = 33;      // 32 characters
constexpr size_t kGuidanceRoom = 81;  // 80 characters
constexpr size_t kLineRoom = 80;      // 79 characters per read

struct TraceState {
    int on = 0;
    // Never below zero: AdjustStaticTracing refuses to lower it from there.
    int staticCount = 0;
    char name[kNameRoom] = "";
    char guidance[kGuidanceRoom] = "tracing";
};

TraceState g_tr;

// Shared by all traces that are not nested, which keeps 40000 bytes off the stack.
char g_buffer[QOR_TRACE_ROOM];
bool g_busy = false;  // a trace issued while one is being written

// Null is stored as an empty text, and a text too long for room is cut, with the NUL always
// written.
void copyText(char* to, size_t room, const char* from) {
    if (from == nullptr) from = "";
    std::snprintf(to, room, "%s", from);
}

void emit(int line, const char* format, va_list ap) __attribute__((format(printf, 2, 0)));

// __FILE__ and line name the wrapper in this source, not the place that issued the trace.
void emit(int line, const char* format, va_list ap) {
    if (g_busy) {
        // Rare: a device traced while writing a trace. Use a buffer of its own.
        std::vector<char> own(QOR_TRACE_ROOM);
        std::vsnprintf(own.data(), own.size(), format, ap);
        QORLogEvent(QOR_LOG_MODULE, __FILE__, QOR_VERSION_RUNTIME, line, 2, 0, 0, own.data());
        return;
    }
    // Stays set until QORLogEvent returns. A trace issued from inside that call would otherwise
    // overwrite g_buffer while the outer text is still being written.
    g_busy = true;
    std::vsnprintf(g_buffer, sizeof g_buffer, format, ap);
    QORLogEvent(QOR_LOG_MODULE, __FILE__, QOR_VERSION_RUNTIME, line, 2, 0, 0, g_buffer);
    g_busy = false;
}

}  // namespace

void QorTrace(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    emit(__LINE__, format, ap);
    va_end(ap);
}

void QORTrace(const char* format, ...) {
    if (!g_tr.on) return;
    va_list ap;
    va_start(ap, format);
    emit(__LINE__, format, ap);
    va_end(ap);
}

void QorNoTrace(const char*, ...) {}

void QorTraceFormat(char* buffer, size_t size, const char* format, ...) {
    if (buffer == nullptr || size == 0) return;
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buffer, size, format, ap);
    va_end(ap);
}

void QorNoTraceFormat(char*, size_t, const char*, ...) {}

void SetApplicationTracingName(const char* name) {
    copyText(g_tr.name, sizeof g_tr.name, name);
}

const char* GetApplicationTracingName() {
    return g_tr.name;
}

void SetTracingGuidanceFilename(const char* path) {
    copyText(g_tr.guidance, sizeof g_tr.guidance, path);
}

// Reads the whole file without stopping at a match, so a later line replaces an earlier result.
// The complaints go through QORTrace and appear only while tracing is already on.
int GetApplicationTracingGuidance(const char* name) {
    int result = 2;
    if (name == nullptr) return result;
    FILE* f = std::fopen(g_tr.guidance, "re");
    if (f == nullptr) return result;
    char line[kLineRoom];
    const char* seps = " \t=\n";
    while (std::fgets(line, sizeof line, f) != nullptr) {
        char* save = nullptr;
        const char* first = strtok_r(line, seps, &save);
        if (first == nullptr || std::strcmp(first, name) != 0) continue;
        const char* value = strtok_r(nullptr, seps, &save);
        if (value == nullptr) {
            QORTrace(
                "Dynamical tracing: The Trace Guiding File (\"tracing\") line for %s lists "
                "no \"yes\", \"no\", or \"dynamical\" value.",
                name);
            // A line without a value leaves the result as it was: "agent no" followed by "agent"
            // still gives 0. An unknown value, in contrast, sets it back to 2.
            continue;
        }
        if (std::strcmp(value, "yes") == 0) {
            result = 1;
        } else if (std::strcmp(value, "no") == 0) {
            result = 0;
        } else if (std::strcmp(value, "dynamical") == 0) {
            result = 2;
        } else {
            QORTrace(
                "Dynamical tracing: The Trace Guiding File (\"tracing\") line for %s lists "
                "no \"yes\", \"no\", or \"dynamical\" value.",
                name);
            result = 2;
        }
        // A third word spoils even a valid value: "agent yes extra" gives 2, not 1.
        if (strtok_r(nullptr, seps, &save) != nullptr) {
            QORTrace(
                "Dynamical tracing: The Trace Guiding File (\"tracing\") line for %s "
                "contains too many tokens.",
                name);
            result = 2;
        }
    }
    std::fclose(f);
    return result;
}

int GetRequestedTracingState() {
    int guidance = GetApplicationTracingGuidance(g_tr.name);
    if (guidance == 0 || guidance == 1) return guidance;
    return g_tr.staticCount != 0 ? 1 : 0;
}

// Setting the state it already has writes nothing. The message uses QorTrace, since QORTrace would
// drop "turned on" while the switch is still off.
void SetTracing(int state) {
    if (state == g_tr.on) return;
    QorTrace(state ? "Dynamical tracing: turned on." : "Dynamical tracing: turned off.");
    g_tr.on = state;
}

int GetTracing() {
    return g_tr.on;
}

// An operation other than 0 or 1 leaves the count alone but still reads the guiding file and sets
// the switch again.
int AdjustStaticTracing(int operation) {
    if (operation == 1) {
        ++g_tr.staticCount;
    } else if (operation == 0) {
        if (g_tr.staticCount == 0)
            QORTrace("Attempt to decrement the static trace count from zero!");
        else
            --g_tr.staticCount;
    }
    SetTracing(GetRequestedTracingState());
    return g_tr.staticCount;
}
