// Tokenizer of the text value form: cuts one logical line into "=", "(", ")",
// word and quoted-text tokens. Released tokens go to a free pool and are reused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

enum : int32_t {
    OBJVAL_TOKEN_EQUAL = 1,
    OBJVAL_TOKEN_OPEN = 2,
    OBJVAL_TOKEN_CLOSE = 3,
    OBJVAL_TOKEN_WORD = 4,
    OBJVAL_TOKEN_QUOTED = 5,
    OBJVAL_TOKEN_FREE = 6,  // in the pool
};

struct ObjValToken {
    int32_t type;
    char* text;  // word and quoted text: NUL-terminated, owned; else null
    uint32_t length;
    uint32_t capacity;
    ObjValToken* next;
};

// Results of the tokenizer.
enum : int {
    OBJVAL_TOK_OK = 0,         // tokens found
    OBJVAL_TOK_END = 1,        // no tokens, the text is used up (or the file ended)
    OBJVAL_TOK_NUL = 2,        // file reader only: a NUL byte before any token of a line
    OBJVAL_TOK_BACKSLASH = 3,  // a backslash is the last character
    OBJVAL_TOK_EMPTY = 4,      // no tokens before the line's end
    OBJVAL_TOK_QUOTE = 5,      // a quoted text is not closed on its line
    OBJVAL_TOK_WORD = 6,       // the text ends inside a word
    OBJVAL_TOK_NOMEM = -1,
};

// Cuts the first logical line of text (at most length bytes; a NUL ends the
// text) into tokens. The tokens found are handed out whatever the result;
// release them with ObjValTokensFree.
int ObjValTokensNextLine(const char* text, size_t length, ObjValToken** tokens);

// Reads the next logical line of the file (a backslash before the line feed
// joins the next physical line), skipping empty and comment-only lines, and
// tokenizes it. With fold non-zero every byte is first folded to 7 bits.
int ObjValTokensNextLineFile(FILE* file, ObjValToken** tokens, int fold);

// Returns a chain of tokens to the pool.
void ObjValTokensFree(ObjValToken* tokens);

// Prints the tokens on the standard output, one a line.
void ObjValTokensDump(const ObjValToken* tokens);

// The 7-bit folding of one input byte.
unsigned char ObjValFold7(unsigned char b);

namespace qor::token {
// Internal to the text form's files. Reads the next logical line of the file
// (joined and folded as ObjValTokensNextLineFile does) into a buffer of the
// library, good until the next call: false at the end of the file.
bool ReadLogicalLine(FILE* file, int fold, const char** line, size_t* length);
// Tokenizes a line that ReadLogicalLine gave, with ObjValTokensNextLineFile's
// result (OBJVAL_TOK_EMPTY for a line without tokens).
int TokensOfLine(const char* line, size_t length, ObjValToken** tokens);
}  // namespace qor::token
