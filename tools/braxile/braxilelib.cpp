/*
 * Sorts the lines of a text file by a range of blank-separated fields, or by an order for trace
 * file names, holding one batch of lines in memory at a time. process_log fills the batch; when it
 * grows past kSpillBytes, the batch is sorted and written to a temporary file. sort_finish sorts
 * the last batch and merges it with those files into a replacement for the output. Temporary files
 * stay in input order throughout, and ties go to the earlier source, so lines with equal keys keep
 * their input order.
 */
#include "tools/braxile/braxilelib.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "foundation/runtime/qorfile.h"
#include "foundation/runtime/qormem.h"
#include "foundation/runtime/qorsys.h"
#include "tools/common/deadrun.h"
#include "tools/common/linereader.h"

namespace {

// Bytes compare as unsigned values, and a string that is a prefix of the other comes first: "ab"
// before "abc". The n == 0 case keeps memcmp away from the null pointer an empty view may hold.
int compareBytes(std::string_view a, std::string_view b) {
    size_t n = std::min(a.size(), b.size());
    int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
    if (c != 0) return c < 0 ? -1 : 1;
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

bool isLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

struct TraceName {
    std::string_view path, left, middle, right, ext;
};

// Cuts the extension at the last dot, the path after the last backslash, then the leading letters
// and underscores; the rest splits after its last underscore. "C:\t\log_2024_15.trc" gives path
// "C:\t\", left "log_", middle "2024_", right "15" and ext ".trc". The parts are views into s and
// live no longer than its text.
TraceName splitTraceName(std::string_view s) {
    TraceName p;
    size_t dot = s.rfind('.');
    std::string_view base = s;
    if (dot != std::string_view::npos) {
        p.ext = s.substr(dot);
        base = s.substr(0, dot);
    }
    size_t slash = base.rfind('\\');
    if (slash != std::string_view::npos) p.path = base.substr(0, slash + 1);
    std::string_view name = base.substr(p.path.size());
    size_t l = 0;
    while (l < name.size() && (isLetter(name[l]) || name[l] == '_')) ++l;
    p.left = name.substr(0, l);
    std::string_view rest = name.substr(l);
    size_t under = rest.rfind('_');
    // With no underscore left, as in "log_15", the digits go to middle and are compared as text;
    // right stays empty.
    if (under == std::string_view::npos) {
        p.middle = rest;
    } else {
        p.middle = rest.substr(0, under + 1);
        p.right = rest.substr(under + 1);
    }
    return p;
}

// Decimal value of the leading digits (none counts as 0), compared exactly
// whatever their number.
int compareNumbers(std::string_view a, std::string_view b) {
    auto digits = [](std::string_view s) {
        size_t n = 0;
        while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
        s = s.substr(0, n);
        while (!s.empty() && s.front() == '0') s.remove_prefix(1);
        return s;
    };
    std::string_view x = digits(a), y = digits(b);
    // With leading zeros gone, more digits means a larger number: "10" beats "9" by length alone.
    // Equal lengths order the same as text and as numbers, so no conversion can overflow.
    if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    return compareBytes(x, y);
}

// The parts are not null-terminated, so they go out through fwrite with their lengths.
void traceParts(FILE* debug, int n, const TraceName& p) {
    auto put = [debug](std::string_view s) { std::fwrite(s.data(), 1, s.size(), debug); };
    std::fprintf(debug, "mssqlstrcmp: path%d = '", n);
    put(p.path);
    std::fprintf(debug, "', file_left%d = '", n);
    put(p.left);
    std::fprintf(debug, "', file_middle%d = '", n);
    put(p.middle);
    std::fprintf(debug, "', file_right%d = '", n);
    put(p.right);
    std::fprintf(debug, "', ext%d = '", n);
    put(p.ext);
    std::fputs("'\n", debug);
}

}  // namespace

// Finds the key that begins after fieldSkip blanks and ends before blank number fieldKeyEnd, both
// counted from the start of the line. For "a b c d" with skip 1 and end 3, the blank at 1 sets
// start to 2 and the blank at 5 ends the key: "b c", length 3. Adjacent blanks enclose an empty
// field. A line with too few blanks gives an empty key at offset 0.
size_t extract_field(const char* line, size_t length, int fieldSkip, int fieldKeyEnd,
                     size_t* keyStart) {
    // "-0" ends the key at the first blank, like "-1".
    const int endAt = fieldKeyEnd < 1 ? 1 : fieldKeyEnd;
    bool started = fieldSkip <= 0;
    size_t start = 0;
    int done = 0;
    bool quoted = false;
    for (size_t i = 0; i < length; ++i) {
        char c = line[i];
        if (c == '"') {
            // Blanks between double quotes do not separate fields; an unclosed quote makes the
            // rest of the line one field. The quotes remain part of the key.
            quoted = !quoted;
        } else if (c == ' ' && !quoted) {
            ++done;
            if (done == fieldSkip) {
                start = i + 1;
                started = true;
            }
            if (done >= endAt) {
                *keyStart = start;
                // When one blank both opens and ends the key (skip 1, end 1), start is i + 1, and
                // the test i > start keeps the unsigned difference from wrapping.
                return started && i > start ? i - start : 0;
            }
        }
    }
    *keyStart = started ? start : 0;
    return started ? length - start : 0;
}

// The first part that differs decides, and only right is compared as a number: "log_2024_9.trc"
// sorts before "log_2024_10.trc". Different names can compare equal, such as "log_2024_07" and
// "log_2024_7". With debug set, each call writes both splits, so a sort produces two lines per
// comparison.
int mssqlstrcmp(const char* a, size_t alength, const char* b, size_t blength, FILE* debug) {
    TraceName x = splitTraceName({a, alength});
    TraceName y = splitTraceName({b, blength});
    if (debug != nullptr) {
        traceParts(debug, 1, x);
        traceParts(debug, 2, y);
    }
    int c = compareBytes(x.path, y.path);
    if (c == 0) c = compareBytes(x.left, y.left);
    if (c == 0) c = compareBytes(x.middle, y.middle);
    if (c == 0) c = compareNumbers(x.right, y.right);
    if (c == 0) c = compareBytes(x.ext, y.ext);
    return c;
}

namespace qor::braxile {
namespace {

constexpr size_t kWriteBuffer = 256 * 1024;

// Block of the guarded heap that grows on demand.
class GuardedBuffer {
  public:
    GuardedBuffer() = default;
    // A copy would free the same block twice.
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;
    ~GuardedBuffer() {
        if (data_ != nullptr) QOR_FREE(data_);
    }
    char* data() const { return data_; }
    size_t capacity() const { return capacity_; }
    // Makes room for at least n bytes, keeping the contents; false when memory runs out.
    bool Reserve(size_t n) {
        if (n <= capacity_) return true;
        // Doubling keeps the number of reallocations small when the buffer grows line by line.
        // Near the size limit, it falls back to exactly n bytes before giving up.
        size_t want = std::max(n, capacity_ * 2);
        if (want > static_cast<size_t>(INT32_MAX) - QOR_MEM_OVERHEAD) {
            want = n;
            if (want > static_cast<size_t>(INT32_MAX) - QOR_MEM_OVERHEAD) return false;
        }
        auto* grown = static_cast<char*>(QOR_REALLOC(data_, want));
        if (grown == nullptr) return false;
        // Set only after success, so a failed growth leaves the buffer's pointer and capacity as
        // they were. A successful one may move the block, which makes earlier pointers from data()
        // stale.
        data_ = grown;
        capacity_ = want;
        return true;
    }

