/*
 * Loads a chunk log's header into a Chunklog, then reads member records on demand, opening a
 * member's file at the first read. Record reading goes from SublogGetRecord or
 * SublogGetWrappedRecord through advance and ReadRecord, which parses either framed records or
 * record lines. The cursor in a Sublog (stream, readCount, lastIndex, current) only moves forward
 * in advance, and closeStreams resets it, so going back means reopening. Members belong to the
 * Chunklog, and pointers to them end with ChunklogClose. Copy, move and delete first open the log
 * to learn its file names and then work on whole files.
 */
#include "tools/zefa/chunklog.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/runtime/qorcoding.h"
#include "foundation/runtime/qorfile.h"
#include "foundation/runtime/qorlog.h"
#include "foundation/runtime/qormem.h"
#include "foundation/runtime/qortrace.h"
#include "foundation/store/iodbapi.h"
#include "foundation/values/objvalascii.h"
#include "tools/common/zlibstrm.h"
#include "tools/zefa/zctimpl.h"
#include "tools/zefa/zcttool.h"

namespace {

constexpr int kAudience = 4;
constexpr unsigned kSeverity = 8;
constexpr long kProcessingError = 10;
constexpr long kCopyError = 20;
constexpr size_t kCopyBlock = 4096;
constexpr const char* kInProgress = ".in_progress";

// Shared by the whole process and read by transfer() without a lock, so it should be set while no
// copy or move is running.
void (*g_copyHook)(const char*) = nullptr;

void logProcessingError(const std::string& path) {
    QOR_LOG(CHUNKLOG_LOG_MODULE, CHUNKLOG_VERSION, kAudience, kSeverity, kProcessingError,
            ID_LOG_CHUNKLOG_PROCESSINGERROR_LNG36, path.c_str());
}

// The only nested list of the record's only value, or null.
ObjVal* innerOf(const qor::Record& r) {
    return r.Count() == 1 ? r.Inner() : nullptr;
}

// Reads the summary record into info. False when it has another shape.
bool readSummary(FILE* f, Chunklog* info) {
    qor::Record r;
    if (r.Read(f) != 0) return false;
    const ObjVal* s = innerOf(r);
    const char* system = qor::ItemString(s, 0);
    const char* platform = qor::ItemString(s, 1);
    const TimeVal* start = qor::ItemTime(s, 2);
    const TimeVal* end = qor::ItemTime(s, 3);
    const std::optional<uint32_t> count = qor::ItemUInt(s, 4);
    // Nothing is stored in info until all five items have passed, so a rejected summary leaves the
    // fields as ChunklogClose reset them.
    if (ObjValDim(s) != 5 || !system || !platform || !start || !end || !count) return false;
    info->systemName = system;
    info->platformType = platform;
    info->start = *start;
    info->end = *end;
    info->memberCount = *count;
    return true;
}

// An empty list passes, since there is no item to object to.
bool allStrings(const ObjVal* list) {
    for (uint32_t i = 0; i < ObjValDim(list); ++i)
        if (ObjValQueryType(list, i) != OV_STRING) return false;
    return true;
}

// A member handle from the record value [id, records, bytes(, properties)].
Sublog* makeMember(const std::string& headerPath, const ObjVal* m) {
    const uint32_t n = ObjValDim(m);
    const ObjId* id = qor::ItemId(m, 0);
    const std::optional<uint32_t> records = qor::ItemUInt(m, 1), bytes = qor::ItemUInt(m, 2);
    // Three items describe a member without properties, four one with a property list. Any other
    // count is refused before an object is allocated.
    if ((n != 3 && n != 4) || id == nullptr || !records || !bytes) return nullptr;
    const ObjVal* props = n == 4 ? qor::ItemList(m, 3) : nullptr;
    if (n == 4 && (props == nullptr || !allStrings(props))) return nullptr;
    auto* s = new Sublog;
    s->id.reset(ObjIdCreate(nullptr));
    if (!s->id || ObjIdCpy(s->id.get(), id) != 0) {
        delete s;
        return nullptr;
    }
    s->path = headerPath;
    // Only the last character differs between the files of one log: with header "chunks/ABC0" and
    // glyph '1' the member is "chunks/ABC1".
    if (!s->path.empty()) s->path.back() = ZctMemberGlyph(id);
    s->records = *records;
    s->bytes = *bytes;
    if (props != nullptr) ObjValCpy(s->properties.get(), props);
    // The presence of the property decides, not its value. A member with compression "none"
    // therefore also counts as compressed here and is read as framed records through a ZipStream,
    // not as record lines.
    s->compressed = ZctGetProperty(s->properties.get(), "compression") != nullptr;
    return s;
}

// Puts the cursor back to its state before the first read. The handles are set to null after
// closing, so that the destructor or a later openMember does not close them twice.
void closeStreams(Sublog* m) {
    if (m->text != nullptr) std::fclose(m->text);
    if (m->stream != nullptr) (void)ZipStreamClose(m->stream);
    m->text = nullptr;
    m->stream = nullptr;
    m->consumed = 0;
    m->readCount = 0;
    // -1 lies below every unsigned index value, so even a search for index 0 has to read a first
    // record.
    m->lastIndex = -1;
    ObjValClear(m->current.get());
}

// A buffer that grows only as bytes arrive, kept between records.
class TextBuffer {
  public:
    ~TextBuffer() { std::free(bytes_); }
    // Reads exactly n bytes from s. 0, or 1 out of memory, 2 short.
    int fill(ZipStream* s, uint32_t n) {
        size_t have = 0;
        while (have < n) {
            // The step at least doubles what has arrived, starting at 64 KiB and ending at what is
            // missing. For n = 200 KiB the steps are 64, 64 and 72 KiB. A false length thus costs
            // memory in proportion to the bytes really delivered, not to the length claimed.
            const size_t step = std::min<size_t>(n - have, std::max<size_t>(have, 64 * 1024));
            if (have + step > size_) {
                void* grown = std::realloc(bytes_, have + step);
                // When realloc fails the old block is still valid and still held in bytes_, so the
                // destructor frees it.
                if (grown == nullptr) return 1;
                bytes_ = static_cast<char*>(grown);
                size_ = have + step;
            }
            if (ZipStreamRead(s, bytes_ + have, step) != 0) return 2;
            have += step;
        }
        return 0;
    }
    const char* data() const { return bytes_; }

