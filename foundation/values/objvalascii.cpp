#include "foundation/values/objvalascii.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/runtime/qormem.h"
#include "foundation/values/objvalclass.h"
#include "foundation/values/objvalxdr.h"

namespace {

// ---- writing ---------------------------------------------------------------

inline bool needsEscape(unsigned char c) {
    return c < 32 || c >= 128 || c == '"' || c == '\\';
}

const char* className(const ObjVal* list) {
    return ObjValLive(list) ? ObjValClassGetName(list) : nullptr;
}

// Counts what a Writer would write.
struct CountSink {
    size_t n = 0;
    void put(const char*, size_t len) { n += len; }
    void put(char) { ++n; }
    void escaped(const char* text) {
        for (const char* s = text; *s != '\0'; ++s) n += needsEscape(*s) ? 2 : 1;
    }
};

// Writes into a buffer without passing its end; ok turns false instead.
struct BufSink {
    char* p;
    char* end;
    bool ok = true;
    void put(const char* s, size_t len) {
        if (!ok || static_cast<size_t>(end - p) < len) {
            ok = false;
            return;
        }
        std::memcpy(p, s, len);
        p += len;
    }
    void put(char c) {
        if (!ok || p == end) {
            ok = false;
            return;
        }
        *p++ = c;
    }
    void escaped(const char* text) {
        for (const char* s = text; *s != '\0'; ++s) {
            if (needsEscape(*s)) put('\\');
            put(*s);
        }
    }
};

// Numbers as printf's %d, %u, %f and %06u write them, whatever the locale.
template <class Sink>
void putInt(Sink& out, int64_t v) {
    char tmp[24];
    auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
    out.put(tmp, static_cast<size_t>(r.ptr - tmp));
}

template <class Sink>
void putFloat(Sink& out, float v) {
    char tmp[400];  // FLT_MAX with six decimals is 46 characters
    auto r =
        std::to_chars(tmp, tmp + sizeof tmp, static_cast<double>(v), std::chars_format::fixed, 6);
    out.put(tmp, static_cast<size_t>(r.ptr - tmp));
}

template <class Sink>
void putMicro(Sink& out, uint32_t us) {
    char tmp[16];
    auto r = std::to_chars(tmp, tmp + sizeof tmp, us);
    for (auto len = r.ptr - tmp; len < 6; ++len) out.put('0');
    out.put(tmp, static_cast<size_t>(r.ptr - tmp));
}

template <class Sink>
void putHexBytes(Sink& out, const Octstr* o) {
    static constexpr char kHex[] = "0123456789abcdef";
    if (o == nullptr || o->length <= 0 || o->data == nullptr) {
        out.put(':');
        return;
    }
    for (int32_t i = 0; i < o->length; ++i) {
        if (i != 0) out.put(':');
        out.put(kHex[o->data[i] >> 4]);
        out.put(kHex[o->data[i] & 15]);
    }
}

template <class Sink>
void putText(Sink& out, const char* s) {
    out.put(s, std::strlen(s));
}

template <class Sink>
void writeList(Sink& out, const ObjVal* list) {
    out.put('(');
    if (const char* name = className(list)) putText(out, name);
    for (uint32_t i = 0; i < list->count; ++i) {
        const ObjValItem& it = list->items[i];
        switch (it.type) {
            case OV_INT:
                putText(out, "(int) ");
                putInt(out, it.v.i);
                break;
            case OV_UINT:
                putText(out, "(uint) ");
                putInt(out, it.v.u);
                break;
            case OV_FLOAT:
                putText(out, "(float) ");
                putFloat(out, it.v.f);
                break;
            case OV_OBJID: {
                const char* id = it.v.p != nullptr ? ObjIdString(static_cast<ObjId*>(it.v.p)) : "";
                // The empty identifier as an empty quoted text: with nothing
                // after the type, the line could not be read back.
                putText(out, "(objid) ");
                putText(out, *id != '\0' ? id : "\"\"");
                break;
            }
            case OV_OBJVAL:
                putText(out, "(objval) ");
                writeList(out, static_cast<const ObjVal*>(it.v.p));
                break;
            case OV_STRING:
                putText(out, "(string) \"");
                if (it.v.p != nullptr) out.escaped(static_cast<const char*>(it.v.p));
                out.put('"');
                break;
            case OV_OCTSTR:
                putText(out, "(octstr) ");
                putHexBytes(out, static_cast<const Octstr*>(it.v.p));
                break;
            case OV_TIME: {
                const auto* t = static_cast<const TimeVal*>(it.v.p);
                putText(out, "(time) ");
                putInt(out, t != nullptr ? t->seconds : 0);
                out.put('.');
                putMicro(out, t != nullptr ? t->microseconds : 0);
                break;
            }
            default:  // pointers (and unknown codes) have no text
                break;
        }
    }
    out.put(')');
}

// One work buffer for the dumps: it only grows.
struct WorkBuffer {
    char* data = nullptr;
    size_t size = 0;
    ~WorkBuffer() { QOR_FREE(data); }
    char* reserve(size_t n) {
        if (n <= size) return data;
        size_t want = size == 0 ? 4096 : size;
        while (want < n) want *= 2;
        auto* grown = static_cast<char*>(QOR_REALLOC(data, want));
        if (grown == nullptr) return nullptr;
        data = grown;
        size = want;
        return data;
    }
};

WorkBuffer& workBuffer() {
    static WorkBuffer w;
    return w;
}

// The text form of list in the work buffer (NUL-terminated), or null.
const char* buildText(const ObjVal* list, size_t* length) {
    if (list == nullptr) return nullptr;
    size_t n = ObjValToAsciiSize(list);
    char* buf = workBuffer().reserve(n + 1);
    if (buf == nullptr) return nullptr;
    *length = ObjValToAscii(buf, n + 1, list);
    return buf;
}

bool writeAll(FILE* file, const char* data, size_t n) {
    return std::fwrite(data, 1, n, file) == n;
}

// The 8-bit step of the UTF-8 dumps: ASC8Encode through a second buffer.
bool writeConverted(FILE* file, const char* text, size_t n) {
    static WorkBuffer converted;
    char* out = converted.reserve(n + 1);
    if (out == nullptr) return false;
    size_t len = 0;
    ASC8Encode(text, n, out, &len);
    return writeAll(file, out, len);
}

// ---- reading ---------------------------------------------------------------

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Integer as scanf's %d/%u accept it: leading blanks, a sign, at least one
// digit, anything after ignored. Magnitudes above 32 bits fail.
bool parseNumber(const char*& s, bool* negative, uint64_t* magnitude) {
    while (isBlank(*s)) ++s;
    *negative = false;
    if (*s == '+' || *s == '-') *negative = *s++ == '-';
    if (*s < '0' || *s > '9') return false;
    uint64_t v = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
        v = v * 10 + static_cast<uint64_t>(*s - '0');
        if (v > 0xFFFFFFFFull + 1) v = 0xFFFFFFFFull + 2;  // saturate: out of range anyway
    }
    *magnitude = v;
    return true;
}

