/*
 * Reads files by chunk number, appends to them chunk by chunk, and copies or moves whole files
 * through a side file. A stream is created, opened, read or appended to, closed and deleted; only
 * one file can be open in it at a time. Reads name their offset and appends go to the end, so
 * neither depends on a shared file position. The public copy and move calls all lead to
 * FileCopyFlags or FileMoveFlags, which touch the target only by a final rename or link.
 */
#include "agent/adapters/depot/streams.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "foundation/runtime/qortrace.h"

using namespace qor;

struct Stream {
    int fd = -1;
    uint32_t chunk = 0;
    std::vector<unsigned char> buffer;
    // Set from the file at open and raised by appends, so growth by another writer does not show
    // here. It keeps its value after a close.
    uint64_t size = 0;
};

namespace {

constexpr uint32_t kCopyChunk = 30000;

// Opens a file named from outside without blocking, and keeps it only when it
// is a regular file.
int openRegular(const char* path, int flags, mode_t mode = 0600) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for its other end. The type is then checked
    // on the descriptor, not the path, so the file checked is the file used.
    const int fd = ::open(path, flags | O_CLOEXEC | O_NONBLOCK, mode);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    // Non-blocking mode was needed for the open only; reads and writes from here on expect to
    // wait.
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

bool writeAll(int fd, const unsigned char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        // A write that takes nothing counts as a failure, or the loop would spin forever.
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Repeats short reads until n bytes are in, so a count below n means the end of the file was met.
ssize_t readFull(int fd, unsigned char* p, size_t n, off_t at) {
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, p + got, n - got, at + static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

// A new side file beside target: its descriptor and name, or -1.
int makeSide(const std::string& target, std::string* side) {
    // The side file must lie in the target's folder: a rename cannot cross file systems. mkostemp
    // replaces the X's in tmpl itself, which is why the name is taken only afterwards.
    std::string tmpl = target + kSideMark + "XXXXXX";
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd >= 0) *side = tmpl;
    return fd;
}

}  // namespace

Stream* StreamCreate(uint32_t chunkLength) {
    auto* s = new Stream;
    s->chunk = chunkLength;
    s->buffer.assign(chunkLength, 0);
    return s;
}

int StreamDelete(Stream* stream) {
    if (stream == nullptr) return 0;
    const int wasOpen = stream->fd >= 0 ? 1 : 0;
    if (wasOpen) (void)StreamClose(stream);
    delete stream;
    return wasOpen;
}

int StreamOpen(Stream* stream, const char* path) {
    if (stream == nullptr || path == nullptr || stream->fd >= 0) return 1;
    const int fd = openRegular(path, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW);
    if (fd < 0) return 1;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return 1;
    }
    stream->fd = fd;
    stream->size = static_cast<uint64_t>(st.st_size);
    return 0;
}

uint64_t StreamDim(const Stream* stream) {
    // The extra chunk means an empty file still has one chunk, and a file of exactly 60000 bytes
    // in chunks of 30000 has three, the last one empty.
    return stream == nullptr || stream->chunk == 0 ? 0 : stream->size / stream->chunk + 1;
}

uint64_t StreamSize(const Stream* stream) {
    return stream != nullptr ? stream->size : 0;
}

int StreamQueryChunk(Stream* stream, uint64_t n, Octstr* data) {
    if (stream == nullptr || stream->fd < 0 || data == nullptr) return 3;
    const uint64_t at = n * stream->chunk;
    const ssize_t got =
        readFull(stream->fd, stream->buffer.data(), stream->chunk, static_cast<off_t>(at));
    if (got < 0) return 3;
    if (OctstrSetData(data, stream->buffer.data(), static_cast<int32_t>(got)) == nullptr) return 3;
    if (static_cast<uint32_t>(got) == stream->chunk) return 0;
    struct stat st {};
    if (::fstat(stream->fd, &st) != 0) return 3;
    // A short chunk is whole only if it reaches the file's present end, asked anew here. With
    // chunks of 30000 and a file of 30001 bytes, chunk 1 gives 1 byte and 30000 + 1 reaches the
    // end: 0.
    return at + static_cast<uint64_t>(got) >= static_cast<uint64_t>(st.st_size) ? 0 : 2;
}

int StreamGrowChunk(Stream* stream, const Octstr* data) {
    if (stream == nullptr || stream->fd < 0 || data == nullptr) return 1;
    const int32_t n = OctstrGetLen(data);
    // An empty chunk is a success, as the last chunk of a file that divides evenly has no bytes.
    if (n <= 0) return 0;
    if (!writeAll(stream->fd, OctstrGetData(data), static_cast<size_t>(n))) return 1;
    stream->size += static_cast<uint64_t>(n);
    return 0;
}

