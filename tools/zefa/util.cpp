/*
 * Supplies the chunk tools with a temporary directory name, the removal of their chunk files, a
 * wait that can be overridden, and a check for texts that are to become file names.
 */
#include "tools/zefa/util.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "foundation/runtime/qormem.h"
#include "tools/zefa/zctimpl.h"

namespace {

constexpr size_t kMaxChunkDir = 1024;
// A negative value means no override, so 0 is a real override and makes ZefaWait return without
// sleeping.
int g_waitOverride = -1;

}  // namespace

bool endsWith(const char* text, const char* suffix) {
    if (text == nullptr || suffix == nullptr) return false;
    const size_t n = std::strlen(text), m = std::strlen(suffix);
    // The length test comes first, because with a longer suffix text + n - m would point before
    // the text.
    return m <= n && std::strcmp(text + n - m, suffix) == 0;
}

char* GetTempDirectory(const ObjVal* properties) {
    std::string dir;
    if (const char* chunkDir = ZctGetProperty(properties, "ChunkDir")) {
        dir.assign(chunkDir, strnlen(chunkDir, kMaxChunkDir));
    } else {
        const char* tmp = std::getenv("TMPDIR");
        dir = tmp != nullptr && *tmp != '\0' ? tmp : P_tmpdir;
    }
    // An empty ChunkDir property ends up here too; back() below needs at least one character.
    if (dir.empty()) dir = "./";
    if (dir.back() != '/') dir += '/';
    auto* out = static_cast<char*>(QOR_MALLOC(dir.size() + 1));
    if (out != nullptr) std::memcpy(out, dir.c_str(), dir.size() + 1);
    return out;
}

int TerminateLoadChunks(const ObjVal* paths, const char* extra,
                        void (*failed)(const char* path, void* arg), void* arg) {
    int failures = 0;
    auto drop = [&](const char* p) {
        if (p == nullptr || *p == '\0') return;
        // A file that is already gone counts as removed, so a repeated cleanup reports no
        // failures.
        if (std::remove(p) != 0 && errno != ENOENT) {
            ++failures;
            if (failed != nullptr) failed(p, arg);
        }
    };
    for (uint32_t i = 0; paths != nullptr && i < ObjValDim(paths); ++i)
        if (ObjValQueryType(paths, i) == OV_STRING)
            drop(static_cast<const char*>(ObjValQueryVal(paths, i)->v.p));
    drop(extra);
    return failures;
}

namespace qor {

void ZefaWait(int milliseconds) {
    const int ms = g_waitOverride >= 0 ? g_waitOverride : milliseconds;
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void ZefaSetWaitOverride(int milliseconds) {
    g_waitOverride = milliseconds;
}

bool IsSafeFileStem(const std::string& text) {
    if (text.empty() || text.find("..") != std::string::npos) return false;
    // The ranges are compared directly, so the locale has no say. "a.b-1" passes, "a/b" fails
    // here, and "a..b" has failed above.
    for (const char c : text)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.'))
            return false;
    return true;
}

}  // namespace qor
