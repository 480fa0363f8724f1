/*
 * Opens, replaces and writes files with every failure reported to the caller. A replacement runs
 * through Open, writes to the stream, then Commit: the data goes to a temporary in the target's
 * own folder and a rename puts it in place. The state is held in two fields, f_ for the open
 * stream and temp_ for the temporary's name; an empty temp_ means the target itself is being
 * written. The temporary's name carries the process id, which is how RemoveStaleTemporaries later
 * tells whether its writer still lives.
 */
#include "foundation/runtime/qorfile.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/runtime/qorsys.h"

namespace {

// Temporaries are "<name>.<pid>-<n>.part" beside the target, so the next run
// can tell the leftovers of a dead run from those of a live one.
constexpr const char* kPartSuffix = ".part";

// "out" gives ".", "/out" gives "/", and "/a/out" gives "/a".
std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

int syncFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    // EINVAL counts as success because some file systems cannot sync a folder. The result is taken
    // before close, which may change errno.
    const int rc = ::fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
    ::close(fd);
    return rc;
}

// Keeps a failure from being returned as 0, which callers read as success.
int errnoOr(int fallback) {
    return errno != 0 ? errno : fallback;
}

}  // namespace

bool qor::File::Close() {
    if (f_ == nullptr) return false;
    // The error flag has to be read first, since fclose ends the stream's life.
    const bool clean = std::ferror(f_) == 0;
    const bool closed = std::fclose(f_) == 0;
    f_ = nullptr;
    return clean && closed;
}

qor::File qor::OpenForReading(const char* path, const char* mode) {
    const int fd = OpenRegularForReading(path);
    if (fd < 0) {
        // Replaces errno when path exists but is no regular file: EISDIR for a folder, EINVAL for
        // a FIFO, device or socket.
        struct stat st;
        if (path != nullptr && ::stat(path, &st) == 0 && !S_ISREG(st.st_mode))
            errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return File();
    }
    FILE* f = ::fdopen(fd, mode);
    // A failed fdopen does not take over the descriptor, so it is still ours to close.
    if (f == nullptr) ::close(fd);
    return File(f);
}

// stat follows links, so a link and its target count as the same file.
bool qor::SameFile(const char* a, const char* b) {
    struct stat sa, sb;
    if (a == nullptr || b == nullptr || ::stat(a, &sa) != 0 || ::stat(b, &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

int qor::ReplacingFile::Open(const char* path, mode_t mode) {
    Discard();
    if (path == nullptr || *path == '\0') return EINVAL;
    path_ = path;
    struct stat st;
    // lstat looks at the link itself, while the stat below looks at what it leads to; a dangling
    // link therefore has link true and there false.
    const bool link = ::lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
    const bool there = ::stat(path, &st) == 0;
    // A link is followed only to a pipe or a terminal (/dev/stdout); one
    // planted over a file is refused, never written through or replaced.
    if (link && (!there || !(S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)))) return ELOOP;
    if (there) {
        if (S_ISDIR(st.st_mode)) return EISDIR;
        if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
            // temp_ stays empty on this path, which makes Commit skip the sync and the rename.
            const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
            if (fd < 0) return errnoOr(EIO);
            f_ = ::fdopen(fd, "w");
            if (f_ == nullptr) {
                const int rc = errnoOr(ENOMEM);
                ::close(fd);
                return rc;
            }
            return 0;
        }
    }
    // What runs that were killed while writing this file left goes first.
    RemoveStaleTemporaries(path);
    int fd = -1;
    // Only a name already taken is worth another try, and each try draws a new serial number; any
    // other error ends the loop at once.
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temp_ = TemporaryName(path_);
        fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        const int rc = errnoOr(EEXIST);
        temp_.clear();
        return rc;
    }
    // The umask trims the mode given to open but not the one given to fchmod, so the exact
    // permissions are set here.
    if (::fchmod(fd, mode & 07777) != 0 || (f_ = ::fdopen(fd, "w")) == nullptr) {
        const int rc = errnoOr(EIO);
        ::close(fd);
        ::unlink(temp_.c_str());
        temp_.clear();
        return rc;
    }
    return 0;
}

