/*
 * Turns numbered messages into finished log lines, using texts read from a binary catalogue.
 * QORMsgFileFind chooses a path and QORMsgFileOpen loads the offset table into g_cat. QORMsgGetStr
 * then reads a text on first use and hangs it on its descriptor, and formatText replaces the
 * marker bytes with arguments. One catalogue is open at a time, and closing it frees the cached
 * texts, so pointers from QORMsgGetStr end there. Formatted results are separate copies that
 * belong to the caller.
 */
#include "foundation/runtime/qormsg.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "foundation/runtime/qorcoding.h"
#include "foundation/runtime/qormem.h"
#include "foundation/runtime/qorsys.h"
#include "foundation/runtime/qortime.h"

namespace {

// QORMsgGetStr cuts at this length: a 5000-byte text is kept as its first 4094 bytes.
constexpr size_t kMaxText = 4094;     // longest text taken from the file
constexpr size_t kFormatRoom = 2048;  // formatted result, NUL included
constexpr uint64_t kTableStart = 16;  // header (12) + count (4)

struct Catalogue {
    FILE* file = nullptr;
    uint64_t size = 0;
    uint32_t count = 0;
    // Message i spans offsets[i] to offsets[i + 1]; the extra entry gives the last message its
    // end.
    uint32_t* offsets = nullptr;         // count + 1 entries, host order
    // These pointers are followed again at close, so a descriptor must outlive the catalogue it
    // was read from.
    std::vector<QOR_MSG_DESCR*> cached;  // descriptors holding a text
};

Catalogue g_cat;

bool g_found = false;
std::string g_foundPath;

// Ends the process; a parent sees exit(-1) as status 255.
[[noreturn]] void fatalTable(const char* path) {
    std::fprintf(stderr,
                 "Fatal error: not enough memory to read message table %s, or the message "
                 "table is invalid\n",
                 path);
    std::exit(-1);
}

// Reads exactly n bytes at an absolute offset, repeating after short reads. A false result may
// leave buf partly filled. Needs g_cat.file to be set.
bool readAt(uint64_t offset, void* buf, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t r = pread(fileno(g_cat.file), static_cast<char*>(buf) + done, n - done,
                          static_cast<off_t>(offset + done));
        if (r < 0 && errno == EINTR) continue;
        // Zero means the file ended before n bytes were read, which counts as a failure just like
        // an error.
        if (r <= 0) return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

// Hands text over to the descriptor and records it for QORMsgFileClose, which frees it with
// QOR_FREE; a string literal must go through cacheCopy instead.
const char* cache(QOR_MSG_DESCR* descr, char* text) {
    descr->text = text;
    g_cat.cached.push_back(descr);
    return text;
}

const char* cacheCopy(QOR_MSG_DESCR* descr, const char* text) {
    char* copy = qor_strdup(text);
    // Without memory the caller still gets the fixed text, but nothing is cached, so the next call
    // tries again.
    if (copy == nullptr) return text;
    return cache(descr, copy);
}

// Output buffer of the formatter: keeps one byte for the NUL.
struct Out {
    char buf[kFormatRoom];
    size_t len = 0;

    // Appends what fits below limit and drops the rest. Testing len first matters, because limit -
    // len is unsigned and would wrap if an earlier call with a higher limit had gone past this
    // one.
    void Put(const char* s, size_t n, size_t limit) {
        if (len >= limit) return;
        if (n > limit - len) n = limit - len;
        std::memcpy(buf + len, s, n);
        len += n;
    }
    void Put(const char* s, size_t n) { Put(s, n, kFormatRoom - 1); }
    void Put(const char* s) { Put(s, std::strlen(s)); }
};

void putLocalTime(Out& out, time_t t) {
    char text[128];
    out.Put(text, QORLocalTimeText(t, text, sizeof text));
}

// The descriptor's type, not a.kind, selects the field to read, so callers must have filled the
// field that belongs to that type. An unknown type adds nothing.
void putArg(Out& out, int type, const QORMsgArg& a) {
    char num[64];
    switch (type) {
        case QOR_MSG_TYPE_TEXT:
            // A text parameter leaves 2 bytes of the buffer free.
            if (a.text == nullptr)
                out.Put("<null>", 6, kFormatRoom - 2);
            else
                out.Put(a.text, std::strlen(a.text), kFormatRoom - 2);
            break;
        case QOR_MSG_TYPE_INT:
        case QOR_MSG_TYPE_INT2:
            std::snprintf(num, sizeof num, "%d", static_cast<int>(a.integer));
            out.Put(num);
            break;
        case QOR_MSG_TYPE_DOUBLE:
            // Six decimals, so 2.5 becomes "2.500000"; a number needing more than 63 characters is
            // cut by snprintf.
            std::snprintf(num, sizeof num, "%f", a.real);
            out.Put(num);
            break;
        case QOR_MSG_TYPE_TIME:
            putLocalTime(out, static_cast<time_t>(a.integer));
            break;
        case QOR_MSG_TYPE_TIMEVAL:
            if (a.timeval != nullptr) {
                char text[128];
                if (TimeValPrintTime(0, a.timeval, nullptr, text, sizeof text) == 0) out.Put(text);
            }
            break;
        default:
            break;
    }
}

// Fixed error texts and formatted lines both pass through this copy, so the caller can release any
// result with QOR_FREE. Null means there was no memory.
char* resultText(const char* text, size_t len) {
    char* r = static_cast<char*>(QOR_MALLOC(len + 1));
    if (r == nullptr) return nullptr;
    std::memcpy(r, text, len);
    r[len] = '\0';
    return r;
}

char* resultText(const char* text) {
    return resultText(text, std::strlen(text));
}

// Substitutes marker bytes by hand: the text is never a printf format.
char* formatText(QOR_MSG_DESCR* descr, const QORMsgArg* args) {
    const char* text = QORMsgGetStr(descr);
    // Null also comes back when memory for the text ran out, and that case gives the same "not
    // found" line.
    if (text == nullptr) return resultText(QOR_MSG_NOT_FOUND);
    Out out;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
        // Bytes are compared unsigned, so 128 to 255 count as plain text. The loop stops at 0,
        // which leaves 1 to 8 as markers.
        if (*p > QOR_MSG_MAX_PARAMS) {
            out.Put(reinterpret_cast<const char*>(p), 1);
            continue;
        }
        int k = *p;
        // A marker beyond the descriptor's parameters discards everything built so far: marker 3
        // with two parameters yields only the error text.
        if (k > descr->paramCount) return resultText(QOR_MSG_BAD_MARKER);
        putArg(out, descr->types[k - 1], args[k - 1]);
    }
    return resultText(out.buf, out.len);
}

// A candidate counts only when it is a regular file that opens: a FIFO or a
// folder under a candidate's name is passed over, never waited on.
bool regularReadable(const char* path) {
    const int fd = qor::OpenRegularForReading(path);
    if (fd < 0) return false;
    close(fd);
    return true;
}

}  // namespace

