// Lines of a text stream, of any length.
//
//     qor::LineReader lines;
//     if (!lines.Open(path)) ...;                  // only a regular file
//     for (std::string_view line; lines.Next(&line) == qor::LineReader::kLine;) ...
#pragma once

#include <cstddef>
#include <cstdio>
#include <string_view>

#include "foundation/runtime/qorfile.h"

namespace qor {

// Each line is handed out as a view that stays valid until the next call,
// without its newline; a last line without a newline is a line too, and a
// line may hold NUL bytes.
class LineReader {
  public:
    enum Result { kLine, kEnd, kError, kNoMemory };

    LineReader() = default;
    // Reads f, which stays the caller's and must outlive the reader.
    explicit LineReader(FILE* f) : f_(f) {}
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // Opens a named input as OpenForReading does: a folder, FIFO or device is
    // refused (false, errno set).
    [[nodiscard]] bool Open(const char* path);
    // Closes a stream that Open opened; a borrowed one is only let go.
    void Close();

    // kEnd once the stream is read; kError on a read error, kNoMemory when a
    // line does not fit in memory.
    Result Next(std::string_view* line);
    // The last line as it stood in the stream, its newline included.
    std::string_view Raw() const { return {buffer_, length_}; }

  private:
    File owned_;
    FILE* f_ = nullptr;
    char* buffer_ = nullptr;  // getline's, from the system allocator
    size_t capacity_ = 0;
    size_t length_ = 0;
};

}  // namespace qor
