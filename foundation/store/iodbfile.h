// File access of the record store (internal to its files): the two files of
// a store, opened safely, and exact reads and writes. Offsets and sizes are
// 64-bit; the format's 32-bit limits are checked by the callers.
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
[[nodiscard]] bool writeAllV(int fd, iovec* iov, int count, uint64_t off);
[[nodiscard]] bool fileSize(int fd, uint64_t& size);

}  // namespace qor::iodb
