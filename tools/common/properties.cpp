/*
 * Reads and changes the settings of a text file through a handle that holds a path and the
 * escaping switch. The lookups walk the lines of a LineReader, and splitLine alone decides what is
 * a setting, so gets, sets and prefix walks agree on the syntax. A set collects the lines that are
 * not the key's in memory and passes them to rewrite, which puts the new line in while ReplaceFile
 * supplies the stream. Keys and values split from a line are views into the reader's buffer, so
 * they must be copied before the next line is read.
 */
#include "tools/common/properties.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/runtime/qorfile.h"
#include "foundation/runtime/qorsys.h"
#include "tools/common/linereader.h"

struct Properties {
    std::string path;
    bool escaping = false;
};

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Counts of blanks at the start and at the end of text.
std::pair<size_t, size_t> trim(std::string_view text) {
    size_t head = 0;
    while (head < text.size() && isBlank(text[head])) ++head;
    // The tail count stops where head ended, so a text of blanks only gives head = size and tail =
    // 0, and the two never add up to more than the text.
    size_t tail = 0;
    while (tail < text.size() - head && isBlank(text[text.size() - 1 - tail])) ++tail;
    return {head, tail};
}

std::string_view trimmed(std::string_view text) {
    auto [head, tail] = trim(text);
    return text.substr(head, text.size() - head - tail);
}

// Splits a setting line into key and value; false for comments and lines
// without key text.
bool splitLine(std::string_view line, std::string_view* key, std::string_view* value) {
    // Only the very first byte makes a comment: " # x = 1" is a setting whose key is "# x".
    if (!line.empty() && line[0] == '#') return false;
    // The first = splits, so "Other=1=2" gives the key Other and the value 1=2. Without an =, find
    // returns npos and the whole line is the key.
    const size_t eq = line.find('=');
    *key = trimmed(line.substr(0, eq));
    *value = eq == std::string_view::npos ? std::string_view{} : trimmed(line.substr(eq + 1));
    return !key->empty();
}

// The setting's value when the line's key equals key.
bool matchLine(std::string_view line, std::string_view key, std::string_view* value) {
    std::string_view k;
    return splitLine(line, &k, value) && k == key;
}

// The setting's key and value when the line's key begins with prefix.
bool matchLineWithX(std::string_view line, std::string_view prefix, std::string_view* key,
                    std::string_view* value) {
    return splitLine(line, key, value) && key->substr(0, prefix.size()) == prefix;
}

bool NeedsEscape(unsigned char c) {
    return c < 32 || c >= 128 || c == '!' || c == '#' || c == ':' || c == '=' || c == '\\';
}

size_t EscapedStringSize(std::string_view text) {
    size_t n = text.size();
    for (char c : text)
        if (NeedsEscape(static_cast<unsigned char>(c))) ++n;
    return n;
}

std::string EscapifyString(std::string_view text) {
    std::string out;
    out.reserve(EscapedStringSize(text));
    for (char c : text) {
        if (NeedsEscape(static_cast<unsigned char>(c))) out += '\\';
        out += c;
    }
    return out;
}

// Drops every backslash and keeps the byte after it.
std::string DeEscapify(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\') {
            // Stepping over the backslash here copies the next byte unexamined, so a doubled
            // backslash comes out as one. A backslash at the very end has nothing after it and is
            // dropped.
            if (++i == text.size()) break;
        }
        out += text[i];
    }
    return out;
}

std::string valueRead(const Properties* h, std::string_view value) {
    return h->escaping ? DeEscapify(value) : std::string(value);
}

