// Zefa's names and paths: chunk-log base names, pretty names and
// descriptions, platform paths, and the object-id helpers.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/stat.h>

#include "foundation/runtime/qormem.h"
#include "tools/zefa/internal.h"
#include "tools/zefa/zctimpl.h"
#include "tools/zefa/zefa.h"
#include "tools/zefa/zklcreate.h"

namespace {

// The position of a glyph is its digit value in base 36: 'A' is 10 and 'Z' is 35.
constexpr const char* kGlyphs = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr size_t kPrettyTime = 80;

struct PlatformRow {
    const char* name;
    const char* path;
};

constexpr PlatformRow kPlatforms[] = {
    {"NT_4.00_SP_3", "/Platforms/Microsoft/NT 4.0"},
    {"NT_4.00_SP_3", "/Platforms/Microsoft/NT 4.0"},
    {"NT 4", "/Platforms/Microsoft/NT 4.0"},
    {"Qex", "Platforms/UNIX/Qex 4.3"},
    {"Korrun", "Platforms/Korrun/Korrun 2.6"},
    {"Teron_V3R1M0", "Platforms/Teron/Teron 3.1"},
    {"Solaris", "Platforms/UNIX/Solaris 7"},
    {"Korrun v2.4", "Platforms/Korrun/Korrun 2.4"},
    {"Korrun v2.6", "Platforms/Korrun/Korrun 2.6"},
    {"Qex 4.1", "Platforms/UNIX/Qex 4.1"},
    {"Qex 4.2", "Platforms/UNIX/Qex 4.2"},
    {"Qex 4.3", "Platforms/UNIX/Qex 4.3"},
    {"Teron v3.1.0", "Platforms/Teron/Teron 3.1"},
    {"Solaris 7", "Platforms/UNIX/Solaris 7"},
};

}  // namespace

// A null from CreateFullPath becomes an empty string, so callers need no null check.
std::string qor::zefa::fullPath(const char* directory, const char* name) {
    qor::Text p{CreateFullPath(directory, name)};
    return p ? std::string(p.get()) : std::string();
}

// A tab becomes \x09, and a quote or backslash gets a backslash before it. Bytes from 0x80 up pass
// unchanged, which keeps UTF-8 text whole.
std::string qor::zefa::escaped(const char* text) {
    std::string out;
    for (const char* p = text != nullptr ? text : ""; *p != '\0'; ++p) {
        // Where char is signed, bytes from 0x80 up would be negative and be taken for control
        // characters without this cast.
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            if (c == '"' || c == '\\') out += '\\';
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Joins name, a colon and the local time, so the text depends on the time zone of the process.
// Microseconds are dropped. Null also means that the time could not be converted or memory ran
// out.
char* CreatePrettyName(const TimeVal* time, const char* name) {
    if (time == nullptr || name == nullptr) return nullptr;
    const time_t t = static_cast<time_t>(time->seconds);
    struct tm local {};
    char stamp[kPrettyTime];
    if (::localtime_r(&t, &local) == nullptr ||
        std::strftime(stamp, sizeof stamp, "%Y %m %d %H:%M:%S", &local) == 0)
        return nullptr;
    const std::string pretty = std::string(name) + ":" + stamp;
    auto* out = static_cast<char*>(QOR_MALLOC(pretty.size() + 1));
    if (out != nullptr) std::memcpy(out, pretty.c_str(), pretty.size() + 1);
    return out;
}

// Writes the seconds in base 36 with the lowest digit first: 46 gives 10, then 1, so "A1". Zero or
// a null time gives an empty text. Eight bytes hold any 32-bit value; a smaller buffer loses the
// high digits.
char* ZefaCreateHashedName(const TimeVal* time, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return buffer;
    uint32_t s = time != nullptr ? time->seconds : 0;
    size_t n = 0;
    while (s != 0 && n + 1 < size) {
        buffer[n++] = kGlyphs[s % 36];
        s /= 36;
    }
    buffer[n] = '\0';
    return buffer;
}

char* ZefaCreateDescription(const char* name, char* buffer, size_t size) {
    static constexpr char kFormat[] = "chunklog from %s";
    if (buffer == nullptr || size == 0) return buffer;
    // The two characters of %s cover the terminator with one byte to spare: a name of 4 needs 19
    // bytes and is accepted from 20. A longer name gives "error" instead of a cut description.
    if (name == nullptr || std::strlen(name) + std::strlen(kFormat) > size)
        std::snprintf(buffer, size, "error");
    else
        std::snprintf(buffer, size, kFormat, name);
    return buffer;
}

// The match is exact and case-sensitive, and the first matching row wins. The result points to
// static text and must not be freed.
const char* GetSystemPlatformPath(const char* name) {
    if (name == nullptr) return nullptr;
    for (const PlatformRow& row : kPlatforms)
        if (std::strcmp(row.name, name) == 0) return row.path;
    return nullptr;
}

// An unreadable entry gives -1, as does an entry whose id is null or has no fields.
int32_t LogTypeOfEntry(const ObjVal* logEntries, uint32_t index) {
    ObjId* id = nullptr;
    if (ZctReadEntry(qor::ItemList(logEntries, index), nullptr, nullptr, nullptr, &id, nullptr,
                     nullptr, nullptr, nullptr) != 0)
        return -1;
    return ObjIdGetLast(id);
}

char* CreateFullPath(const char* directory, const char* name) {
    const std::string p =
        ZctCreateFullPath(directory != nullptr ? directory : "", name != nullptr ? name : "");
    auto* out = static_cast<char*>(QOR_MALLOC(p.size() + 1));
    if (out != nullptr) std::memcpy(out, p.c_str(), p.size() + 1);
    return out;
}

void MakeDirectory(const char* path) {
    // The result is dropped, so an existing directory is fine and a real failure shows only when
    // the path is used.
    if (path != nullptr) (void)::mkdir(path, 0744);
}

int32_t ObjIdGetLast(const ObjId* id) {
    int32_t last = -1;
    const uint32_t n = id != nullptr ? ObjIdLength(id) : 0;
    // The test for n keeps n - 1 from wrapping round on an empty id, which leaves -1 as the
    // answer.
    if (n > 0) ObjIdGetField(id, n - 1, &last);
    return last;
}

void ObjIdSetLast(ObjId* id, int32_t value) {
    const uint32_t n = id != nullptr ? ObjIdLength(id) : 0;
    // Replaces an existing field and adds none, so an empty id stays empty.
    if (n > 0) ObjIdSetField(id, n - 1, value);
}

namespace qor {

// Refuses the same characters that escaped() would change, so a text that passes needs no
// escaping. An empty text passes; null does not.
bool IsScriptSafe(const char* text) {
    for (const char* p = text; p != nullptr && *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') return false;
    }
    return text != nullptr;
}

}  // namespace qor