  private:
    char* bytes_ = nullptr;
    size_t size_ = 0;
};

// One buffer per thread serves all members read on it. Its content lasts only until the next fill,
// so a text must be parsed before the following one is read. The buffer keeps the size of the
// largest text so far.
thread_local TextBuffer t_text;

// One framed record. Each length is held to the cap and, with fileBytes
// given (a member stored as it is), to the bytes the file has left after
// *consumed, which counts what was read.
int readFramed(ZipStream* s, ObjVal* index, ObjVal* data, const uint64_t* fileBytes,
               uint64_t* consumed) {
    if (s == nullptr || index == nullptr || data == nullptr) return CHUNKLOG_RECORD_END;
    ObjValClear(index);
    ObjValClear(data);
    uint64_t used = consumed != nullptr ? *consumed : 0;
    ObjVal* lists[2] = {index, data};
    for (int part = 0; part < 2; ++part) {
        const int shift = part * 4;  // codes 1..4 for the index, 5..8 for the data
        uint8_t word[4];
        // Failing to get the first length is the normal end of a member. Failing to get the second
        // means that the record was cut in half, which is an error.
        if (ZipStreamRead(s, word, 4) != 0)
            return part == 0 ? CHUNKLOG_RECORD_END : CHUNKLOG_RECORD_NOLENGTH;
        used += 4;
        const uint32_t length = qor::GetBE32(word);
        // Counts the length word just read as used. In a 100-byte file with 60 bytes consumed,
        // used is now 64 and 36 bytes are left, so a length of 37 is refused before the buffer
        // grows. The comparison keeps the unsigned subtraction from wrapping when used has passed
        // the file size.
        const uint64_t left =
            fileBytes == nullptr ? UINT64_MAX : (*fileBytes > used ? *fileBytes - used : 0);
        if (length > CHUNKLOG_MAX_RECORD_TEXT || length > left)
            return CHUNKLOG_RECORD_SHORT + shift;
        const int filled = t_text.fill(s, length);
        if (filled == 1) return CHUNKLOG_RECORD_NOMEMORY + shift;
        if (filled == 2) return CHUNKLOG_RECORD_SHORT + shift;
        used += length;
        // Written back after each half, so the next call starts its count from the bytes already
        // taken from the stream.
        if (consumed != nullptr) *consumed = used;
        if (ObjValFromAscii(t_text.data(), length, lists[part]) != 0)
            return CHUNKLOG_RECORD_BADTEXT + shift;
    }
    return CHUNKLOG_RECORD_OK;
}

// A failed stat gives 0, which makes readFramed refuse any length above 0.
uint64_t fileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Opens the member for reading from its first record. False when it cannot.
bool openMember(Sublog* m) {
    // Reopening is also the way to rewind: the callers use it to get back to the first record, and
    // closing first brings the counters into line with the new stream.
    closeStreams(m);
    if (m->compressed) {
        const char* method = ZctGetProperty(m->properties.get(), "compression");
        const char* mode = ZctGetProperty(m->properties.get(), "decompressionmode");
        // A member may name its own open mode; without one, binary reading is used.
        m->stream = ZipStreamOpen(method, mode != nullptr ? mode : "rb", m->path.c_str());
        return m->stream != nullptr;
    }
    m->text = std::fopen(m->path.c_str(), "re");
    return m->text != nullptr;
}

bool isOpen(const Sublog* m) {
    return m->text != nullptr || m->stream != nullptr;
}

// Reads the next record into the member's state. 0; 1 at the end; 2 a
// read failure or a record that is not [uint ...] = ((objval) ...).
int advance(Sublog* m) {
    qor::UniquePtr<ObjVal> index{_ObjValCreate()};
    qor::UniquePtr<ObjVal> data{_ObjValCreate()};
    if (!index || !data) return 2;
    const int rc = ReadRecord(m, index.get(), data.get());
    // The end has to stay apart from failures because SublogGetRecord answers them differently.
    // All other codes of ReadRecord become 2.
    if (rc == CHUNKLOG_RECORD_END) return 1;
    if (rc != 0) return 2;
    const std::optional<uint32_t> value = qor::ItemUInt(index.get(), 0);
    if (!value || ObjValDim(data.get()) != 1 || qor::ItemList(data.get(), 0) == nullptr) return 2;
    m->lastIndex = *value;
    ++m->readCount;
    ObjValCpy(m->current.get(), data.get());
    return 0;
}

// Files of a chunk log, header first.
bool filesOf(const char* headerPath, std::vector<std::string>* files) {
    Chunklog log;
    if (ChunklogOpen(headerPath, &log) != 0) return false;
    files->push_back(log.headerPath);
    for (const Sublog* m : log.members) files->push_back(m->path);
    return true;
}

// Carries the member's glyph over: destination header "out/XYZ0" and source "chunks/ABC1" give
// "out/XYZ1".
std::string destinationOf(const std::string& destinationHeader, const std::string& source) {
    std::string d = destinationHeader;
    if (!d.empty() && !source.empty()) d.back() = source.back();
    return d;
}

// Compares device and inode, so two spellings of a path or a link to the same file are recognised.
// A destination that does not exist yet fails stat and counts as different.
bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa {
    }, sb{};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

int transfer(const char* headerPath, const char* destinationHeaderPath, bool move) {
    if (headerPath == nullptr || destinationHeaderPath == nullptr || *destinationHeaderPath == '\0')
        return CHUNKLOG_MOVE_CANNOTOPEN;
    std::vector<std::string> files;
    if (!filesOf(headerPath, &files)) return CHUNKLOG_MOVE_CANNOTOPEN;
    const std::string destHeader = destinationHeaderPath;
    // Copying a file onto itself would empty it.
    for (const std::string& f : files)
        if (sameFile(f, destinationOf(destHeader, f))) return CHUNKLOG_MOVE_CANNOTOPEN;

    // Runs from the last file down to index 1. With a header and two members it handles 2, then 1,
    // and leaves the header at index 0 for the steps below. A return from inside the loop undoes
    // nothing that was already copied or removed.
    for (size_t i = files.size(); i-- > 1;) {
        const std::string dest = destinationOf(destHeader, files[i]);
        if (CopyFile(files[i].c_str(), dest.c_str()) != 0) return CHUNKLOG_MOVE_COPY;
        if (g_copyHook != nullptr) g_copyHook(dest.c_str());
        if (move && std::remove(files[i].c_str()) != 0) return CHUNKLOG_MOVE_REMOVE;
    }
    const std::string finalHeader = destinationOf(destHeader, files[0]);
    // The header is what makes a log visible to ChunklogOpen, so it is written under a temporary
    // name until it can be renamed into place. The hook sees both names, first this one and then
    // the final one.
    const std::string pending = finalHeader + kInProgress;
    if (CopyFile(files[0].c_str(), pending.c_str()) != 0) return CHUNKLOG_MOVE_COPY;
    if (g_copyHook != nullptr) g_copyHook(pending.c_str());
    if (move && std::remove(files[0].c_str()) != 0) return CHUNKLOG_MOVE_REMOVE;
    std::remove(finalHeader.c_str());
    if (std::rename(pending.c_str(), finalHeader.c_str()) != 0) return CHUNKLOG_MOVE_COPY;
    if (g_copyHook != nullptr) g_copyHook(finalHeader.c_str());
    return CHUNKLOG_MOVE_OK;
}

}  // namespace

