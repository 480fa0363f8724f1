#include "foundation/runtime/qorlogdev.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/runtime/qorlog.h"
#include "foundation/runtime/qorown.h"
#include "foundation/runtime/qorsys.h"

namespace {

// The record text of an event and its newline.
bool recordLine(std::string& out, time_t when, int product, int module, const char* file,
                const char* version, int line, int audience, unsigned severity, long event,
                const char* text) {
    qor::Text record{LogRecordCreate(when, product, module, file, version, line, audience, severity,
                                     event, text)};
    if (record == nullptr) return false;
    out = record.get();
    out += '\n';
    return true;
}

// Writes one record and its newline to a stream the caller keeps, flushed; 0 or 8.
int putRecord(FILE* f, time_t when, int product, int module, const char* file, const char* version,
              int line, int audience, unsigned severity, long event, const char* text) {
    std::string record;
    if (f == nullptr || !recordLine(record, when, product, module, file, version, line, audience,
                                    severity, event, text))
        return 8;
    int rc = std::fputs(record.c_str(), f) < 0 ? 8 : 0;
    if (std::fflush(f) != 0) rc = 8;
    return rc;
}

// Writes one record and its newline to a log file in one piece or not at
// all: what a failed write (a full disk) left of it is cut off again, so the
// next record starts on a line of its own. 0 or 8.
int putRecordWhole(FILE* f, time_t when, int product, int module, const char* file,
                   const char* version, int line, int audience, unsigned severity, long event,
                   const char* text) {
    std::string record;
    if (f == nullptr || !recordLine(record, when, product, module, file, version, line, audience,
                                    severity, event, text))
        return 8;
    (void)std::fflush(f);  // the device writes nothing through the stream's buffer
    const int fd = fileno(f);
    const bool append = (::fcntl(fd, F_GETFL) & O_APPEND) != 0;
    struct stat st;
    const off_t start =
        append ? (::fstat(fd, &st) == 0 ? st.st_size : off_t{-1}) : ::lseek(fd, 0, SEEK_CUR);
    size_t done = 0;
    while (done < record.size()) {
        const ssize_t n = ::write(fd, record.data() + done, record.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    if (done == record.size()) return 0;
    if (done > 0 && start >= 0 && ::ftruncate(fd, start) == 0 && !append)
        ::lseek(fd, start, SEEK_SET);
    return 8;
}

// Opens a log file with what the fopen mode asks, but never through a link,
// and a file it creates is 0640 whatever the umask: an audit log is for its
// owner and group only. Close-on-exec. Null on failure (errno set).
FILE* openLogFile(const char* path, const char* mode) {
    int flags = 0;
    const bool plus = std::strchr(mode, '+') != nullptr;
    switch (mode[0]) {
        case 'r':
            flags = plus ? O_RDWR : O_RDONLY;
            break;
        case 'w':
            flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
            break;
        case 'a':
            flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
            break;
        default:
            errno = EINVAL;
            return nullptr;
    }
    flags |= O_NOFOLLOW | O_CLOEXEC;
    constexpr mode_t kLogMode = 0640;
    int fd = -1;
    bool created = false;
    for (int attempt = 0; fd < 0 && attempt < 3; ++attempt) {
        if (flags & O_CREAT) {
            fd = ::open(path, (flags & ~O_TRUNC) | O_EXCL, kLogMode);
            if (fd >= 0) {
                created = true;
                break;
            }
            if (errno != EEXIST) return nullptr;
        }
        fd = ::open(path, flags & ~O_CREAT);
        if (fd < 0 && !(errno == ENOENT && (flags & O_CREAT))) return nullptr;
    }
    if (fd < 0) return nullptr;
    if (created) (void)::fchmod(fd, kLogMode);
    FILE* f = ::fdopen(fd, mode);
    if (f == nullptr) ::close(fd);
    return f;
}

}  // namespace

// ---------------------------------------------------------------- file

int OpenLogFile(long arg1, void* arg2, void** state) {
    const char* path = nullptr;
    const char* mode = nullptr;
    if (arg1 == 1) {
        path = static_cast<const char*>(arg2);
        mode = "w";
    } else if (arg1 == 2 && arg2 != nullptr) {
        auto* args = static_cast<const QORLogFileArgs*>(arg2);
        path = args->path;
        mode = args->mode;
    }
    if (path == nullptr || mode == nullptr) return 8;
    FILE* f = openLogFile(path, mode);
    if (f == nullptr) return 8;
    *state = f;
    return 0;
}

int WriteToFile(time_t when, int product, int module, const char* file, const char* version,
                int line, int audience, unsigned severity, long event, const char* text,
                void* state) {
    return putRecordWhole(static_cast<FILE*>(state), when, product, module, file, version, line,
                          audience, severity, event, text);
}

void CloseLogFile(long, void*, void* state) {
    if (state != nullptr) std::fclose(static_cast<FILE*>(state));
}

// ---------------------------------------------------------------- stream

int OpenStreamLog(long, void* arg2, void** state) {
    auto* f = static_cast<FILE*>(arg2);
    if (f == nullptr) return 8;
    if (std::fprintf(f, "QORLOG, Validation test of stream\n") < 0 || std::fflush(f) != 0) return 8;
    *state = f;
    return 0;
}

int WriteToStreamLog(time_t when, int product, int module, const char* file, const char* version,
                     int line, int audience, unsigned severity, long event, const char* text,
                     void* state) {
    return putRecord(static_cast<FILE*>(state), when, product, module, file, version, line,
                     audience, severity, event, text);
}

// The stream belongs to the caller.
void CloseStreamLog(long, void*, void*) {}

// ---------------------------------------------------------------- bin

namespace {

constexpr int kBins = 10;
constexpr size_t kErrorRoom = 998;  // 997 characters and the NUL

struct BinState {
    char* path;
    int nextBin;  // 0 to 9
    int count;    // records in the current file
    int maxRecords;
    int firstSave;  // 1 until the first save of the process
    FILE* file;
    int error;
    char errorText[kErrorRoom];
    pid_t owner;  // the process that opened the log; only it moves files
};

void setError(BinState* s, const char* format, ...) __attribute__((format(printf, 2, 3)));

void setError(BinState* s, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(s->errorText, sizeof s->errorText, format, ap);
    va_end(ap);
    s->error = 1;
}

std::string binPath(const BinState* s, int index) {
    return std::string(s->path) + char('0' + index);
}

bool older(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Moves the log file at s->path into a bin.
void SaveBin(BinState* s) {
    s->count = 0;
    int target = -1;
    if (s->firstSave) {
        // The first free bin, else the oldest one (the lowest index on a tie).
        int oldest = -1;
        struct timespec oldestTime {};
        for (int i = 0; i < kBins && target < 0; ++i) {
            struct stat st;
            if (stat(binPath(s, i).c_str(), &st) != 0) {
                if (errno == ENOENT) target = i;
                continue;
            }
            if (oldest < 0 || older(st.st_mtim, oldestTime)) {
                oldest = i;
                oldestTime = st.st_mtim;
            }
        }
        if (target < 0) target = oldest;
        if (target < 0) {
            setError(s,
                     "Could not save log %s from previous run in a bin, because all bins "
                     "returned errors. Appending to old log.",
                     s->path);
            return;
        }
        s->firstSave = 0;
        s->nextBin = (target + 1) % kBins;
    } else {
        target = s->nextBin;
        s->nextBin = (s->nextBin + 1) % kBins;
    }

    const std::string bin = binPath(s, target);
    struct stat st;
    if (stat(bin.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            setError(s, "Error accessing %s when saving log %s to bin: %s", bin.c_str(), s->path,
                     std::strerror(errno));
        } else if (std::rename(s->path, bin.c_str()) != 0) {
            setError(s, "Error renaming %s to %s when saving log to previously unused bin: %s",
                     s->path, bin.c_str(), std::strerror(errno));
        }
        return;
    }
    // An old bin: park it in path_tmp until the log stands in its place.
    const std::string tmp = std::string(s->path) + "_tmp";
    std::remove(tmp.c_str());
    if (std::rename(bin.c_str(), tmp.c_str()) != 0) {
        setError(s, "Error renaming %s to temporary file %s when saving log %s to bin: %s",
                 bin.c_str(), tmp.c_str(), s->path, std::strerror(errno));
        return;
    }
    if (std::rename(s->path, bin.c_str()) != 0) {
        setError(s, "Error renaming %s to %s when saving log to previously freed bin: %s", s->path,
                 bin.c_str(), std::strerror(errno));
        std::rename(tmp.c_str(), bin.c_str());
        return;
    }
    std::remove(tmp.c_str());
}

FILE* openForAppend(const char* path) {
    return openLogFile(path, "a");
}

void freeState(BinState* s) {
    if (s->path != nullptr) QOR_FREE(s->path);
    QOR_FREE(s);
}

}  // namespace

int OpenBinLog(long, void* arg2, void** state) {
    auto* args = static_cast<const QORBinLogArgs*>(arg2);
    if (args == nullptr || args->path == nullptr) return 8;
    auto* s = QOR_NEW(BinState);
    if (s == nullptr) return 4;
    s->path = qor_strdup(args->path);
    if (s->path == nullptr) {
        QOR_FREE(s);
        return 4;
    }
    s->maxRecords = args->maxRecords;
    s->firstSave = 1;
    s->owner = getpid();

    struct stat st;
    if (stat(s->path, &st) == 0) {
        SaveBin(s);
    } else if (errno != ENOENT) {
        freeState(s);
        return 8;
    }
    s->file = openForAppend(s->path);
    if (s->file == nullptr) {
        std::fprintf(stderr, "Could not open \"%s\" for writing; does the whole path exist?\n",
                     s->path);
        freeState(s);
        return 8;
    }
    *state = s;
    return 0;
}

int WriteToBinLog(time_t when, int product, int module, const char* file, const char* version,
                  int line, int audience, unsigned severity, long event, const char* text,
                  void* state) {
    auto* s = static_cast<BinState*>(state);
    if (s == nullptr) return 8;
    if (s->error) {
        s->error = 0;
        QORLogMsg(QOR_LOG_MODULE, __FILE__, QOR_VERSION_RUNTIME, __LINE__, 5, 0, 50,
                  ID_LOG_QORLOG_BINLOGGING_SAVEBIN_FAILED_LNG20,
                  static_cast<const char*>(s->errorText));
    }
    if (s->file == nullptr) {
        // A reopen failed earlier: try again rather than lose the log for good.
        s->file = openForAppend(s->path);
        if (s->file == nullptr) return 8;
    }
    if (putRecordWhole(s->file, when, product, module, file, version, line, audience, severity,
                       event, text) != 0)
        return 8;
    // A forked child (a job whose exec failed) only appends: renaming the
    // file the parent still writes to would let the parent's next save
    // overwrite that bin.
    if (++s->count >= s->maxRecords && s->maxRecords > 0 && s->owner == getpid()) {
        std::fclose(s->file);
        s->file = nullptr;
        SaveBin(s);
        s->file = openForAppend(s->path);
        if (s->file == nullptr) return 8;
    }
    return 0;
}

void CloseBinLog(long, void*, void* state) {
    auto* s = static_cast<BinState*>(state);
    if (s == nullptr) return;
    if (s->file != nullptr) std::fclose(s->file);
    freeState(s);
}

int _BinDeviceGetMsgcnt(void* state) {
    return state != nullptr ? static_cast<BinState*>(state)->count : 0;
}

int _BinDeviceGetBinindex(void* state) {
    return state != nullptr ? static_cast<BinState*>(state)->nextBin : 0;
}
