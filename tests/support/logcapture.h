// Test helper: a log device that keeps every event in memory.
#pragma once

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "foundation/runtime/qorlog.h"
#include "foundation/runtime/qormsg.h"
#include "foundation/runtime/qortrace.h"

namespace qortest {

struct LoggedEvent {
    int module;
    int audience;
    unsigned severity;
    long event;
    std::string text;
};

inline std::vector<LoggedEvent> capturedEvents;

inline int OpenCapture(long, void*, void** state) {
    *state = nullptr;
    return 0;
}
inline int WriteCapture(time_t, int, int module, const char*, const char*, int, int audience,
                        unsigned severity, long event, const char* text, void*) {
    capturedEvents.push_back({module, audience, severity, event, text ? text : ""});
    return 0;
}
inline void CloseCapture(long, void*, void*) {}

// Opens the capturing log, with the catalogue the build made.
inline void StartLogCapture() {
    QORLogInit();
    if (const char* built = std::getenv("defaultMSGDir")) QORMsgFileOpen(built, 261, 1);
    QORLog* log = nullptr;
    QORLogOpen(&log, "capture", 0, nullptr, OpenCapture, WriteCapture, CloseCapture);
    capturedEvents.clear();
}

// The events of a module since the last call, as "event/audience/severity: text".
inline std::vector<std::string> Logged(int module) {
    std::vector<std::string> out;
    for (const LoggedEvent& e : capturedEvents)
        if (e.module == module)
            out.push_back(std::to_string(e.event) + "/" + std::to_string(e.audience) + "/" +
                          std::to_string(e.severity) + ": " + e.text);
    capturedEvents.clear();
    return out;
}

}  // namespace qortest