  private:
    char* data_ = nullptr;
    size_t capacity_ = 0;
};

// Buffered writer on a file descriptor; remembers the first failure.
class Writer {
  public:
    Writer() = default;
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    // Closes without flushing: buffered lines are lost unless Close() or Flush() ran first. Error
    // paths rely on this to abandon a file.
    ~Writer() {
        if (fd_ >= 0 && owned_) ::close(fd_);
    }

    // Takes fd; with owned false Close() flushes but leaves fd open.
    bool Adopt(int fd, bool owned = true) {
        // Stored before the buffer is reserved, so an owned descriptor is still closed by the
        // destructor when Reserve fails.
        fd_ = fd;
        owned_ = owned;
        return buffer_.Reserve(kWriteBuffer);
    }
    void Line(std::string_view line) {
        // After a failure, lines are dropped silently; the caller learns of it from failed() or
        // from the result of Close().
        if (failed_) return;
        if (used_ + line.size() + 1 > buffer_.capacity()) {
            Flush();
            // The earlier lines have just been flushed, so a line too large for the whole buffer
            // can go straight to the descriptor without overtaking them.
            if (line.size() + 1 > buffer_.capacity()) {
                Raw(line.data(), line.size());
                Raw("\n", 1);
                return;
            }
        }
        std::memcpy(buffer_.data() + used_, line.data(), line.size());
        used_ += line.size();
        buffer_.data()[used_++] = '\n';
    }
    bool Flush() {
        if (!failed_ && used_ > 0) Raw(buffer_.data(), used_);
        used_ = 0;
        return !failed_;
    }
    // Flushes and closes; false when anything failed.
    bool Close() {
        Flush();
        // close() can report a write error that write() did not, so its result counts as well. A
        // descriptor that is not owned stays open for its owner.
        if (fd_ >= 0 && owned_ && ::close(fd_) != 0) failed_ = true;
        fd_ = -1;
        return !failed_;
    }
    bool failed() const { return failed_; }

