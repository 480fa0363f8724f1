#include "foundation/runtime/qormem.h"

#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

#include "foundation/runtime/qorown.h"

namespace {

constexpr char kGuard[12] = {'D', 'O', 'R', 'V', 'E', 'X', 'P', 'A', 'L', 'T', 'E', 'N'};
constexpr size_t kHead = 16;  // size word + leading guard
constexpr size_t kMaxUser =
    static_cast<size_t>(std::numeric_limits<int32_t>::max()) - QOR_MEM_OVERHEAD;

static_assert(alignof(std::max_align_t) <= kHead, "user data must keep the system alignment");

struct TraceState {
    bool initialised = false;
    FILE* file = nullptr;
    char** names = nullptr;  // interned texts, system allocator
    int count = 0;
    int capacity = 0;
};

TraceState g_trace;

void traceInit() {
    if (g_trace.initialised) return;
    g_trace.initialised = true;
    const char* path = std::getenv("MEMLOG");
    if (path == nullptr || *path == '\0') return;
    // "e": the trace must not leak into child programs.
    g_trace.file = std::fopen(path, "we");
}

// Number of a text in the trace, announcing it with an S line the first time.
int intern(const char* text) {
    for (int i = 0; i < g_trace.count; ++i)
        if (std::strcmp(g_trace.names[i], text) == 0) return i;
    if (g_trace.count == g_trace.capacity) {
        int cap = g_trace.capacity == 0 ? 16 : g_trace.capacity * 2;
        auto** grown = static_cast<char**>(std::realloc(g_trace.names, sizeof(char*) * cap));
        if (grown == nullptr) return 0;
        g_trace.names = grown;
        g_trace.capacity = cap;
    }
    char* copy = strdup(text);
    if (copy == nullptr) return 0;
    int number = g_trace.count++;
    g_trace.names[number] = copy;
    std::fprintf(g_trace.file, "S %d %s\n", number, text);
    return number;
}

struct Site {
    int file;
    int line;
};

Site site(int tag, const char* file, int line) {
    if (tag != QOR_ALLOC_TAG || file == nullptr) return {intern("???"), 0};
    return {intern(file), line};
}

intptr_t addr(const void* p) {
    return reinterpret_cast<intptr_t>(p);
}

unsigned char* baseOf(void* user) {
    return static_cast<unsigned char*>(user) - kHead;
}

int32_t storedSize(const unsigned char* base) {
    int32_t n;
    std::memcpy(&n, base, sizeof n);
    return n;
}

void stamp(unsigned char* base, size_t n) {
    int32_t size = static_cast<int32_t>(n);
    std::memcpy(base, &size, sizeof size);
    std::memcpy(base + 4, kGuard, sizeof kGuard);
    std::memcpy(base + kHead + n, kGuard, sizeof kGuard);
}

[[noreturn]] void guardFault(void* user, int tag, const char* file, int line, const char* what) {
    if (g_trace.file != nullptr) {
        Site s = site(tag, file, line);
        int text = intern(what);
        std::fprintf(g_trace.file, "E %" PRIdPTR " %d %d %d\n", addr(user), s.file, s.line, text);
        std::fflush(g_trace.file);
    }
    std::raise(SIGSEGV);
    // A handler that returns leaves a damaged heap behind: never go on.
    std::abort();
}

// The 12 guard bytes at p, compared as an 8-byte and a 4-byte word (the
// comparison of equal bytes does not depend on their order).
bool guardAt(const unsigned char* p) {
    uint64_t a, ga;
    uint32_t b, gb;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + 8, 4);
    std::memcpy(&ga, kGuard, 8);
    std::memcpy(&gb, kGuard + 8, 4);
    return ((a ^ ga) | (b ^ gb)) == 0;
}

void checkGuards(void* user, int tag, const char* file, int line) {
    unsigned char* base = baseOf(user);
    if (!guardAt(base + 4)) guardFault(user, tag, file, line, "Leading Magic corrupted");
    int32_t n = storedSize(base);
    if (n < 0 || !guardAt(base + kHead + static_cast<size_t>(n)))
        guardFault(user, tag, file, line, "Trailing Magic corrupted");
}

// Blocks of up to kClasses * kClassStep bytes, guards included, are taken
// from the system in whole size classes and kept on a free list of their
// class when freed (at most kKeepBytesPerClass a class), so that the next
// block of that class costs no call into the system allocator. The sanitizer build hands every
// block back, so that its checks see each free.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kCacheBlocks = false;
#else
constexpr bool kCacheBlocks = true;
#endif
constexpr size_t kClassStep = 16;
constexpr size_t kClasses = 160;  // blocks of up to 2560 bytes: a 2 KiB byte string and its guards
constexpr uint32_t kKeepPerClass = 512;
constexpr size_t kKeepBytesPerClass = 128 * 1024;

struct FreeLists {
    void* head[kClasses];
    uint32_t count[kClasses];
};
// Per thread, so that no lock is needed; zeroed and never destroyed.
thread_local FreeLists g_free;

// Class of a block of total bytes, or kClasses when it has none.
size_t classOf(size_t total) {
    return kCacheBlocks && total <= kClasses * kClassStep ? (total - 1) / kClassStep : kClasses;
}

size_t classBytes(size_t c) {
    return (c + 1) * kClassStep;
}

