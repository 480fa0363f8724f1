#include "tools/fenwil/fenwillib.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "foundation/runtime/qorfile.h"
#include "tools/common/linereader.h"

namespace {

bool isLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool startsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads the parts of a date from left to right.
class DateParser {
  public:
    DateParser(const char* s, size_t n, FILE* messages) : s_(s), n_(n), messages_(messages) {}

    bool skipAlpha() {
        size_t start = i_;
        while (i_ < n_ && isLetter(s_[i_])) ++i_;
        return i_ > start;
    }
    bool parseMonth(int* month) {
        size_t start = i_;
        while (i_ < n_ && i_ - start < 3 && isLetter(s_[i_])) ++i_;
        std::string_view word(s_ + start, i_ - start);
        for (int m = 0; m < 12; ++m) {
            if (word == kMonths[m]) {
                *month = m;
                return true;
            }
        }
        return false;
    }
    bool Blank() { return Char(' '); }
    bool Char(char c) {
        if (i_ >= n_ || s_[i_] != c) return false;
        ++i_;
        return true;
    }
    bool parseNumber(size_t maxDigits, int* value) {
        size_t start = i_;
        int v = 0;
        while (i_ < n_ && i_ - start < maxDigits && isDigit(s_[i_])) v = v * 10 + (s_[i_++] - '0');
        if (i_ == start) {
            if (messages_ != nullptr) {
                std::fprintf(messages_,
                             "Unable to parse number, no digits found at pos %d in string ",
                             static_cast<int>(i_));
                std::fwrite(s_, 1, n_, messages_);
            }
            return false;
        }
        *value = v;
        return true;
    }
    // A number of at most digits digits within [low, high]; *bad is set
    // when it is out of range, for the caller's message.
    bool Ranged(size_t digits, int low, int high, int* value, bool* bad) {
        if (!parseNumber(digits, value)) return false;
        *bad = *value < low || *value > high;
        return !*bad;
    }
    bool parseDay(int* v) {
        bool bad = false;
        if (Ranged(2, 1, 31, v, &bad)) return true;
        if (bad && messages_ != nullptr) {
            std::fprintf(messages_, "The value %d is incorrect for the day of the month.\n", *v);
        }
        return false;
    }
    bool parseHours(int* v) {
        bool bad = false;
        if (Ranged(2, 0, 23, v, &bad)) return true;
        if (bad && messages_ != nullptr) {
            std::fprintf(messages_, "The value %d is incorrect for an hour.\n", *v);
        }
        return false;
    }
    bool parseMinutes(int* v) {
        bool bad = false;
        if (Ranged(2, 0, 59, v, &bad)) return true;
        if (bad && messages_ != nullptr) {
            std::fprintf(messages_, "The value %d is incorrect for the minutes in an hour.\n", *v);
        }
        return false;
    }
    bool parseSeconds(int* v) {
        bool bad = false;
        if (Ranged(2, 0, 59, v, &bad)) return true;
        if (bad && messages_ != nullptr) {
            std::fprintf(messages_, "The value %d is incorrect for the seconds in a minute.\n", *v);
        }
        return false;
    }
    bool parseYear(int* v) {
        bool bad = false;
        if (Ranged(4, 1970, 9999, v, &bad)) return true;
        if (bad && messages_ != nullptr) {
            std::fprintf(messages_, "The value %d is incorrect for a year.\n", *v);
        }
        return false;
    }