  private:
    void Raw(const char* p, size_t n) {
        while (n > 0 && !failed_) {
            ssize_t w = ::write(fd_, p, n);
            // An interrupted write is retried, and a short write continues with the remaining
            // bytes. A result of 0 counts as a failure, so the loop cannot spin.
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                failed_ = true;
                return;
            }
            p += w;
            n -= static_cast<size_t>(w);
        }
    }

    int fd_ = -1;
    bool owned_ = true;
    GuardedBuffer buffer_;
    size_t used_ = 0;
    bool failed_ = false;
};

// A key and the first eight bytes of it as a big-endian number, so most
// comparisons take one integer compare.
struct Key {
    // Decides the order only when two prefixes differ; equal prefixes need a full comparison of
    // bytes.
    uint64_t prefix;
    std::string_view bytes;
};

// "ab" becomes 0x6162000000000000. Zero padding puts a short key before its longer continuations,
// and the unsigned cast ranks bytes above 0x7f as memcmp does, so differing prefixes agree with
// compareBytes. "ab" and "ab" followed by a zero byte share a prefix, which is why a tie is not
// yet equality.
uint64_t prefixOf(std::string_view key) {
    uint64_t v = 0;
    size_t n = std::min<size_t>(key.size(), 8);
    for (size_t i = 0; i < 8; ++i) {
        v <<= 8;
        if (i < n) v |= static_cast<unsigned char>(key[i]);
    }
    return v;
}

// One line of the batch: where its text and its key lie in the arena.
struct Entry {
    uint64_t prefix;
    // Offsets rather than pointers, because the arena may move while later lines are added.
    size_t line;
    size_t lineLength;
    size_t key;  // offset from the start of the line
    size_t keyLength;
};

// merge_sort_queue: the target could not be written.
constexpr int kWriteFailed = -1;

const char kUsage[] =
    "Usage: braxile +fields-skip -fields-key-end -T temp-dir -o out-file [-d debug-file] [-mssql] "
    "in-file\n";

class Sorter {
  public:
    // Runs on every return from Main, so temporary files are removed after errors too.
    ~Sorter() {
        RemoveTempFiles();
        if (debug_ != nullptr) std::fclose(debug_);
    }

    int Main(int argc, char** argv);

