#pragma once

#include <cstdio>

struct QORLog;

namespace qor {

// What a store tool needs for the length of its run: the catalogue its
// records are made from, the dictionary classes (class names such as "atom"
// in a text must be known to be read) and, while tracing is on for the
// program (the guiding file "tracing"), the stream log on logStream.
class ToolRuntime {
  public:
    ToolRuntime(int argc, char** argv, FILE* logStream);
    ~ToolRuntime();
    ToolRuntime(const ToolRuntime&) = delete;
    ToolRuntime& operator=(const ToolRuntime&) = delete;
    // False when the log was asked for and could not be opened.
    bool ok() const { return ok_; }

  private:
    QORLog* log_ = nullptr;
    bool ok_ = true;
};

}  // namespace qor