bool parseInt(const char* s, int32_t* out) {
    bool neg;
    uint64_t m;
    if (!parseNumber(s, &neg, &m)) return false;
    if (neg ? m > 0x80000000ull : m > 0x7FFFFFFFull) return false;
    *out = static_cast<int32_t>(neg ? -static_cast<int64_t>(m) : static_cast<int64_t>(m));
    return true;
}

// "-1" gives 4294967295, as %u does.
bool parseUInt(const char*& s, uint32_t* out) {
    bool neg;
    uint64_t m;
    if (!parseNumber(s, &neg, &m) || m > 0xFFFFFFFFull) return false;
    auto v = static_cast<uint32_t>(m);
    *out = neg ? 0u - v : v;
    return true;
}

// A finite number beyond the float range fails; "inf" and "nan" read as such.
bool parseFloat(const char* s, float* out) {
    char* end = nullptr;
    errno = 0;
    float v = std::strtof(s, &end);
    if (end == s || (errno == ERANGE && std::isinf(v))) return false;
    *out = v;
    return true;
}

// Seconds and microseconds, as "%u.%u" reads them; both are required.
bool parseTime(const char* s, TimeVal* t) {
    if (!parseUInt(s, &t->seconds) || *s != '.') return false;
    ++s;
    return parseUInt(s, &t->microseconds);
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "hh:hh:...:hh"; ":" or any single character is empty. Null for a length
// that is not 3n-1 or a character that is not a hex digit.
Octstr* parseOctets(const char* s, size_t len) {
    if (len == 1 || s[0] == ':') return OctstrSetData(nullptr, "", 0);
    if (len == 0 || (len + 1) % 3 != 0 || len / 3 + 1 > static_cast<size_t>(INT32_MAX))
        return nullptr;
    size_t n = (len + 1) / 3;
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        int hi = hexDigit(s[3 * i]);
        int lo = hexDigit(s[3 * i + 1]);
        if (hi < 0 || lo < 0) return nullptr;
        bytes[i] = static_cast<char>(hi << 4 | lo);
    }
    return OctstrSetData(nullptr, bytes.data(), static_cast<int32_t>(n));
}

