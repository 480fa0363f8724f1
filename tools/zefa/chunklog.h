// Chunk-log reader: opens a chunk log (see zctimpl.h and zcttool.h for the
// format), gives its summary, properties and members, reads member records by
// number or by index value, and copies, moves or deletes whole chunk logs.
// Zefa itself does not use it; it is there for the consumers of chunk logs.
//
//     Chunklog log;
//     if (ChunklogOpen("chunks/ABC0", &log) == 0) {
//         Sublog* logins = ChunklogGetSublog(&log, 1);
//         qor::UniquePtr<ObjVal> record{_ObjValCreate()};
//         for (uint32_t n = 1; SublogGetRecord(logins, n, record.get()) == 0; ++n) ...
//     }
//     ChunklogClose(&log);
//
// Member paths are always made from the header path (its last character
// replaced by the member's glyph), never taken from the file's content.
// Texts are read as written (no 7-bit folding). A member record's lengths are
// held to what the member can hold: the bytes left in the file for a member
// stored as it is ("none"), else 64 MiB; buffers grow only as data arrives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "foundation/runtime/qorcodes.h"
#include "foundation/runtime/qorown.h"
#include "foundation/runtime/qortime.h"
#include "foundation/values/objid.h"
#include "foundation/values/objval.h"
#include "tools/common/zipstrm.h"

// Log module number and version text of the reader's events.
constexpr int CHUNKLOG_LOG_MODULE = QOR_MODULE_CHUNK_LOG_READER;
#define CHUNKLOG_VERSION "0.1.35.0"

// Results of ChunklogOpen and ChunklogInfo.
enum : int {
    CHUNKLOG_OK = 0,
    CHUNKLOG_BADSUMMARY = 1,  // open: the summary cannot be read
    CHUNKLOG_CANNOTOPEN = 100,
    CHUNKLOG_MALFORMED = 103,  // open: a record of another shape; info: no summary
};

// Results of ObjValUtf8ReadRecordCompressed and ReadRecord.
enum : int {
    CHUNKLOG_RECORD_OK = 0,
    CHUNKLOG_RECORD_END = 1,       // no first length: the member has ended
    CHUNKLOG_RECORD_NOMEMORY = 2,  // index text
    CHUNKLOG_RECORD_SHORT = 3,     // index text shorter than its length, or a length past the cap
    CHUNKLOG_RECORD_BADTEXT = 4,   // index text does not parse
    CHUNKLOG_RECORD_NOLENGTH = 5,  // the second length is missing
    CHUNKLOG_RECORD_NOMEMORY2 = 6,
    CHUNKLOG_RECORD_SHORT2 = 7,
    CHUNKLOG_RECORD_BADTEXT2 = 8,
};

// Results of ChunklogRecordGetField.
enum : int {
    CHUNKLOG_FIELD_RANGE = 300,  // no such item
    CHUNKLOG_FIELD_EMPTY = 301,  // appended, into a list that was empty
};

// Results of CopyFile.
enum : int {
    CHUNKLOG_COPY_OK = 0,
    CHUNKLOG_COPY_NOSOURCE = 1,
    CHUNKLOG_COPY_NODESTINATION = 2,
    CHUNKLOG_COPY_READ = 3,
    CHUNKLOG_COPY_WRITE = 4,
};

// Results of ChunklogCopy, ChunklogMove and ChunklogDelete.
enum : int {
    CHUNKLOG_MOVE_OK = 0,
    CHUNKLOG_MOVE_CANNOTOPEN = 1,  // the source cannot be opened, or it is the destination
    CHUNKLOG_MOVE_COPY = 2,        // a file cannot be copied, or the header not renamed
    CHUNKLOG_MOVE_REMOVE = 3,      // move: a source file cannot be removed
};

// Largest text of a framed record in a compressed member.
constexpr uint32_t CHUNKLOG_MAX_RECORD_TEXT = 64u << 20;

// One member of an open chunk log. Owned by its Chunklog.
struct Sublog {
    std::string path;
    qor::UniquePtr<ObjId> id;
    uint32_t records = 0;
    uint32_t bytes = 0;
    FILE* text = nullptr;         // record lines (a member without compression)
    ZipStream* stream = nullptr;  // framed records
    int64_t lastIndex = -1;       // index value of the last record read
    uint32_t readCount = 0;
    qor::UniquePtr<ObjVal> current;     // data list of the last record read
    qor::UniquePtr<ObjVal> properties;  // compression properties (strings)
    bool compressed = false;            // it has a "compression" property
    uint64_t consumed = 0;              // bytes read from a framed stream

    Sublog();
    ~Sublog();
    Sublog(const Sublog&) = delete;
    Sublog& operator=(const Sublog&) = delete;
};

// An open chunk log (or the summary that ChunklogInfo read). Declared by the
// caller; ChunklogClose (or the destructor) frees what it holds.
struct Chunklog {
    std::string headerPath;
    std::string systemName;
    std::string platformType;
    TimeVal start{};
    TimeVal end{};
    uint32_t memberCount = 0;  // as the summary says
    std::vector<Sublog*> members;
    qor::UniquePtr<ObjVal> properties;  // key, value, ... in header order

    Chunklog();
    ~Chunklog();
    Chunklog(const Chunklog&) = delete;
    Chunklog& operator=(const Chunklog&) = delete;
};

