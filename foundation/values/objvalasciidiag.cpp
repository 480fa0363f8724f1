// The text form, diagnostics: one-line views of a list for traces, kept in
// buffers of the library.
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

using qor::ascii::needsEscape;
using qor::ascii::WorkBuffer;

namespace {

// Handed back in place of the text when a buffer cannot grow, so a trace still gets a printable
// string instead of null.
constexpr char kAllocFailure[] = "ObjValTo(C)String: Memory allocation failure";

// A library-kept copy of text; each caller has its own buffer.
const char* keep(WorkBuffer& buf, const std::string& text) {
    // One byte more than the text, for the terminator that the copy below takes along.
    char* p = buf.reserve(text.size() + 1);
    if (p == nullptr) return kAllocFailure;
    std::memcpy(p, text.c_str(), text.size() + 1);
    return p;
}

// The attribute lets the compiler check the arguments against the format, as it does for printf.
__attribute__((format(printf, 2, 3))) void appendf(std::string& out, const char* format, ...) {
    char tmp[400];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(tmp, sizeof tmp, format, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted, not what it stored: a 450-character result is cut to
    // the 399 that tmp holds. A negative result, an error, adds nothing.
    if (n > 0) out.append(tmp, std::min(static_cast<size_t>(n), sizeof tmp - 1));
}

// Appends each item followed by a blank and calls itself for nested lists; depth only labels their
// brackets.
void compact(std::string& out, const ObjVal* list, int depth) {
    for (uint32_t i = 0; i < list->count; ++i) {
        const ObjValItem& it = list->items[i];
        switch (it.type) {
            case OV_INT:
                // The forced sign tells the types apart: 5 shows as "+5" here and as "5" when
                // unsigned.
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
                // A null or empty octet string leaves just the blank; bytes 0a and ff give
                // "0a:ff".
                if (o != nullptr && o->length > 0 && o->data != nullptr) {
                    for (int32_t k = 0; k < o->length; ++k)
                        appendf(out, k == 0 ? "%02x" : ":%02x", static_cast<unsigned>(o->data[k]));
                }
                out += ' ';
                break;
            }
            case OV_TIME: {
                const auto* t = static_cast<const TimeVal*>(it.v.p);
                // Microseconds are padded to six digits, so 5 s and 42 us read "T:5.000042"; a
                // null time reads as zero.
                appendf(out, "T:%u.%06u ", t != nullptr ? t->seconds : 0u,
                        t != nullptr ? t->microseconds : 0u);
                break;
            }
            case OV_OBJVAL: {
                const auto* nested = static_cast<const ObjVal*>(it.v.p);
                bool any = false, pointers = false;
                // Pointer items print nothing, so a nested list holding only those is marked "[p]"
                // to differ from an empty "[]".
                for (uint32_t k = 0; k < nested->count; ++k) {
                    if (nested->items[k].type == OV_POINTER)
                        pointers = true;
                    else
                        any = true;
                }
                if (any) {
                    // Both brackets carry the level: a nested list with the int 5 gives "[1|+5 |1]
                    // ".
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

// All calls share one buffer, so a later call, also through ocs, may overwrite an earlier result;
// copy it to keep it.
const char* ObjValToCString(const ObjVal* list) {
    static WorkBuffer buf;
    if (list == nullptr) return keep(buf, "<null>");
    if (list->count == 0) return keep(buf, "<empty>");
    std::string out;
    compact(out, list, 0);
    // Runs over the finished text, nested lists included, so a line feed inside a string cannot
    // break the single line.
    for (char& c : out)
        if (c < 0x20 || c > 0x7E) c = ' ';  // letters, digits, punctuation and blanks stay
    return keep(buf, out);
}

const char* ocs(const ObjVal* list) {
    return ObjValToCString(list);
}

// Uses the full text form and a buffer separate from ObjValToCString's, so one result of each can
// be held together.
const char* ObjValToString(const ObjVal* list) {
    static WorkBuffer buf;
    if (list == nullptr) return keep(buf, "<null>");
    if (list->count == 0) return keep(buf, "<empty>");
    // Measured first, so that the buffer is reserved once before writing.
    size_t n = ObjValToAsciiSize(list);
    char* p = buf.reserve(n + 1);
    if (p == nullptr) return kAllocFailure;
    ObjValToAscii(p, n + 1, list);
    return p;
}
