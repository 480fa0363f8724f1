/*
 * Checks the tokenizer by rendering each chain as a short text and comparing it, with the result
 * code, against the expected one. In-memory lines are driven from a table of cases, while the file
 * reader runs on temporary files through a fixture. Further tests cover buffer growth, reuse of
 * released tokens, the folding of single bytes and the printed dump. Result codes appear as plain
 * numbers, which stand for the OBJVAL_TOK_ values.
 */
#include "foundation/values/objvaltoken.h"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Tokens as one text: = ( ) w:word q:quoted, separated by blanks.
std::string render(const ObjValToken* t) {
    std::string out;
    for (; t != nullptr; t = t->next) {
        if (!out.empty()) out += ' ';
        switch (t->type) {
            case OBJVAL_TOKEN_EQUAL:
                out += '=';
                break;
            case OBJVAL_TOKEN_OPEN:
                out += '(';
                break;
            case OBJVAL_TOKEN_CLOSE:
                out += ')';
                break;
            case OBJVAL_TOKEN_WORD:
                // Uses the stored length instead of the NUL, so a length that disagrees with the
                // text shows up.
                out += "w:" + std::string(t->text, t->length);
                break;
            case OBJVAL_TOKEN_QUOTED:
                out += "q:" + std::string(t->text, t->length);
                break;
            default:
                out += '?';
        }
    }
    return out;
}

struct LineCase {
    // A std::string, so that a case can hold a NUL byte; those cases give their length explicitly.
    std::string text;
    int result;
    std::string tokens;
};

TEST(ObjValTokens, NextLine) {
    const LineCase cases[] = {
        {"((int) 5)", 0, "( ( w:int ) w:5 )"},
        {"a=b\n", 0, "w:a = w:b"},
        {"  \t(x\ty) \n(ignored)", 0, "( w:x\ty )"},
        {"(string) \"a b(c)#\"", 0, "( w:string ) q:a b(c)#"},
        {"\"a\\\"b\\\\c\"", 0, "q:a\"b\\c"},
        {"\"a\\\nb\"", 0, "q:a\nb"},  // escaped LF inside a text
        {"\"a\\\rb\"", 0, "q:a\rb"},  // escaped CR stays a CR
        {"a\\\nb\n", 0, "w:a w:b"},   // elsewhere it is a blank
        {"a\\ b\n", 0, "w:a b"},      // escaped blank inside a word
        {"\\ a\n", 0, "w: w:a"},      // a word opening on an escaped blank ends at once
        {"\\(", 0, "w: ("},           // ... or on an escaped parenthesis
        {"\\xy z\n", 0, "w:xy w:z"},
        {"a\"b#c d\n", 0, "w:a\"b#c w:d"},  // quote and # inside a word
        {"(a) # comment (", 0, "( w:a )"},
        {"a\r", 0, "w:a"},  // CR counts as LF
        {"", 1, ""},
        {"   ", 1, ""},
        {"\n(a)", 4, ""},
        {"  # only a comment\n", 4, ""},
        {"(a)\\", 3, "( w:a )"},
        {"\"abc\ndef\"", 5, "q:abc"},
        {"(\"abc", 5, "( q:abc"},
        {"\"a\rb\"", 5, "q:a"},
        {"(abc", 6, "( w:abc"},
        {std::string("(a\0b)", 5), 6, "( w:a"},  // a NUL ends the text in a word
        {std::string("(a)\0(b)", 7), 0, "( w:a )"},
        {std::string("\"a\0b\"", 5), 5, "q:a"},
        {std::string("\0(b)", 4), 1, ""},
        {std::string("(a)\\\0", 5), 3, "( w:a )"},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.text);
        ObjValToken* tokens = nullptr;
        EXPECT_EQ(ObjValTokensNextLine(c.text.data(), c.text.size(), &tokens), c.result);
        // Checked for failing lines too, because the tokens read before an error are still handed
        // out.
        EXPECT_EQ(render(tokens), c.tokens);
        ObjValTokensFree(tokens);
    }
}

TEST(ObjValTokens, LongTextsGrowAndTokensAreReused) {
    std::string big(100000, 'x');
    // The final line feed matters: without it the text would end inside the second word and the
    // result would be 6.
    std::string line = "\"" + big + "\" " + big + "\n";
    ObjValToken* tokens = nullptr;
    ASSERT_EQ(ObjValTokensNextLine(line.data(), line.size(), &tokens), 0);
    ASSERT_NE(tokens, nullptr);
    ASSERT_NE(tokens->next, nullptr);
    // The text needs 100001 bytes with its NUL, so a 64-byte buffer doubles up to 131072.
    EXPECT_EQ(std::string(tokens->text), big);
    EXPECT_EQ(std::string(tokens->next->text), big);
    ObjValToken* first = tokens;
    ObjValToken* second = tokens->next;
    ObjValTokensFree(tokens);
    // The pool hands the released records out again, texts reset.
    ASSERT_EQ(ObjValTokensNextLine("y", 1, &tokens), 6);
    // Either token will do, so the test does not depend on the order in which the pool hands them
    // out.
    EXPECT_TRUE(tokens == first || tokens == second);
    EXPECT_STREQ(tokens->text, "y");
    ObjValTokensFree(tokens);
}

