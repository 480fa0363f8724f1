// The "gzipfile" compression method: gzip files through zlib. Written streams
// (mode "wb") are standard gzip files that gzip -d and zcat read; a read
// stream (mode "rb") reads a file that is not gzip as it is.
#pragma once

// Registers "gzipfile" with the compressed streams; 0, or 1 when that failed.
[[nodiscard]] int ZLibStreamInit();
// Removes the newest registration of "gzipfile".
void ZLibStreamExit();
