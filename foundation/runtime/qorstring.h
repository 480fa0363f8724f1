// Small text helpers.
#pragma once

// 0 when both texts are equal ignoring case, else 1; null equals nothing.
int QORStringEqual(const char* a, const char* b);
// The n texts one after another in a new text (free with QOR_FREE); null
// when n <= 0 or memory runs out.
char* StringConcatenateAlloc(int n, ...);
// Removes trailing newlines and carriage returns in place.
char* Chomp(char* text);
