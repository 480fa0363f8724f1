// Free-text tracing. A trace is a log event of module 1, audience 2,
// severity 0, event 0. QORTrace writes only while tracing is on; whether it is
// on is decided per program by the trace guiding file "tracing" in the
// working folder, with lines such as "agent yes", "agent no" or
// "agent=dynamical" (the last line naming the program wins).
//
//     QORTrace("Agent: argv[%d]: <%s>", i, argv[i]);
//
// Never trace passwords or other secrets. Re-reading the guiding file on a
// timer is in qordyntrace.h.
#pragma once

#include <cstddef>

// Longest trace text, NUL included; longer texts are cut.
constexpr size_t QOR_TRACE_ROOM = 40000;

// Always traces.
void QorTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Traces while tracing is on.
void QORTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Do-nothing and format-only variants; QorTraceFormat writes at most size
// bytes (NUL included) into buffer.
void QorNoTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void QorTraceFormat(char* buffer, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void QorNoTraceFormat(char* buffer, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Name under which the program looks itself up (at most 32 characters).
void SetApplicationTracingName(const char* name);
const char* GetApplicationTracingName();
// Replaces the guiding file's name (at most 80 characters; default "tracing").
void SetTracingGuidanceFilename(const char* path);

// 1 yes, 0 no, 2 dynamical (also for no usable line or no file).
int GetApplicationTracingGuidance(const char* name);
// The guidance for this program; "dynamical" gives 1 while the static trace
// count is above zero, else 0.
int GetRequestedTracingState();
void SetTracing(int state);
int GetTracing();
// Operation 1 raises the static trace count, 0 lowers it; returns the new count.
int AdjustStaticTracing(int operation);