int StreamSync(Stream* stream) {
    return stream != nullptr && stream->fd >= 0 && ::fsync(stream->fd) == 0 ? 0 : 1;
}

int StreamClose(Stream* stream) {
    if (stream == nullptr || stream->fd < 0) return 1;
    const int rc = ::close(stream->fd);
    // Forgotten even when the close failed: Linux has released the number by then, and a second
    // close could hit a file opened since.
    stream->fd = -1;
    if (rc != 0) {
        QORTrace("StreamClose: Could not close stream; fclose failed");
        return 2;
    }
    return 0;
}

int qor::RenameNoReplace(const char* from, const char* to) {
#ifdef SYS_renameat2
    const long rc = ::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 1u /* NOREPLACE */);
    // ENOSYS and EINVAL mean that the kernel or file system lacks this call or flag, so the link
    // is tried. Other errors, EEXIST among them, are final.
    if (rc == 0 || (errno != ENOSYS && errno != EINVAL)) return rc == 0 ? 0 : -1;
#endif
    // Without renameat2: a hard link fails on an existing name as well.
    if (::link(from, to) != 0) return -1;
    (void)::unlink(from);
    return 0;
}

int qor::FileCopyFlags(const char* from, const char* to, unsigned flags) {
    if (from == nullptr || to == nullptr) return 1;
    const int in =
        openRegular(from, O_RDONLY | ((flags & kCopySourceNoFollow) != 0 ? O_NOFOLLOW : 0));
    if (in < 0) return 1;
    std::string side;
    const int out = makeSide(to, &side);
    if (out < 0) {
        ::close(in);
        return 2;
    }
    std::vector<unsigned char> buf(kCopyChunk);
    bool ok = true;
    for (off_t at = 0;;) {
        const ssize_t r = readFull(in, buf.data(), buf.size(), at);
        if (r < 0) {
            ok = false;
            break;
        }
        if (r == 0) break;
        if (!writeAll(out, buf.data(), static_cast<size_t>(r))) {
            ok = false;
            break;
        }
        at += r;
    }
    ::close(in);
    // The data must be on disk before the rename, or a crash could leave the target's name on
    // incomplete contents. Close is checked too, since some file systems report write errors only
    // there.
    if (ok && ::fsync(out) != 0) ok = false;
    if (::close(out) != 0) ok = false;
    if (ok) {
        const int rc = (flags & kCopyTargetNoReplace) != 0 ? RenameNoReplace(side.c_str(), to)
                                                           : ::rename(side.c_str(), to);
        ok = rc == 0;
    }
    if (!ok) {
        (void)::unlink(side.c_str());
        return 2;
    }
    return 0;
}

int FileCopy(const char* from, const char* to) {
    return FileCopyFlags(from, to, 0);
}

int qor::FileMoveFlags(const char* from, const char* to, int32_t type, unsigned flags) {
    if (from == nullptr || to == nullptr) return 2;
    if (type == 5) {
        // Only a regular file is renamed: a link moved into place would be
        // a link under the target's name.
        struct stat st {};
        if (::lstat(from, &st) == 0 && S_ISREG(st.st_mode)) {
            const int rc = (flags & kCopyTargetNoReplace) != 0 ? RenameNoReplace(from, to)
                                                               : ::rename(from, to);
            if (rc == 0) return 0;
            // The target exists, so a copy is not tried. Other failures, such as a move across
            // file systems, go on to the copy below.
            if (errno == EEXIST) return 2;
        }
    }
    if (FileCopyFlags(from, to, flags) != 0) return 2;
    return FileDelete(from) == 0 ? 0 : 3;
}

int FileMoveTyped(const char* from, const char* to, int32_t type) {
    return FileMoveFlags(from, to, type, 0);
}

int FileMove(const char* from, const char* to) {
    return FileMoveTyped(from, to, 5);
}

int FileDelete(const char* path) {
    const int rc = path != nullptr ? std::remove(path) : -1;
    if (rc != 0) QORTrace("FileDelete: could not delete file %s", path != nullptr ? path : "");
    return rc;
}

uint64_t FileSize(const char* path, bool* ok) {
    struct stat st {};
    // lstat does not follow links, so a link reports its own size.
    const bool good = path != nullptr && ::lstat(path, &st) == 0;
    if (ok != nullptr) *ok = good;
    return good ? static_cast<uint64_t>(st.st_size) : 0;
}

// No state stands behind the handle, so deleting and closing have nothing to release.
int CSCreate() {
    return 0;
}
void CSDelete(int) {}
void CSClose(int) {}

int CSInflate(int, const Octstr* in, Octstr* out) {
    (void)OctstrCpy(out, in);
    return 1;
}

int CSDeflate(int, const Octstr* in, Octstr* out) {
    (void)OctstrCpy(out, in);
    return 1;
}
