/*
 * Compares, joins and trims C strings. Joining walks its arguments twice, first to size the block
 * and then to fill it, and passes over null entries both times so that the two passes agree.
 */
#include "foundation/runtime/qorstring.h"

#include <cctype>
#include <cstdarg>
#include <cstring>

#include "foundation/runtime/qormem.h"

int QORStringEqual(const char* a, const char* b) {
    if (!a || !b) return 1;
    for (; *a && *b; ++a, ++b)
        if (toupper(static_cast<unsigned char>(*a)) != toupper(static_cast<unsigned char>(*b)))
            return 1;
    // The loop stops at the first terminator, so equal texts must both end here: "abc" against
    // "abcd" compares '\0' with 'd' and gives 1.
    return *a == *b ? 0 : 1;
}

char* StringConcatenateAlloc(int n, ...) {
    if (n <= 0) return nullptr;
    va_list ap;
    va_start(ap, n);
    size_t total = 1;
    for (int k = 0; k < n; ++k) {
        const char* s = va_arg(ap, const char*);
        if (s) total += strlen(s);
    }
    va_end(ap);
    char* text = static_cast<char*>(QOR_MALLOC(total));
    if (!text) return nullptr;
    char* out = text;
    va_start(ap, n);
    for (int k = 0; k < n; ++k) {
        const char* s = va_arg(ap, const char*);
        if (!s) continue;
        const size_t len = strlen(s);
        memcpy(out, s, len);
        out += len;
    }
    va_end(ap);
    *out = '\0';
    return text;
}

char* Chomp(char* text) {
    if (!text) return nullptr;
    size_t n = strlen(text);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) text[--n] = '\0';
    return text;
}