Sublog::Sublog() : current(_ObjValCreate()), properties(_ObjValCreate()) {}

Sublog::~Sublog() {
    closeStreams(this);
}

Chunklog::Chunklog() : properties(_ObjValCreate()) {}

Chunklog::~Chunklog() {
    ChunklogClose(this);
}

int ChunklogInfo(const char* headerPath, Chunklog* info) {
    if (headerPath == nullptr || info == nullptr) return CHUNKLOG_CANNOTOPEN;
    // Clearing first lets one Chunklog be used for several logs in turn. After this call members
    // and properties are empty, since only the summary record is read.
    ChunklogClose(info);
    info->headerPath = headerPath;
    FILE* f = std::fopen(headerPath, "re");
    if (f == nullptr) {
        logProcessingError(info->headerPath);
        return CHUNKLOG_CANNOTOPEN;
    }
    QORTrace("ChunklogInfo: opened chunklog %s", headerPath);
    const bool ok = readSummary(f, info);
    std::fclose(f);
    if (!ok) {
        logProcessingError(info->headerPath);
        return CHUNKLOG_MALFORMED;
    }
    return CHUNKLOG_OK;
}

void ChunklogInfoDelete(Chunklog* info) {
    ChunklogClose(info);
}

int ChunklogOpen(const char* headerPath, Chunklog* info) {
    if (headerPath == nullptr || info == nullptr) return CHUNKLOG_CANNOTOPEN;
    // Members of an earlier log are deleted here, so Sublog pointers taken from info before this
    // call must not be used again.
    ChunklogClose(info);
    info->headerPath = headerPath;
    qor::File file = qor::OpenForReading(headerPath);
    FILE* f = file.get();
    if (f == nullptr) {
        QORTrace("Chunklog: ChunklogOpen(): Could not open chunk log file: %s", headerPath);
        logProcessingError(info->headerPath);
        return CHUNKLOG_CANNOTOPEN;
    }
    QORTrace("Chunklog: ChunklogOpen(): opened chunklog %s", headerPath);
    QORTrace("ChunklogOpen: reading header information");
    if (!readSummary(f, info)) {
        logProcessingError(info->headerPath);
        return CHUNKLOG_BADSUMMARY;
    }
    qor::Record r;
    for (;;) {
        const int rc = r.Read(f);
        // The end of the file between records is the only successful way out of the loop.
        if (rc == 1) return CHUNKLOG_OK;
        bool ok = rc == 0 && ObjValDim(r.Key()) == 1;
        // The key's type tells the records apart: an unsigned integer introduces a member, a
        // string introduces a property with exactly one string value. The integer itself is not
        // stored.
        if (ok && ObjValQueryType(r.Key(), 0) == OV_UINT) {
            Sublog* m = makeMember(info->headerPath, innerOf(r));
            ok = m != nullptr;
            if (ok) info->members.push_back(m);
        } else if (ok && ObjValQueryType(r.Key(), 0) == OV_STRING) {
            const char* value = r.Count() == 1 && ObjValDim(r.Value(0)) == 1
                                    ? qor::ItemString(r.Value(0), 0)
                                    : nullptr;
            ok = value != nullptr;
            if (ok) {
                // Key and value go in as a pair, and only once the value is known to be good, so
                // the list keeps its alternating order and an even length.
                ObjValGrowString(info->properties.get(), qor::ItemString(r.Key(), 0));
                ObjValGrowString(info->properties.get(), value);
            }
        } else {
            ok = false;
        }
        if (!ok) {
            // The last member that was read correctly is logged before the header, which shows how
            // far reading got.
            if (!info->members.empty()) logProcessingError(info->members.back()->path);
            logProcessingError(info->headerPath);
            return CHUNKLOG_MALFORMED;
        }
    }
}

