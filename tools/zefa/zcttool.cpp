/*
 * Builds the length-prefixed records of the member files and the names of those files, and passes
 * chunk-tool calls on to the implementation behind a tool. A record is put together in one buffer
 * that belongs to the thread, then goes out with a single stream write, so both record writers
 * share that buffer and each record overwrites the one before. The writers start either from value
 * lists, turned into text in place, or from finished texts, which ValueText can build piece by
 * piece. Results are 0 for success, 1 when the record could not be built, and 2 when the stream
 * refused it.
 */
#include "tools/zefa/zcttool.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "foundation/runtime/qorcoding.h"
#include "foundation/values/objvalascii.h"
#include "tools/zefa/zctimpl.h"

namespace {

constexpr char kGlyphs[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// One record buffer per thread, kept between records: the writer is the hot
// path of every member.
class RecordBuffer {
  public:
    ~RecordBuffer() { std::free(bytes_); }
    // Grows but never shrinks. When realloc fails the old block and size_ stay as they were, so
    // the buffer remains usable for smaller records.
    char* reserve(size_t n) {
        if (n > size_) {
            void* grown = std::realloc(bytes_, n);
            if (grown == nullptr) return nullptr;
            bytes_ = static_cast<char*>(grown);
            size_ = n;
        }
        return bytes_;
    }
    char* data() const { return bytes_; }
    size_t size() const { return size_; }

  private:
    char* bytes_ = nullptr;
    size_t size_ = 0;
};

thread_local RecordBuffer t_record;

}  // namespace

int ZctChunkLogCreate(ZctChunkTool* tool, ObjVal* properties, const char* basePath, ObjVal* logList,
                      ObjVal* chunkList, const TimeVal* from, const TimeVal* to) {
    const ZctChunkToolImpl* impl = ZctChunkToolTable(tool);
    if (impl == nullptr || properties == nullptr) return 1;
    ZctAppendProperty(properties, "category", ZCT_CATEGORY);
    ZctAppendProperty(properties, "categoryversion", ZCT_CATEGORY_VERSION);
    // The two properties are already in the list at this point, so they stay there even when the
    // tool has no ChunkLogCreate and 1 is returned.
    if (impl->ChunkLogCreate == nullptr) return 1;
    return impl->ChunkLogCreate(ZctChunkToolState(tool), properties, basePath, logList, chunkList,
                                from, to);
}

int ZctHandleLogItem(ZctChunkTool* tool, ObjVal* item) {
    const ZctChunkToolImpl* impl = ZctChunkToolTable(tool);
    if (impl == nullptr) return 1;
    // An implementation without this entry counts as success, unlike a missing ChunkLogCreate.
    return impl->HandleLogItem ? impl->HandleLogItem(ZctChunkToolState(tool), item) : 0;
}

int ZctReconfigure(ZctChunkTool* tool, ObjVal* item) {
    const ZctChunkToolImpl* impl = ZctChunkToolTable(tool);
    if (impl == nullptr) return 1;
    return impl->Reconfigure ? impl->Reconfigure(ZctChunkToolState(tool), item) : 0;
}

int ObjValDumpUtf8Compressed(ZipStream* stream, const ObjVal* index, const ObjVal* data) {
    if (stream == nullptr || index == nullptr || data == nullptr) return 1;
    // Most records fit the buffer the earlier ones grew: one pass over each
    // list. A text never has length 0 ("()" at least), so 0 means it did not fit.
    if (char* b = t_record.data(); b != nullptr && t_record.size() > 8) {
        // The test for more than 8 bytes keeps room - 4 from wrapping. The condition on l1 below
        // does the same for room - 8 - l1, which is then at least 2.
        const size_t room = t_record.size();
        auto* u = reinterpret_cast<uint8_t*>(b);
        const size_t l1 = ObjValToAscii(b + 4, room - 4, index);
        const size_t l2 =
            l1 != 0 && l1 + 9 < room ? ObjValToAscii(b + 8 + l1, room - 8 - l1, data) : 0;
        if (l1 != 0 && l2 != 0 && l1 <= UINT32_MAX && l2 <= UINT32_MAX) {
            // The length words go in after both texts, so the first one's closing NUL at b + 4 +
            // l1 is overwritten by L2. The second NUL lies past the bytes written.
            qor::PutBE32(u, static_cast<uint32_t>(l1));
            qor::PutBE32(u + 4 + l1, static_cast<uint32_t>(l2));
            return ZipStreamWrite(stream, b, 8 + l1 + l2) == 0 ? 0 : 2;
        }
    }
    // Reached by a thread's first record and by one too big for the buffer; whatever the attempt
    // above left there is overwritten.
    const size_t l1 = ObjValToAsciiSize(index);
    const size_t l2 = ObjValToAsciiSize(data);
    if (l1 > UINT32_MAX || l2 > UINT32_MAX) return 1;
    const size_t total = 8 + l1 + l2;
    // Room for the NUL that ObjValToAscii puts after each text, and for
    // somewhat longer records to come.
    char* b = t_record.reserve(std::max<size_t>(2 * total + 64, 4096));
    if (b == nullptr) return 1;
    auto* u = reinterpret_cast<uint8_t*>(b);
    qor::PutBE32(u, static_cast<uint32_t>(l1));
    if (ObjValToAscii(b + 4, l1 + 1, index) != l1) return 1;
    // Must follow the first text, whose NUL would otherwise wipe out the top byte of this length.
    qor::PutBE32(u + 4 + l1, static_cast<uint32_t>(l2));
    if (ObjValToAscii(b + 8 + l1, l2 + 1, data) != l2) return 1;
    return ZipStreamWrite(stream, b, total) == 0 ? 0 : 2;
}

char ZctMemberGlyph(const ObjId* id) {
    const uint32_t n = id != nullptr ? ObjIdLength(id) : 0;
    int32_t last = 0;
    if (n == 0 || ObjIdGetField(id, n - 1, &last) != 0) return '-';
    // The unsigned compare covers both ends: 10 gives 'A', 35 gives 'Z', while 36 and -1
    // (4294967295) give '-'.
    return static_cast<uint32_t>(last) < 36 ? kGlyphs[last] : '-';
}

char* ZctReturnRealName(const char* basePath, const ObjId* id, char* buffer, size_t size) {
    if (basePath == nullptr || buffer == nullptr) return nullptr;
    const size_t n = std::strlen(basePath);
    // Two bytes beyond the base path: the glyph and the NUL.
    if (n + 2 > size) return nullptr;
    std::memcpy(buffer, basePath, n);
    buffer[n] = ZctMemberGlyph(id);
    buffer[n + 1] = '\0';
    return buffer;
}

namespace qor {

ValueText& ValueText::addInt(int32_t v) {
    char tmp[16];
    text_ += "(int) ";
    // to_chars writes no NUL, so the length comes from the end pointer. The longest value,
    // -2147483648, takes 11 of the 16 bytes.
    text_.append(tmp, static_cast<size_t>(std::to_chars(tmp, tmp + sizeof tmp, v).ptr - tmp));
    return *this;
}

ValueText& ValueText::addUInt(uint32_t v) {
    char tmp[16];
    text_ += "(uint) ";
    text_.append(tmp, static_cast<size_t>(std::to_chars(tmp, tmp + sizeof tmp, v).ptr - tmp));
    return *this;
}

ValueText& ValueText::addString(std::string_view v) {
    text_ += "(string) \"";
    // Runs of plain bytes go in whole; a byte that needs a backslash gets one.
    size_t plain = 0;
    for (size_t i = 0; i < v.size(); ++i) {
        const auto u = static_cast<unsigned char>(v[i]);
        if (u >= 32 && u < 128 && u != '"' && u != '\\') continue;
        // plain marks the start of the run not yet copied. For a"b the quote at 1 first flushes a,
        // then goes in behind a backslash, and plain becomes 2.
        text_.append(v.data() + plain, i - plain);
        if (u == 0) {
            // Makes the append after the loop skip the rest, since the run before the NUL has just
            // been copied.
            plain = v.size();
            break;
        }
        text_ += '\\';
        text_ += static_cast<char>(u);
        plain = i + 1;
    }
    if (plain < v.size()) text_.append(v.data() + plain, v.size() - plain);
    text_ += '"';
    return *this;
}

ValueText& ValueText::addTime(const TimeVal& t) {
    char tmp[16];
    text_ += "(time) ";
    text_.append(tmp,
                 static_cast<size_t>(std::to_chars(tmp, tmp + sizeof tmp, t.seconds).ptr - tmp));
    text_ += '.';
    const size_t n =
        static_cast<size_t>(std::to_chars(tmp, tmp + sizeof tmp, t.microseconds).ptr - tmp);
    // Pads the fraction to six digits: 1 second and 5 microseconds become 1.000005, where 1.5
    // would read as half a second.
    if (n < 6) text_.append(6 - n, '0');
    text_.append(tmp, n);
    return *this;
}

int WriteMemberRecord(ZipStream* stream, std::string_view index, std::string_view data) {
    if (stream == nullptr || index.size() > UINT32_MAX || data.size() > UINT32_MAX) return 1;
    const size_t total = 8 + index.size() + data.size();
    char* b = t_record.reserve(std::max(total, t_record.size()));
    if (b == nullptr) return 1;
    auto* u = reinterpret_cast<uint8_t*>(b);
    qor::PutBE32(u, static_cast<uint32_t>(index.size()));
    std::memcpy(b + 4, index.data(), index.size());
    qor::PutBE32(u + 4 + index.size(), static_cast<uint32_t>(data.size()));
    std::memcpy(b + 8 + index.size(), data.data(), data.size());
    return ZipStreamWrite(stream, b, total) == 0 ? 0 : 2;
}

}  // namespace qor