  private:
    const char* s_;
    size_t n_;
    size_t i_ = 0;
    FILE* messages_;
};

bool sameClock(const std::tm& a, const std::tm& b) {
    return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday &&
           a.tm_hour == b.tm_hour && a.tm_min == b.tm_min && a.tm_sec == b.tm_sec;
}

// Local time of the given clock fields. Where a fall-back shows the same
// clock twice, the earlier moment is taken, so a date always reads back as
// the same moment and consecutive windows meet exactly.
time_t localMoment(const std::tm& fields) {
    time_t best = -1;
    bool found = false;
    for (int dst : {0, 1}) {
        std::tm t = fields;
        t.tm_isdst = dst;
        time_t v = std::mktime(&t);
        std::tm back{};
        if (v == -1 || localtime_r(&v, &back) == nullptr || !sameClock(back, fields)) continue;
        if (!found || v < best) best = v;
        found = true;
    }
    if (found) return best;
    std::tm t = fields;
    t.tm_isdst = -1;
    return std::mktime(&t);
}

long gmtOffset(time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm.tm_gmtoff;
}

// The moment that the text of t reads back as.
time_t readBack(time_t t) {
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr) return t;
    return localMoment(tm);
}

// End of the window for the real time r. During the first pass of a clock
// hour that a fall-back repeats, events written later carry earlier stamps;
// the end is held at the start of that hour so that the next run still
// finds them.
time_t windowEnd(time_t r) {
    time_t end = readBack(r);
    constexpr time_t kLookAhead = 3 * 3600;
    long off = gmtOffset(r);
    if (gmtOffset(r + kLookAhead) >= off) return end;
    time_t lo = r, hi = r + kLookAhead;  // offset(lo) == off > offset(hi)
    while (hi - lo > 1) {
        time_t mid = lo + (hi - lo) / 2;
        (gmtOffset(mid) < off ? hi : lo) = mid;
    }
    // Just before the first clock time that comes again.
    time_t repeatStart = hi - (off - gmtOffset(hi));
    if (r >= repeatStart) end = std::min(end, repeatStart - 1);
    return end;
}

}  // namespace

int gettime(const char* line, size_t length, time_t* when, FILE* messages) {
    DateParser p(line, length, messages);
    std::tm tm{};
    int month = 0, day = 0, hour = 0, minute = 0, second = 0, year = 0;
    if (!p.skipAlpha() || !p.Blank() || !p.parseMonth(&month) || !p.Blank()) return -1;
    p.Blank();  // a day below 10 may stand after a second blank
    if (!p.parseDay(&day) || !p.Blank() || !p.parseHours(&hour) || !p.Char(':') ||
        !p.parseMinutes(&minute) || !p.Char(':') || !p.parseSeconds(&second) || !p.Blank() ||
        !p.parseYear(&year)) {
        return -1;
    }
    tm.tm_year = year - 1900;
    tm.tm_mon = month;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    time_t t = localMoment(tm);
    if (t == -1) return -1;
    *when = t;
    return 0;
}

namespace qor::fenwil {
namespace {

const char kUsage[] =
    "Usage\nfenwil [-i inf-file [-d debugfile]] -logdir /path/to/oracle/logs -o out-file -orig "
    "orig-out-file\n";

bool isEmptyLine(std::string_view line) {
    return line == "\n";
}

// The letters and digits after the blanks at the start of s.
std::string alnumAfterBlanks(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t start = i;
    while (i < s.size() && (isLetter(s[i]) || isDigit(s[i]))) ++i;
    return std::string(s.substr(start, i - start));
}

// The next line of in, newline included, into *line; false at the end or on
// a read error.
bool nextLine(qor::LineReader& in, std::string* line) {
    std::string_view cut;
    if (in.Next(&cut) != qor::LineReader::kLine) return false;
    line->assign(in.Raw());
    return true;
}

std::string ctimeText(time_t t) {
    char buf[64];
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr || asctime_r(&tm, buf) == nullptr) return "?\n";
    return buf;
}

// "%Y-%m-%d %H:%M:%S" (the same as "%Y-%m-%d %T") in local time.
std::string stampText(time_t t) {
    char buf[64];
    std::tm tm{};
    localtime_r(&t, &tm);
    size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return std::string(buf, n);
}

// Keeps at most kMaxLine characters, the last of them a newline.
void capLine(std::string* s) {
    if (s->size() > kMaxLine) s->resize(kMaxLine - 1);
    if (s->empty() || s->back() != '\n') *s += '\n';
}

class Fenwil {
  public:
    Fenwil(FILE* out, FILE* err) : msg_(out), err_(err) {}
    ~Fenwil() {
        if (debug_ != nullptr) (void)debugTarget_.Commit();
    }
    int Main(int argc, char** argv, time_t now);

