/*
 * Turns text into a linked chain of tokens with a small state machine, working either on a
 * caller's buffer or on logical lines read from a file. The file path first gathers physical lines
 * into one buffer, folding them if asked, and then runs the same tokenizer over it. Token texts
 * are copies, so a chain outlives the line it came from. Tokens come from a free list and return
 * to it with their text buffers. That list and the line buffer are shared by all callers and used
 * without a lock, so calls must not overlap.
 */
#include "foundation/values/objvaltoken.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/runtime/qormem.h"

namespace {

constexpr uint32_t kFirstTextCapacity = 64;
constexpr size_t kFirstLineCapacity = 4096;

// Released tokens, with their text buffers, ready for reuse; freed at exit.
struct Pool {
    ObjValToken* free = nullptr;
    ~Pool() {
        while (free != nullptr) {
            ObjValToken* t = free;
            free = t->next;
            QOR_FREE(t->text);
            QOR_FREE(t);
        }
    }
};

// Constant-initialised, so usable from any other static's constructor.
Pool g_pool;

Pool& pool() {
    return g_pool;
}

// Takes a token from the free list, or allocates one when the list is empty. A reused token keeps
// its text buffer and capacity, so a parenthesis may carry the buffer of an earlier word.
ObjValToken* takeToken(int32_t type) {
    Pool& p = pool();
    ObjValToken* t = p.free;
    if (t != nullptr) {
        p.free = t->next;
    } else {
        // Nothing below sets text or capacity for a new token, so the code relies on QOR_NEW
        // delivering them as null and 0.
        t = QOR_NEW(ObjValToken);
        if (t == nullptr) return nullptr;
    }
    t->type = type;
    t->length = 0;
    t->next = nullptr;
    if (t->text != nullptr) t->text[0] = '\0';
    return t;
}

// Appends n characters to a word or quoted text; false when memory runs out.
bool appendRun(ObjValToken* t, const char* s, size_t n) {
    // Computed in size_t so that the sum is not cut to 32 bits; the extra 1 is for the closing
    // NUL. With length 60 and n 10, need is 71 and a capacity of 64 doubles to 128.
    size_t need = size_t{t->length} + n + 1;
    if (need > t->capacity) {
        if (need > UINT32_MAX) return false;
        size_t cap = t->capacity == 0 ? kFirstTextCapacity : t->capacity;
        while (cap < need) cap *= 2;
        // Doubling can step past the 32-bit capacity field. The cap is still large enough, because
        // need was checked against the same limit.
        if (cap > UINT32_MAX) cap = UINT32_MAX;
        // The result goes to a separate variable so that, on failure, the token still owns its old
        // buffer.
        auto* grown = static_cast<char*>(QOR_REALLOC(t->text, cap));
        if (grown == nullptr) return false;
        t->text = grown;
        t->capacity = static_cast<uint32_t>(cap);
    }
    std::memcpy(t->text + t->length, s, n);
    t->length += static_cast<uint32_t>(n);
    t->text[t->length] = '\0';
    return true;
}

inline bool appendChar(ObjValToken* t, char c) {
    // Needs room for the character and its NUL. At capacity 64, length 62 passes and fills the
    // buffer; length 63 goes to appendRun, which grows it. A capacity of 0 takes that route too.
    if (t->length + 1 < t->capacity) {
        t->text[t->length++] = c;
        t->text[t->length] = '\0';
        return true;
    }
    return appendRun(t, &c, 1);
}

// Characters that need a look inside a word or a quoted text; runs of all
// others are copied at once.
struct StopTable {
    bool word[256];
    bool quoted[256];
    constexpr StopTable() : word(), quoted() {
        // A tab, a double quote and # are missing here, so inside a word they are ordinary
        // characters. Each character the Word state treats specially must be listed, or the run
        // copy would swallow it.
        for (unsigned char c : {'\0', ' ', '\n', '\r', '(', ')', '=', '\\'}) word[c] = true;
        for (unsigned char c : {'\0', '"', '\n', '\r', '\\'}) quoted[c] = true;
    }
};

constexpr StopTable kStops;

// Lies outside 0 to 255, the range in which next() returns bytes, so no input byte can be mistaken
// for the end.
constexpr int kEnd = -1;

enum class State { Between, Comment, Word, Quoted };

// Tokenizer proper. stop gets the position where reading ended.
int tokenize(const char* text, size_t length, ObjValToken** out, const char** stop) {
    *out = nullptr;
    // Points at the link to fill next, so the first token lands in *out without a special case.
    ObjValToken** tail = out;
    ObjValToken* cur = nullptr;  // word or quoted text being read
    // Tells a line that gave tokens from one that gave none, when the line or the text ends
    // between tokens.
    bool found = false;
    State st = State::Between;
    const char* p = text;
    const char* end = text + length;
    int result = OBJVAL_TOK_OK;

    auto next = [&]() -> int {
        // A NUL is not consumed: p stays on it, further calls return kEnd again, and stop shows
        // the caller where it was.
        if (p == end || *p == '\0') return kEnd;
        return static_cast<unsigned char>(*p++);
    };
    auto push = [&](int32_t type) -> ObjValToken* {
        ObjValToken* t = takeToken(type);
        if (t == nullptr) return nullptr;
        if ((type == OBJVAL_TOKEN_WORD || type == OBJVAL_TOKEN_QUOTED) && t->text == nullptr) {
            t->text = static_cast<char*>(QOR_MALLOC(kFirstTextCapacity));
            if (t->text == nullptr) {
                // The token is not linked into the chain yet, so it must go back to the pool here
                // or it would be lost.
                ObjValTokensFree(t);
                return nullptr;
            }
            t->capacity = kFirstTextCapacity;
            t->text[0] = '\0';
        }
        *tail = t;
        tail = &t->next;
        found = true;
        return t;
    };

    for (;;) {
        // Copies everything up to the next stop character in one go; the state machine below then
        // sees the stop character or the end.
        if (st == State::Word || st == State::Quoted) {
            const bool* stops = st == State::Word ? kStops.word : kStops.quoted;
            const char* q = p;
            while (q != end && !stops[static_cast<unsigned char>(*q)]) ++q;
            if (q != p) {
                if (!appendRun(cur, p, static_cast<size_t>(q - p))) {
                    result = OBJVAL_TOK_NOMEM;
                    break;
                }
                p = q;
            }
        }
        int c = next();
        bool escaped = false;
        // Backslashes are resolved before the state is looked at, so they count inside comments
        // too: a backslash before a line end carries the comment on to the next line.
        if (c == '\\') {
            c = next();
            if (c == kEnd) {
                result = OBJVAL_TOK_BACKSLASH;
                break;
            }
            escaped = true;
            if (c == '\n' || c == '\r') {
                if (st == State::Quoted) {
                    // Inside a text an escaped line end is that character;
                    // a carriage return stays one, so texts reload unchanged.
                    if (!appendChar(cur, static_cast<char>(c))) {
                        result = OBJVAL_TOK_NOMEM;
                        break;
                    }
                    // The character is already stored; passing it on would make the Quoted state
                    // take the line feed for an unclosed text.
                    continue;
                }
                // Read as an unescaped blank, it separates words: "a", backslash, line feed, "b"
                // gives two words.
                c = ' ';  // line continuation
                escaped = false;
            }
        } else if (c == '\r') {
            // In a line ending in CR LF, the CR already ends the line.
            c = '\n';
        }

        // Set when a character ends one state but still has meaning in the next, so it is handled
        // again without reading more. In "a=b" the "=" closes the word a and then becomes a token
        // itself.
        bool again = true;
        while (again) {
            again = false;
            switch (st) {
                case State::Between:
                    if (escaped) {
                        // A word opens on the escaped character, which is then
                        // read as an ordinary one.
                        cur = push(OBJVAL_TOKEN_WORD);
                        if (cur == nullptr) return *stop = p, OBJVAL_TOK_NOMEM;
                        st = State::Word;
                        // Since the character is now unescaped, an escaped "(" leaves an empty
                        // word followed by an opening parenthesis.
                        escaped = false;
                        again = true;
                    } else if (c == ' ' || c == '\t') {
                    } else if (c == '#') {
                        st = State::Comment;
                    } else if (c == '(' || c == ')' || c == '=') {
                        int32_t type = c == '('   ? OBJVAL_TOKEN_OPEN
                                       : c == ')' ? OBJVAL_TOKEN_CLOSE
                                                  : OBJVAL_TOKEN_EQUAL;
                        if (push(type) == nullptr) return *stop = p, OBJVAL_TOK_NOMEM;
                    } else if (c == '"') {
                        // The opening quote is not stored. The token exists from here on, so ""
                        // yields a text of length 0.
                        cur = push(OBJVAL_TOKEN_QUOTED);
                        if (cur == nullptr) return *stop = p, OBJVAL_TOK_NOMEM;
                        st = State::Quoted;
                    } else if (c == '\n') {
                        *stop = p;
                        return found ? OBJVAL_TOK_OK : OBJVAL_TOK_EMPTY;
                    } else if (c == kEnd) {
                        *stop = p;
                        return found ? OBJVAL_TOK_OK : OBJVAL_TOK_END;
                    } else {
                        // The character itself is stored by the Word state on the second pass.
                        cur = push(OBJVAL_TOKEN_WORD);
                        if (cur == nullptr) return *stop = p, OBJVAL_TOK_NOMEM;
                        st = State::Word;
                        again = true;
                    }
                    break;
                case State::Comment:
                    if (c == '\n' || c == kEnd) {
                        // The line end is read again between tokens, which decides between tokens
                        // found, empty line and end of text.
                        st = State::Between;
                        again = true;
                    }
                    break;
                case State::Word:
                    if (escaped) {
                        if (!appendChar(cur, static_cast<char>(c)))
                            return *stop = p, OBJVAL_TOK_NOMEM;
                    } else if (c == ' ' || c == '\n' || c == '(' || c == ')' || c == '=') {
                        st = State::Between;
                        // A blank is used up by ending the word; the other characters are tokens
                        // or a line end and need a second look.
                        again = c != ' ';
                    } else if (c == kEnd) {
                        *stop = p;
                        // The word stays in the chain, but the result is not OK: a line whose last
                        // token is a word needs a blank or line end after it.
                        return OBJVAL_TOK_WORD;
                    } else if (!appendChar(cur, static_cast<char>(c))) {
                        return *stop = p, OBJVAL_TOK_NOMEM;
                    }
                    break;
                case State::Quoted:
                    // The escaped character is taken literally, so a backslash followed by n
                    // stores the letter n, not a line feed.
                    if (escaped) {
                        if (!appendChar(cur, static_cast<char>(c)))
                            return *stop = p, OBJVAL_TOK_NOMEM;
                    } else if (c == '"') {
                        st = State::Between;
                    } else if (c == '\n' || c == kEnd) {
                        *stop = p;
                        return OBJVAL_TOK_QUOTE;
                    } else if (!appendChar(cur, static_cast<char>(c))) {
                        return *stop = p, OBJVAL_TOK_NOMEM;
                    }
                    break;
            }
        }
        if (result != OBJVAL_TOK_OK) break;
    }
    *stop = p;
    return result;
}

constexpr unsigned char makeFoldEntry(int b) {
    return b == 127 ? ' ' : static_cast<unsigned char>(b);
}

struct FoldTable {
    unsigned char map[256];
    // Bytes from 128 up lose their top bit and get bit 32 set, so 233 becomes 105, 'i'. No control
    // character or backslash can result, but token characters can: 162 becomes 34, a double quote.
    constexpr FoldTable() : map() {
        for (int b = 0; b < 256; ++b)
            map[b] = b < 128 ? makeFoldEntry(b) : makeFoldEntry((b & 127) | 32);
    }
};

constexpr FoldTable kFold;

// Shared line buffers of the file reader: the logical line, and getline's
// physical line (system allocator, as getline wants). Both grow geometrically.
struct LineBuffer {
    std::vector<char> logical;
    char* physical = nullptr;
    size_t physicalSize = 0;
    ~LineBuffer() { std::free(physical); }
};

LineBuffer& lineBuffer() {
    static LineBuffer buf;
    return buf;
}

}  // namespace

