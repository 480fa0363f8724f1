/*
 * Reads a stream line by line with getline into one buffer that grows as needed and is kept across
 * calls and reopened files until the destructor frees it.
 */
#include "tools/common/linereader.h"

#include <cerrno>
#include <cstdlib>
#include <sys/types.h>

qor::LineReader::~LineReader() {
    std::free(buffer_);
}

bool qor::LineReader::Open(const char* path) {
    Close();
    owned_ = OpenForReading(path);
    f_ = owned_.get();
    return f_ != nullptr;
}

void qor::LineReader::Close() {
    owned_.reset();
    f_ = nullptr;
    length_ = 0;
}

qor::LineReader::Result qor::LineReader::Next(std::string_view* line) {
    length_ = 0;
    *line = {};
    if (f_ == nullptr) return kEnd;
    // getline returns -1 at the end and on failure alike; errno is cleared so that an old ENOMEM
    // is not taken for this call's.
    errno = 0;
    const ssize_t n = ::getline(&buffer_, &capacity_, f_);
    if (n < 0) {
        if (errno == ENOMEM) return kNoMemory;
        return std::ferror(f_) != 0 ? kError : kEnd;
    }
    length_ = static_cast<size_t>(n);
    const size_t cut = length_ > 0 && buffer_[length_ - 1] == '\n' ? length_ - 1 : length_;
    *line = {buffer_, cut};
    return kLine;
}
