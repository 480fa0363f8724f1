// Properties files: plain text files of "key = value" lines that a tool shares
// with a program it runs. Every call opens, reads (and maybe rewrites) and
// closes the file; nothing is cached.
//
// Syntax: a line whose first character is "#" is a comment, never matched and
// never changed. Otherwise the key runs from the first non-blank character to
// the first "=" (or the end of the line) without trailing blanks, and the
// value is the rest after that "=" without leading and trailing blanks
// (blanks: space, \t, \n, \v, \f, \r). A line with no key text (a blank line,
// or one that starts with "=") is no setting. Keys are compared exactly.
// Written lines are "key = value\n".
//
// With escaping on, written values get a backslash before the bytes 0-31,
// ! # : = \ and 128-255, and read values lose every backslash (the byte after
// it is kept). Keys are never escaped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/runtime/qorown.h"

// Results.
enum : int {
    PROPERTIES_OK = 0,
    PROPERTIES_NOTFOUND = 1,       // get: no such key
    PROPERTIES_CANNOTOPEN = 2,     // get: the file cannot be opened
    PROPERTIES_CANNOTCREATE = 3,   // set: no file, and it cannot be created
    PROPERTIES_CANNOTREWRITE = 4,  // set: the file cannot be rewritten, or the key or
                                   // value would break the line form
    PROPERTIES_CANNOTAPPEND = 5,   // set: the key was absent and appending failed
};

// Longest path a handle takes.
constexpr size_t PROPERTIES_MAX_PATH = 255;

struct Properties;

// A handle on the file at path (which need not exist), escaping off. Null when
// path is missing or longer than 255 characters, or memory runs out.
Properties* CreateProperties(const char* path);
void DeleteProperties(Properties* handle);
QOR_DELETER(Properties, DeleteProperties);
void PropertiesSetEscaping(Properties* handle, int flag);

// The value of the first setting of key (trimmed of blanks first), cut to
// size - 1 characters, into buffer; the buffer is untouched unless found.
[[nodiscard]] int getProperty(const Properties* handle, const char* key, char* buffer, size_t size);
// From byte *position on, the next setting whose key begins with prefix: its
// key replaces the text in prefix (cut to keySize - 1), its value goes to value
// (cut to valueSize - 1), and *position moves past its line. Callers that walk
// the file put their prefix back before the next call (or use
// qor::PropertiesWithPrefix).
[[nodiscard]] int getPropertyWithX(const Properties* handle, char* prefix, char* value,
                                   size_t keySize, size_t valueSize, long* position);
// Sets key (trimmed of blanks) to value. A key that is present loses every
// setting line but one, which takes the new value at the place of the last;
// the file is rewritten through "<path>.tmp" and a rename, so a crash leaves
// the old file or the new one. An absent key is appended; a missing file is
// created with the one line. A key that is empty or holds "=", CR or LF, and
// a value with CR or LF (which would start a line of its own), are refused (4).
[[nodiscard]] int setProperty(const Properties* handle, const char* key, const char* value);

namespace qor {

struct Property {
    std::string key;
    std::string value;
};

// Every setting whose key begins with prefix, in file order, into out
// (replacing its contents). PROPERTIES_OK or PROPERTIES_CANNOTOPEN.
[[nodiscard]] int PropertiesWithPrefix(const Properties* handle, std::string_view prefix,
                                       std::vector<Property>* out);

}  // namespace qor
