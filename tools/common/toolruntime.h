#pragma once

#include <cstdio>

struct QORLog;

namespace qor {

// What a store tool needs for the length of its run: the stream log, the
// catalogue its records are made from, and the dictionary classes (class
// names such as "atom" in a text must be known to be read).
class ToolRuntime {
  public:
    ToolRuntime(int argc, char** argv, FILE* logStream);
    ~ToolRuntime();
    ToolRuntime(const ToolRuntime&) = delete;
    ToolRuntime& operator=(const ToolRuntime&) = delete;
    bool ok() const { return log_ != nullptr; }

  private:
    QORLog* log_ = nullptr;
};

}  // namespace qor