int qor::ReplacingFile::Commit() {
    if (f_ == nullptr) return EBADF;
    // ferror can report an old write error without setting errno; clearing it first makes errnoOr
    // fall back to EIO instead of returning a stale code.
    errno = 0;
    int rc = 0;
    if (std::fflush(f_) != 0 || std::ferror(f_) != 0) rc = errnoOr(EIO);
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (rc == 0 && !temp_.empty() && ::fsync(::fileno(f_)) != 0) rc = errnoOr(EIO);
    // Closed even after an earlier error, so the stream is released on every path; the first error
    // is the one kept.
    const bool closed = std::fclose(f_) == 0;
    f_ = nullptr;
    if (rc == 0 && !closed) rc = errnoOr(EIO);
    if (temp_.empty()) return rc;
    if (rc == 0 && ::rename(temp_.c_str(), path_.c_str()) != 0) rc = errnoOr(EIO);
    if (rc != 0) {
        ::unlink(temp_.c_str());
        temp_.clear();
        return rc;
    }
    // The temporary's name no longer exists after the rename; clearing it leaves Discard, run by
    // the destructor, nothing to remove.
    temp_.clear();
    return syncFolder(folderOf(path_));
}

// Can be called again at no cost, because each field is cleared once it is dealt with; Open relies
// on this to reuse an object.
void qor::ReplacingFile::Discard() {
    if (f_ != nullptr) std::fclose(f_);
    f_ = nullptr;
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
}

int qor::ReplaceFile(const char* path, mode_t mode, const std::function<bool(FILE*)>& writer) {
    ReplacingFile out;
    int rc = out.Open(path, mode);
    if (rc != 0) return rc;
    // Returning without Commit is enough: the destructor of out closes the stream and removes the
    // temporary.
    if (!writer(out.stream())) return ECANCELED;
    return out.Commit();
}

std::string qor::TemporaryName(const std::string& path, const char* suffix) {
    // Atomic, so threads get different numbers. The first name for "/a/out" in process 1234 is
    // "/a/out.1234-1.part".
    static std::atomic<unsigned> g_serial{0};
    return path + "." + std::to_string(::getpid()) + "-" + std::to_string(++g_serial) +
           kPartSuffix + (suffix != nullptr ? suffix : "");
}

void qor::RemoveStaleTemporaries(const char* path, const char* extra) {
    if (path == nullptr || *path == '\0') return;
    const std::string folder = folderOf(path);
    const std::string prefix = baseOf(path) + ".";
    const std::string ending = std::string(kPartSuffix) + (extra != nullptr ? extra : "");
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return;
    const size_t suffix = ending.size();
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        // The length test guarantees a non-empty middle and keeps prefix and ending from
        // overlapping. For target "out", "out.1234-1.part" leaves "1234-1".
        if (name.size() <= prefix.size() + suffix || name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - suffix, suffix, ending) != 0)
            continue;
        // "<pid>-<n>" between the prefix and the suffix.
        const std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix);
        const size_t dash = middle.find('-');
        // Accepts digits, one dash, then digits. At most nine digits may stand before the dash, so
        // the number fits in a pid_t.
        if (dash == 0 || dash == std::string::npos ||
            middle.find_first_not_of("0123456789-") != std::string::npos ||
            middle.find_first_not_of("0123456789", dash + 1) != std::string::npos || dash > 9)
            continue;
        const pid_t pid = static_cast<pid_t>(std::atol(middle.substr(0, dash).c_str()));
        if (pid <= 0 || pid == ::getpid()) continue;
        // Signal 0 delivers nothing and only asks whether the process exists. Just ESRCH proves it
        // gone; EPERM means it runs under another user, so its file stays.
        if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
        ::unlinkat(::dirfd(dir), name.c_str(), 0);
    }
    ::closedir(dir);
}

namespace {

// Calls write until n bytes are taken: if 4 of 10 go out, the next call starts 4 bytes on with 6
// left. With n at 0 it succeeds without a call.
template <class Write>
bool writeWhole(const void* bytes, size_t n, Write write) {
    const char* p = static_cast<const char*>(bytes);
    while (n > 0) {
        const ssize_t w = write(p, n);
        if (w < 0 && errno == EINTR) continue;
        // A result of 0 is treated as failure, since retrying without progress could loop forever.
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

bool qor::WriteAll(int fd, const void* bytes, size_t n) {
    return writeWhole(bytes, n, [fd](const char* p, size_t k) { return ::write(fd, p, k); });
}

bool qor::SendAll(int fd, const void* bytes, size_t n) {
    return writeWhole(bytes, n,
                      [fd](const char* p, size_t k) { return ::send(fd, p, k, MSG_NOSIGNAL); });
}
