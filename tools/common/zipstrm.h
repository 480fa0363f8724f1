// Compressed streams: a stream layer that picks a compression method by name.
//
// The list starts with the built-in method "none" (plain files through stdio);
// further methods are registered by name, the newest first behind "none", and
// the first entry of a name wins. Every stream is opened close-on-exec, so
// child programs do not inherit it.
//
//     ZipStream* s = ZipStreamOpen("gzipfile", "wb", path);
//     if (s == nullptr || ZipStreamWrite(s, bytes, n) != 0) ...
//     if (ZipStreamClose(s) != 0) ...
//
// No operation logs or traces.
#pragma once

#include <cstddef>

#include "foundation/runtime/qorown.h"

struct Compressor;
struct ZipStream;

// The operations of a method. open returns the handle (null on failure); the
// others follow the ZipStream calls of the same name and get the stream.
using CompressorOpen = void* (*)(const Compressor* entry, const char* mode, const char* path);
using CompressorRead = int (*)(ZipStream* stream, void* buffer, size_t length);
using CompressorWrite = int (*)(ZipStream* stream, const void* buffer, size_t length);
using CompressorClose = int (*)(ZipStream* stream);
using CompressorGets = int (*)(ZipStream* stream, char* buffer, int size);
using CompressorEof = int (*)(ZipStream* stream);

// An open stream: the operations of its method (copied, so that a stream
// outlives the removal of its method) and the method's own handle.
struct ZipStream {
    CompressorRead read;
    CompressorWrite write;
    CompressorClose close;
    CompressorGets gets;
    CompressorEof eof;
    void* handle;
};

// Adds a method behind "none"; the name is copied. 0, 1 when the entry cannot
// be allocated, 2 when the name cannot be copied (or is missing).
[[nodiscard]] int CompressorListAdd(const char* name, CompressorOpen open, CompressorRead read,
                                    CompressorWrite write, CompressorClose close,
                                    CompressorGets gets, CompressorEof eof);
// Removes the first registered entry of the name; 0, or 1 when there is none.
// "none" itself is never removed.
int CompressorListRemove(const char* name);
// Removes every registered entry.
void CompressorListFree();

// Opens path by the named method with the method's mode ("wb" and "rb" for
// "gzipfile"; any stdio mode for "none"). Null when the name is not
// registered or the open fails. The stream is freed by ZipStreamClose.
ZipStream* ZipStreamOpen(const char* method, const char* mode, const char* path);
// 0 when exactly length bytes were read, else 1 (also at the end of the data);
// the bytes that were read are in the buffer all the same.
[[nodiscard]] int ZipStreamRead(ZipStream* stream, void* buffer, size_t length);
// 0 when every byte was written, else 1.
[[nodiscard]] int ZipStreamWrite(ZipStream* stream, const void* buffer, size_t length);
// Reads one line as fgets does (at most size - 1 bytes, the newline kept);
// 0 when a line was read, 1 at the end or on an error.
[[nodiscard]] int ZipStreamGets(ZipStream* stream, char* buffer, int size);
// 1 at the end of the data, else 0.
int ZipStreamEnded(ZipStream* stream);
// Closes and frees the stream; 0, or 1 when closing the file failed (for a
// written stream: the data may not all be on disk).
[[nodiscard]] int ZipStreamClose(ZipStream* stream);

namespace qor {
// For qor::UniquePtr<ZipStream>, which drops the close result: a writer closes
// by hand to learn whether its data reached the file.
inline void CloseZipStream(ZipStream* s) {
    (void)ZipStreamClose(s);
}
}  // namespace qor
QOR_DELETER(ZipStream, qor::CloseZipStream);