  private:
    int process_opts(int argc, char** argv);
    int init(time_t now);
    bool process_logs();
    void process_file(const std::string& path);
    bool processEvents(qor::LineReader& in, std::string& line, const std::string& instance,
                       const std::string& header);
    bool AddHeader(std::string* header, const std::string& line, const char* step);
    bool Put(FILE* f, std::string_view s, const char* failure);
    int finish(bool ok);
    void StoreEnd();

    FILE* msg_;
    FILE* err_;
    std::string logdir_, out_, orig_, in_, debug_path_;
    bool haveLogdir_ = false, haveOut_ = false, haveOrig_ = false, haveIn_ = false,
         haveDebug_ = false;
    // Both outputs are written aside and put in place only after a whole run.
    qor::ReplacingFile outTarget_, origTarget_, debugTarget_;
    FILE* outFile_ = nullptr;
    FILE* origFile_ = nullptr;
    FILE* debug_ = nullptr;
    time_t begin_ = 0, end_ = 0;
    bool writeError_ = false;
    bool readError_ = false;  // an audit file that exists could not be read
};

int Fenwil::process_opts(int argc, char** argv) {
    struct Row {
        const char* name;
        std::string* value;
        bool* given;
    } rows[] = {{"-logdir", &logdir_, &haveLogdir_},
                {"-o", &out_, &haveOut_},
                {"-orig", &orig_, &haveOrig_},
                {"-i", &in_, &haveIn_},
                {"-d", &debug_path_, &haveDebug_}};
    auto usage = [this] {
        std::fflush(msg_);
        std::fputs(kUsage, err_);
        return kExitUsage;
    };
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "-?") == 0 || std::strcmp(arg, "-h") == 0) return usage();
        const Row* row = nullptr;
        for (const Row& r : rows) {
            if (std::strcmp(arg, r.name) == 0) row = &r;
        }
        if (row != nullptr) {
            if (i + 1 >= argc) return usage();
            *row->value = argv[++i];
            *row->given = true;
        } else if (arg[0] == '-') {
            std::fprintf(msg_, "Unknown option: %s\n", arg);
            return usage();
        } else {
            std::fprintf(msg_, "Unknown command: %s\n", arg);
            return usage();
        }
    }
    if (haveLogdir_) std::fprintf(msg_, "Option logdir=%s\n", logdir_.c_str());
    if (haveOut_) std::fprintf(msg_, "Option out=%s\n", out_.c_str());
    if (haveIn_) std::fprintf(msg_, "Option in=%s\n", in_.c_str());
    if (haveOrig_) std::fprintf(msg_, "Option orig=%s\n", orig_.c_str());
    if (haveDebug_) std::fprintf(msg_, "Option debug=%s\n", debug_path_.c_str());
    if (!haveLogdir_ || !haveOut_ || !haveOrig_) return usage();
    return kExitOk;
}

