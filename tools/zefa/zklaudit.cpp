// The audit-trail member of the "osevents" tool: the audit files of a
// directory, each rendered twice (text and raw) and read in step.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <string_view>
#include <sys/stat.h>

#include "foundation/runtime/qorclock.h"
#include "foundation/runtime/qortrace.h"
#include "tools/common/zipstrm.h"
#include "tools/zefa/util.h"
#include "tools/zefa/zctimpl.h"
#include "tools/zefa/zcttool.h"
#include "tools/zefa/zklcreate.h"

namespace {

constexpr size_t kMaxPath = 1024;
constexpr size_t kMaxEvent = 99;
// Two 14-character time fields, a dot after each, and at least one character of whatever follows:
// 14 + 1 + 14 + 1 + 1.
constexpr size_t kNameLength = 31;
constexpr const char* kUnavailable = "Unavailable";
// As long as the 14-digit end time whose place it takes, so the second dot stays at offset 29.
constexpr const char* kNotTerminated = "not_terminated";

// The access modes of open(2) by event number.
constexpr const char* kOpenModes[] = {"open(2) - read",
                                      "open(2) - read,creat",
                                      "open(2) - read,trunc",
                                      "open(2) - read,trunc,creat",
                                      "open(2) - write",
                                      "open(2) - write,creat",
                                      "open(2) - write,trunc",
                                      "open(2) - write,creat,trunc",
                                      "open(2) - read,write",
                                      "open(2) - read,write,creat",
                                      "open(2) - read,write,trunc",
                                      "open(2) - read,write,creat,trunc"};
// Event 72 selects the first mode and 83 the last of the twelve.
constexpr uint32_t kFirstOpenEvent = 72;

// Whole lines without their newline, read into a buffer kept between calls.
struct LineBuffer {
    // Allocated and enlarged by getline, so it must be released with free. A copy of the struct
    // would free the same memory twice.
    char* data = nullptr;
    size_t size = 0;
    ~LineBuffer() { std::free(data); }
};
// Two buffers, because a text line and its raw line are in use at the same time. Each thread has
// its own pair.
thread_local LineBuffer t_textLine, t_rawLine;

// False at the end or on a read error; the line stays in the buffer until
// the next call.
bool nextLine(FILE* f, LineBuffer& b, std::string_view* line) {
    const ssize_t n = ::getline(&b.data, &b.size, f);
    if (n < 0) return false;
    size_t len = static_cast<size_t>(n);
    // The last line of a file may come without a newline.
    if (len > 0 && b.data[len - 1] == '\n') --len;
    *line = std::string_view(b.data, len);
    return true;
}

// Fields 0..count-1 of a comma-separated line in one pass; missing ones empty.
template <size_t N>
void splitFields(std::string_view line, std::string_view (&out)[N], size_t count = N) {
    // A position one past the line size means that no field is left. "a," gives "a" and then an
    // empty field, because after the comma the position equals the size; a third field is missing
    // and is set empty too.
    size_t at = 0;
    for (size_t k = 0; k < count; ++k) {
        if (at > line.size()) {
            out[k] = {};
            continue;
        }
        const size_t comma = line.find(',', at);
        const size_t end = comma == std::string_view::npos ? line.size() : comma;
        out[k] = line.substr(at, end - at);
        at = comma == std::string_view::npos ? line.size() + 1 : comma + 1;
    }
}

// Unsigned decimal digits at the start of field; 0 (traced) past 32 bits.
uint32_t number(std::string_view field, int k, std::string_view line) {
    uint64_t value = 0;
    for (const char c : field) {
        // Stops at the first other character: "12ab" is 12, while "-1" and an empty field are 0.
        if (c < '0' || c > '9') break;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        // Tested after each digit, so value is within 32 bits before the next multiplication and
        // the 64-bit sum cannot overflow.
        if (value > UINT32_MAX) {
            QORTrace("OSEvents: number too large in field %d: %.*s", k,
                     static_cast<int>(line.size()), line.data());
            return 0;
        }
    }
    return static_cast<uint32_t>(value);
}

// With b left out, the first letter alone decides.
bool tokenIs(std::string_view line, char a, char b = '\0') {
    return !line.empty() && line[0] == a && (b == '\0' || (line.size() > 1 && line[1] == b));
}

// Two pairs of name and value that tell a reader how to open the member; hence "rb", though
// DumpAuditLog writes it with "wb".
void fillCompression(ObjVal* compression) {
    if (compression == nullptr) return;
    ObjValClear(compression);
    for (const char* s : {"compression", "gzipfile", "decompressionmode", "rb"})
        ObjValGrowString(compression, s);
}

// Appends one audit record to the member, written as text straight from
// its fields (the hot path).
bool writeAudit(ZipStream* stream, uint32_t n, const AuditTrailRecord& r, const std::string& host,
                qor::ValueText* index, qor::ValueText* data) {
    // The caller passes the same two texts for record after record, so both are emptied before
    // use.
    index->clear();
    index->open().addUInt(n).close();
    qor::ValueText& d = *data;
    d.clear();
    d.open().openList();
    // Parts whose token was not seen still take their place, as "Unavailable" or an empty text, so
    // the positions of later items do not shift.
    d.addString(r.subjectSeen ? std::string_view(r.user) : kUnavailable);
    d.addString(r.event).addTime(r.time).addInt(r.uid).addInt(r.pid).addInt(r.sid);
    d.addString(r.subjectSeen ? r.terminal : std::string());
    d.addString(r.returnSeen ? r.returnText : std::string());
    d.addString(r.pathSeen ? r.path : std::string());
    d.openList().openList();
    for (const std::string& t : r.texts) d.addString(t);
    d.close().openList();
    for (const std::string& a : r.arguments) d.addString(a);
    d.close().close();
    // The two closes just before this end the arguments and the list that holds both texts and
    // arguments. The host must come after them to stand beside that list and not inside it.
    d.addString(host).close().close();
    return qor::WriteMemberRecord(stream, index->text(), d.text()) == 0;
}

}  // namespace