TEST(ObjValTokens, Fold7) {
    EXPECT_EQ(ObjValFold7('a'), 'a');
    EXPECT_EQ(ObjValFold7(0), 0);
    EXPECT_EQ(ObjValFold7(126), 126);
    EXPECT_EQ(ObjValFold7(127), ' ');
    EXPECT_EQ(ObjValFold7(128), ' ');
    EXPECT_EQ(ObjValFold7(160), ' ');
    EXPECT_EQ(ObjValFold7(201), 'i');
    EXPECT_EQ(ObjValFold7(233), 'i');
    // Dropping the top bit gives 127, which is then mapped to a blank like 127 itself.
    EXPECT_EQ(ObjValFold7(255), ' ');
}

class TokenFile : public ::testing::Test {
  protected:
    // Replaces file_ without closing it, so a test that opens a second file must close the first;
    // TearDown closes the last one.
    FILE* open(const std::string& content) {
        file_ = std::tmpfile();
        std::fwrite(content.data(), 1, content.size(), file_);
        std::rewind(file_);
        return file_;
    }
    // Results and tokens of every line up to the end of the file.
    std::vector<std::pair<int, std::string>> readAll(int fold) {
        std::vector<std::pair<int, std::string>> out;
        // Bounds the loop, so a reader that failed to report the end would fail the test instead
        // of hanging it.
        for (int guard = 0; guard < 100; ++guard) {
            ObjValToken* t = nullptr;
            int r = ObjValTokensNextLineFile(file_, &t, fold);
            out.emplace_back(r, render(t));
            ObjValTokensFree(t);
            // The end result is recorded before leaving, so a full expected list closes with {1,
            // ""}.
            if (r == 1) break;
        }
        return out;
    }
    void TearDown() override {
        if (file_ != nullptr) std::fclose(file_);
    }
    FILE* file_ = nullptr;
};

TEST_F(TokenFile, SkipsEmptyLinesAndJoinsContinuations) {
    // Three lines without tokens come first, then a join between tokens, a join inside a quoted
    // text on a line ending in CR LF, and a last line without a line feed.
    open("# header\n\n   \n(a) = \\\n(b)\n(\"x\\\ny\")\r\n(last)");
    using V = std::vector<std::pair<int, std::string>>;
    EXPECT_EQ(readAll(0),
              (V{{0, "( w:a ) = ( w:b )"}, {0, "( q:x\ny )"}, {0, "( w:last )"}, {1, ""}}));
}

TEST_F(TokenFile, ErrorsAtTheEndOfTheFile) {
    open("(a) ab");
    EXPECT_EQ(readAll(0).front().first, 6);
    std::fclose(file_);
    open("(a)\\");
    EXPECT_EQ(readAll(0).front().first, 3);
    std::fclose(file_);
    open("(\"a\n");
    EXPECT_EQ(readAll(0).front().first, 5);
    std::fclose(file_);
    open("");
    EXPECT_EQ(readAll(0).front().first, 1);
    std::fclose(file_);
    open("# nothing but a comment, no line feed");
    // The file ends inside the comment, so the result is the end and not an empty line to be
    // skipped.
    EXPECT_EQ(readAll(0).front().first, 1);
}

TEST_F(TokenFile, NulBeforeAnyTokenIsNotTheEnd) {
    // The length is given because the literal starts with a NUL and would otherwise make an empty
    // string.
    open(std::string("\0junk\n(a)\n", 10));
    using V = std::vector<std::pair<int, std::string>>;
    // The rest of the line after the NUL is dropped, and reading goes on with the next line.
    EXPECT_EQ(readAll(0), (V{{2, ""}, {0, "( w:a )"}, {1, ""}}));
}

TEST_F(TokenFile, Folding) {
    const std::string line = "(\"caf\xE9\x7F\xA0\")\n";
    open(line);
    // E9 becomes 'i', and 7F and A0 become blanks; the third blank is the separator that render
    // adds.
    EXPECT_EQ(readAll(1).front().second, "( q:cafi   )");
    std::fclose(file_);
    open(line);
    EXPECT_EQ(readAll(0).front().second, "( q:caf\xE9\x7F\xA0 )");
}

TEST_F(TokenFile, LongLogicalLine) {
    // 2 MB in one line, made of 64 KB physical lines joined by backslashes.
    std::string content;
    std::string chunk(65536, 'z');
    for (int i = 0; i < 32; ++i) content += chunk + "\\\n";
    content += "end\n";
    open(content);
    ObjValToken* t = nullptr;
    ASSERT_EQ(ObjValTokensNextLineFile(file_, &t, 0), 0);
    size_t words = 0;
    for (ObjValToken* p = t; p != nullptr; p = p->next) ++words;
    // Each joining backslash acts as a blank, so the 32 chunks stay separate words and "end" makes
    // 33.
    EXPECT_EQ(words, 33u);
    ObjValTokensFree(t);
}

}  // namespace

namespace {

TEST(ObjValTokens, Dump) {
    ObjValToken* t = nullptr;
    // 12 is the full length of the text, line feed included.
    ASSERT_EQ(ObjValTokensNextLine("(a \"b c\") =\n", 12, &t), 0);
    testing::internal::CaptureStdout();
    ObjValTokensDump(t);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "(\na\n\"b c\"\n)\n=\n");
    ObjValTokensFree(t);
}

}  // namespace