// May be called repeatedly, and the destructor calls it too: members is emptied after the deletes,
// so nothing is freed twice. headerPath is kept, so ChunklogGetChunkName still answers afterwards.
int ChunklogClose(Chunklog* info) {
    if (info == nullptr) return 0;
    for (Sublog* m : info->members) delete m;
    info->members.clear();
    if (info->properties) ObjValClear(info->properties.get());
    info->systemName.clear();
    info->platformType.clear();
    info->start = TimeVal{};
    info->end = TimeVal{};
    info->memberCount = 0;
    return 0;
}

// The text belongs to info and must not be freed. The same holds for the getters that follow,
// whose values are reset by ChunklogClose.
const char* ChunklogGetChunkName(const Chunklog* info) {
    return info != nullptr ? info->headerPath.c_str() : nullptr;
}

const char* ChunklogGetPlatformInstanceName(const Chunklog* info) {
    return info != nullptr ? info->systemName.c_str() : nullptr;
}

const char* ChunklogGetPlatformName(const Chunklog* info) {
    return info != nullptr ? info->platformType.c_str() : nullptr;
}

const TimeVal* ChunklogGetStartTime(const Chunklog* info) {
    return info != nullptr ? &info->start : nullptr;
}

const TimeVal* ChunklogGetEndTime(const Chunklog* info) {
    return info != nullptr ? &info->end : nullptr;
}