  private:
    int ParseOptions(int argc, char** argv);
    int process_log();
    int sort_finish();
    int dump_temporal_file();
    void write_memory_tree(Writer& w);
    int merge_sort_temporal_files(Writer& output);
    int merge_sort_queue(const std::vector<std::string>& files, bool includeTree, Writer& w,
                         const std::string& target);
    void SortBatch();
    void ClearBatch();
    int CreateTempFile(std::string* path, Writer& w);
    void RemoveTempFiles();
    void RemoveDeadRunsTempFiles() const;

    int Compare(const Key& a, const Key& b) const {
        // Trace names do not sort by their first bytes, so this mode bypasses the prefix, which
        // KeyOf leaves at 0.
        if (sortmssql) {
            return mssqlstrcmp(a.bytes.data(), a.bytes.size(), b.bytes.data(), b.bytes.size(),
                               debug_);
        }
        if (a.prefix != b.prefix) return a.prefix < b.prefix ? -1 : 1;
        return compareBytes(a.bytes, b.bytes);
    }
    // The key is a view into line and must not outlive it. In mssql mode the whole line is the
    // key.
    Key KeyOf(std::string_view line) const {
        if (sortmssql) return {0, line};
        size_t start = 0;
        size_t n = extract_field(line.data(), line.size(), fieldSkip, fieldKeyEnd, &start);
        std::string_view key = line.substr(start, n);
        return {prefixOf(key), key};
    }
    // Rebuilds the views from the arena's current address; they hold only until the arena grows or
    // is reused.
    Key EntryKey(const Entry& e) const {
        return {e.prefix, {arena_.data() + e.line + e.key, e.keyLength}};
    }
    std::string_view EntryLine(const Entry& e) const {
        return {arena_.data() + e.line, e.lineLength};
    }

    // Settings.
    int fieldSkip = 0;
    // Counted from the start of the line, not from fieldSkip: "+1 -3" selects fields two and
    // three. The defaults select the first field.
    int fieldKeyEnd = 1;
    bool sortmssql = false;
    std::string tempDir;
    std::string out, in, debug;
    bool haveOut = false, haveIn = false, haveDebug = false;

    FILE* debug_ = nullptr;
    LineReader input_;

    // The batch in memory.
    GuardedBuffer arena_;
    size_t arenaUsed_ = 0;
    std::vector<Entry> entries_;