void* allocate(size_t n, bool zero) {
    if (n > kMaxUser) return nullptr;
    size_t total = n + QOR_MEM_OVERHEAD;
    const size_t c = classOf(total);
    unsigned char* base = nullptr;
    if (c < kClasses) {
        if (void* cached = g_free.head[c]) {
            std::memcpy(&g_free.head[c], cached, sizeof(void*));
            --g_free.count[c];
            base = static_cast<unsigned char*>(cached);
            if (zero) std::memset(base + kHead, 0, n);
            stamp(base, n);
            return base + kHead;
        }
        total = classBytes(c);
    }
    void* raw = zero ? std::calloc(1, total) : std::malloc(total);
    if (raw == nullptr) return nullptr;
    base = static_cast<unsigned char*>(raw);
    stamp(base, n);
    return base + kHead;
}

// Frees a block whose guards were checked.
void release(unsigned char* base) {
    const size_t c = classOf(static_cast<size_t>(storedSize(base)) + QOR_MEM_OVERHEAD);
    if (c < kClasses && g_free.count[c] < kKeepPerClass &&
        (g_free.count[c] + 1) * classBytes(c) <= kKeepBytesPerClass) {
        std::memcpy(base, &g_free.head[c], sizeof(void*));
        g_free.head[c] = base;
        ++g_free.count[c];
        return;
    }
    std::free(base);
}

// True once the trace is known to be off: the calls then go straight to
// the blocks, with the trace's work kept out of their way.
inline bool untraced() {
    return __builtin_expect(g_trace.initialised && g_trace.file == nullptr, 1);
}

[[gnu::noinline]] void* tracedMalloc(size_t size, int tag, const char* file, int line) {
    traceInit();
    void* p = allocate(size, false);
    if (g_trace.file != nullptr) {
        Site s = site(tag, file, line);
        std::fprintf(g_trace.file, "M %" PRIdPTR " %" PRIdPTR " %d %d\n",
                     static_cast<intptr_t>(size), addr(p), s.file, s.line);
    }
    return p;
}

[[gnu::noinline]] void* tracedCalloc(size_t count, size_t size, int tag, const char* file,
                                     int line) {
    traceInit();
    void* p = nullptr;
    size_t total = 0;
    bool overflow = __builtin_mul_overflow(count, size, &total);
    if (!overflow) p = allocate(total, true);
    if (g_trace.file != nullptr) {
        Site s = site(tag, file, line);
        std::fprintf(g_trace.file, "C %" PRIdPTR " %" PRIdPTR " %d %d\n",
                     overflow ? intptr_t{-1} : static_cast<intptr_t>(total), addr(p), s.file,
                     s.line);
    }
    return p;
}

[[gnu::noinline]] void traceFree(void* ptr, int tag, const char* file, int line) {
    traceInit();
    if (g_trace.file != nullptr) {
        Site s = site(tag, file, line);
        std::fprintf(g_trace.file, "F %" PRIdPTR " %d %d\n", addr(ptr), s.file, s.line);
    }
}

}  // namespace

void* qor_malloc(size_t size, int tag, const char* file, int line) {
    if (untraced()) return allocate(size, false);
    return tracedMalloc(size, tag, file, line);
}

void* qor_calloc(size_t count, size_t size, int tag, const char* file, int line) {
    size_t total = 0;
    if (untraced() && !__builtin_mul_overflow(count, size, &total)) return allocate(total, true);
    return tracedCalloc(count, size, tag, file, line);
}

void qor_free(void* ptr, int tag, const char* file, int line) {
    if (!untraced()) traceFree(ptr, tag, file, line);
    if (ptr == nullptr) return;
    checkGuards(ptr, tag, file, line);
    release(baseOf(ptr));
}

void* qor_realloc(void* ptr, size_t size, int tag, const char* file, int line) {
    traceInit();
    void* result = nullptr;
    if (ptr == nullptr) {
        result = allocate(size, false);
    } else {
        checkGuards(ptr, tag, file, line);
        const size_t oldSize = static_cast<size_t>(storedSize(baseOf(ptr)));
        const size_t oldClass = classOf(oldSize + QOR_MEM_OVERHEAD);
        const size_t newClass = size <= kMaxUser ? classOf(size + QOR_MEM_OVERHEAD) : kClasses;
        if (oldClass < kClasses && newClass == oldClass) {
            // The block holds its whole class: only the size and the trailing guard move.
            stamp(baseOf(ptr), size);
            result = ptr;
        } else if (newClass < kClasses) {
            // Into a block of the new class (from its list when it has one).
            result = allocate(size, false);
            if (result != nullptr) {
                std::memcpy(result, ptr, oldSize < size ? oldSize : size);
                release(baseOf(ptr));
            }
        } else if (size <= kMaxUser) {
            void* raw = std::realloc(baseOf(ptr), size + QOR_MEM_OVERHEAD);
            // On failure the old block, guards included, is left as it was.
            if (raw != nullptr) {
                stamp(static_cast<unsigned char*>(raw), size);
                result = static_cast<unsigned char*>(raw) + kHead;
            }
        }
    }
    if (g_trace.file != nullptr) {
        Site s = site(tag, file, line);
        std::fprintf(g_trace.file, "R %" PRIdPTR " %" PRIdPTR " %" PRIdPTR " %d %d\n", addr(ptr),
                     static_cast<intptr_t>(size), addr(result), s.file, s.line);
    }
    return result;
}

char* qor_strdup(const char* text) {
    if (text == nullptr) return nullptr;
    size_t n = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(qor_malloc(n, QOR_ALLOC_TAG, __FILE__, __LINE__));
    if (copy != nullptr) std::memcpy(copy, text, n);
    return copy;
}

extern "C" int exists(const char* path) {
    if (path == nullptr) return 0;
    // Non-blocking: opening a FIFO for reading would wait for a writer.
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 0;
    ::close(fd);
    return 1;
}

void qor::FreeDeleter::operator()(void* p) const noexcept {
    if (p != nullptr) QOR_FREE(p);
}