// ---------------------------------------------------------------- the file

int QORMsgFileIsPresent(const char* path) {
    return exists(path);
}

// Each output must have room for QOR_MSG_PATH_PART bytes. The folder keeps its slash and the
// extension its dot. A part of 300 characters or more is left empty and makes the result 1, while
// the other parts are still filled.
int QORMsgFileSplitPath(const char* path, char* dir, char* base, char* ext) {
    dir[0] = base[0] = ext[0] = '\0';
    if (path == nullptr) return 0;
    int result = 0;
    auto put = [&](char* out, const char* from, size_t n) {
        if (n >= QOR_MSG_PATH_PART) {
            result = 1;
            return;
        }
        std::memcpy(out, from, n);
        out[n] = '\0';
    };
    const char* slash = std::strrchr(path, '/');
    const char* name = slash != nullptr ? slash + 1 : path;
    put(dir, path, static_cast<size_t>(name - path));
    // Searching the name and not the whole path keeps a dot in a folder from starting the
    // extension.
    const char* dot = std::strrchr(name, '.');
    const char* end = dot != nullptr ? dot : name + std::strlen(name);
    put(base, name, static_cast<size_t>(end - name));
    if (dot != nullptr) put(ext, dot, std::strlen(dot));
    return result;
}

// Collects the readable candidates and returns the one with the lowest rank, 4 * i + place. Here i
// is 0 for the program, 1 for the application and 2 for the default; place is 0 for a variable, 1
// for the working folder, 2 for the program's folder and 3 for PATH. So the program's name in its
// own folder (2) beats the application's variable (4). The pointer stays valid until
// QORMsgFileFindReset.
const char* QORMsgFileFind(int argc, char** argv, const char* application) {
    if (g_found) return g_foundPath.c_str();
    struct Candidate {
        int rank;
        std::string path;
    };
    std::vector<Candidate> found;
    auto offer = [&](int rank, const std::string& path) {
        if (regularReadable(path.c_str())) found.push_back({rank, path});
    };

    std::string prog, dir;
    if (argc > 0 && argv != nullptr && argv[0] != nullptr) {
        char d[QOR_MSG_PATH_PART], b[QOR_MSG_PATH_PART], e[QOR_MSG_PATH_PART];
        QORMsgFileSplitPath(argv[0], d, b, e);
        // The extension is dropped, so "agent.exe" looks for "agent.msg".
        prog = b;
        dir = d;
    }
    std::string app = application != nullptr ? application : "";

    // Names in rank order: the program's own, the application's, the default.
    const std::string names[3] = {prog.empty() ? "" : prog + ".msg",
                                  app.empty() ? "" : app + ".msg", "appmsg.msg"};
    const std::string vars[3] = {prog.empty() ? "" : prog + "MSGDir",
                                 app.empty() ? "" : app + "MSGDir", "defaultMSGDir"};
    for (int i = 0; i < 3; ++i) {
        if (vars[i].empty()) continue;
        const char* value = std::getenv(vars[i].c_str());
        // The value is taken as the path of the file itself, not of a folder to search.
        if (value != nullptr && *value != '\0') offer(4 * i, value);
    }
    for (int i = 0; i < 3; ++i)
        if (!names[i].empty()) offer(4 * i + 1, names[i]);
    if (!dir.empty())
        for (int i = 0; i < 3; ++i)
            if (!names[i].empty()) offer(4 * i + 2, dir + names[i]);

    const char* pathVar = std::getenv("PATH");
    if (found.empty() && pathVar != nullptr) {
        // A missing name counts as already found; otherwise the folder alone would be probed and
        // the loop could not end early.
        bool have[3] = {names[0].empty(), names[1].empty(), false};
        std::string all(pathVar);
        size_t start = 0;
        while (!(have[0] && have[1] && have[2]) && start <= all.size()) {
            size_t colon = all.find(':', start);
            if (colon == std::string::npos) colon = all.size();
            std::string d = all.substr(start, colon - start);
            start = colon + 1;
            if (d.empty()) continue;
            if (d.back() != '/') d += '/';
            for (int i = 0; i < 3; ++i) {
                if (have[i] || !regularReadable((d + names[i]).c_str())) continue;
                have[i] = true;
                found.push_back({4 * i + 3, d + names[i]});
            }
        }
    }

    // The answer when no candidate exists, so callers get a path that may not open.
    g_foundPath = "appmsg.msg";
    int best = 1 << 30;
    for (const Candidate& c : found) {
        if (c.rank < best) {
            best = c.rank;
            g_foundPath = c.path;
        }
    }
    g_found = true;
    return g_foundPath.c_str();
}