uint32_t ChunklogGetNumLogfiles(const Chunklog* info) {
    return info != nullptr ? info->memberCount : 0;
}

uint16_t ChunklogDim(const Chunklog* info) {
    // The number wraps instead of stopping at the limit: 65537 members give 1.
    return static_cast<uint16_t>(ChunklogGetNumLogfiles(info) % 65536);
}

int ChunklogGetInterval(const Chunklog* info, TimeVal* interval) {
    if (info == nullptr || interval == nullptr) return 1;
    *interval = TimeVal{};
    // Checked before subtracting, so a reversed pair leaves the zero interval set above. Equal
    // times are accepted and give zero with result 0.
    if (TimeValCmp(&info->end, &info->start) < 0) return 1;
    *interval = info->end;
    TimeValSub(interval, &info->start);
    return 0;
}

const char* ChunklogGetProperty(const Chunklog* info, const char* key) {
    return info != nullptr ? ZctGetProperty(info->properties.get(), key) : nullptr;
}

const char* SublogGetProperty(const Sublog* member, const char* key) {
    return member != nullptr ? ZctGetProperty(member->properties.get(), key) : nullptr;
}

// Adds the sizes stated in the header, without looking at the files. The 64-bit sum has room for
// many 32-bit values.
uint64_t ChunklogSize(const Chunklog* info) {
    uint64_t sum = 0;
    if (info != nullptr)
        for (const Sublog* m : info->members) sum += m->bytes;
    return sum;
}

