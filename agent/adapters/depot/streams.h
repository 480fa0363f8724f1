// File streams: files read by chunk number and appended chunk by chunk, and
// the whole-file copies and moves of the depot.
//
// Files are opened without following links and only when they are regular
// files; files the streams create are made with mode 0600. Copies and moves
// never leave a half-written target: they write a side file in the target's
// folder and rename it into place.
//
// Ownership: StreamCreate hands out a stream that StreamDelete frees; paths
// and byte strings are borrowed for the call.
#pragma once

#include <cstdint>

#include "foundation/runtime/qorown.h"
#include "foundation/values/octstr.h"

struct Stream;

// A closed stream with a zeroed buffer of one chunk.
Stream* StreamCreate(uint32_t chunkLength);
// Closes the stream when open and frees it: 1 when it was open, else 0.
int StreamDelete(Stream* stream);
QOR_DELETER(Stream, StreamDelete);
// Opens path for reading and appending, created (0600) when missing, closed
// on exec; size := the file's size. 0, or 1 when it cannot be opened (a link,
// not a regular file, no access).
[[nodiscard]] int StreamOpen(Stream* stream, const char* path);
// Chunks of the file: size / chunk length + 1.
uint64_t StreamDim(const Stream* stream);
uint64_t StreamSize(const Stream* stream);
// Reads up to one chunk from n × chunk length into data (empty when none):
// 0 for a whole chunk or the end of the file, 2 on a short read before the
// end, 3 when the stream is not open or the read fails.
[[nodiscard]] int StreamQueryChunk(Stream* stream, uint64_t n, Octstr* data);
// Appends the bytes: 0, or 1 when fewer were written.
[[nodiscard]] int StreamGrowChunk(Stream* stream, const Octstr* data);
// Writes what was appended through to the disk: 0, or 1.
[[nodiscard]] int StreamSync(Stream* stream);
// 0; 1 when not open; 2 when the close fails (traced).
int StreamClose(Stream* stream);

// Copies from to to through 30000-byte chunks: the source is opened first,
// the copy written beside the target and renamed over it. 0, 1 the source
// cannot be opened, 2 the target cannot be written.
[[nodiscard]] int FileCopy(const char* from, const char* to);
// FileMoveTyped with type 5.
[[nodiscard]] int FileMove(const char* from, const char* to);
// For type 5 a rename is tried first; otherwise, or when it fails, a copy,
// then the source is deleted. 0, 2 copy failed, 3 source could not be
// deleted (the copy stays).
[[nodiscard]] int FileMoveTyped(const char* from, const char* to, int32_t type);
// remove's result; a failure is traced.
int FileDelete(const char* path);
// The file's size by lstat, or 0 when it cannot be read (ok, when given,
// tells which).
uint64_t FileSize(const char* path, bool* ok = nullptr);

namespace qor {

// How the depot's own copies differ from FileCopy: the source is a depot
// file (never followed when a link), and the target is never replaced (an
// existing target gives 2, nothing touched).
enum CopyFlags : unsigned {
    kCopySourceNoFollow = 1,
    kCopyTargetNoReplace = 2,
};
[[nodiscard]] int FileCopyFlags(const char* from, const char* to, unsigned flags);
[[nodiscard]] int FileMoveFlags(const char* from, const char* to, int32_t type, unsigned flags);
// Renames from to to, failing (EEXIST) when to exists: 0 or -1 with errno.
int RenameNoReplace(const char* from, const char* to);
// Side files of copies carry this mark in their name ("<target>#XXXXXX").
constexpr char kSideMark = '#';

}  // namespace qor

// The pass-through compression layer: the handle is the number 0, inflating
// and deflating copy in to out and always report one whole block (1).
int CSCreate();
void CSDelete(int handle);
void CSClose(int handle);
int CSInflate(int handle, const Octstr* in, Octstr* out);
int CSDeflate(int handle, const Octstr* in, Octstr* out);