// Opening.
// Reads the summary only. 0; 100 the file cannot be opened; 103 no summary.
[[nodiscard]] int ChunklogInfo(const char* headerPath, Chunklog* info);
void ChunklogInfoDelete(Chunklog* info);
// Reads the whole header. 0; 100 cannot open; 1 no summary; 103 a record of
// another shape (what was read stays in info until ChunklogClose).
[[nodiscard]] int ChunklogOpen(const char* headerPath, Chunklog* info);
// Closes every member's stream and frees members and lists; 0.
int ChunklogClose(Chunklog* info);

// Summary.
const char* ChunklogGetChunkName(const Chunklog* info);
const char* ChunklogGetPlatformInstanceName(const Chunklog* info);
const char* ChunklogGetPlatformName(const Chunklog* info);
const TimeVal* ChunklogGetStartTime(const Chunklog* info);
const TimeVal* ChunklogGetEndTime(const Chunklog* info);
uint32_t ChunklogGetNumLogfiles(const Chunklog* info);
// The member count modulo 65536.
uint16_t ChunklogDim(const Chunklog* info);
// End minus start into *interval: 0; 1 when the end lies before the start
// (*interval is then 0).
int ChunklogGetInterval(const Chunklog* info, TimeVal* interval);

// Properties: the first value of key, owned by the chunk log; null when absent.
const char* ChunklogGetProperty(const Chunklog* info, const char* key);
const char* SublogGetProperty(const Sublog* member, const char* key);

// Members.
uint64_t ChunklogSize(const Chunklog* info);
uint64_t ChunklogTotalRecordCount(const Chunklog* info);
// Record count of the member whose id ends in type; 0 when there is none.
uint32_t ChunklogRecordCount(const Chunklog* info, int32_t type);
// The member whose id ends in type, or null. Owned by the chunk log.
Sublog* ChunklogGetSublog(const Chunklog* info, int32_t type);
// The member at position; 0, or 1 (null) when there is none.
int ChunklogQueryLogFile(const Chunklog* info, uint32_t position, Sublog** member);
const char* ChunklogGetFileNameByIndex(const Chunklog* info, uint32_t position);
ObjId* ChunklogGetFileTypeByIndex(const Chunklog* info, uint32_t position);
// The id of the first member whose path begins with text.
ObjId* ChunklogGetFileTypeByName(const Chunklog* info, const char* text);
// The path of the first member with an equal id.
const char* ChunklogGetFileNameByType(const Chunklog* info, const ObjId* id);
const char* CKL_GetLogFileName(const Sublog* member);
ObjId* CKL_GetLogFileType(const Sublog* member);

// Records.
// SublogGetRecord on the member of that type; 1 no such member, 2 the read failed.
[[nodiscard]] int ChunklogGetRecord(Chunklog* info, int32_t type, uint32_t number, ObjVal* record);
// Record number n (from 1, in file order): its data (the one nested list of
// its data list) is copied into record. 0; 1 no record n (n = 0, or the
// member ended); 2 the member cannot be opened; 3 a record is malformed.
[[nodiscard]] int SublogGetRecord(Sublog* member, uint32_t number, ObjVal* record);
// The record whose index value equals index: its data list is copied into
// data. 0 when found; 1 otherwise.
[[nodiscard]] int SublogGetWrappedRecord(Sublog* member, uint32_t index, ObjVal* data);
// A new stream on the member file for the caller to read and close: through
// the member's compressor, or "none" with mode "r". Null when it cannot be opened.
ZipStream* SubLogOpenRaw(const Sublog* member);
// Appends a copy of item index of record to list. 300 when there is no such
// item; 301 when list was empty before the call; else 0.
int ChunklogRecordGetField(const ObjVal* record, int index, ObjVal* list);
// Reads one framed record; both lists are cleared first. 0, or one of the
// CHUNKLOG_RECORD_* codes; a length above 64 MiB gives 3 or 7.
[[nodiscard]] int ObjValUtf8ReadRecordCompressed(ZipStream* stream, ObjVal* index, ObjVal* data);
// One record of the member in its form (framed, or a record line), opening
// the member at the first call. 0; 1 at the end; the codes above for a framed
// member, or the record-line reader's own codes (1.105: 2 syntax, 3 a list
// that cannot be read, 5 and 6 from the tokenizer) for a member of record lines.
[[nodiscard]] int ReadRecord(Sublog* member, ObjVal* index, ObjVal* data);

// Whole chunk logs. The destination of each file is the destination header
// path with its last character replaced by the file's own. Members are copied
// from the last to the first, then the header to "<destination>.in_progress",
// which is renamed into place last: a reader never finds a destination header
// before every member is there.
[[nodiscard]] int ChunklogCopy(const char* headerPath, const char* destinationHeaderPath);
// As ChunklogCopy, removing each source file once it is copied.
[[nodiscard]] int ChunklogMove(const char* headerPath, const char* destinationHeaderPath);
// Removes the header, every member and, for each of those names, the
// record-store files "<name>.idx" and "<name>.val" (a consumer that kept its
// own store under a member's name loses it). 0; 1 the chunk log cannot be opened.
[[nodiscard]] int ChunklogDelete(const char* headerPath);
// Byte copy in 4096-byte blocks, flushed to the disk. 0; 1 no source; 2 the
// destination cannot be created; 3 read error; 4 write error.
[[nodiscard]] int CopyFile(const char* source, const char* destination);

// Registers (removes) the "gzipfile" compressor. 0, or 1 when that failed.
[[nodiscard]] int ChunklogLibInit();
void ChunklogLibExit();

namespace qor {
// Test hook: called after each file that ChunklogCopy or ChunklogMove has
// put in place (null: none).
void ChunklogSetCopyHook(void (*hook)(const char* destination));
}  // namespace qor
