// The text form, writing: the print form of a list, escaped texts and the
// record dumps. Reading is in objvalasciiread.cpp, the diagnostic forms in
// objvalasciidiag.cpp.
#include "foundation/values/objvalascii.h"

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
#include "foundation/values/objvalasciiwork.h"
#include "foundation/values/objvalclass.h"
#include "foundation/values/objvalxdr.h"

using qor::ascii::needsEscape;
using qor::ascii::WorkBuffer;

namespace {

// Counts what a Writer would write.
struct CountSink {
    size_t n = 0;
    void put(const char*, size_t len) { n += len; }
    void put(char) { ++n; }
    // Counts the same bytes BufSink::escaped writes, two for a character that needs a backslash
    // and one for the rest, so a"b counts as 4. The two must change together, or the size measured
    // first no longer fits the text.
    void escaped(const char* text) {
        for (const char* s = text; *s != '\0'; ++s) n += needsEscape(*s) ? 2 : 1;
    }
};

// Writes into a buffer without passing its end; ok turns false instead.
struct BufSink {
    // The next free byte; end is one past the last byte that may be filled, so end - p is the room
    // left.
    char* p;
    char* end;
    bool ok = true;
    void put(const char* s, size_t len) {
        // Compares lengths rather than forming p + len, which could point past the buffer. Once ok
        // is false every later put is refused too, so a short piece cannot slip in after a longer
        // one was dropped.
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
    // The longest int64_t, -9223372036854775808, takes 20 characters. to_chars writes no NUL, so
    // the length comes from r.ptr.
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

// Pads to six digits with leading zeros, since the digits are a decimal fraction of a second: 5
// seconds and 7 microseconds must read 5.000007, not 5.7.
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
    // Null and empty byte strings become a lone colon, so that something still follows the type
    // word.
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

// One template serves both passes: with CountSink it measures, with BufSink it writes, so the two
// lengths agree. Nested lists recurse into the same sink. Items follow each other without a
// separator, as in ((int) 1(int) 2).
template <class Sink>
void writeList(Sink& out, const ObjVal* list) {
    out.put('(');
    if (const char* name = qor::ClassNameOf(list)) putText(out, name);
    for (uint32_t i = 0; i < list->count; ++i) {
        const ObjValItem& it = list->items[i];
        switch (it.type) {
            case OV_INT:
                putText(out, "(int) ");
                putInt(out, it.v.i);
                break;
            case OV_UINT:
                putText(out, "(uint) ");
                // Widened to int64_t on the way, so 4294967295 keeps its value instead of turning
                // negative.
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
                // A null string is written like an empty one, as two quotes.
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

// One buffer shared by all callers of buildText: each call overwrites the text of the one before,
// so a text has to be used up before the next is built.
WorkBuffer& workBuffer() {
    static WorkBuffer w;
    return w;
}

// The text form of list in the work buffer (NUL-terminated), or null.
const char* buildText(const ObjVal* list, size_t* length) {
    if (list == nullptr) return nullptr;
    // Measures first, then writes, which walks the list twice but needs no regrowing while
    // writing.
    size_t n = ObjValToAsciiSize(list);
    char* buf = workBuffer().reserve(n + 1);
    if (buf == nullptr) return nullptr;
    *length = ObjValToAscii(buf, n + 1, list);
    return buf;
}

// A short count from fwrite is a failure, even if part of the data went out.
bool writeAll(FILE* file, const char* data, size_t n) {
    return std::fwrite(data, 1, n, file) == n;
}

// The 8-bit step of the UTF-8 dumps: ASC8Encode through a second buffer.
bool writeConverted(FILE* file, const char* text, size_t n) {
    // Separate from workBuffer(), because text usually lies there and is still being read while
    // the output is written.
    static WorkBuffer converted;
    char* out = converted.reserve(n + 1);
    if (out == nullptr) return false;
    size_t len = 0;
    ASC8Encode(text, n, out, &len);
    return writeAll(file, out, len);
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
    // Set before the null check, so the caller has a terminated text on that path too.
    buffer[0] = '\0';
    if (list == nullptr) return 0;
    BufSink out{buffer, buffer + size - 1};  // room for the NUL
    writeList(out, list);
    // The buffer may hold a cut-off text by now; emptying it keeps a partial list from being taken
    // for a whole one.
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

// Does no bounds check: target needs StringEscapedSize(text) + 1 bytes. For a"b that is 5 bytes,
// and 4 is returned. A null text gives an empty one.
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
    // A null array is accepted with n of 0, which writes the key followed by " = ()".
    if (file == nullptr || (values == nullptr && n != 0)) return 4;
    size_t len = 0;
    const char* text = buildText(key, &len);
    if (text == nullptr) return 1;
    // The key must go out before the loop, as building the first value reuses its buffer.
    if (!writeAll(file, text, len) || !writeAll(file, " = (", 4)) return 3;
    int result = 0;
    for (uint32_t i = 0; i < n; ++i) {
        text = buildText(values[i], &len);
        if (text == nullptr) {
            // Skips this value and goes on. With a null second value of three, the first and third
            // are still written, the line is closed and 2 is returned, unless a later write error
            // returns 3.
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
    // Only list texts go through the conversion; the fixed punctuation is written as it is.
    if (!writeConverted(file, text, len) || !writeAll(file, " = (", 4)) return 3;
    for (uint32_t i = 0; i < n; ++i) {
        text = buildText(values[i], &len);
        // Returns without the closing parenthesis and line feed, so the file is left with an
        // unfinished line, unlike ObjValAsciDumpRecord.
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
    // Checked against the length before conversion: ((int) 1) has 9 characters and needs a size of
    // at least 10. On failure buffer is left untouched.
    if (buffer == nullptr || size < n + 1) return 3;
    size_t len = 0;
    ASC8Encode(text, n, buffer, &len);
    buffer[len] = '\0';
    return 0;
}
