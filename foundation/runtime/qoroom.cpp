#include "foundation/runtime/qoroom.h"

#include <new>
#include <unistd.h>

namespace {

[[noreturn]] void outOfMemory() {
    static const char kText[] = "out of memory\n";
    (void)!write(STDERR_FILENO, kText, sizeof kText - 1);
    _exit(1);
}

}  // namespace

void qor::SetOutOfMemoryRule() {
    std::set_new_handler(outOfMemory);
}
