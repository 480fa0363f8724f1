// fenwil: collects the events of Oracle text audit files that fall into the
// window (end of the previous run, one minute ago] into a file of tagged event
// lines and a file of the original audit text, and remembers the end in a
// state file so that consecutive runs neither lose nor repeat an event.
#pragma once

#include <cstddef>
#include <cstdio>
#include <ctime>

// Parses a ctime-shaped date ("Mon Dec 14 10:11:12 2026") at the start of
// line as local time. 0 with *when set; -1 when the line is no date. A
// missing number or a value out of range is reported on messages (may be null).
int gettime(const char* line, size_t length, time_t* when, FILE* messages);

namespace qor::fenwil {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;
constexpr int kExitInit = 2;
constexpr int kExitCollect = 3;

// Longest event text and event line, newline included.
constexpr size_t kMaxLine = 1023;
// Longest header of a section.
constexpr size_t kMaxHeader = 32768;

// Where the run takes its time from: the current time, and the time zone
// (TZ) that dates are read and written in; null keeps the process's own.
struct Clock {
    time_t now;
    const char* timeZone;
};

// The whole program. Messages go to out, the usage text to err.
[[nodiscard]] int Run(int argc, char** argv, const Clock& clock, FILE* out, FILE* err);

}  // namespace qor::fenwil
