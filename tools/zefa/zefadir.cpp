/*
 * Builds and takes apart slash-separated paths, working on std::string inside and handing new text
 * back as a QOR_MALLOC copy that the caller must free. The path functions turn null arguments away
 * first, share no state and can be called in any order. Splitting appends two strings to the
 * caller's list, while reversing changes the caller's buffer directly.
 */
#include "tools/zefa/zefadir.h"

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <utility>

#include "foundation/runtime/qormem.h"

namespace {

char* copyOf(const std::string& text) {
    auto* out = static_cast<char*>(QOR_MALLOC(text.size() + 1));
    if (out != nullptr) std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

}  // namespace

char* CreateChunkPath(const char* name, const char* directory, const char* root, int create) {
    if (name == nullptr || directory == nullptr || root == nullptr) return nullptr;
    const std::string folder = std::string(root) + "/" + directory;
    // The result is ignored, so an existing directory is no error. One level is made, so root must
    // exist already.
    if (create) ::mkdir(folder.c_str(), 0744);
    return copyOf(folder + "/" + name);
}

char* ReverseString(char* text) {
    if (text != nullptr) {
        const size_t n = std::strlen(text);
        for (size_t i = 0; i < n / 2; ++i) std::swap(text[i], text[n - 1 - i]);
    }
    return text;
}

void SplitChunkPath(const char* path, ObjVal* list) {
    if (path == nullptr || list == nullptr) return;
    const std::string p = path;
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos) {
        ObjValGrowString(list, "");
        ObjValGrowString(list, path);
        return;
    }
    const std::string dir = p.substr(0, slash);
    const size_t before = dir.rfind('/');
    // "a/b/c.log" appends "b", then "c.log"; "/c.log" has an empty dir and appends "" first.
    ObjValGrowString(list, (before == std::string::npos ? dir : dir.substr(before + 1)).c_str());
    ObjValGrowString(list, p.substr(slash + 1).c_str());
}

char* CreateChunkName(const char* path) {
    if (path == nullptr) return nullptr;
    const char* slash = std::strrchr(path, '/');
    std::string name = slash != nullptr ? slash + 1 : path;
    // "a.b.log" becomes "a.b", and ".log" becomes an empty text.
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos) name.erase(dot);
    return copyOf(name);
}