bool isValue(const ObjValToken* t) {
    return t->type == OBJVAL_TOKEN_WORD || t->type == OBJVAL_TOKEN_QUOTED;
}

int testList(const ObjValToken* t, int depth, const ObjValToken** after);

// Syntax of one item: "(" type ")" value, a nested list tested completely.
int testItem(const ObjValToken* t, int depth, const ObjValToken** after) {
    if (t == nullptr) return 3;
    if (t->type != OBJVAL_TOKEN_OPEN) return 4;
    t = t->next;
    if (t == nullptr) return 5;
    if (t->type != OBJVAL_TOKEN_WORD) return 6;
    bool nested = std::strcmp(t->text, "objval") == 0;
    t = t->next;
    if (t == nullptr) return 7;
    if (t->type != OBJVAL_TOKEN_CLOSE) return 8;
    t = t->next;
    if (t == nullptr) return 9;
    if (nested) return testList(t, depth + 1, after);
    if (!isValue(t)) return 10;
    *after = t->next;
    return 0;
}

int testList(const ObjValToken* t, int depth, const ObjValToken** after) {
    if (t->type != OBJVAL_TOKEN_OPEN) return 10;
    if (depth > OBJVAL_MAX_DEPTH) return 11;
    t = t->next;
    if (t != nullptr && t->type == OBJVAL_TOKEN_WORD) t = t->next;  // class name
    for (;;) {
        if (t == nullptr) return 11;
        if (t->type == OBJVAL_TOKEN_CLOSE) {
            *after = t->next;
            return 0;
        }
        if (t->type != OBJVAL_TOKEN_OPEN) return 12;
        int r = testItem(t, depth, &t);
        if (r != 0) return r;
    }
}

// Item type of a type word, 0 for an unknown word.
int32_t typeCode(const char* word) {
    switch (word[0]) {
        case 'i':
            return std::strcmp(word, "int") == 0 ? OV_INT : 0;
        case 'u':
            return std::strcmp(word, "uint") == 0 ? OV_UINT : 0;
        case 'f':
            return std::strcmp(word, "float") == 0 ? OV_FLOAT : 0;
        case 'o':
            if (std::strcmp(word, "objid") == 0) return OV_OBJID;
            if (std::strcmp(word, "objval") == 0) return OV_OBJVAL;
            return std::strcmp(word, "octstr") == 0 ? OV_OCTSTR : 0;
        case 's':
            return std::strcmp(word, "string") == 0 ? OV_STRING : 0;
        case 't':
            return std::strcmp(word, "time") == 0 ? OV_TIME : 0;
        default:
            return 0;
    }
}

