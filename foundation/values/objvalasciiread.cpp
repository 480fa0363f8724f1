// The text form, reading: a list from its text, and record lines.
#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/runtime/qormem.h"
#include "foundation/values/objvalascii.h"
#include "foundation/values/objvalasciiwork.h"
#include "foundation/values/objvalclass.h"
#include "foundation/values/objvaltoken.h"
#include "foundation/values/objvalxdr.h"

namespace {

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
    // Plain decimal forms (digits, point, sign, exponent) go through
    // from_chars: the same correctly rounded value, without strtof's locale
    // and format dispatch. Anything else, and any range error, takes strtof.
    const char* e = s;
    while ((*e >= '0' && *e <= '9') || *e == '.' || *e == '-' || *e == 'e' || *e == 'E') ++e;
    if (*e == '\0' && e != s) {
        float v = 0;
        const auto [at, ec] = std::from_chars(s, e, v);
        if (ec == std::errc{} && at != s) {
            *out = v;
            return true;
        }
    }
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

// Value of each byte as a hex digit, 16 when it is none.
constexpr auto kHex = [] {
    std::array<unsigned char, 256> t{};
    for (int c = 0; c < 256; ++c)
        t[c] = c >= '0' && c <= '9'   ? c - '0'
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                      : 16;
    return t;
}();

// "hh:hh:...:hh"; ":" or any single character is empty. Null for a length
// that is not 3n-1 or a character that is not a hex digit.
Octstr* parseOctets(const char* s, size_t len) {
    if (len == 1 || s[0] == ':') return OctstrSetData(nullptr, "", 0);
    if (len == 0 || (len + 1) % 3 != 0 || len / 3 + 1 > static_cast<size_t>(INT32_MAX))
        return nullptr;
    size_t n = (len + 1) / 3;
    // Short byte strings (the usual keys and digests) are parsed on the stack.
    unsigned char small[256];
    std::vector<unsigned char> large;
    unsigned char* bytes = small;
    if (n > sizeof small) {
        large.resize(n);
        bytes = large.data();
    }
    const auto* u = reinterpret_cast<const unsigned char*>(s);
    for (size_t i = 0; i < n; ++i) {
        const unsigned hi = kHex[u[3 * i]], lo = kHex[u[3 * i + 1]];
        if ((hi | lo) > 15) return nullptr;
        bytes[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return qor::OctstrInline(bytes, static_cast<int32_t>(n));  // one block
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
    bool nested = t->length == 6 && std::memcmp(t->text, "objval", 6) == 0;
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

}  // namespace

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

namespace {

// ---- record lines as the writer writes them, in one pass ---------------------
//
// A line of plain items (escapes only inside quoted texts; no comment,
// carriage return or NUL; words of printable characters) is read straight
// into its lists. Any other line,
// and any line with an error, is read again the token way, which gives each
// result its code: this way only ever yields what that one would.
class PlainLine {
  public:
    PlainLine(const char* p, const char* end) : p_(p), end_(end) {}

    // The record: a list, "=", "(", lists, ")" and the line's end.
    bool record(ObjVal*& key, std::vector<ObjVal*>& values) {
        key = _ObjValCreate();
        if (key == nullptr || !open() || !list(key, 1) || !at('=') || !open()) return false;
        for (;;) {
            if (at(')')) break;
            if (!open()) return false;
            values.push_back(_ObjValCreate());
            if (values.back() == nullptr || !list(values.back(), 1)) return false;
        }
        blanks();
        return p_ == end_ || (*p_ == '\n' && p_ + 1 == end_);
    }

  private:
    // Scans run on locals: a store through p_ could alias the text's bytes,
    // so the member would be written back on every character.
    void blanks() {
        const char* q = p_;
        while (q < end_ && (*q == ' ' || *q == '\t')) ++q;
        p_ = q;
    }
    bool at(char c) {
        blanks();
        if (p_ < end_ && *p_ == c) {
            ++p_;
            return true;
        }
        return false;
    }
    bool open() { return at('('); }

    // A word up to its delimiter: printable characters only.
    bool word(const char*& w, size_t& n) {
        blanks();
        w = p_;
        const char* q = p_;
        while (q < end_ && kChar[static_cast<unsigned char>(*q)] == kWordChar) ++q;
        p_ = q;
        if (q < end_ && kChar[static_cast<unsigned char>(*q)] != kDelimiter) return false;
        n = static_cast<size_t>(q - w);
        return n > 0 && q < end_;  // a word at the text's end is an error
    }

    // What each byte is to a word: part of it, its end, or not allowed.
    static constexpr unsigned char kWordChar = 0, kDelimiter = 1, kRefused = 2;
    static constexpr auto kChar = [] {
        std::array<unsigned char, 256> t{};
        for (int c = 0; c < 256; ++c) {
            const bool refused = c <= 32 || c >= 127 || c == '\\' || c == '"' || c == '#';
            t[c] = refused ? kRefused : kWordChar;
        }
        for (const char c : {' ', '\n', '(', ')', '='})
            t[static_cast<unsigned char>(c)] = kDelimiter;
        return t;
    }();

    // A word or a quoted text; a quoted text with escapes comes unescaped
    // (an escaped character stands for itself, line ends included).
    bool value(const char*& v, size_t& n) {
        blanks();
        if (p_ == end_ || *p_ != '"') return word(v, n);
        const char* start = ++p_;
        const char* q = p_;
        while (q < end_ && *q != '"' && *q != '\\') {
            const char c = *q;
            if (c == '\n' || c == '\r' || c == '\0') return false;
            ++q;
        }
        p_ = q;
        if (p_ < end_ && *p_ == '"') {
            v = start;
            n = static_cast<size_t>(p_ - start);
            ++p_;
            return true;
        }
        std::string& text = scratch();
        text.assign(start, p_);
        while (p_ < end_ && *p_ != '"') {
            char c = *p_++;
            if (c == '\\') {
                if (p_ == end_ || *p_ == '\0') return false;
                c = *p_++;
            } else if (c == '\n' || c == '\r' || c == '\0') {
                return false;
            }
            text.push_back(c);
        }
        if (p_ == end_) return false;
        ++p_;
        v = text.data();
        n = text.size();
        return true;
    }

    static std::string& scratch() {
        static std::string text;
        return text;
    }

    static int32_t typeOf(const char* w, size_t n) {
        auto is = [&](const char* word) { return std::memcmp(w, word, n) == 0; };
        switch (n) {
            case 3:
                return is("int") ? OV_INT : 0;
            case 4:
                return is("uint") ? OV_UINT : is("time") ? OV_TIME : 0;
            case 5:
                return is("float") ? OV_FLOAT : is("objid") ? OV_OBJID : 0;
            case 6:
                return is("objval")   ? OV_OBJVAL
                       : is("string") ? OV_STRING
                       : is("octstr") ? OV_OCTSTR
                                      : 0;
            default:
                return 0;
        }
    }

    // After "(": an optional class name, items, ")".
    bool list(ObjVal* l, int depth) {
        if (depth > OBJVAL_MAX_DEPTH) return false;
        blanks();
        if (p_ < end_ && *p_ != '(' && *p_ != ')') {
            const char* w;
            size_t n;
            char name[128];
            if (!word(w, n) || n >= sizeof name) return false;
            std::memcpy(name, w, n);
            name[n] = '\0';
            const int32_t cls = ObjValClassIndex(name);
            if (cls < 0) return false;
            l->classIndex = cls;
        }
        for (;;) {
            if (at(')')) return true;
            if (!open() || !item(l, depth)) return false;
        }
    }

    bool item(ObjVal* l, int depth) {
        const char* w;
        size_t n;
        if (!word(w, n)) return false;
        const int32_t type = typeOf(w, n);
        if (type == 0 || !at(')')) return false;
        if (type == OV_OBJVAL) {
            if (!open()) return false;
            ObjVal* nested = ObjValExpand(l);
            return nested != nullptr && list(nested, depth + 1);
        }
        if (!value(w, n)) return false;
        if (type == OV_STRING) {
            if (n > UINT32_MAX) return false;
            const uint32_t before = ObjValDim(l);
            ObjValGrowStringField(l, w, static_cast<uint32_t>(n));
            return ObjValDim(l) == before + 1;
        }
        if (type == OV_OCTSTR) {
            Octstr* o = parseOctets(w, n);
            return o != nullptr && ObjValAdopt(l, OV_OCTSTR, o, OctstrFree);
        }
        // Numbers, times and identifiers are read from a terminated copy.
        char text[64];
        if (n >= sizeof text) return false;
        std::memcpy(text, w, n);
        text[n] = '\0';
        switch (type) {
            case OV_INT: {
                int32_t v;
                if (!parseInt(text, &v)) return false;
                ObjValGrowInt(l, v);
                return true;
            }
            case OV_UINT: {
                uint32_t v;
                const char* t = text;
                if (!parseUInt(t, &v)) return false;
                ObjValGrowUInt(l, v);
                return true;
            }
            case OV_FLOAT: {
                float v;
                if (!parseFloat(text, &v)) return false;
                ObjValGrowFloat(l, v);
                return true;
            }
            case OV_TIME: {
                TimeVal t{};
                if (!parseTime(text, &t)) return false;
                ObjValGrowTime(l, &t);
                return true;
            }
            case OV_OBJID: {
                ObjId* id = ObjIdCreate(text);
                return id != nullptr && ObjValAdopt(l, OV_OBJID, id, ObjIdDelete);
            }
            default:
                return false;
        }
    }

    const char* p_;
    const char* end_;
};

bool plainRecord(const char* line, size_t length, ObjVal** key, ObjVal*** values, uint32_t* count) {
    ObjVal* k = nullptr;
    static std::vector<ObjVal*> v;  // kept between lines
    v.clear();
    PlainLine p(line, line + length);
    bool ok = p.record(k, v) && v.size() <= UINT32_MAX;
    ObjVal** array = nullptr;
    if (ok) {
        array = static_cast<ObjVal**>(QOR_CALLOC(v.empty() ? 1 : v.size(), sizeof(ObjVal*)));
        ok = array != nullptr;
    }
    if (!ok) {
        if (k != nullptr) _ObjValDelete(k);
        for (ObjVal* l : v)
            if (l != nullptr) _ObjValDelete(l);
        return false;
    }
    for (size_t i = 0; i < v.size(); ++i) array[i] = v[i];
    *key = k;
    *values = array;
    *count = static_cast<uint32_t>(v.size());
    return true;
}

// The token way, from a line's tokens and the tokenizer's result.
int recordFromTokens(ObjValToken* tokens, int r, ObjVal** key, ObjVal*** values, uint32_t* count) {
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

}  // namespace

int ObjValReadRecord(FILE* file, ObjVal** key, ObjVal*** values, uint32_t* count, int fold) {
    *key = nullptr;
    *values = nullptr;
    *count = 0;
    if (file == nullptr) return 1;
    for (;;) {
        const char* line = nullptr;
        size_t length = 0;
        if (!qor::token::ReadLogicalLine(file, fold, &line, &length)) return OBJVAL_TOK_END;
        if (plainRecord(line, length, key, values, count)) return 0;
        ObjValToken* tokens = nullptr;
        const int r = qor::token::TokensOfLine(line, length, &tokens);
        if (r == OBJVAL_TOK_EMPTY) {
            ObjValTokensFree(tokens);
            continue;
        }
        return recordFromTokens(tokens, r, key, values, count);
    }
}

int ObjValAsciReadRecord(FILE* file, ObjVal** key, ObjVal*** values, uint32_t* count) {
    return ObjValReadRecord(file, key, values, count, 0);
}

int qor::Record::Read(FILE* file, int fold) {
    Reset();
    return ObjValReadRecord(file, &key_, &values_, &count_, fold);
}

void qor::Record::Reset() {
    if (key_ != nullptr) _ObjValDelete(key_);
    for (uint32_t i = 0; values_ != nullptr && i < count_; ++i) _ObjValDelete(values_[i]);
    if (values_ != nullptr) QOR_FREE(values_);
    key_ = nullptr;
    values_ = nullptr;
    count_ = 0;
}

ObjVal* qor::Record::Inner() const {
    if (count_ < 1 || ObjValDim(values_[0]) != 1) return nullptr;
    return ItemList(values_[0], 0);
}
