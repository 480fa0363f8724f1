/*
 * Edits or counts characters in one pass over the caller's buffer, allocating nothing and never
 * lengthening the text.
 */
#include "tools/ferno/quots.h"

#include <cstring>

void ChangeQuotes(char* text) {
    for (char* p = text; *p != '\0'; ++p) {
        if (*p == '"') *p = '\'';
    }
}

int countCharacter(const char* text, char c) {
    int n = 0;
    for (const char* p = text; *p != '\0'; ++p) n += *p == c;
    return n;
}

// With c '.' and count 2, "a.b.c" becomes "a.b", then "a"; it stops early when no c is left.
void stripFields(char* text, char c, int count) {
    for (int i = 0; i < count; ++i) {
        char* last = std::strrchr(text, c);
        if (last == nullptr) return;
        *last = '\0';
    }
}

void RemoveLineFeed(char* text) {
    for (char* p = text; *p != '\0'; ++p) {
        if (*p == '\r' || *p == '\n') *p = ' ';
    }
}

void removeTrailingChar(char* text, char c) {
    size_t n = std::strlen(text);
    // An empty text has no last character to index.
    if (n > 0 && text[n - 1] == c) text[n - 1] = '\0';
}
