// Files as the system writes and reads them: a stream that closes itself, an
// input named from outside opened without blocking, and a file replaced whole
// or not at all.
//
//     qor::File in = qor::OpenForReading(path);       // null: not a readable regular file
//     int rc = qor::ReplaceFile(out, 0600, [&](FILE* f) { return write(f); });
//     // rc != 0: the old file at out is as it was, and no temporary is left
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <sys/types.h>

namespace qor {

// Owns a stream and closes it when it goes. Close() closes now and says
// whether everything written reached the file.
class File {
  public:
    File() = default;
    explicit File(FILE* f) : f_(f) {}
    ~File() { reset(); }
    File(File&& other) noexcept : f_(other.release()) {}
    File& operator=(File&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    FILE* get() const { return f_; }
    explicit operator bool() const { return f_ != nullptr; }
    FILE* release() {
        FILE* f = f_;
        f_ = nullptr;
        return f;
    }
    void reset(FILE* f = nullptr) {
        if (f_ != nullptr) std::fclose(f_);
        f_ = f;
    }
    // False when the stream had a write error or the close failed (or none was open).
    [[nodiscard]] bool Close();

  private:
    FILE* f_ = nullptr;
};

// A named input opened for reading as a stream: only a regular file, never
// blocking on a FIFO or device (OpenRegularForReading); null otherwise, with
// errno set (EINVAL for something that is not a regular file).
[[nodiscard]] File OpenForReading(const char* path, const char* mode = "re");

// True when both name the same file (device and inode); false when either
// is missing.
[[nodiscard]] bool SameFile(const char* a, const char* b);

// A new file written aside and put in place whole. Open() makes a temporary
// beside path that no one else can have (O_EXCL, never through a link) with
// mode set whatever the umask, after removing the temporaries that runs
// killed while writing path left (RemoveStaleTemporaries); Commit() flushes,
// syncs and renames it over path, then syncs the folder. A ReplacingFile that goes without a
// successful Commit() removes its temporary: the file at path stays as it
// was. A FIFO or character device at path (a pipe, a terminal, /dev/null),
// also through a link (/dev/stdout), is written directly instead; any other
// link at path is refused (ELOOP).
class ReplacingFile {
  public:
    ReplacingFile() = default;
    ~ReplacingFile() { Discard(); }
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    // 0, or the errno of the failure (EISDIR when path is a folder).
    [[nodiscard]] int Open(const char* path, mode_t mode);
    FILE* stream() const { return f_; }
    bool open() const { return f_ != nullptr; }
    // 0 when the file is in place, or the errno of the failing step.
    [[nodiscard]] int Commit();
    // Drops what was written; the old file stays.
    void Discard();

  private:
    std::string path_;
    std::string temp_;  // empty when writing directly
    FILE* f_ = nullptr;
};

// Writes path whole through writer (ReplacingFile): 0 when in place; the
// errno of the failing step, or ECANCELED when writer returns false. On any
// failure the old file stays whole and the temporary goes.
[[nodiscard]] int ReplaceFile(const char* path, mode_t mode,
                              const std::function<bool(FILE*)>& writer);

// The name of a temporary beside path for this run: "<path>.<pid>-<n>.part"
// (and suffix after it), unique within the run.
[[nodiscard]] std::string TemporaryName(const std::string& path, const char* suffix = "");

// Removes the temporaries beside path (TemporaryName with that suffix) that
// runs no longer alive left behind (a kill while writing).
void RemoveStaleTemporaries(const char* path, const char* suffix = "");

// Writes all of bytes to fd, going on after short writes and interrupts.
[[nodiscard]] bool WriteAll(int fd, const void* bytes, size_t n);
// The same on a socket, with no SIGPIPE when the peer has gone.
[[nodiscard]] bool SendAll(int fd, const void* bytes, size_t n);

}  // namespace qor