// Items of a list whose syntax an enclosing test has checked already are
// not tested again, so reading stays linear in the tokens.
int readList(ObjVal* list, ObjValToken* t, ObjValToken** rest, int depth, bool tested) {
    if (t == nullptr) return 1;
    if (t->type != OBJVAL_TOKEN_OPEN) return 2;
    t = t->next;
    if (t == nullptr) return 3;
    if (t->type == OBJVAL_TOKEN_WORD) {
        int32_t cls = ObjValClassIndex(t->text);
        if (cls < 0) return 4;
        list->classIndex = cls;
        t = t->next;
        if (t == nullptr) return 5;
    }
    for (;;) {
        if (t == nullptr) return 8;
        if (t->type == OBJVAL_TOKEN_CLOSE) {
            if (rest != nullptr) *rest = t->next;
            return 0;
        }
        if (t->type != OBJVAL_TOKEN_OPEN) return 9;
        if (!tested) {
            const ObjValToken* after = nullptr;
            int r = testItem(t, depth, &after);
            if (r != 0) return r;
        }
        int32_t type = typeCode(t->next->text);
        ObjValToken* v = t->next->next->next;
        const char* text = v->text;
        ObjValToken* next = v->next;
        if (type == OV_INT) {
            int32_t n;
            if (!parseInt(text, &n)) return 2;
            ObjValGrowInt(list, n);
        } else if (type == OV_UINT) {
            uint32_t n;
            const char* s = text;
            if (!parseUInt(s, &n)) return 3;
            ObjValGrowUInt(list, n);
        } else if (type == OV_FLOAT) {
            float f;
            if (!parseFloat(text, &f)) return 4;
            ObjValGrowFloat(list, f);
        } else if (type == OV_OBJID) {
            ObjId* id = ObjIdCreate(text);
            if (id == nullptr || !ObjValAdopt(list, OV_OBJID, id, ObjIdDelete)) return 5;
        } else if (type == OV_OBJVAL) {
            ObjVal* nested = ObjValExpand(list);
            if (nested == nullptr) return 9;
            int r = readList(nested, v, &next, depth + 1, true);
            if (r != 0) {
                ObjValShrink(list);  // a failed nested list is not kept
                return r;
            }
        } else if (type == OV_STRING) {
            ObjValGrowString(list, text);
        } else if (type == OV_OCTSTR) {
            Octstr* o = parseOctets(text, v->length);
            if (o == nullptr || !ObjValAdopt(list, OV_OCTSTR, o, OctstrFree)) return 7;
        } else if (type == OV_TIME) {
            TimeVal tv{};
            if (!parseTime(text, &tv)) return 8;
            ObjValGrowTime(list, &tv);
        } else {
            return 9;
        }
        t = next;
    }
}

// Skips one parenthesised list of tokens; null when it is not one.
ObjValToken* skipList(ObjValToken* t) {
    if (t == nullptr || t->type != OBJVAL_TOKEN_OPEN) return nullptr;
    size_t open = 0;
    for (; t != nullptr; t = t->next) {
        if (t->type == OBJVAL_TOKEN_OPEN) {
            ++open;
        } else if (t->type == OBJVAL_TOKEN_CLOSE && --open == 0) {
            return t->next;
        }
    }
    return nullptr;
}

// ---- diagnostics -----------------------------------------------------------

constexpr char kAllocFailure[] = "ObjValTo(C)String: Memory allocation failure";

// A library-kept copy of text; each caller has its own buffer.
const char* keep(WorkBuffer& buf, const std::string& text) {
    char* p = buf.reserve(text.size() + 1);
    if (p == nullptr) return kAllocFailure;
    std::memcpy(p, text.c_str(), text.size() + 1);
    return p;
}

__attribute__((format(printf, 2, 3))) void appendf(std::string& out, const char* format, ...) {
    char tmp[400];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(tmp, sizeof tmp, format, ap);
    va_end(ap);
    if (n > 0) out.append(tmp, std::min(static_cast<size_t>(n), sizeof tmp - 1));
}

void compact(std::string& out, const ObjVal* list, int depth) {
    for (uint32_t i = 0; i < list->count; ++i) {
        const ObjValItem& it = list->items[i];
        switch (it.type) {
            case OV_INT:
                appendf(out, "%+1d ", it.v.i);
                break;
            case OV_UINT:
                appendf(out, "%1u ", it.v.u);
                break;
            case OV_FLOAT:
                appendf(out, "%#f ", static_cast<double>(it.v.f));
                break;
            case OV_OBJID:
                out += "O:";
                if (it.v.p != nullptr) out += ObjIdString(static_cast<ObjId*>(it.v.p));
                out += ' ';
                break;
            case OV_STRING: {
                const char* s = it.v.p != nullptr ? static_cast<const char*>(it.v.p) : "";
                out += '"';
                for (; *s != '\0'; ++s) {
                    if (needsEscape(*s)) out += '\\';
                    out += *s;
                }
                out += "\" ";
                break;
            }
            case OV_OCTSTR: {
                const auto* o = static_cast<const Octstr*>(it.v.p);
                if (o != nullptr && o->length > 0 && o->data != nullptr) {
                    for (int32_t k = 0; k < o->length; ++k)
                        appendf(out, k == 0 ? "%02x" : ":%02x", static_cast<unsigned>(o->data[k]));
                }
                out += ' ';
                break;
            }
            case OV_TIME: {
                const auto* t = static_cast<const TimeVal*>(it.v.p);
                appendf(out, "T:%u.%06u ", t != nullptr ? t->seconds : 0u,
                        t != nullptr ? t->microseconds : 0u);
                break;
            }
            case OV_OBJVAL: {
                const auto* nested = static_cast<const ObjVal*>(it.v.p);
                bool any = false, pointers = false;
                for (uint32_t k = 0; k < nested->count; ++k) {
                    if (nested->items[k].type == OV_POINTER)
                        pointers = true;
                    else
                        any = true;
                }
                if (any) {
                    appendf(out, "[%1.1d|", depth + 1);
                    compact(out, nested, depth + 1);
                    appendf(out, "|%1.1d] ", depth + 1);
                } else {
                    out += pointers ? "[p] " : "[] ";
                }
                break;
            }
            default:
                break;
        }
    }
}

}  // namespace

