// Text value form: the readable spelling of value lists and record lines
// ("key = (values)"), its reader, and compact one-line diagnostics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "foundation/values/objval.h"
#include "foundation/values/objvaltoken.h"

// Writing. ObjValToAsciiSize is the exact length of the list's text form
// without the NUL; ObjValToAscii writes it and its NUL and returns the length,
// or 0 (nothing written but an empty text) when size is too small.
size_t ObjValToAsciiSize(const ObjVal* list);
size_t ObjValToAscii(char* buffer, size_t size, const ObjVal* list);
// Length of a text after escaping; StringEscapify writes it with its NUL and
// returns the length. A backslash goes before bytes 0-31 and 128-255, the
// double quote and the backslash.
size_t StringEscapedSize(const char* text);
size_t StringEscapify(const char* text, char* target);

// 0, 1 when the text could not be built, 2 on a write error.
int ObjValAsciDumpObjValFile(FILE* file, const ObjVal* list);
// Record line. 0; 1 the key's text could not be built (nothing more is
// written); 2 a value's could not (the line is still completed; the first
// failure is returned); 3 a write error; 4 any other failure.
int ObjValAsciDumpRecord(FILE* file, const ObjVal* key, ObjVal* const* values, uint32_t n);
// The same output passed through ASC8Encode. 0; 1 no text; 2 write error.
int ObjValUtf8DumpObjValFile(FILE* file, const ObjVal* list);
// 0; 1 the key fails; 2 a value fails (it stops there); 3 a write error.
int ObjValUtf8DumpRecord(FILE* file, const ObjVal* key, ObjVal* const* values, uint32_t n);
// 0; 1 no work buffer; 2 text shorter than 2 characters; 3 it does not fit in size.
int ObjValToUtf8(char* buffer, size_t size, const ObjVal* list);

// Reading. Parses one list from tokens into list and hands out the token
// after it. 0, or: 1 no token; 2 no "(" first, or a bad int; 3 nothing after
// "(", or a bad uint; 4 unknown class, or a bad float; 5 nothing after the
// class, or a bad objid; 7 a bad byte string; 8 no token where ")" is due, or
// a bad time; 9 the list does not end with ")", or an unknown type word. The
// syntax test before each item gives 3-12 (12: a stray token in a nested
// list; 11 also for nesting deeper than OBJVAL_MAX_DEPTH). The list keeps
// what was appended before a failure.
int ObjValAsciReadObjVal(ObjVal* list, ObjValToken* tokens, ObjValToken** rest);
// 0; 1 the tokenizer finds no tokens or fails; 2 x the reader's code; 3 tokens
// are left after the list.
int ObjValFromAscii(const char* text, size_t length, ObjVal* list);
// Reads the next record line: a new key list and a new array (QOR_FREE) of
// count new value lists. 0; 1 end of file; 2 syntax error (also a NUL before
// any token); 3 a list could not be read (nothing handed out); 3, 5 or 6 from
// the tokenizer (trailing backslash, open quote, text ending in a word).
int ObjValReadRecord(FILE* file, ObjVal** key, ObjVal*** values, uint32_t* count, int fold);
int ObjValAsciReadRecord(FILE* file, ObjVal** key, ObjVal*** values, uint32_t* count);

namespace qor {
// One record line as ObjValReadRecord reads it; owns its key and values,
// which stay valid until the next Read or Reset.
class Record {
  public:
    Record() = default;
    ~Record() { Reset(); }
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;

    // Reads the next record line in place of the one held: ObjValReadRecord's
    // codes; on any but 0 the record is empty.
    [[nodiscard]] int Read(FILE* file, int fold = 0);
    void Reset();

    ObjVal* Key() const { return key_; }
    uint32_t Count() const { return count_; }
    ObjVal* const* Values() const { return values_; }
    // Value i, or null past the last.
    ObjVal* Value(uint32_t i) const { return i < count_ ? values_[i] : nullptr; }
    // The nested list that is the only item of the first value, or null.
    ObjVal* Inner() const;

  private:
    ObjVal* key_ = nullptr;
    ObjVal** values_ = nullptr;
    uint32_t count_ = 0;
};
}  // namespace qor

// Diagnostics, each in one buffer of the library that the next call of the
// same function overwrites. Compact form: items each followed by a blank,
// nested lists in "[depth|...|depth]".
const char* ObjValToCString(const ObjVal* list);
const char* ocs(const ObjVal* list);
// The text form ("<null>", "<empty>" for null and empty lists).
const char* ObjValToString(const ObjVal* list);
