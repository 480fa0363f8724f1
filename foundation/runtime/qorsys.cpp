/*
 * Wraps descriptor flags, bounded formatting, file checks, log rotation and local time text behind
 * plain return codes. Both formatting functions pass their arguments to formatCut, which holds the
 * one rule for cut texts.
 */
#include "foundation/runtime/qorsys.h"

#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/runtime/qormem.h"

int FCNTL(FILE* stream) {
    if (stream == nullptr) return -1;
    int fd = fileno(stream);
    // The flags are read first so that setting close-on-exec keeps those already there.
    int flags = fcntl(fd, F_GETFD);
    if (flags < 0) return -1;
    return fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0 ? -1 : 0;
}

void QORSleep(int milliseconds) {
    if (milliseconds >= 1000) sleep(static_cast<unsigned>(milliseconds / 1000));
}

char* QORMsgNew(const char* bytes, size_t n) {
    // At least one byte is asked for, so an empty message still gets a block that can be freed.
    char* copy = static_cast<char*>(QOR_MALLOC(n == 0 ? 1 : n));
    if (copy != nullptr && n > 0) std::memcpy(copy, bytes, n);
    return copy;
}

namespace {

int formatCut(char* buffer, int size, const char* format, va_list ap) {
    if (size < 1 || buffer == nullptr) return 0;
    int n = std::vsnprintf(buffer, static_cast<size_t>(size), format, ap);
    if (n < 0) {
        buffer[0] = '\0';
        return 0;
    }
    // vsnprintf returns the length the whole text needs: 10 characters into a size of 8 store 7,
    // and 7 is returned.
    return n < size ? n : size - 1;
}

}  // namespace

int qor_snprintf_sun(char* buffer, int size, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = formatCut(buffer, size, format, ap);
    va_end(ap);
    return n;
}

int qor_snprintf(char* buffer, int size, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = formatCut(buffer, size, format, ap);
    va_end(ap);
    return n;
}

int FileExists(const char* path) {
    return exists(path);
}

bool qor::FilePresent(const char* path) {
    struct stat st;
    return path != nullptr && ::lstat(path, &st) == 0;
}

int qor::OpenRegularForReading(const char* path) {
    if (path == nullptr) return -1;
    // O_NONBLOCK keeps the open from waiting for a writer on a FIFO. The type is then checked on
    // the descriptor, so it is the opened file that is judged, and the flag is cleared again for
    // ordinary reads.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

int CycleFiles(const char* path, int n) {
    if (path == nullptr || n < 1 || n > 9999 || !FileExists(path)) return 0;
    const std::string base(path);
    auto copy = [&](int k) { return base + std::to_string(k); };
    // The first free slot below n; when there is none, slot n is dropped.
    int free = 0;
    while (free < n && FileExists(copy(free).c_str())) ++free;
    if (free == n) std::remove(copy(n).c_str());
    // Highest copy first, so that each rename lands on a slot already emptied and no copy is
    // overwritten before it has moved.
    for (int k = free; k >= 1; --k)
        if (std::rename(copy(k - 1).c_str(), copy(k).c_str()) != 0) return k + 1;
    if (std::rename(path, copy(0).c_str()) != 0) return 2;
    return 0;
}

size_t QORLocalTimeText(time_t when, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return 0;
    buffer[0] = '\0';
    struct tm local;
    if (localtime_r(&when, &local) == nullptr) return 0;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-y2k"  // "%c" is the text asked for
    return std::strftime(buffer, size, "%c", &local);
#pragma GCC diagnostic pop
}
