// Text helpers of Ferno. Each works in place on a NUL-terminated text.
#pragma once

// Replaces every double quote by a single quote.
void ChangeQuotes(char* text);
// Number of occurrences of c.
int countCharacter(const char* text, char c);
// Cuts the text at the last occurrence of c, count times.
void stripFields(char* text, char c, int count);
// Replaces carriage returns and newlines by blanks.
void RemoveLineFeed(char* text);
// Removes one trailing c.
void removeTrailingChar(char* text, char c);
