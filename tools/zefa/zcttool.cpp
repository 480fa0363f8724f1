#include "tools/zefa/zcttool.h"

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
    char* reserve(size_t n) {
        if (n > size_) {
            void* grown = std::realloc(bytes_, n);
            if (grown == nullptr) return nullptr;
            bytes_ = static_cast<char*>(grown);
            size_ = n;
        }
        return bytes_;
    }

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
    if (impl->ChunkLogCreate == nullptr) return 1;
    return impl->ChunkLogCreate(ZctChunkToolState(tool), properties, basePath, logList, chunkList,
                                from, to);
}

int ZctHandleLogItem(ZctChunkTool* tool, ObjVal* item) {
    const ZctChunkToolImpl* impl = ZctChunkToolTable(tool);
    if (impl == nullptr) return 1;
    return impl->HandleLogItem ? impl->HandleLogItem(ZctChunkToolState(tool), item) : 0;
}

int ZctReconfigure(ZctChunkTool* tool, ObjVal* item) {
    const ZctChunkToolImpl* impl = ZctChunkToolTable(tool);
    if (impl == nullptr) return 1;
    return impl->Reconfigure ? impl->Reconfigure(ZctChunkToolState(tool), item) : 0;
}

int ObjValDumpUtf8Compressed(ZipStream* stream, const ObjVal* index, const ObjVal* data) {
    if (stream == nullptr || index == nullptr || data == nullptr) return 1;
    const size_t l1 = ObjValToAsciiSize(index);
    const size_t l2 = ObjValToAsciiSize(data);
    if (l1 > UINT32_MAX || l2 > UINT32_MAX) return 1;
    const size_t total = 8 + l1 + l2;
    // Room for the NUL that ObjValToAscii puts after each text.
    char* b = t_record.reserve(total + 20);
    if (b == nullptr) return 1;
    auto* u = reinterpret_cast<uint8_t*>(b);
    qor::PutBE32(u, static_cast<uint32_t>(l1));
    if (ObjValToAscii(b + 4, l1 + 1, index) != l1) return 1;
    qor::PutBE32(u + 4 + l1, static_cast<uint32_t>(l2));
    if (ObjValToAscii(b + 8 + l1, l2 + 1, data) != l2) return 1;
    return ZipStreamWrite(stream, b, total) == 0 ? 0 : 2;
}

char ZctMemberGlyph(const ObjId* id) {
    const uint32_t n = id != nullptr ? ObjIdLength(id) : 0;
    int32_t last = 0;
    if (n == 0 || ObjIdGetField(id, n - 1, &last) != 0) return '-';
    return static_cast<uint32_t>(last) < 36 ? kGlyphs[last] : '-';
}

char* ZctReturnRealName(const char* basePath, const ObjId* id, char* buffer, size_t size) {
    if (basePath == nullptr || buffer == nullptr) return nullptr;
    const size_t n = std::strlen(basePath);
    if (n + 2 > size) return nullptr;
    std::memcpy(buffer, basePath, n);
    buffer[n] = ZctMemberGlyph(id);
    buffer[n + 1] = '\0';
    return buffer;
}
