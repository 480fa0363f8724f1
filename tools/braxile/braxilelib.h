// braxile: sorts the lines of a log file by a key of blank-separated fields
// with an external merge sort that keeps equal keys in input order.
//
// A batch of about 1 MiB of line and key text is sorted in memory and spilled
// to a temporary file <tempDir>/temp-<pid>-<k>; at the end the temporary files
// are merged, at most 18 at a time, together with the last batch into the
// output, which replaces the old output file only when whole.
#pragma once

#include <cstddef>
#include <cstdio>

// Key of a line: the bytes from the first character of field fieldSkip up to
// the blank at which fieldKeyEnd fields are complete (or the end of the line).
// Only the space character separates fields; a double quote switches quoting
// on and off and stays in the key. Sets *keyStart and returns the key length
// (0 when the line has too few fields or the end lies before the start).
size_t extract_field(const char* line, size_t length, int fieldSkip, int fieldKeyEnd,
                     size_t* keyStart);

// Order of Microsoft SQL Server trace file names: path, name letters and the
// middle part as texts, the number after the last underscore as a number,
// then the extension. -1, 0 or 1. debug (may be null) gets the split parts.
int mssqlstrcmp(const char* a, size_t alength, const char* b, size_t blength, FILE* debug);

namespace qor::braxile {

// Exit codes.
constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;
constexpr int kExitInput = 2;  // the input cannot be opened or read
constexpr int kExitTemp = 3;   // a temporary file cannot be created, written or read back
constexpr int kExitOutput = 4;

// Spill threshold and merge fan-in.
constexpr size_t kSpillBytes = 1048576;
constexpr int kMaxOpenFiles = 18;

// The whole program: parses argv, sorts, and returns the exit code. Messages
// go to stdout, the usage to stderr.
[[nodiscard]] int Run(int argc, char** argv);

}  // namespace qor::braxile