int Fenwil::init(time_t now) {
    if (outTarget_.Open(out_.c_str(), 0640) != 0) {
        std::fprintf(msg_, "Can't create out file %s.\n", out_.c_str());
        std::fputs("Can't initialize.\n", msg_);
        return kExitInit;
    }
    outFile_ = outTarget_.stream();
    if (origTarget_.Open(orig_.c_str(), 0640) != 0) {
        std::fprintf(msg_, "Can't create out file (original) %s.\n", orig_.c_str());
        std::fputs("Can't initialize.\n", msg_);
        return kExitInit;
    }
    origFile_ = origTarget_.stream();
    end_ = windowEnd(now - 60);
    bool haveBegin = false;
    if (haveIn_) {
        if (qor::File f = qor::OpenForReading(in_.c_str())) {
            char first[32];
            if (std::fgets(first, sizeof first, f.get()) != nullptr &&
                gettime(first, std::strlen(first), &begin_, msg_) == 0) {
                haveBegin = true;
            }
        }
    }
    if (haveDebug_) {
        // The trace is kept whatever the run's outcome (see finish).
        if (debugTarget_.Open(debug_path_.c_str(), 0640) == 0) debug_ = debugTarget_.stream();
        if (debug_ == nullptr) {
            std::fprintf(msg_, "Can't create debug tracing file %s\n", debug_path_.c_str());
            std::fputs("Can't initialize.\n", msg_);
            return kExitInit;
        }
    }
    // Without a usable state: from the start (UTC) of the day before the end's day.
    if (!haveBegin) begin_ = ((end_ - 86400) / 86400) * 86400;
    std::fprintf(msg_, "begin-time: %s", ctimeText(begin_).c_str());
    std::fprintf(msg_, "end-time  : %s", ctimeText(end_).c_str());
    return kExitOk;
}

bool Fenwil::Put(FILE* f, std::string_view s, const char* failure) {
    if (writeError_) return false;
    if (!s.empty() && std::fwrite(s.data(), 1, s.size(), f) != s.size()) {
        std::fputs(failure, msg_);
        writeError_ = true;
        return false;
    }
    return true;
}

// A header over kMaxHeader (a huge line, binary data) makes the file
// malformed: it is skipped with the message, and the run goes on.
bool Fenwil::AddHeader(std::string* header, const std::string& line, const char* step) {
    if (header->size() + line.size() > kMaxHeader) {
        std::fprintf(msg_, "  ERROR: unable to write to header buffer%s, header too large?.\n",
                     step);
        return false;
    }
    *header += line;
    return true;
}

bool Fenwil::process_logs() {
    DIR* dir = ::opendir(logdir_.c_str());
    if (dir == nullptr) {
        std::fprintf(msg_, "Can't open log directory %s, nothing collected.\n", logdir_.c_str());
        return false;
    }
    // Sorted, so that runs are reproducible.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir)) names.emplace_back(e->d_name);
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        if (name == "." || name == "..") continue;
        std::string path = logdir_ + "/" + name;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            std::fprintf(msg_, "Can't process logfile %s.\n", path.c_str());
            // Gone since the listing: nothing to collect. Any other failure
            // could hide events: the run fails and the state stays.
            if (errno == ENOENT) continue;
            return false;
        }
        if (!S_ISREG(st.st_mode) || st.st_mtime < begin_) continue;
        process_file(path);
        if (readError_) return false;
        if (!writeError_ && (std::fflush(outFile_) != 0 || std::fflush(origFile_) != 0)) {
            writeError_ = true;
        }
        if (writeError_) {
            std::fputs("Write error occurred, abort collect.\n", msg_);
            return false;
        }
    }
    return true;
}