unsigned char ObjValFold7(unsigned char b) {
    return kFold.map[b];
}

int ObjValTokensNextLine(const char* text, size_t length, ObjValToken** tokens) {
    // The stop position is dropped here, so a NUL ahead of any token gives the same result as the
    // end of the text.
    const char* stop = nullptr;
    if (text == nullptr) length = 0;
    return tokenize(text == nullptr ? "" : text, length, tokens, &stop);
}

bool qor::token::ReadLogicalLine(FILE* file, int fold, const char** line, size_t* length) {
    LineBuffer& lb = lineBuffer();
    std::vector<char>& buf = lb.logical;
    if (buf.capacity() < kFirstLineCapacity) buf.reserve(kFirstLineCapacity);
    // Keeps the capacity for reuse, but overwrites the line handed out by the previous call.
    buf.clear();
    for (;;) {
        ssize_t n = getline(&lb.physical, &lb.physicalSize, file);
        if (n <= 0) break;
        // Marks where the new physical line begins, so that folding skips the part already folded.
        size_t start = buf.size();
        buf.insert(buf.end(), lb.physical, lb.physical + n);
        // Folding never makes or removes a line feed or a backslash.
        if (fold)
            for (size_t i = start; i < buf.size(); ++i)
                buf[i] = static_cast<char>(kFold.map[static_cast<unsigned char>(buf[i])]);
        size_t m = buf.size();
        // The backslash and line feed stay in the buffer; the tokenizer turns them into a blank
        // or, inside a quoted text, a line feed. The size test keeps a lone line feed from reading
        // before the buffer.
        if (buf[m - 1] == '\n' && m >= 2 && buf[m - 2] == '\\') continue;  // joins the next line
        break;
    }
    *line = buf.data();
    *length = buf.size();
    // If the file ends after a joining backslash, the text gathered so far still counts as a line,
    // and the next call reports the end.
    return !buf.empty();
}