uint64_t ChunklogTotalRecordCount(const Chunklog* info) {
    uint64_t sum = 0;
    if (info != nullptr)
        for (const Sublog* m : info->members) sum += m->records;
    return sum;
}

Sublog* ChunklogGetSublog(const Chunklog* info, int32_t type) {
    if (info == nullptr) return nullptr;
    for (Sublog* m : info->members) {
        const uint32_t n = ObjIdLength(m->id.get());
        int32_t last = 0;
        // Only the last field of the id is compared, so type 2 matches an id of 1.3.2. If several
        // members end in the same number, the first in header order is returned.
        if (n > 0 && ObjIdGetField(m->id.get(), n - 1, &last) == 0 && last == type) return m;
    }
    return nullptr;
}

uint32_t ChunklogRecordCount(const Chunklog* info, int32_t type) {
    const Sublog* m = ChunklogGetSublog(info, type);
    return m != nullptr ? m->records : 0;
}

int ChunklogQueryLogFile(const Chunklog* info, uint32_t position, Sublog** member) {
    // Cleared before the checks, so the caller gets null on failure. Positions start at 0 and are
    // held to the members really loaded, not to the count in the summary.
    if (member != nullptr) *member = nullptr;
    if (info == nullptr || member == nullptr || position >= info->members.size()) return 1;
    *member = info->members[position];
    return 0;
}

const char* ChunklogGetFileNameByIndex(const Chunklog* info, uint32_t position) {
    Sublog* m = nullptr;
    return ChunklogQueryLogFile(info, position, &m) == 0 ? m->path.c_str() : nullptr;
}

ObjId* ChunklogGetFileTypeByIndex(const Chunklog* info, uint32_t position) {
    Sublog* m = nullptr;
    return ChunklogQueryLogFile(info, position, &m) == 0 ? m->id.get() : nullptr;
}

// A prefix test against the full path, directory included. An empty text matches the first member.
ObjId* ChunklogGetFileTypeByName(const Chunklog* info, const char* text) {
    if (info == nullptr || text == nullptr) return nullptr;
    for (Sublog* m : info->members)
        if (m->path.compare(0, std::strlen(text), text) == 0) return m->id.get();
    return nullptr;
}

const char* ChunklogGetFileNameByType(const Chunklog* info, const ObjId* id) {
    if (info == nullptr || id == nullptr) return nullptr;
    for (const Sublog* m : info->members)
        if (ObjIdCmp(m->id.get(), id) == 0) return m->path.c_str();
    return nullptr;
}

const char* CKL_GetLogFileName(const Sublog* member) {
    return member != nullptr ? member->path.c_str() : nullptr;
}

ObjId* CKL_GetLogFileType(const Sublog* member) {
    return member != nullptr ? member->id.get() : nullptr;
}

int ChunklogGetRecord(Chunklog* info, int32_t type, uint32_t number, ObjVal* record) {
    Sublog* m = ChunklogGetSublog(info, type);
    if (m == nullptr) return 1;
    // The codes 1, 2 and 3 all become 2 here, so a loop over record numbers ends with 2 when the
    // member runs out. Code 1 is kept for a missing member.
    return SublogGetRecord(m, number, record) == 0 ? 0 : 2;
}