    // Temporary files in creation order; every name here is removed at the end.
    std::vector<std::string> tempFiles;
    // Never reset, so no name is tried twice in a run.
    unsigned long tempFileIndex = 0;
};

// Returns kExitOk only when both an input and an output were named. "-o -T a b" sets out to "a"
// and tempDir to "b". When a field option is repeated, the last one wins.
int Sorter::ParseOptions(int argc, char** argv) {
    // "-o", "-T" and "-d" each wait for the next argument that starts with
    // neither "-" nor "+"; several waiting options take them in order.
    std::vector<std::string*> pending;
    std::vector<bool*> pendingFlags;
    bool haveTemp = false;
    auto unknownOption = [](const char* arg) {
        std::printf("Unknown option: %s\n", arg);
        std::fputs(kUsage, stderr);
        return kExitUsage;
    };
    auto number = [](const char* digits, int* value) {
        // Makes a bare "+" or "-" an unknown option instead of a zero.
        if (*digits == '\0') return false;
        long v = 0;
        for (const char* p = digits; *p != '\0'; ++p) {
            if (*p < '0' || *p > '9') return false;
            v = v * 10 + (*p - '0');
            if (v > INT_MAX) return false;
        }
        *value = static_cast<int>(v);
        return true;
    };
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg[0] == '-') {
            if (std::strcmp(arg, "-o") == 0) {
                pending.push_back(&out);
                pendingFlags.push_back(&haveOut);
            } else if (std::strcmp(arg, "-T") == 0) {
                pending.push_back(&tempDir);
                pendingFlags.push_back(&haveTemp);
            } else if (std::strcmp(arg, "-d") == 0) {
                pending.push_back(&debug);
                pendingFlags.push_back(&haveDebug);
            } else if (std::strcmp(arg, "-?") == 0 || std::strcmp(arg, "-h") == 0) {
                std::fputs(kUsage, stderr);
                return kExitUsage;
            } else if (std::strcmp(arg, "-0") == 0) {
                fieldKeyEnd = 0;
            } else if (std::strcmp(arg, "-mssql") == 0) {
                sortmssql = true;
            } else {
                int n = 0;
                // "-0" was handled above, so other spellings of zero, such as "-00", are rejected
                // here.
                if (!number(arg + 1, &n) || n < 1) return unknownOption(arg);
                fieldKeyEnd = n;
            }
        } else if (arg[0] == '+') {
            int n = 0;
            if (!number(arg + 1, &n)) return unknownOption(arg);
            fieldSkip = n;
        } else if (!pending.empty()) {
            *pending.front() = arg;
            *pendingFlags.front() = true;
            pending.erase(pending.begin());
            pendingFlags.erase(pendingFlags.begin());
        } else if (!haveIn) {
            in = arg;
            haveIn = true;
        } else {
            std::printf("Unknown command: %s\n", arg);
            std::fputs(kUsage, stderr);
            return kExitUsage;
        }
    }
    // haveTemp is set only when a value arrived, so a trailing "-T" also falls back to the
    // environment. A variable set to an empty string counts as unset.
    if (!haveTemp) {
        const char* env = nullptr;
        for (const char* name : {"TMPDIR", "TEMP", "TMP"}) {
            env = std::getenv(name);
            if (env != nullptr && *env != '\0') break;
            env = nullptr;
        }
        tempDir = env != nullptr ? env : "/tmp";
    }
    if (haveOut) std::printf("Option out=%s\n", out.c_str());
    if (haveIn) std::printf("Option in=%s\n", in.c_str());
    if (haveDebug) std::printf("Option debug=%s\n", debug.c_str());
    std::printf("Option tempDir=%s\n", tempDir.c_str());
    if (!haveOut || !haveIn) {
        // Brings the buffered option lines out before the usage text on stderr.
        std::fflush(stdout);
        std::fputs(kUsage, stderr);
        return kExitUsage;
    }
    return kExitOk;
}

int Sorter::Main(int argc, char** argv) {
    int rc = ParseOptions(argc, argv);
    if (rc != kExitOk) return rc;
    if (haveDebug) {
        debug_ = std::fopen(debug.c_str(), "ae");
        // Not fatal: debug_ stays null and the sort runs without a trace.
        if (debug_ == nullptr)
            std::printf("Can't open debug file for writing %s.\n", debug.c_str());
    }
    if (sortmssql) std::printf("Sorting mssql trace files\n");
    RemoveDeadRunsTempFiles();
    if (!input_.Open(in.c_str())) {
        std::printf("Can't open file for read %s.\n", in.c_str());
        std::printf("Can't initialize.\n");
        return kExitInput;
    }
    rc = process_log();
    if (rc != kExitOk) return rc;
    return sort_finish();
}

// Keeps the arena's memory for the next batch. Views into the old lines must no longer be used.
void Sorter::ClearBatch() {
    arenaUsed_ = 0;
    entries_.clear();
}

// Moves only the entries; the text stays where it is in the arena.
void Sorter::SortBatch() {
    // Stable: lines with equal keys keep their input order.
    std::stable_sort(entries_.begin(), entries_.end(), [this](const Entry& a, const Entry& b) {
        return Compare(EntryKey(a), EntryKey(b)) < 0;
    });
}