void Fenwil::process_file(const std::string& path) {
    // An audit file that cannot be read fails the run: skipping it would move
    // the state past its events, which would never be collected.
    qor::File f = qor::OpenForReading(path.c_str());
    if (!f) {
        std::fprintf(msg_, "Can't process logfile %s.\n", path.c_str());
        readError_ = true;
        return;
    }
    struct ReadCheck {
        Fenwil* self;
        FILE* f;
        const std::string& path;
        ~ReadCheck() {
            if (std::ferror(f) != 0) {
                std::fprintf(self->msg_, "Can't process logfile %s.\n", path.c_str());
                self->readError_ = true;
            }
        }
    } check{this, f.get(), path};
    std::fprintf(msg_, "Processing file: '%s'\n", path.c_str());
    qor::LineReader in(f.get());
    std::string line;
    if (!nextLine(in, &line)) {
        std::fprintf(msg_, "  Empty file %s, skipping file\n", path.c_str());
        return;
    }
    if (!startsWith(line, "Audit file")) {
        std::fprintf(msg_, "  File %s is an incorrect logfile (1), skipping this file.\n",
                     path.c_str());
        return;
    }
    std::string firstHeader;
    for (bool first = true;; first = false) {
        std::string header;
        if (!AddHeader(&header, line, "")) return;
        // getInstance: up to the "Instance name:" line.
        std::string instance;
        for (;;) {
            if (nextLine(in, &line)) {
                if (!AddHeader(&header, line, " while getting the instance")) return;
                if (!startsWith(line, "Instance name:")) continue;
                instance = alnumAfterBlanks(std::string_view(line).substr(14));
                if (!instance.empty()) break;
            }
            std::fprintf(msg_,
                         first ? "Can't get `Instance name'. Incorrect log file %s. Skip this "
                                 "file...\n"
                               : "Can't get `Instance name'. Incorrect last part of log file "
                                 "%s. Skip last part of this file...\n",
                         path.c_str());
            return;
        }
        // detectDateTime: up to the first date line.
        for (;;) {
            if (!nextLine(in, &line)) {
                std::fprintf(msg_,
                             first ? "Can't get `datetime entry'. Incorrect log file %s. Skip "
                                     "this file...\n"
                                   : "Can't get `datetime entry'. Incorrect last part of the log "
                                     "file %s. . Skip last part of this file...\n",
                             path.c_str());
                return;
            }
            time_t when = 0;
            if (gettime(line.data(), line.size(), &when, msg_) == 0) break;
            if (startsWith(line, instance)) {
                std::string renamed =
                    alnumAfterBlanks(std::string_view(line).substr(instance.size()));
                if (!renamed.empty()) instance = renamed;
            }
            if (!AddHeader(&header, line, " while parsing date time")) return;
        }
        // The first section's header stands for the later sections too.
        if (first) firstHeader = header;
        if (!processEvents(in, line, instance, firstHeader)) return;
        if (!startsWith(line, "Audit file")) return;
    }
}

// Events of one section, from its first date line (in line). false when the
// file has ended (or a write failed); else line holds the line that ended the section.
bool Fenwil::processEvents(qor::LineReader& in, std::string& line, const std::string& instance,
                           const std::string& header) {
    auto endOfFile = [this] {
        std::fputs("  End of file reached! Break out of events loop.\n", msg_);
        return false;
    };
    bool headerWritten = false;
    for (;;) {
        if (isEmptyLine(line)) {
            std::fputs("Expected datetime entry, but buffer is empty.\n", msg_);
            return true;
        }
        time_t t = 0;
        if (gettime(line.data(), line.size(), &t, msg_) != 0) {
            std::fputs("Invalid timestamp.\n", msg_);
            return true;
        }
        // An event after the end waits for the next run. It does not end the
        // section: after a fall-back, later events carry earlier stamps.
        if (t > end_ || t <= begin_) {
            if (debug_ != nullptr) {
                std::fprintf(debug_,
                             t > end_ ? "  Skipping line (event timestamp %s after collect end "
                                        "time.)\n"
                                      : "  Eventtimestamp too old!, skipping event with time %s.\n",
                             stampText(t).c_str());
            }
            do {
                if (!nextLine(in, &line)) return endOfFile();
            } while (!isEmptyLine(line));
            if (!nextLine(in, &line)) return endOfFile();
            continue;
        }
        std::string dateLine = line;
        std::vector<std::string> body;
        bool ended = false;  // by its empty line
        bool eof = false;
        for (;;) {
            if (!nextLine(in, &line)) {
                eof = true;
                break;
            }
            if (isEmptyLine(line)) {
                ended = true;
                break;
            }
            body.push_back(line);
        }
        if (body.empty()) {
            std::fputs("  Event not complete. Break out of events loop.\n", msg_);
            return !eof;
        }
        if (!headerWritten) {
            Put(origFile_, header,
                "  ERROR: unable to write to the original outfile while writing the header, disk "
                "full?.\n");
            headerWritten = true;
        }
        Put(origFile_, dateLine,
            "  ERROR: unable to write to the original outfile while processing events (1), disk "
            "full?.\n");
        for (const std::string& l : body) {
            Put(origFile_, l,
                "  ERROR: unable to write to the original outfile while processing events (2), "
                "disk full?.\n");
        }
        if (ended) {
            Put(origFile_, line,
                "  ERROR: unable to write to the original outfile while processing events (3), "
                "disk full?.\n");
        }
        // The event text: LENGTH takes the next line along; an ACTION event
        // takes every line up to its empty line; lines join with one blank.
        std::string text = body[0];
        size_t k = 1;
        auto join = [&text](const std::string& next) {
            if (!text.empty() && text.back() == '\n') text.pop_back();
            text += ' ';
            text += next;
        };
        bool length = startsWith(text, "LENGTH");
        if (length && k < body.size()) join(body[k++]);
        if (startsWith(text, "ACTION :") ||
            (length && text.find("ACTION :") != std::string::npos)) {
            while (k < body.size()) join(body[k++]);
        }
        capLine(&text);
        std::string event = "TIME: \"" + stampText(t) + "\" INSTANCE: \"" + instance + "\" " + text;
        capLine(&event);
        Put(outFile_, event,
            "  ERROR: unable to write to the outfile while processing events, disk full?.\n");
        if (writeError_ || eof) return eof ? endOfFile() : false;
        if (!nextLine(in, &line)) return endOfFile();
    }
}

