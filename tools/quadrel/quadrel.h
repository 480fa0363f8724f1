// quadrel: turns the fixed-column lines of a SeOS access-control log into
// fields padded to fixed widths and joined by "@@". A value that runs past its
// column shifts every later column to the right.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct QuadrelField {
    int index;
    size_t start;  // 0-based column of the input
    size_t width;  // padded width in the output; 0 for the rest of the line
};

// The 13 fields; the last is the rest of the line.
extern const QuadrelField fieldList[13];

// Longest record read at once; a longer line is taken as several records.
constexpr size_t kQuadrelRecord = 999;

// Appends text to out, padded with blanks to width.
void strpadcat(std::string* out, std::string_view text, size_t width);

// The output line of one record (newlines at its end are dropped), with its newline.
std::string ProcessRecord(std::string_view record);

namespace qor::quadrel {

constexpr int kExitOk = 0;
constexpr int kExitOpenInput = 1;
constexpr int kExitOpenOutput = 2;
constexpr int kExitRead = 3;
constexpr int kExitWrite = 5;

// The whole program: quadrel [in-file [out-file]]; standard input and output
// by default. Returns the exit code.
[[nodiscard]] int Run(int argc, char** argv);

}  // namespace qor::quadrel