int SublogGetRecord(Sublog* member, uint32_t number, ObjVal* record) {
    if (member == nullptr || record == nullptr || number == 0) return 1;
    if (!isOpen(member) && !openMember(member)) return 2;
    // A record before the last one read starts over; the last one itself is
    // still at hand.
    if (number < member->readCount && !openMember(member)) return 2;
    // With readCount at 5, asking for 7 reads two records, asking for 5 reads none and uses
    // current, and asking for 3 has reopened the member above and reads three. Reading in rising
    // order is therefore the cheap way.
    while (member->readCount < number) {
        const int rc = advance(member);
        if (rc == 2) return 3;
        if (rc == 1) break;
    }
    if (member->readCount != number) {
        // The member ended too early. Reopening sets the cursor back to the start for the next
        // call; its result can be ignored because a closed member is opened again on demand.
        openMember(member);
        return 1;
    }
    ObjValClear(record);
    // Copies the list inside the data list, whereas SublogGetWrappedRecord hands over the data
    // list with its outer level.
    ObjValCpy(record, qor::ItemList(member->current.get(), 0));
    return 0;
}

int SublogGetWrappedRecord(Sublog* member, uint32_t index, ObjVal* data) {
    if (member == nullptr || data == nullptr) return 1;
    if (!isOpen(member) && !openMember(member)) return 1;
    // The comparison is made in 64 bits so that -1 and the full unsigned range both fit.
    if (static_cast<int64_t>(index) < member->lastIndex && !openMember(member)) return 1;
    // Relies on index values that rise through the file, because it stops at the first one that is
    // not below the target. With 10, 20, 30 a search for 20 stops on the second record; a search
    // for 15 stops there too and reports 1.
    while (member->lastIndex < static_cast<int64_t>(index))
        if (advance(member) != 0) break;
    if (member->lastIndex != static_cast<int64_t>(index)) return 1;
    ObjValClear(data);
    ObjValCpy(data, member->current.get());
    return 0;
}

// The new stream is independent of the member's own, so reading it does not move the cursor that
// SublogGetRecord uses. The caller has to close it.
ZipStream* SubLogOpenRaw(const Sublog* member) {
    if (member == nullptr) return nullptr;
    if (!member->compressed) return ZipStreamOpen("none", "r", member->path.c_str());
    const char* mode = SublogGetProperty(member, "decompressionmode");
    return ZipStreamOpen(SublogGetProperty(member, "compression"), mode != nullptr ? mode : "rb",
                         member->path.c_str());
}

int ChunklogRecordGetField(const ObjVal* record, int index, ObjVal* list) {
    if (record == nullptr || list == nullptr || index < 0 ||
        static_cast<uint32_t>(index) >= ObjValDim(record))
        return CHUNKLOG_FIELD_RANGE;
    // Taken before appending, since the list is no longer empty afterwards. Collecting two fields
    // into a fresh list gives 301 for the first and 0 for the second, and both are appended.
    const bool wasEmpty = ObjValDim(list) == 0;
    ObjValAppendPart(list, record, static_cast<uint32_t>(index), 1);
    return wasEmpty ? CHUNKLOG_FIELD_EMPTY : 0;
}

int ObjValUtf8ReadRecordCompressed(ZipStream* stream, ObjVal* index, ObjVal* data) {
    // Without a file size only the fixed cap limits a length, and without a counter nothing is
    // remembered between calls.
    return readFramed(stream, index, data, nullptr, nullptr);
}

