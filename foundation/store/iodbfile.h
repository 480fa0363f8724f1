// File access of the record store (internal to its files): the two files of
// a store, opened safely, and exact reads and writes through a QORIOFile's
// buffer. Offsets and sizes are 64-bit; the format's 32-bit limits are
// checked by the callers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <sys/uio.h>

#include "foundation/store/iodbapi.h"

namespace qor::iodb {

std::string idxPath(const char* base);
std::string valPath(const char* base);

// Opens one record file (0600 when created). Links are never followed, and
// anything but a regular file is refused (errno ELOOP or EINVAL), so a
// planted link or FIFO can neither redirect nor block the store. A denied
// open is logged with the file's name. The descriptor, or -1.
[[nodiscard]] int openRecordFile(const std::string& path, int flags);
void closeFd(int& fd);

// Opens both files of a store; true only when both opened. The caller closes
// whichever opened when it fails.
[[nodiscard]] bool QORIOFileOpen(const char* base, int flags, int& idxFd, int& valFd);

// What stands at path, links not followed: a regular file of this user.
bool ownRegularFile(const std::string& path);

// Reads up to n bytes at off: the count (short only at the end of the file), or -1.
[[nodiscard]] ssize_t readFull(int fd, void* dst, size_t n, uint64_t off);
// Writes every byte of the vectors at off; false on an error or a full disk.
[[nodiscard]] [[nodiscard]] bool writeAllV(int fd, iovec* iov, int count, uint64_t off);
bool writeAll(QORIOFile& f, const void* data, size_t n, uint64_t off);
[[nodiscard]] bool fileSize(int fd, uint64_t& size);

// Bytes at off through the file's buffer (n <= its size): a pointer to them
// and in got how many exist (fewer than n only at the end of the file); null
// on a read error. The pointer is good until the next read of f.
const unsigned char* peek(QORIOFile& f, uint64_t off, uint32_t n, uint32_t& got);
// Reads exactly n bytes at off into dst; false when they are not all there.
[[nodiscard]] bool readExact(QORIOFile& f, uint64_t off, void* dst, size_t n);

// One big-endian word: 0, QORIO_ERR_READ or QORIO_ERR_WRITE.
[[nodiscard]] int readWord(QORIOFile& f, uint64_t off, uint32_t& word);
[[nodiscard]] int writeWord(QORIOFile& f, uint64_t off, uint32_t word);

}  // namespace qor::iodb
