/*
 * Opens the two files of a store and moves bytes at explicit offsets. Both paths are the base name
 * plus a suffix, and both go through openRecordFile, which vets the descriptor before handing it
 * out. Reads and writes take their offset as an argument and do not move the descriptor's file
 * position.
 */
#include "foundation/store/iodbfile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/runtime/qorcodes.h"
#include "foundation/runtime/qorlog.h"

namespace qor::iodb {

namespace {

void logOpenDenied(const std::string& path) {
    QOR_LOG(QOR_MODULE_STORE, QOR_VERSION_STORE, 4, 16, 10, ID_LOG_QORIODB_OPEN_ERROR_EACCES_LNG29,
            path.c_str());
}

}  // namespace

std::string idxPath(const char* base) {
    return std::string(base) + ".idx";
}
std::string valPath(const char* base) {
    return std::string(base) + ".val";
}

int openRecordFile(const std::string& path, int flags) {
    int fd;
    do {
        // Tables hold keys and passwords: only the owner may read them.
        // Non-blocking so that a FIFO in the file's place cannot stall the open.
        fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == EACCES) logOpenDenied(path);
        return -1;
    }
    // Checked on the open descriptor, not the path, so the answer holds for the very file that
    // will be used.
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        // Set after the close, which may itself change errno.
        errno = EINVAL;
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// Leaving -1 behind makes a second call on the same variable harmless.
void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

bool QORIOFileOpen(const char* base, int flags, int& idxFd, int& valFd) {
    idxFd = openRecordFile(idxPath(base), flags);
    // Tried even when the first open failed, so both outputs hold a descriptor or -1 and can go to
    // closeFd.
    valFd = openRecordFile(valPath(base), flags);
    return idxFd >= 0 && valFd >= 0;
}

bool ownRegularFile(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

ssize_t readFull(int fd, void* dst, size_t n, uint64_t off) {
    size_t got = 0;
    while (got < n) {
        ssize_t r =
            ::pread(fd, static_cast<char*>(dst) + got, n - got, static_cast<off_t>(off + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

// Uses up the caller's array: after a partial write the entries themselves are advanced, so they
// cannot be reused.
bool writeAllV(int fd, iovec* iov, int count, uint64_t off) {
    while (count > 0) {
        // Empty vectors go first: a write of nothing but these returns 0, which is taken for
        // failure below.
        if (iov->iov_len == 0) {
            ++iov;
            --count;
            continue;
        }
        ssize_t n = ::pwritev(fd, iov, count, static_cast<off_t>(off));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
        off += static_cast<uint64_t>(n);
        auto left = static_cast<size_t>(n);
        // With lengths 4, 2, 4 and 5 and n = 7, the first two are dropped and the third keeps 3
        // bytes, starting one byte in.
        while (count > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char*>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return true;
}

bool fileSize(int fd, uint64_t& size) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return false;
    size = static_cast<uint64_t>(st.st_size);
    return true;
}

}  // namespace qor::iodb