size_t ObjValToAsciiSize(const ObjVal* list) {
    if (list == nullptr) return 0;
    CountSink c;
    writeList(c, list);
    return c.n;
}

size_t ObjValToAscii(char* buffer, size_t size, const ObjVal* list) {
    if (buffer == nullptr || size == 0) return 0;
    buffer[0] = '\0';
    if (list == nullptr) return 0;
    BufSink out{buffer, buffer + size - 1};  // room for the NUL
    writeList(out, list);
    if (!out.ok) {
        buffer[0] = '\0';
        return 0;
    }
    *out.p = '\0';
    return static_cast<size_t>(out.p - buffer);
}

size_t StringEscapedSize(const char* text) {
    CountSink c;
    if (text != nullptr) c.escaped(text);
    return c.n;
}

size_t StringEscapify(const char* text, char* target) {
    char* p = target;
    if (text != nullptr) {
        for (const char* s = text; *s != '\0'; ++s) {
            if (needsEscape(*s)) *p++ = '\\';
            *p++ = *s;
        }
    }
    *p = '\0';
    return static_cast<size_t>(p - target);
}

int ObjValAsciDumpObjValFile(FILE* file, const ObjVal* list) {
    size_t n = 0;
    const char* text = buildText(list, &n);
    if (text == nullptr) return 1;
    if (file == nullptr || !writeAll(file, text, n)) return 2;
    return 0;
}

int ObjValAsciDumpRecord(FILE* file, const ObjVal* key, ObjVal* const* values, uint32_t n) {
    if (file == nullptr || (values == nullptr && n != 0)) return 4;
    size_t len = 0;
    const char* text = buildText(key, &len);
    if (text == nullptr) return 1;
    if (!writeAll(file, text, len) || !writeAll(file, " = (", 4)) return 3;
    int result = 0;
    for (uint32_t i = 0; i < n; ++i) {
        text = buildText(values[i], &len);
        if (text == nullptr) {
            if (result == 0) result = 2;
            continue;
        }
        if (!writeAll(file, text, len)) return 3;
    }
    if (!writeAll(file, ")\n", 2)) return 3;
    return result;
}

int ObjValUtf8DumpObjValFile(FILE* file, const ObjVal* list) {
    size_t n = 0;
    const char* text = buildText(list, &n);
    if (text == nullptr || n == 0) return 1;
    if (file == nullptr || !writeConverted(file, text, n)) return 2;
    return 0;
}

int ObjValUtf8DumpRecord(FILE* file, const ObjVal* key, ObjVal* const* values, uint32_t n) {
    if (file == nullptr || (values == nullptr && n != 0)) return 1;
    size_t len = 0;
    const char* text = buildText(key, &len);
    if (text == nullptr) return 1;
    if (!writeConverted(file, text, len) || !writeAll(file, " = (", 4)) return 3;
    for (uint32_t i = 0; i < n; ++i) {
        text = buildText(values[i], &len);
        if (text == nullptr) return 2;
        if (!writeConverted(file, text, len)) return 3;
    }
    if (!writeAll(file, ")\n", 2)) return 3;
    return 0;
}

int ObjValToUtf8(char* buffer, size_t size, const ObjVal* list) {
    size_t n = 0;
    const char* text = buildText(list, &n);
    if (text == nullptr) return 1;
    if (n < 2) return 2;
    if (buffer == nullptr || size < n + 1) return 3;
    size_t len = 0;
    ASC8Encode(text, n, buffer, &len);
    buffer[len] = '\0';
    return 0;
}