int Sorter::process_log() {
    if (debug_ != nullptr) std::fputs("process_log: start\n", debug_);
    size_t collected = 0;
    for (;;) {
        // Checked before reading on, so a batch can exceed the limit by its last line. If that
        // line also ends the input, the final batch is empty, which the merge allows for.
        if (collected > kSpillBytes) {
            int rc = dump_temporal_file();
            if (rc != kExitOk) return rc;
            collected = 0;
        }
        std::string_view line;
        LineReader::Result r = input_.Next(&line);
        if (r == LineReader::kEnd) break;
        if (r != LineReader::kLine) {
            std::printf(r == LineReader::kNoMemory ? "Not enough memory for a line of %s.\n"
                                                   : "Read error on %s.\n",
                        in.c_str());
            return kExitInput;
        }
        Key key = KeyOf(line);
        if (debug_ != nullptr) {
            std::fputs("extract_field: the result of the extraction is '", debug_);
            std::fwrite(key.bytes.data(), 1, key.bytes.size(), debug_);
            std::fputs("'\n", debug_);
        }
        if (!arena_.Reserve(arenaUsed_ + line.size())) {
            std::printf("Not enough memory for a line of %s.\n", in.c_str());
            return kExitInput;
        }
        // An empty line may come with a null pointer, which memcpy does not accept.
        if (!line.empty()) std::memcpy(arena_.data() + arenaUsed_, line.data(), line.size());
        // The key is stored as an offset within the line, so it remains valid for the copy in the
        // arena once the reader moves on.
        entries_.push_back({key.prefix, arenaUsed_, line.size(),
                            static_cast<size_t>(key.bytes.data() - line.data()), key.bytes.size()});
        arenaUsed_ += line.size();
        // Key bytes count a second time although the arena stores them once: a 100-byte line with
        // a 20-byte key adds 120. In mssql mode each line therefore counts double.
        collected += line.size() + key.bytes.size();
    }
    input_.Close();
    return kExitOk;
}

int Sorter::CreateTempFile(std::string* path, Writer& w) {
    // Never through a name someone planted: an existing name, a symlink
    // included, is skipped.
    for (;;) {
        *path =
            tempDir + "/temp-" + std::to_string(::getpid()) + "-" + std::to_string(tempFileIndex++);
        int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            // Registered as soon as it exists, so it is removed even when the writer gets no
            // buffer.
            tempFiles.push_back(*path);
            if (!w.Adopt(fd)) {
                std::printf("Can't create output temporal file %s.\n", path->c_str());
                return kExitTemp;
            }
            return kExitOk;
        }
        // The index has already advanced, so the next attempt uses a new name. Other errors, such
        // as a missing folder, would recur and end the run.
        if (errno == EEXIST || errno == ELOOP) continue;
        std::printf("Can't create output temporal file %s.\n", path->c_str());
        return kExitTemp;
    }
}

void Sorter::write_memory_tree(Writer& w) {
    for (const Entry& e : entries_) w.Line(EntryLine(e));
}

int Sorter::dump_temporal_file() {
    std::string path;
    Writer w;
    int rc = CreateTempFile(&path, w);
    if (rc != kExitOk) return rc;
    SortBatch();
    if (debug_ != nullptr) {
        std::fprintf(debug_, "dump_temporal_file: %zu lines to %s\n", entries_.size(),
                     path.c_str());
    }
    write_memory_tree(w);
    // Only after writing, since the lines written are views into the arena.
    ClearBatch();
    // Write failures inside write_memory_tree are not returned there; they surface here.
    if (!w.Close()) {
        std::printf("Can't write output temporal file %s.\n", path.c_str());
        return kExitTemp;
    }
    return kExitOk;
}