// Writes the end time into the state file whole or not at all.
void Fenwil::StoreEnd() {
    const std::string text = ctimeText(end_);
    bool wrote = true;
    const int rc = qor::ReplaceFile(in_.c_str(), 0640, [&](FILE* f) {
        wrote = std::fwrite(text.data(), 1, text.size(), f) == text.size();
        return wrote;
    });
    if (rc == 0) return;
    if (wrote && rc != ECANCELED && rc != ENOSPC && rc != EDQUOT && rc != EIO) {
        std::fprintf(msg_,
                     "An error occured while storing the end-date: unable to openfile %s for "
                     "writing.\n",
                     in_.c_str());
    } else {
        std::fprintf(msg_,
                     "An error occured while storing the end-date: unable to writeto file %s, disk "
                     "full?.\n",
                     in_.c_str());
    }
}

int Fenwil::finish(bool ok) {
    outFile_ = origFile_ = nullptr;
    if (ok && (outTarget_.Commit() != 0 || origTarget_.Commit() != 0)) {
        std::fputs("Write error occurred, abort collect.\n", msg_);
        ok = false;
    }
    outTarget_.Discard();
    origTarget_.Discard();
    if (debug_ != nullptr) (void)debugTarget_.Commit();
    debug_ = nullptr;
    if (ok) {
        if (haveIn_) {
            StoreEnd();
        } else {
            std::fputs("Don't store the end-date because no file was defined for it.\n", msg_);
        }
        return kExitOk;
    }
    // Only files: an output such as /dev/full stays where it is.
    bool removed = true;
    for (const std::string* path : {&out_, &orig_}) {
        struct stat st {};
        if (::lstat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (std::remove(path->c_str()) != 0) {
            std::fprintf(msg_, "Unable to remove file %s\n", path->c_str());
            removed = false;
        }
    }
    if (removed) std::fputs("Removed temporary files.\n", msg_);
    std::fputs("A problem occurred while processing the logfiles.\n", msg_);
    return kExitCollect;
}

int Fenwil::Main(int argc, char** argv, time_t now) {
    int rc = process_opts(argc, argv);
    if (rc != kExitOk) return rc;
    rc = init(now);
    if (rc != kExitOk) return rc;
    return finish(process_logs());
}

}  // namespace

int Run(int argc, char** argv, const Clock& clock, FILE* out, FILE* err) {
    if (clock.timeZone != nullptr) ::setenv("TZ", clock.timeZone, 1);
    ::tzset();
    Fenwil fenwil(out, err);
    int rc = fenwil.Main(argc, argv, clock.now);
    std::fflush(out);
    return rc;
}

}  // namespace qor::fenwil
