// Logging: every event goes to every open log (newest first), each log being a
// device (file, stream, rotating bin file) with an optional chain of filters.
//
// Logging an event from a component (the usual way):
//
//     QORLogMsg(module, __FILE__, QOR_VERSION_KERNEL, __LINE__,
//               audience, severity, event, ID_LOG_..._LNGn, params...);
//
//   module    the component's log module number (library 1, dispatcher 14, ...)
//   version   the component's version text from qorversion.h
//   audience  small bit mask (2 to 7 in use)
//   severity  0, 4, 8, 16 or 32 (larger is more severe)
//   event     the component's own event number
//   ID_LOG_*  the message descriptor; the parameters must match its types
//             (checked when compiled: text for 1, integer for 2/4/5,
//             floating point for 3, const TimeVal* for 6)
//
// QOR_LOG(module, version, audience, severity, event, ID_LOG_..., params...)
// fills in __FILE__ and __LINE__. Free-text traces: QORTrace in qortrace.h;
// the file, stream and bin devices: qorlogdev.h.
// Programs call QORLogInit once, open their logs with QORLogOpen and at the
// end close them and call QORLogExit; events outside that span are dropped.
#pragma once

#include <ctime>

#include "foundation/runtime/qorcodes.h"
#include "foundation/runtime/qormem.h"
#include "foundation/runtime/qormsg.h"
#include "foundation/runtime/qorversion.h"

// Device functions. open → 0 accepts; write → 0 or 8 (not looked at).
using QORLogOpenFn = int (*)(long arg1, void* arg2, void** state);
using QORLogWriteFn = int (*)(time_t when, int product, int module, const char* file,
                              const char* version, int line, int audience, unsigned severity,
                              long event, const char* text, void* state);
using QORLogCloseFn = void (*)(long arg1, void* arg2, void* state);

// Filter functions. init → 0 accepts; interested → 1 lets the event pass.
using QORFilterInitFn = int (*)(long arg1, void* arg2, void** state);
using QORFilterInterestedFn = int (*)(int product, int module, const char* file,
                                      const char* version, int line, int audience,
                                      unsigned severity, long event, const char* text, void* state);
using QORFilterExitFn = void (*)(long arg1, void* arg2, void** state);

struct QORLogDevice {
    char* name;  // "Anonymous Log" when none is given
    QORLogOpenFn open;
    QORLogWriteFn write;
    QORLogCloseFn close;
    void* state;  // owned by the device functions
};

struct QORFilter {
    char* name;  // "Nameless Filter" when none is given
    QORFilterInitFn init;
    QORFilterInterestedFn interested;
    QORFilterExitFn exit;
    void* state;
    QORFilter* next;
};

struct QORLog {
    QORLogDevice* device;
    QORLog* next;  // ring of open logs
    QORFilter* filters;
};

// Library module number and the fixed event fields of traces.
constexpr int QOR_LOG_MODULE = QOR_MODULE_LIBRARY;

int QORLogInit();
// 0, 4 when memory runs out, 8 when the device's open function fails.
int QORLogOpen(QORLog** log, const char* name, long arg1, void* arg2, QORLogOpenFn open,
               QORLogWriteFn write, QORLogCloseFn close);
void QORLogEvent(int module, const char* file, const char* version, int line, int audience,
                 unsigned severity, long event, const char* text);
void QORLogClose(QORLog* log, long arg1, void* arg2);
void QORLogExit();

QORLog* QORLogFirstActive();
QORLog* QORLogGetNextActive(QORLog* log);
const char* QORLogGetDescription(QORLog* log);
void* _QORLogGetDeviceState(QORLog* log);

// Filters (no program installs one; they are part of the library).
QORFilter* QORFilterCreate(const char* name, QORFilterInitFn init, QORFilterInterestedFn interested,
                           QORFilterExitFn exit, long arg1, void* arg2);
void QORFilterDelete(QORFilter* filter, long arg1, void* arg2);
int QORLogAddFilter(QORLog* log, QORFilter* filter);     // 0, or 8 when already there
int QORLogRemoveFilter(QORLog* log, QORFilter* filter);  // 0, or 8 when not there

// Standard filters; init takes its setting as argument 2.
int FilterAudienceInit(long arg1, void* arg2, void** state);
int FilterAudienceInterested(int product, int module, const char* file, const char* version,
                             int line, int audience, unsigned severity, long event,
                             const char* text, void* state);
void FilterAudienceExit(long arg1, void* arg2, void** state);
int FilterSeverityInit(long arg1, void* arg2, void** state);
int FilterSeverityInterested(int product, int module, const char* file, const char* version,
                             int line, int audience, unsigned severity, long event,
                             const char* text, void* state);
void FilterSeverityExit(long arg1, void* arg2, void** state);
int FilterEventCodeInit(long arg1, void* arg2, void** state);
int FilterEventCodeInterested(int product, int module, const char* file, const char* version,
                              int line, int audience, unsigned severity, long event,
                              const char* text, void* state);
void FilterEventCodeExit(long arg1, void* arg2, void** state);

// Record text "<%Y%m%d %H:%M:%S utc> P..M..V..L..A..S..E..:text" (UTC, no
// newline; control characters of version and text written as \n, \r, \t or
// \xHH); guarded allocation, freed with LogRecordDelete.
char* LogRecordCreate(time_t when, int product, int module, const char* file, const char* version,
                      int line, int audience, unsigned severity, long event, const char* text);
void LogRecordDelete(char* record);

// Formats a catalogue message with its checked parameters and logs it.
template <typename Id, typename... Args>
void QORLogMsg(int module, const char* file, const char* version, int line, int audience,
               unsigned severity, long event, Id id, const Args&... args) {
    char* text = QORMsgFormat(id, args...);
    QORLogEvent(module, file, version, line, audience, severity, event,
                text != nullptr ? text : QOR_MSG_NOT_FOUND);
    if (text != nullptr) QOR_FREE(text);
}

#define QOR_LOG(module, version, audience, severity, event, ...) \
    QORLogMsg((module), __FILE__, (version), __LINE__, (audience), (severity), (event), __VA_ARGS__)
