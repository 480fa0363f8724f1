// The text form, reading: a list from its text, and record lines.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/runtime/qormem.h"
#include "foundation/values/objvalascii.h"
#include "foundation/values/objvalasciiwork.h"
#include "foundation/values/objvalclass.h"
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