int Sorter::sort_finish() {
    // Written aside and renamed over the output only when whole: the output
    // may be the input, and a kill or a second run must never cut it.
    qor::ReplacingFile target;
    Writer output;
    // The writer shares the descriptor of target's stream but does not own it, so output.Close()
    // flushes and leaves the file open for Commit.
    if (target.Open(out.c_str(), 0640) != 0 || !output.Adopt(::fileno(target.stream()), false)) {
        std::printf("Can't create out file %s.\n", out.c_str());
        std::printf("A problem occurred finishing the sorting.\n");
        return kExitOutput;
    }
    SortBatch();
    int rc = kExitOk;
    // Without temporary files the batch holds the whole input, and no merge is needed.
    if (!tempFiles.empty()) {
        rc = merge_sort_temporal_files(output);
    } else {
        if (debug_ != nullptr) std::fputs("sort_finish: writing the tree\n", debug_);
        write_memory_tree(output);
    }
    ClearBatch();
    // The order matters: Commit runs only after the sort succeeded and the last buffer was
    // written. On any failure the old output is not replaced. A kExitTemp result has already
    // printed its message and passes through to the return.
    if (rc == kExitOutput || (rc == kExitOk && (!output.Close() || target.Commit() != 0))) {
        std::printf("Can't write out file %s.\n", out.c_str());
        std::printf("A problem occurred finishing the sorting.\n");
        return kExitOutput;
    }
    if (debug_ != nullptr) std::fputs("sort_finish: done\n", debug_);
    return rc;
}

int Sorter::merge_sort_temporal_files(Writer& output) {
    // A copy, because tempFiles gains and loses names during the rounds.
    std::vector<std::string> list = tempFiles;
    while (list.size() > static_cast<size_t>(kMaxOpenFiles)) {
        if (debug_ != nullptr) {
            std::fprintf(debug_, "merge_sort_temporal_files: %zu files\n", list.size());
        }
        std::vector<std::string> next;
        // Only full groups are merged in a round. If kMaxOpenFiles were 10, 25 files would give
        // full = 20: two merged files plus five left over make seven, few enough for the final
        // merge.
        size_t full = list.size() / kMaxOpenFiles * kMaxOpenFiles;
        for (size_t g = 0; g < full; g += kMaxOpenFiles) {
            std::vector<std::string> group(list.begin() + g, list.begin() + g + kMaxOpenFiles);
            std::string path;
            Writer w;
            int rc = CreateTempFile(&path, w);
            if (rc != kExitOk) return rc;
            // The batch in memory stays out of these rounds; it holds the latest lines and joins
            // only the final merge, as the last source.
            rc = merge_sort_queue(group, false, w, path);
            if (rc != kExitOk && rc != kWriteFailed) return rc;
            if (rc == kWriteFailed || !w.Close()) {
                std::printf("Can't write output temporal file %s.\n", path.c_str());
                return kExitTemp;
            }
            // The inputs go only once the merged file is written and closed, which limits the disk
            // space used. Dropping their names keeps tempFiles to what still exists.
            for (const std::string& f : group) {
                ::unlink(f.c_str());
                tempFiles.erase(std::find(tempFiles.begin(), tempFiles.end(), f));
            }
            next.push_back(path);
        }
        // Leftovers follow the merged files, so the list still runs from the earliest input to the
        // latest.
        next.insert(next.end(), list.begin() + full, list.end());
        list = std::move(next);
    }
    int rc = merge_sort_queue(list, true, output, out);
    // merge_sort_queue cannot tell a temporary target from the output, so the caller turns
    // kWriteFailed into the matching exit code.
    return rc == kWriteFailed ? kExitOutput : rc;
}

// A source of the merge: a temporary file, or the batch in memory as the last one.
struct Source {
    LineReader reader;
    std::string_view line;
    // Refers to the text of line, so the two are replaced together.
    Key key;
    size_t next = 0;  // batch: index of the next entry
    bool tree = false;
};