// Start of field k of line, or npos when it has fewer fields.
size_t countIndexOfCommas(const std::string& line, int k) {
    // For "a,b,c" and k = 2 the position goes 0, 2, 4. After a closing comma it equals the line
    // size, which is a valid start for an empty last field.
    size_t at = 0;
    for (int i = 0; i < k; ++i) {
        at = line.find(',', at);
        if (at == std::string::npos) return at;
        ++at;
    }
    return at;
}

// An empty field and a missing one both come back as "".
std::string createString(const std::string& line, int k) {
    const size_t start = countIndexOfCommas(line, k);
    if (start == std::string::npos) return "";
    const size_t end = line.find(',', start);
    return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// A missing field gives 0, the same as a field without leading digits or one past 32 bits.
uint32_t stringToInt(const std::string& line, int k) {
    const size_t start = countIndexOfCommas(line, k);
    if (start == std::string::npos) return 0;
    const size_t end = line.find(',', start);
    return number(std::string_view(line).substr(
                      start, end == std::string::npos ? std::string::npos : end - start),
                  k, line);
}

// Reads one line from each rendering per step and takes names from the text side and most numbers
// from the raw side. A record is complete at its return token; if the files end before one, the
// result is AUDIT_RECORD_END and the partial record is not to be used.
int readAuditTrailRecord(FILE* text, FILE* raw, const ZklUserList* users,
                         AuditTrailRecord* record) {
    // Cleared, not replaced: the texts keep their storage from record to record.
    record->event.clear();
    record->time = TimeVal{};
    record->user.clear();
    // Stays -1 when the record has no subject token.
    record->uid = record->pid = record->sid = -1;
    record->terminal.clear();
    record->returnText.clear();
    record->path.clear();
    record->subjectSeen = record->returnSeen = record->pathSeen = false;
    record->status = -1;
    record->texts.clear();
    record->arguments.clear();
    if (text == nullptr || raw == nullptr) return AUDIT_RECORD_OUTOFSTEP;
    // These views point into the two line buffers and go stale at the next read, so whatever the
    // record keeps is copied.
    std::string_view t, r, f[9], g[8];
    for (;;) {
        const bool gotText = nextLine(text, t_textLine, &t);
        const bool gotRaw = nextLine(raw, t_rawLine, &r);
        // A read error looks like the end of the file to nextLine, so ferror has to tell them
        // apart. One file ending before the other means that the lines no longer pair up.
        if (std::ferror(text) || std::ferror(raw) || gotText != gotRaw)
            return AUDIT_RECORD_OUTOFSTEP;
        if (!gotText) return AUDIT_RECORD_END;
        if (tokenIs(t, 'h')) {
            splitFields(t, f, 4);
            splitFields(r, g, 7);
            record->event.assign(f[3].substr(0, kMaxEvent));
            // The exact open mode is taken from the raw event number. A number outside the table
            // leaves the rendered name in place.
            if (record->event.find("open(2)") != std::string::npos) {
                const uint32_t event = number(g[3], 3, r);
                // The first comparison also keeps the unsigned subtraction from wrapping round.
                if (event >= kFirstOpenEvent && event - kFirstOpenEvent < std::size(kOpenModes))
                    record->event = kOpenModes[event - kFirstOpenEvent];
            }
            // The extended header (token 21) carries the host address before
            // the time: seconds and nanoseconds are the two fields after it.
            const size_t at = g[0] == "21" ? 6 : 5;
            // The first split was enough to read the token number. With at = 6 this one needs 8
            // fields, exactly what g holds; with at = 5 it needs 7.
            splitFields(r, g, at + 2);
            record->time.seconds = number(g[at], static_cast<int>(at), r);
            // Nanoseconds to microseconds: 1500000 becomes 1500.
            record->time.microseconds = number(g[at + 1], static_cast<int>(at + 1), r) / 1000;
        } else if (tokenIs(t, 'p', 'a')) {
            splitFields(t, f, 2);
            // A later path token replaces an earlier one, so the last path of a record is kept.
            record->path.assign(f[1]);
            record->pathSeen = true;
        } else if (tokenIs(t, 'r')) {
            splitFields(t, f, 2);
            record->returnText.assign(f[1]);
            record->returnSeen = true;
            record->status = 0;
            // Lines that follow the return token, such as a trailer, are read by the next call.
            return AUDIT_RECORD_COMPLETE;
        } else if (tokenIs(t, 's', 'u')) {
            splitFields(t, f, 9);
            record->user.assign(f[1]);
            // The text rendering gives the user by name, so the number is looked up in the user
            // list.
            record->uid = getUid(users, record->user.c_str());
            record->pid = static_cast<int32_t>(number(f[6], 6, t));
            record->sid = static_cast<int32_t>(number(f[7], 7, t));
            record->terminal.assign(f[8]);
            record->subjectSeen = true;
        } else if (tokenIs(t, 't', 'e')) {
            splitFields(t, f, 2);
            record->texts.emplace_back(f[1]);
        } else if (tokenIs(t, 'a', 'r')) {
            // The value comes from the raw line, unlike that of the text token above.
            splitFields(r, g, 3);
            record->arguments.emplace_back(g[2]);
        } else if (tokenIs(t, 'a', 't') || tokenIs(t, 's', 'o') || tokenIs(t, 'a', 'c') ||
                   tokenIs(t, 'f', 'i') || tokenIs(t, 'p', 'r') || tokenIs(t, 't', 'r') ||
                   tokenIs(t, '0')) {
            // Tokens without a field of the record.
        } else {
            // Both lines have been consumed by now, so skipping an unknown token keeps the files
            // in step.
            QORTrace("OSEvents: Unknown record in audit log: %.*s", static_cast<int>(t.size()),
                     t.data());
        }
    }
}

int BuildTrailList(const char* directory, const char* prefix, ObjVal* list) {
    if (directory == nullptr || prefix == nullptr || list == nullptr) return 1;
    // Emptied before the directory is opened, so a failure leaves no old paths behind.
    ObjValClear(list);
    DIR* d = ::opendir(*directory != '\0' ? directory : ".");
    // DumpAuditLog reads errno after this return to recognise a missing directory, so no call that
    // could change it belongs in between.
    if (d == nullptr) return 1;
    std::vector<std::string> paths;
    const size_t prefixLength = std::strlen(prefix);
    while (const struct dirent* e = ::readdir(d)) {
        // An empty prefix matches any name; "." and ".." then drop out at the regular-file test.
        // Names marked as not terminated are left out here.
        if (std::strncmp(e->d_name, prefix, prefixLength) != 0 ||
            std::strstr(e->d_name, kNotTerminated) != nullptr)
            continue;
        // No slash is inserted, so directory must end in one or be empty for the current
        // directory.
        std::string path = std::string(directory) + e->d_name;
        struct stat st {};
        if (path.size() > kMaxPath || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        paths.push_back(std::move(path));
    }
    ::closedir(d);
    // readdir gives no useful order. Names that begin with their start time, year first, sort by
    // time when compared as bytes.
    std::sort(paths.begin(), paths.end(),
              [](const std::string& a, const std::string& b) { return a.compare(b) < 0; });
    for (const std::string& p : paths) ObjValGrowString(list, p.c_str());
    return 0;
}

// Reads 14 digits, year to second, as UTC and ignores what follows them. The result is written
// only on success.
int convertTime(const char* digits, TimeVal* time) {
    if (digits == nullptr || time == nullptr) return 1;
    int v[6];
    const int widths[6] = {4, 2, 2, 2, 2, 2};
    const char* p = digits;
    for (int i = 0; i < 6; ++i) {
        v[i] = 0;
        for (int j = 0; j < widths[i]; ++j, ++p) {
            // The terminator is no digit either, so a short text stops here before anything past
            // its end is read.
            if (*p < '0' || *p > '9') return 1;
            v[i] = v[i] * 10 + (*p - '0');
        }
    }
    struct tm t {};
    t.tm_year = v[0] - 1900;
    t.tm_mon = v[1] - 1;
    t.tm_mday = v[2];
    t.tm_hour = v[3];
    t.tm_min = v[4];
    t.tm_sec = v[5];
    // timegm carries parts that are out of range: month 13 becomes January of the next year.
    const time_t seconds = ::timegm(&t);
    // Checked before the value is narrowed to 32 bits.
    if (seconds < 0 || seconds > static_cast<time_t>(UINT32_MAX)) return 1;
    time->seconds = static_cast<uint32_t>(seconds);
    time->microseconds = 0;
    return 0;
}

// A name that does not follow the pattern counts as inside, so its file is read and DumpAuditLog
// judges the records one by one.
bool fileInInterval(const char* path, const TimeVal* from, const TimeVal* to) {
    std::string dir, name;
    SplitPath(path, &dir, &name);
    // Start time at 0 to 13, a dot at 14, end time or marker at 15 to 28, and a dot at 29.
    if (name.size() < kNameLength || name[14] != '.' || name[29] != '.') return true;
    TimeVal start{}, end{};
    const bool open = name.find(kNotTerminated) != std::string::npos;
    if (convertTime(name.c_str(), &start) != 0) return true;
    // A file without an end time is taken to run up to now.
    if (open)
        end.seconds = qor::ClockNow().seconds;
    else if (convertTime(name.c_str() + 15, &end) != 0)
        return true;
    QORTrace("OSEvents: fileInInterval(): file name: %s, start time: %lu, stop time: %lu",
             name.c_str(), static_cast<unsigned long>(start.seconds),
             static_cast<unsigned long>(end.seconds));
    const uint32_t a = from->seconds, b = to->seconds;
    // For an interval of 100 to 200, a file of 150 to 250 matches by its start, 50 to 150 by its
    // end, and 50 to 250 because it spans the whole. One starting at 200 is outside.
    return (start.seconds >= a && start.seconds < b) || (end.seconds >= a && end.seconds < b) ||
           (start.seconds <= a && end.seconds >= b);
}

// On success the caller gets two open streams and must close both. If the raw rendering fails, the
// text stream is closed here.
int printAudit(const qor::SunSettings& settings, const char* auditFile,
               const std::string& tempDirectory, FILE** text, FILE** raw) {
    *text = *raw = nullptr;
    int rc = qor::SunRender(settings, false, auditFile, tempDirectory, text);
    if (rc == 0) rc = qor::SunRender(settings, true, auditFile, tempDirectory, raw);
    if (rc != 0 && *text != nullptr) {
        std::fclose(*text);
        *text = nullptr;
    }
    return rc;
}

// Renders the listed files one after another and appends the records of the interval to one member
// under a running index. The first error stops the work and becomes the result.
int DumpAuditLog(const ZklContext& context, const char* auditPath, const char* memberPath,
                 const TimeVal* from, const TimeVal* to, int remove, int demo, ObjVal* entry,
                 uint32_t* count, ObjVal* compression) {
    if (count != nullptr) *count = 0;
    if (auditPath == nullptr || memberPath == nullptr || from == nullptr || to == nullptr)
        return ZKL_DUMP_NOSTREAM;
    QORTrace("OSEvents: DumpAuditLog(): Dumping audit log, from time: %ld, upto time: %ld",
             static_cast<long>(from->seconds), static_cast<long>(to->seconds));
    // Opened first, so a member that cannot be written is found before the audit daemon is asked
    // to change files.
    ZipStream* stream = ZipStreamOpen("gzipfile", "wb", memberPath);
    if (stream == nullptr) return ZKL_DUMP_NOSTREAM;
    // Closes the audit daemon's current file, so that its records are read.
    if (!demo) (void)qor::SunAuditNewFile(context.settings);
    // Waits before the directory is listed, because a file still named as not terminated would be
    // skipped by BuildTrailList.
    qor::ZefaWait(1000);

    std::string directory, prefix, memberDirectory, memberName;
    SplitPath(auditPath, &directory, &prefix);
    SplitPath(memberPath, &memberDirectory, &memberName);
    fillCompression(compression);
    qor::UniquePtr<ObjVal> files{_ObjValCreate()};
    int error = ZKL_DUMP_OK;
    if (BuildTrailList(directory.c_str(), prefix.c_str(), files.get()) != 0) {
        // No audit directory is no audit data; one that cannot be read is a failure.
        if (errno != ENOENT || demo) error = ZKL_DUMP_BADNAME;
        QORTrace("OSEvents: DumpAuditLog(): cannot read directory %s", directory.c_str());
    }

    // A demo takes the host from the name up to its first dot, or the whole prefix if it has none.
    std::string system = demo ? prefix.substr(0, prefix.find('.')) : context.hostName;
    TimeVal first{}, last{};
    uint32_t n = 0;
    qor::ValueText index, data;
    AuditTrailRecord record;
    for (uint32_t i = 0; error == ZKL_DUMP_OK && i < ObjValDim(files.get()); ++i) {
        const char* file = static_cast<const char*>(ObjValQueryVal(files.get(), i)->v.p);
        // Spares the two renderings of a file whose name puts it outside the interval.
        if (!fileInInterval(file, from, to)) continue;
        std::string dir, name;
        SplitPath(file, &dir, &name);
        if (demo) {
            system = name.substr(0, name.find('.'));
            // A file name starting with a dot leaves no host name, which ends the demo run.
            if (system.empty()) {
                QORTrace("OSEvents: DumpAuditLog(): Invalid filename: %s", file);
                error = ZKL_DUMP_BADNAME;
                break;
            }
        } else if (!getEvpliName(file, &system)) {
            // Set again here, since system may still hold the name found for the previous file.
            system = context.hostName;
        }
        QORTrace("OSEvents: DumpAuditLog(): evpliName = %s", system.c_str());
        QORTrace("OSEvents: Reading file nr %d: %s", static_cast<int>(i), file);
        FILE* text = nullptr;
        FILE* raw = nullptr;
        const int rendered = printAudit(context.settings, file, memberDirectory, &text, &raw);
        if (rendered != 0) {
            QORTrace("OSEvents: DumpAuditLog(): rendering %s failed: %d", file, rendered);
            error = ZKL_DUMP_UNREADABLE;
            break;
        }
        for (;;) {
            const int rc = readAuditTrailRecord(text, raw, context.users, &record);
            if (rc == AUDIT_RECORD_OUTOFSTEP) {
                QORTrace("OSEvents: DumpAuditLog(): the renderings of %s are out of step", file);
                error = ZKL_DUMP_UNREADABLE;
            }
            // Leaves the loop both at the normal end and after an error, so the two streams are
            // closed below in either case.
            if (rc != AUDIT_RECORD_COMPLETE) break;
            // from is included and to is not, so a record exactly at to falls into a run that
            // starts there and is not written twice.
            if (record.time.seconds < from->seconds || record.time.seconds >= to->seconds) continue;
            // A nanosecond field of 32 bits can yield up to 4294967 microseconds; anything from a
            // full second up is replaced by 0.
            if (record.time.microseconds >= 1000000) record.time.microseconds = 0;
            if (!writeAudit(stream, n, record, system, &index, &data)) {
                error = ZKL_DUMP_WRITE;
                break;
            }
            // First and last follow the order of reading and are not the smallest and largest
            // times.
            if (n == 0) first = record.time;
            last = record.time;
            ++n;
        }
        std::fclose(text);
        std::fclose(raw);
    }
    // Set after an error as well, to the number of records written before it.
    if (count != nullptr) *count = n;
    if (error == ZKL_DUMP_OK && entry != nullptr) {
        // system now names the host of the last file read, or the initial one if none was read.
        // With no records both times are zero.
        qor::UniquePtr<ObjId> id{ObjIdCreate(OSEVENTS_AUDIT_ID)};
        ZctFillEntry(auditPath, memberPath, system.c_str(), id.get(), &first, &last, n, "Solaris",
                     entry);
    }
    // An error while listing, rendering, reading or writing keeps the audit files.
    if (error == ZKL_DUMP_OK && remove) {
        for (uint32_t i = 0; i < ObjValDim(files.get()); ++i) {
            const char* file = static_cast<const char*>(ObjValQueryVal(files.get(), i)->v.p);
            QORTrace("Removing file nr %d: %s", static_cast<int>(i), file);
            std::remove(file);
        }
    }
    // Runs after errors too, so the stream is released; a failed close is reported only when no
    // earlier error stands.
    if (ZipStreamClose(stream) != 0 && error == ZKL_DUMP_OK) error = ZKL_DUMP_CLOSE;
    if (error != ZKL_DUMP_OK) QORTrace("OSEvents: DumpAuditTrail error = %d", error);
    return error;
}