// Moves only the stream and consumed. The record number, index value and current list are kept by
// advance, so a direct call takes a record that they do not count.
int ReadRecord(Sublog* member, ObjVal* index, ObjVal* data) {
    if (member == nullptr || index == nullptr || data == nullptr) return CHUNKLOG_RECORD_END;
    if (!isOpen(member) && !openMember(member)) return CHUNKLOG_RECORD_END;
    if (member->stream != nullptr) {
        const char* method = SublogGetProperty(member, "compression");
        if (method != nullptr && std::strcmp(method, "none") == 0) {
            // The size is asked for again with each record, so the limit follows a file that has
            // grown since it was opened.
            const uint64_t bytes = fileSize(member->path);
            return readFramed(member->stream, index, data, &bytes, &member->consumed);
        }
        return readFramed(member->stream, index, data, nullptr, &member->consumed);
    }
    ObjValClear(index);
    ObjValClear(data);
    qor::Record r;
    const int rc = r.Read(member->text);
    if (rc != 0) return rc;
    // A record line must carry at least one value; the first is used as the data list.
    if (r.Count() < 1) return 2;
    ObjValCpy(index, r.Key());
    ObjValCpy(data, r.Value(0));
    return 0;
}

int ChunklogCopy(const char* headerPath, const char* destinationHeaderPath) {
    return transfer(headerPath, destinationHeaderPath, false);
}

int ChunklogMove(const char* headerPath, const char* destinationHeaderPath) {
    return transfer(headerPath, destinationHeaderPath, true);
}

int ChunklogDelete(const char* headerPath) {
    std::vector<std::string> files;
    // The names must be collected before anything is removed, because they come from the header,
    // which is the first file to go. Results of the single removals are not reported.
    if (headerPath == nullptr || !filesOf(headerPath, &files)) return CHUNKLOG_MOVE_CANNOTOPEN;
    for (const std::string& f : files) {
        std::remove(f.c_str());
        (void)QORIODelete(f.c_str());
    }
    return CHUNKLOG_MOVE_OK;
}

int CopyFile(const char* source, const char* destination) {
    int rc = CHUNKLOG_COPY_OK;
    qor::File in = source != nullptr ? qor::OpenForReading(source, "rbe") : qor::File();
    // The copy replaces the destination only when whole.
    qor::ReplacingFile out;
    if (!in) {
        rc = CHUNKLOG_COPY_NOSOURCE;
    } else if (destination == nullptr || out.Open(destination, 0644) != 0) {
        rc = CHUNKLOG_COPY_NODESTINATION;
    } else {
        char block[kCopyBlock];
        for (;;) {
            // A short block means the end or an error, and ferror tells which. A file of 10000
            // bytes comes as 4096, 4096 and 1808; one of 8192 ends with an empty read, for which
            // the write is skipped.
            const size_t n = std::fread(block, 1, sizeof block, in.get());
            if (n > 0 && std::fwrite(block, 1, n, out.stream()) != n) {
                rc = CHUNKLOG_COPY_WRITE;
                break;
            }
            if (n < sizeof block) {
                if (std::ferror(in.get())) rc = CHUNKLOG_COPY_READ;
                break;
            }
        }
        // Commit is reached only when every block was read and written, so a failed copy does not
        // take the place of an existing destination.
        if (rc == CHUNKLOG_COPY_OK && out.Commit() != 0) rc = CHUNKLOG_COPY_WRITE;
    }
    if (rc != CHUNKLOG_COPY_OK) {
        QOR_LOG(CHUNKLOG_LOG_MODULE, CHUNKLOG_VERSION, kAudience, kSeverity, kCopyError,
                ID_LOG_CHUNKLOG_COPYERROR_LNG36, source != nullptr ? source : "",
                destination != nullptr ? destination : "", rc);
    }
    return rc;
}

int ChunklogLibInit() {
    // Any failure code of the compressor setup is reduced to 1.
    return ZLibStreamInit() == 0 ? 0 : 1;
}

void ChunklogLibExit() {
    ZLibStreamExit();
}

namespace qor {
void ChunklogSetCopyHook(void (*hook)(const char*)) {
    g_copyHook = hook;
}
}  // namespace qor
