// Small platform helpers of the runtime library.
#pragma once

#include <cstddef>
#include <cstdio>
#include <ctime>

// Makes the stream's descriptor close-on-exec; 0 on success, -1 on failure.
int FCNTL(FILE* stream);

// Sleeps milliseconds / 1000 whole seconds (less than a second does not sleep).
void QORSleep(int milliseconds);

// Guarded copy of n bytes (free with QOR_FREE); null when memory runs out.
char* QORMsgNew(const char* bytes, size_t n);

// snprintf that returns 0 for a size below 1 and otherwise the length of the
// text stored (cut to size - 1 characters).
int qor_snprintf_sun(char* buffer, int size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int qor_snprintf(char* buffer, int size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// 1 when the file can be opened for reading.
int FileExists(const char* path);

namespace qor {
// True when anything stands at path (links not followed: a dangling link is present).
[[nodiscard]] bool FilePresent(const char* path);
// Opens path for reading when it is a regular file: the descriptor
// (close-on-exec), or -1. Never blocks, even on a FIFO.
[[nodiscard]] int OpenRegularForReading(const char* path);
}  // namespace qor

// Shifts path0, path1, ... up by one (removing path<n> when 0 to n-1 all
// exist) and renames path to path0. 0 on success (or nothing to do), 1 when
// memory runs out, 2 when the final rename fails, k + 1 when moving copy k - 1
// to k fails.
int CycleFiles(const char* path, int n);

// The local time as "%c" (the programs keep the "C" locale); the length
// written, 0 when the time cannot be converted.
size_t QORLocalTimeText(time_t when, char* buffer, size_t size);