void QORMsgFileFindReset() {
    g_found = false;
    g_foundPath.clear();
}

// Returns 0 when messages are ready, 1 when the file cannot be opened and 2 when it is open but
// holds no messages. A table that does not fit the file ends the process. The previous catalogue
// is closed first, so a failed open leaves none.
int QORMsgFileOpen(const char* path, int /*product*/, int /*flag*/) {
    QORMsgFileClose();
    if (path == nullptr) return 1;
    const int fd = qor::OpenRegularForReading(path);
    if (fd < 0) {
        if (errno == EACCES)
            std::fprintf(stderr, "QorMsg: Cannot open file %s because of rights restrictions",
                         path);
        return 1;
    }
    FILE* f = fdopen(fd, "r");
    struct stat st;
    if (f == nullptr || fstat(fd, &st) != 0) {
        // After a successful fdopen the stream owns fd, so exactly one of the two is closed.
        if (f != nullptr)
            std::fclose(f);
        else
            close(fd);
        return 1;
    }
    // Must be set before the first readAt, which reads through g_cat.
    g_cat.file = f;
    g_cat.size = static_cast<uint64_t>(st.st_size);

    unsigned char head[4];
    if (g_cat.size < kTableStart || !readAt(12, head, 4)) fatalTable(path);
    g_cat.count = qor::GetLE32(head);
    // The offsets stay null here; QORMsgGetStr rejects every number against a count of 0 before
    // touching them.
    if (g_cat.count == 0) return 2;

    // The offset table must lie inside the file before anything is allocated.
    const uint64_t entries = static_cast<uint64_t>(g_cat.count) + 1;
    // A count of 3 needs 16 + 4 * 4 = 32 bytes. The sum is 64-bit, so a count of 0xFFFFFFFF cannot
    // wrap to an empty table.
    if (kTableStart + 4 * entries > g_cat.size) fatalTable(path);
    auto* raw = static_cast<unsigned char*>(QOR_MALLOC(4 * entries));
    g_cat.offsets = static_cast<uint32_t*>(QOR_MALLOC(4 * entries));
    if (raw == nullptr || g_cat.offsets == nullptr || !readAt(kTableStart, raw, 4 * entries))
        fatalTable(path);
    for (uint64_t i = 0; i < entries; ++i) g_cat.offsets[i] = qor::GetLE32(raw + 4 * i);
    QOR_FREE(raw);
    return 0;
}

// Does nothing when no catalogue is open. Resetting each descriptor's text makes the next
// catalogue be read afresh instead of returning freed memory.
void QORMsgFileClose() {
    if (g_cat.file == nullptr) return;
    std::fclose(g_cat.file);
    if (g_cat.offsets != nullptr) QOR_FREE(g_cat.offsets);
    for (QOR_MSG_DESCR* d : g_cat.cached) {
        if (d->text != nullptr) QOR_FREE(d->text);
        d->text = nullptr;
    }
    g_cat = Catalogue{};
}