int qor::token::TokensOfLine(const char* line, size_t length, ObjValToken** tokens) {
    const char* stop = nullptr;
    int r = tokenize(line, length, tokens, &stop);
    // Stopped by a NUL byte before any token while the line goes on: not
    // the end of the file, so the caller must not take it for one.
    if (r == OBJVAL_TOK_END && stop < line + length) return OBJVAL_TOK_NUL;
    return r;
}

int ObjValTokensNextLineFile(FILE* file, ObjValToken** tokens, int fold) {
    *tokens = nullptr;
    const char* line = nullptr;
    size_t length = 0;
    for (;;) {
        if (!qor::token::ReadLogicalLine(file, fold, &line, &length)) return OBJVAL_TOK_END;
        int r = qor::token::TokensOfLine(line, length, tokens);
        // Errors are returned with the whole logical line already read, so the next call carries
        // on with the line after it.
        if (r != OBJVAL_TOK_EMPTY) return r;
    }
}

// Puts each token at the head of the free list, so a released chain is reused from its last token
// first. A null chain does nothing.
void ObjValTokensFree(ObjValToken* tokens) {
    Pool& p = pool();
    while (tokens != nullptr) {
        // Saved first, because next is about to become the free list's link.
        ObjValToken* next = tokens->next;
        tokens->type = OBJVAL_TOKEN_FREE;
        tokens->length = 0;
        tokens->next = p.free;
        p.free = tokens;
        tokens = next;
    }
}

void ObjValTokensDump(const ObjValToken* tokens) {
    for (const ObjValToken* t = tokens; t != nullptr; t = t->next) {
        switch (t->type) {
            case OBJVAL_TOKEN_EQUAL:
                std::puts("=");
                break;
            case OBJVAL_TOKEN_OPEN:
                std::puts("(");
                break;
            case OBJVAL_TOKEN_CLOSE:
                std::puts(")");
                break;
            case OBJVAL_TOKEN_WORD:
                std::puts(t->text != nullptr ? t->text : "");
                break;
            case OBJVAL_TOKEN_QUOTED:
                std::printf("\"%s\"\n", t->text != nullptr ? t->text : "");
                break;
            case OBJVAL_TOKEN_FREE:
                // Shows a chain that was dumped after its release.
                std::puts("???");
                break;
            default:
                std::puts("!!!");
                break;
        }
    }
}