void copyCut(char* buffer, size_t size, std::string_view text) {
    if (buffer == nullptr || size == 0) return;
    const size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

bool writeLine(FILE* f, const Properties* h, std::string_view key, std::string_view value) {
    const std::string v = h->escaping ? EscapifyString(value) : std::string(value);
    return std::fprintf(f, "%.*s = %s\n", static_cast<int>(key.size()), key.data(), v.c_str()) > 0;
}

bool breaksLine(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

// Writes lines, with the setting at place (lines.size(): at the end), whole
// in place of the file, with mode. A last line without its newline gets one.
bool rewrite(const Properties* h, const std::vector<std::string>& lines, size_t place,
             std::string_view key, std::string_view value, mode_t mode) {
    return qor::ReplaceFile(h->path.c_str(), mode & 07777, [&](FILE* f) {
               bool ok = true;
               // The loop runs one step past the last line so that place == lines.size() still
               // writes the setting; with no lines at all, that single step writes the whole file.
               for (size_t i = 0; i <= lines.size() && ok; ++i) {
                   if (i == place) ok = writeLine(f, h, key, value);
                   if (i < lines.size() && ok)
                       ok =
                           std::fwrite(lines[i].data(), 1, lines[i].size(), f) == lines[i].size() &&
                           std::fputc('\n', f) != EOF;
               }
               return ok;
           }) == 0;
}

}  // namespace

Properties* CreateProperties(const char* path) {
    if (path == nullptr || std::strlen(path) > PROPERTIES_MAX_PATH) return nullptr;
    auto* h = new Properties;
    h->path = path;
    return h;
}

void DeleteProperties(Properties* handle) {
    delete handle;
}

void PropertiesSetEscaping(Properties* handle, int flag) {
    if (handle != nullptr) handle->escaping = flag != 0;
}

int getProperty(const Properties* h, const char* key, char* buffer, size_t size) {
    if (h == nullptr || key == nullptr) return PROPERTIES_NOTFOUND;
    qor::File in = qor::OpenForReading(h->path.c_str());
    if (!in) return PROPERTIES_CANNOTOPEN;
    const std::string_view k = trimmed(key);
    qor::LineReader reader(in.get());
    std::string_view line, value;
    while (reader.Next(&line) == qor::LineReader::kLine) {
        // The first match wins, whereas setProperty keeps the place of the last: a file with Key=1
        // and later Key=2 reads as 1 until it is set.
        if (matchLine(line, k, &value)) {
            copyCut(buffer, size, valueRead(h, value));
            return PROPERTIES_OK;
        }
    }
    return PROPERTIES_NOTFOUND;
}

int getPropertyWithX(const Properties* h, char* prefix, char* value, size_t keySize,
                     size_t valueSize, long* position) {
    if (h == nullptr || prefix == nullptr || position == nullptr || *position < 0)
        return PROPERTIES_NOTFOUND;
    qor::File in = qor::OpenForReading(h->path.c_str());
    if (!in) return PROPERTIES_CANNOTOPEN;
    // The position should be the start of a line: from the middle of one, the rest of it would be
    // read as a line of its own.
    if (std::fseek(in.get(), *position, SEEK_SET) != 0) return PROPERTIES_NOTFOUND;
    const std::string wanted = prefix;
    long at = *position;
    qor::LineReader reader(in.get());
    std::string_view line, k, v;
    while (reader.Next(&line) == qor::LineReader::kLine) {
        // Raw counts the newline that line leaves out, so at stays an exact byte offset. Lines
        // that do not match are counted too, but *position is stored only on a match.
        at += static_cast<long>(reader.Raw().size());
        if (matchLineWithX(line, wanted, &k, &v)) {
            copyCut(prefix, keySize, k);
            copyCut(value, valueSize, valueRead(h, v));
            *position = at;
            return PROPERTIES_OK;
        }
    }
    return PROPERTIES_NOTFOUND;
}

int setProperty(const Properties* h, const char* key, const char* value) {
    if (h == nullptr || key == nullptr || value == nullptr) return PROPERTIES_CANNOTREWRITE;
    // A key with an = in it would not read back: K=X set to v would be found as key K with the
    // value "X = v".
    const std::string_view k = trimmed(key);
    // An escaped CR or LF still ends the line, so neither is ever written.
    if (k.empty() || breaksLine(k) || k.find('=') != std::string_view::npos || breaksLine(value))
        return PROPERTIES_CANNOTREWRITE;

    qor::File in = qor::OpenForReading(h->path.c_str());
    if (!in) {
        // Created only when absent: a file that exists but cannot be read is
        // left alone.
        if (qor::FilePresent(h->path.c_str())) return PROPERTIES_CANNOTCREATE;
        return rewrite(h, {}, 0, k, value, 0640) ? PROPERTIES_OK : PROPERTIES_CANNOTCREATE;
    }
    struct stat st {};
    if (::fstat(::fileno(in.get()), &st) != 0) return PROPERTIES_CANNOTREWRITE;

    std::vector<std::string> kept;
    size_t place = 0;
    bool found = false;
    qor::LineReader reader(in.get());
    std::string_view line, v;
    while (reader.Next(&line) == qor::LineReader::kLine) {
        if (matchLine(line, k, &v)) {
            found = true;
            // place is an index into kept, and each later match moves it. For Key=1, A=a, Key=2,
            // B=b it goes from 0 to 1, kept ends as A, B, and the file becomes A, Key, B.
            place = kept.size();
        } else {
            kept.emplace_back(line);
        }
    }
    // The loop ends on a read error as it does at the end of the file. Rewriting then would drop
    // the lines not yet read.
    if (std::ferror(in.get())) return PROPERTIES_CANNOTREWRITE;
    in.reset();

    // A new key goes at the end; either way the file is replaced whole.
    if (found)
        return rewrite(h, kept, place, k, value, st.st_mode) ? PROPERTIES_OK
                                                             : PROPERTIES_CANNOTREWRITE;
    return rewrite(h, kept, kept.size(), k, value, st.st_mode) ? PROPERTIES_OK
                                                               : PROPERTIES_CANNOTAPPEND;
}

namespace qor {

int PropertiesWithPrefix(const Properties* h, std::string_view prefix, std::vector<Property>* out) {
    if (h == nullptr || out == nullptr) return PROPERTIES_CANNOTOPEN;
    // Cleared before the open, so a file that cannot be opened leaves an empty list and not the
    // earlier contents.
    out->clear();
    qor::File in = qor::OpenForReading(h->path.c_str());
    if (!in) return PROPERTIES_CANNOTOPEN;
    qor::LineReader reader(in.get());
    std::string_view line, k, v;
    while (reader.Next(&line) == qor::LineReader::kLine)
        if (matchLineWithX(line, prefix, &k, &v))
            out->push_back(Property{std::string(k), valueRead(h, v)});
    return PROPERTIES_OK;
}

}  // namespace qor