// Swaps in place: 0x01020304 becomes 0x04030201.
void ByteReverse(uint32_t* words, int n) {
    for (int i = 0; i < n; ++i) {
        uint32_t w = words[i];
        words[i] = (w >> 24) | ((w >> 8) & 0xFF00u) | ((w << 8) & 0xFF0000u) | (w << 24);
    }
}

void ByteNoReverse(uint32_t* /*words*/, int /*n*/) {}

// ---------------------------------------------------------------- texts

const char* QORMsgGetStr(QOR_MSG_DESCR* descr) {
    if (descr == nullptr) return nullptr;
    // Opens the default name in the working folder on demand; while that fails, each call tries
    // again.
    if (g_cat.file == nullptr) {
        QORMsgFileOpen("appmsg.msg", 0, 0);
        if (g_cat.file == nullptr) return nullptr;
    }
    if (descr->text != nullptr) return descr->text;
    // The sign is tested before the cast. With five messages, numbers 0 to 4 pass. The error text
    // is cached like a real one.
    if (descr->number < 0 || static_cast<uint32_t>(descr->number) >= g_cat.count)
        return cacheCopy(descr, QOR_MSG_OUT_OF_RANGE);
    uint32_t from = g_cat.offsets[descr->number];
    uint32_t to = g_cat.offsets[descr->number + 1];
    // Offsets are checked here for each message, not at open. Equal offsets are allowed and give
    // an empty text; reversed ones would wrap the length below.
    if (from > to || to > g_cat.size) return cacheCopy(descr, QOR_MSG_OUT_OF_RANGE);
    size_t len = to - from;
    if (len > kMaxText) len = kMaxText;
    char* text = static_cast<char*>(QOR_MALLOC(len + 1));
    if (text == nullptr) return nullptr;
    if (!readAt(from, text, len)) {
        QOR_FREE(text);
        return cacheCopy(descr, QOR_MSG_OUT_OF_RANGE);
    }
    text[len] = '\0';
    return cache(descr, text);
}

const char* QORMsgGetChr(QOR_MSG_DESCR* descr) {
    return QORMsgGetStr(descr);
}

// ---------------------------------------------------------------- formatting

char* QORMsgFormatArgs(QOR_MSG_DESCR* descr, const QORMsgArg* args, int count) {
    if (descr == nullptr) return resultText(QOR_MSG_BAD_ARGS);
    bool fits = count == descr->paramCount && descr->paramCount >= 0 &&
                descr->paramCount <= QOR_MSG_MAX_PARAMS;
    // Runs only once the count is known to match and stay within 8, so neither array is read past
    // its end; with no parameters args may be null.
    for (int i = 0; fits && i < count; ++i)
        fits = qormsg_detail::Fits(descr->types[i], args[i].kind);
    if (!fits) return resultText(QOR_MSG_BAD_ARGS);
    return formatText(descr, args);
}

// Trusts the caller to pass exactly what the descriptor's types say, since a variadic call cannot
// be checked. It goes straight to formatText, without the Fits test of QORMsgFormatArgs.
char* QORMsgFormatLogRecord(QOR_MSG_DESCR* descr, ...) {
    if (descr == nullptr) return resultText(QOR_MSG_BAD_ARGS);
    QORMsgArg args[QOR_MSG_MAX_PARAMS] = {};
    int n = descr->paramCount;
    if (n < 0) n = 0;
    // Keeps the loop inside args and types, which both hold 8 entries.
    if (n > QOR_MSG_MAX_PARAMS) n = QOR_MSG_MAX_PARAMS;
    va_list ap;
    va_start(ap, descr);
    for (int i = 0; i < n; ++i) {
        QORMsgArg& a = args[i];
        a.kind = descr->types[i];
        switch (descr->types[i]) {
            case QOR_MSG_TYPE_TEXT:
                a.text = va_arg(ap, const char*);
                break;
            case QOR_MSG_TYPE_INT:
            case QOR_MSG_TYPE_INT2:
                a.integer = va_arg(ap, int);
                break;
            case QOR_MSG_TYPE_DOUBLE:
                a.real = va_arg(ap, double);
                break;
            case QOR_MSG_TYPE_TIME:
                a.integer = static_cast<long long>(va_arg(ap, time_t));
                break;
            case QOR_MSG_TYPE_TIMEVAL:
                a.timeval = va_arg(ap, const TimeVal*);
                break;
            default:  // an unknown type takes nothing
                break;
        }
    }
    va_end(ap);
    return formatText(descr, args);
}
