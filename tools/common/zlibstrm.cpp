/*
 * Puts zlib's gz calls behind the operations of a stream method and registers them as "gzipfile".
 * The gzFile travels as the stream's handle, and zlib's results are turned into 0 or 1.
 */
#include "tools/common/zlibstrm.h"

#include <string>
#include <zlib.h>

#include "tools/common/zipstrm.h"

namespace {

// zlib's own buffer; larger than its default so that deflate gets long runs.
constexpr unsigned kGzBuffer = 128 * 1024;
// Largest count one gzread or gzwrite call takes.
constexpr size_t kGzChunk = 1u << 30;

gzFile gz(ZipStream* s) {
    return static_cast<gzFile>(s->handle);
}

void* openGz(const Compressor*, const char* mode, const char* path) {
    std::string m = mode;
    if (m.find('e') == std::string::npos) m += 'e';  // close on exec
    gzFile f = gzopen(path, m.c_str());
    // zlib takes a new buffer size only before the first read or write, so it is set right after
    // opening.
    if (f != nullptr) gzbuffer(f, kGzBuffer);
    return f;
}

int readGz(ZipStream* s, void* buffer, size_t length) {
    auto* p = static_cast<char*>(buffer);
    while (length > 0) {
        // zlib returns the count as an int, so long requests are split: 2.5 GiB goes as 1 GiB, 1
        // GiB and 0.5 GiB.
        const size_t ask = length < kGzChunk ? length : kGzChunk;
        const int got = gzread(gz(s), p, static_cast<unsigned>(ask));
        // Negative is an error, and fewer bytes than asked means the data ended; what arrived
        // stays in the buffer.
        if (got <= 0 || static_cast<size_t>(got) != ask) return 1;
        p += got;
        length -= ask;
    }
    return 0;
}

int writeGz(ZipStream* s, const void* buffer, size_t length) {
    const auto* p = static_cast<const char*>(buffer);
    while (length > 0) {
        const size_t put = length < kGzChunk ? length : kGzChunk;
        if (gzwrite(gz(s), p, static_cast<unsigned>(put)) != static_cast<int>(put)) return 1;
        p += put;
        length -= put;
    }
    return 0;
}

int closeGz(ZipStream* s) {
    // Closing writes out what zlib still holds, so a full disk may show up only here.
    return gzclose(gz(s)) == Z_OK ? 0 : 1;
}

int getsGz(ZipStream* s, char* buffer, int size) {
    return gzgets(gz(s), buffer, size) != nullptr ? 0 : 1;
}

int eofGz(ZipStream* s) {
    return gzeof(gz(s)) ? 1 : 0;
}

}  // namespace

int ZLibStreamInit() {
    return CompressorListAdd("gzipfile", openGz, readGz, writeGz, closeGz, getsGz, eofGz) == 0 ? 0
                                                                                               : 1;
}

void ZLibStreamExit() {
    (void)CompressorListRemove("gzipfile");
}
