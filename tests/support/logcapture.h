// Test helper: a log device that keeps every event in memory.
//
//     qortest::LogCapture capture;          // logging on, the built catalogue open
//     ...                                   // code that logs
//     capture.Logged(9)                     // "event/audience/severity: text" of module 9
//     capture.Traces()                      // texts of the traces
//
// A LogCapture opens logging (QORLogInit) and the catalogue the build made,
// and ends logging (QORLogExit) when it goes. StartLogCapture is the same for
// a whole test suite, ended by the suite's own QORLogExit.
#pragma once

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "foundation/runtime/qorcodes.h"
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

// Texts of the traces (module 1, audience 2, severity 0, event 0) captured
// so far; they stay captured.
inline std::vector<std::string> Traces() {
    std::vector<std::string> out;
    for (const LoggedEvent& e : capturedEvents)
        if (e.module == QOR_MODULE_LIBRARY && e.audience == 2 && e.severity == 0 && e.event == 0)
            out.push_back(e.text);
    return out;
}

// Logging captured for the life of the object; traces on while tracing is set.
class LogCapture {
  public:
    enum Tracing { kNoTracing, kTracing };
    explicit LogCapture(Tracing tracing = kNoTracing) : tracing_(tracing) {
        StartLogCapture();
        if (tracing_ == kTracing) SetTracing(1);
        capturedEvents.clear();
    }
    ~LogCapture() {
        if (tracing_ == kTracing) SetTracing(0);
        QORLogExit();
        capturedEvents.clear();
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const std::vector<LoggedEvent>& events() const { return capturedEvents; }
    std::vector<std::string> Logged(int module) const { return qortest::Logged(module); }
    std::vector<std::string> Traces() const { return qortest::Traces(); }
    void Clear() const { capturedEvents.clear(); }

  private:
    Tracing tracing_;
};

}  // namespace qortest
