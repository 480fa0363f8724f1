// Chunk-tool instances at work, and the member files of a chunk log.
//
// A chunk log is one header file (the base path followed by "0", see
// zctimpl.h) and one member file per collected log: the base path followed by
// the glyph of the last component n of the member's object id, the character
// at n in "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ" for n < 36, else "-".
//
// A member file is a compressed stream (normally "gzipfile", written "wb",
// read "rb") of records, each a 4-byte big-endian length L1, the L1 bytes of
// the text form of the record's index list, a 4-byte big-endian length L2 and
// the L2 bytes of the text form of its data list (no NULs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/runtime/qortime.h"
#include "foundation/values/objid.h"
#include "foundation/values/objval.h"
#include "tools/common/zipstrm.h"
#include "tools/zefa/zctconf.h"

// Category properties that every chunk log carries.
constexpr const char* ZCT_CATEGORY = "ovinta.audit.chunktool.lib";
constexpr const char* ZCT_CATEGORY_VERSION = "0.1.45.3";

// Appends "category" and "categoryversion" to properties (on every call: a
// second call leaves them twice, and lookups find the first), then runs the
// implementation's ChunkLogCreate and returns its result (1 when it has none).
[[nodiscard]] int ZctChunkLogCreate(ZctChunkTool* tool, ObjVal* properties, const char* basePath,
                                    ObjVal* logList, ObjVal* chunkList, const TimeVal* from,
                                    const TimeVal* to);
// Forward to the implementation's entries with the instance's state.
int ZctHandleLogItem(ZctChunkTool* tool, ObjVal* item);
int ZctReconfigure(ZctChunkTool* tool, ObjVal* item);

// Writes one member record with a single stream write. 0; 1 out of memory (or
// a missing list); 2 the stream write failed.
[[nodiscard]] int ObjValDumpUtf8Compressed(ZipStream* stream, const ObjVal* index,
                                           const ObjVal* data);

// The glyph that names the member of id ("-" for an id without components).
char ZctMemberGlyph(const ObjId* id);
// Writes basePath followed by the member glyph of id into buffer and returns
// it; null (buffer untouched) when it does not fit in size.
char* ZctReturnRealName(const char* basePath, const ObjId* id, char* buffer, size_t size);

namespace qor {

// The text form of a value list written straight from its values, for the
// tools that write many member records: the same bytes ObjValToAscii makes of
// the list these calls describe, without building the list.
//
//     ValueText data;
//     data.open().openList().addString("USER_PROCESS").addInt(0).close().close();
class ValueText {
  public:
    void clear() { text_.clear(); }
    ValueText& open() {
        text_ += '(';
        return *this;
    }
    ValueText& close() {
        text_ += ')';
        return *this;
    }
    // A nested list item: "(objval) (".
    ValueText& openList() {
        text_ += "(objval) (";
        return *this;
    }
    ValueText& addInt(int32_t v);
    ValueText& addUInt(uint32_t v);
    // The text up to its first NUL, escaped as the text form escapes it.
    ValueText& addString(std::string_view v);
    ValueText& addTime(const TimeVal& t);
    std::string_view text() const { return text_; }

  private:
    std::string text_;
};

// Writes one member record from the texts of its index and data lists with a
// single stream write. 0; 1 a text too long for its length; 2 the write failed.
[[nodiscard]] int WriteMemberRecord(ZipStream* stream, std::string_view index,
                                    std::string_view data);

}  // namespace qor