int ObjValAsciReadObjVal(ObjVal* list, ObjValToken* tokens, ObjValToken** rest) {
    if (list == nullptr) return 1;
    ObjValToken* after = nullptr;
    int r = readList(list, tokens, &after, 1, false);
    if (rest != nullptr) *rest = after;
    return r;
}

int ObjValFromAscii(const char* text, size_t length, ObjVal* list) {
    ObjValToken* tokens = nullptr;
    if (ObjValTokensNextLine(text, length, &tokens) != OBJVAL_TOK_OK) {
        ObjValTokensFree(tokens);
        return 1;
    }
    ObjValToken* rest = nullptr;
    int r = ObjValAsciReadObjVal(list, tokens, &rest);
    ObjValTokensFree(tokens);
    if (r != 0) return 2 * r;
    return rest != nullptr ? 3 : 0;
}

int ObjValReadRecord(FILE* file, ObjVal** key, ObjVal*** values, uint32_t* count, int fold) {
    *key = nullptr;
    *values = nullptr;
    *count = 0;
    if (file == nullptr) return 1;
    ObjValToken* tokens = nullptr;
    int r = ObjValTokensNextLineFile(file, &tokens, fold);
    if (r != OBJVAL_TOK_OK) {
        ObjValTokensFree(tokens);
        if (r == OBJVAL_TOK_END || r == OBJVAL_TOK_BACKSLASH || r == OBJVAL_TOK_QUOTE ||
            r == OBJVAL_TOK_WORD)
            return r;
        return 2;
    }

    // Shape: list "=" "(" list* ")" and nothing after.
    uint32_t n = 0;
    ObjValToken* t = skipList(tokens);
    bool shaped = t != nullptr && t->type == OBJVAL_TOKEN_EQUAL && t->next != nullptr &&
                  t->next->type == OBJVAL_TOKEN_OPEN;
    ObjValToken* first = shaped ? t->next->next : nullptr;
    if (shaped) {
        t = first;
        while (t != nullptr && t->type == OBJVAL_TOKEN_OPEN) {
            t = skipList(t);
            ++n;
        }
        shaped = t != nullptr && t->type == OBJVAL_TOKEN_CLOSE && t->next == nullptr;
    }
    if (!shaped) {
        ObjValTokensFree(tokens);
        return 2;
    }

    ObjVal* k = _ObjValCreate();
    auto** v = static_cast<ObjVal**>(QOR_CALLOC(n == 0 ? 1 : n, sizeof(ObjVal*)));
    bool ok = k != nullptr && v != nullptr && ObjValAsciReadObjVal(k, tokens, nullptr) == 0;
    t = first;
    for (uint32_t i = 0; ok && i < n; ++i) {
        v[i] = _ObjValCreate();
        ok = v[i] != nullptr && ObjValAsciReadObjVal(v[i], t, &t) == 0;
    }
    ObjValTokensFree(tokens);
    if (!ok) {
        if (k != nullptr) _ObjValDelete(k);
        for (uint32_t i = 0; v != nullptr && i < n; ++i)
            if (v[i] != nullptr) _ObjValDelete(v[i]);
        QOR_FREE(v);
        return 3;
    }
    *key = k;
    *values = v;
    *count = n;
    return 0;
}

int ObjValAsciReadRecord(FILE* file, ObjVal** key, ObjVal*** values, uint32_t* count) {
    return ObjValReadRecord(file, key, values, count, 0);
}

const char* ObjValToCString(const ObjVal* list) {
    static WorkBuffer buf;
    if (list == nullptr) return keep(buf, "<null>");
    if (list->count == 0) return keep(buf, "<empty>");
    std::string out;
    compact(out, list, 0);
    for (char& c : out)
        if (c < 0x20 || c > 0x7E) c = ' ';  // letters, digits, punctuation and blanks stay
    return keep(buf, out);
}

const char* ocs(const ObjVal* list) {
    return ObjValToCString(list);
}

const char* ObjValToString(const ObjVal* list) {
    static WorkBuffer buf;
    if (list == nullptr) return keep(buf, "<null>");
    if (list->count == 0) return keep(buf, "<empty>");
    size_t n = ObjValToAsciiSize(list);
    char* p = buf.reserve(n + 1);
    if (p == nullptr) return kAllocFailure;
    ObjValToAscii(p, n + 1, list);
    return p;
}