int Sorter::merge_sort_queue(const std::vector<std::string>& files, bool includeTree, Writer& w,
                             const std::string& target) {
    if (debug_ != nullptr) {
        std::fprintf(debug_,
                     "merge_sort_queue: merging on queue '%s', number entries %d, file %p, "
                     "include tree %d\n",
                     target.c_str(), static_cast<int>(files.size()), static_cast<void*>(&w),
                     includeTree ? 1 : 0);
    }
    // Sized once and never changed, so indexes in the heap keep naming the same source. With
    // includeTree, entries_ must already be sorted.
    std::vector<Source> sources(files.size() + (includeTree ? 1 : 0));
    // Advances source s; false at its end. *rc is set on a failure.
    auto advance = [&](size_t s, int* rc) {
        Source& src = sources[s];
        if (src.tree) {
            if (src.next >= entries_.size()) return false;
            const Entry& e = entries_[src.next++];
            src.line = EntryLine(e);
            src.key = EntryKey(e);
            return true;
        }
        LineReader::Result r = src.reader.Next(&src.line);
        if (r == LineReader::kEnd) return false;
        if (r != LineReader::kLine) {
            std::printf("Read error on %s.\n", files[s].c_str());
            *rc = kExitTemp;
            return false;
        }
        // Temporary files hold only the lines, so the key is extracted again.
        src.key = KeyOf(src.line);
        return true;
    };
    // Heap of live sources ordered by (key, source index): ties go to the
    // earlier file, and every file comes before the batch.
    std::vector<size_t> heap;
    auto less = [&](size_t a, size_t b) {
        int c = Compare(sources[a].key, sources[b].key);
        // The index breaks ties, which makes the merge stable as long as files are passed in input
        // order.
        return c != 0 ? c < 0 : a < b;
    };
    int rc = kExitOk;
    for (size_t s = 0; s < sources.size(); ++s) {
        if (s < files.size()) {
            if (!sources[s].reader.Open(files[s].c_str())) {
                std::printf("Cannot open file %s for merging.\n", files[s].c_str());
                return kExitTemp;
            }
            if (!advance(s, &rc)) {
                if (rc != kExitOk) return rc;
                // A temporary file is written from at least one line, so an empty one is treated
                // as an error; an empty batch below is simply left out.
                std::printf("Cannot read first line from file %s.\n", files[s].c_str());
                return kExitTemp;
            }
        } else {
            sources[s].tree = true;
            if (!advance(s, &rc)) continue;
        }
        heap.push_back(s);
    }
    // Restores the smallest-first heap below i by swapping with the smaller child, at 2i + 1 or 2i
    // + 2, until neither child is smaller.
    auto siftDown = [&](size_t i) {
        const size_t n = heap.size();
        for (;;) {
            size_t l = 2 * i + 1;
            if (l >= n) return;
            size_t m = l + 1 < n && less(heap[l + 1], heap[l]) ? l + 1 : l;
            if (!less(heap[m], heap[i])) return;
            std::swap(heap[m], heap[i]);
            i = m;
        }
    };
    // Builds the heap from the last parent up to the root: with five sources, i takes 1, then 0.
    // The decrement inside the test keeps the unsigned index from passing zero.
    for (size_t i = heap.size() / 2; i-- > 0;) siftDown(i);
    while (!heap.empty()) {
        size_t s = heap[0];
        // Must come before advance, which replaces the line of this source.
        w.Line(sources[s].line);
        if (w.failed()) return kWriteFailed;
        if (!advance(s, &rc)) {
            if (rc != kExitOk) return rc;
            // An exhausted source gives its place at the root to the last one. When it was the
            // only one, the heap becomes empty and siftDown(0) returns at once.
            heap[0] = heap.back();
            heap.pop_back();
        }
        siftDown(0);
    }
    return kExitOk;
}

// "temp-<pid>-<k>" files of ours whose run is gone (killed): a later run
// removes them, so leftovers never pile up.
void Sorter::RemoveDeadRunsTempFiles() const {
    // An empty folder name opens nothing.
    if (!tempDir.empty()) RemoveDeadRunFiles(tempDir.c_str(), "temp-", '-', RunFileTail::kDigits);
}

void Sorter::RemoveTempFiles() {
    // Results are ignored, so a file already gone does no harm.
    for (const std::string& f : tempFiles) ::unlink(f.c_str());
    tempFiles.clear();
}

}  // namespace

int Run(int argc, char** argv) {
    Sorter sorter;
    int rc = sorter.Main(argc, argv);
    // Pushes out the messages before sorter's destructor removes the remaining temporary files.
    std::fflush(stdout);
    return rc;
}

}  // namespace qor::braxile
