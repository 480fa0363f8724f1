#include "foundation/runtime/qoroom.h"

#include <malloc.h>
#include <new>
#include <unistd.h>

namespace {

// Free memory kept at the heap's top, and the size from which a block gets
// its own mapping. Setting them also stops glibc moving them at run time.
constexpr int kTrimThreshold = 4 << 20;
constexpr int kMapThreshold = 1 << 20;

[[noreturn]] void outOfMemory() {
    static const char kText[] = "out of memory\n";
    (void)!write(STDERR_FILENO, kText, sizeof kText - 1);
    _exit(1);
}

}  // namespace

void qor::SetOutOfMemoryRule() {
    std::set_new_handler(outOfMemory);
}

void qor::SetHeapRule() {
    (void)mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
    (void)mallopt(M_MMAP_THRESHOLD, kMapThreshold);
}
