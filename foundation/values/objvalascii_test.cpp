#include "foundation/values/objvalascii.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/runtime/qormem.h"
#include "foundation/values/objvalclass.h"
#include "foundation/values/objvalxdr.h"

namespace {

using List = qor::UniquePtr<ObjVal>;

List newList() {
    return List(_ObjValCreate());
}

std::string text(const ObjVal* list) {
    size_t n = ObjValToAsciiSize(list);
    std::string out(n + 1, '\0');
    size_t written = ObjValToAscii(out.data(), out.size(), list);
    EXPECT_EQ(written, n);  // the size is exact
    out.resize(written);
    return out;
}

void growOctets(ObjVal* l, const std::string& bytes) {
    Octstr* o = OctstrSetData(nullptr, bytes.data(), static_cast<int32_t>(bytes.size()));
    ObjValGrowOctstr(l, o);
    OctstrFree(o);
}

void growId(ObjVal* l, const char* dotted) {
    ObjId* id = ObjIdCreate(dotted);
    ObjValGrowObjId(l, id);
    ObjIdDelete(id);
}

class TextForm : public ::testing::Test {
  protected:
    void SetUp() override { ObjValClassCreate("atom"); }
    void TearDown() override { ObjValClassTableDelete(); }
};

struct Case {
    const char* name;
    std::function<void(ObjVal*)> build;
    std::string text;
};

TEST_F(TextForm, WritesAndReadsBack) {
    TimeVal t{5, 7};
    const Case cases[] = {
        {"empty", [](ObjVal*) {}, "()"},
        {"class, string and nested",
         [](ObjVal* l) {
             ObjValAddClass(l, "atom");
             ObjValGrowString(l, "key");
             ObjValExpand(l);
         },
         "(atom(string) \"key\"(objval) ())"},
        {"int", [](ObjVal* l) { ObjValGrowInt(l, INT_MIN); }, "((int) -2147483648)"},
        {"uint", [](ObjVal* l) { ObjValGrowUInt(l, UINT_MAX); }, "((uint) 4294967295)"},
        {"float",
         [](ObjVal* l) {
             ObjValGrowFloat(l, 1.5f);
             ObjValGrowFloat(l, -0.25f);
         },
         "((float) 1.500000(float) -0.250000)"},
        {"objid", [](ObjVal* l) { growId(l, "4.1.1.2"); }, "((objid) 4.1.1.2)"},
        {"empty objid", [](ObjVal* l) { growId(l, ""); }, "((objid) \"\")"},
        {"octstr", [](ObjVal* l) { growOctets(l, "\x0a\xff"); }, "((octstr) 0a:ff)"},
        {"empty octstr", [](ObjVal* l) { growOctets(l, ""); }, "((octstr) :)"},
        {"time", [&](ObjVal* l) { ObjValGrowTime(l, &t); }, "((time) 5.000007)"},
        {"nested twice",
         [](ObjVal* l) {
             ObjVal* a = ObjValExpand(l);
             ObjValGrowInt(ObjValExpand(a), 1);
         },
         "((objval) ((objval) ((int) 1)))"},
        {"awkward string",
         [](ObjVal* l) {
             ObjValGrowString(l,
                              "q\"b\\l\nt\tc\rd\x7f"
                              "e\xe9");
         },
         "((string) \"q\\\"b\\\\l\\\nt\\\tc\\\rd\x7f"
         "e\\\xe9\")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        List list = newList();
        c.build(list.get());
        std::string written = text(list.get());
        EXPECT_EQ(written, c.text);
        List back = newList();
        ASSERT_EQ(ObjValFromAscii(written.data(), written.size(), back.get()), 0);
        EXPECT_EQ(ObjValCmp(back.get(), list.get()), 0);
        EXPECT_EQ(back->classIndex, list->classIndex);
    }
}

TEST_F(TextForm, PointersAreLeftOut) {
    int x = 0;
    List list = newList();
    ObjValGrowPointer(list.get(), &x);
    EXPECT_EQ(text(list.get()), "()");
    EXPECT_EQ(ObjValToAsciiSize(list.get()), 2u);
}

TEST_F(TextForm, SmallBufferWritesNothing) {
    List list = newList();
    ObjValGrowString(list.get(), "abc");
    size_t n = ObjValToAsciiSize(list.get());
    std::string buf(n, 'x');  // no room for the NUL
    EXPECT_EQ(ObjValToAscii(buf.data(), buf.size(), list.get()), 0u);
    EXPECT_EQ(buf[0], '\0');
}

TEST_F(TextForm, Escaping) {
    const char* s = "a\"\\\n\x01\x80z";
    EXPECT_EQ(StringEscapedSize(s), 12u);
    char out[16];
    EXPECT_EQ(StringEscapify(s, out), 12u);
    EXPECT_STREQ(out, "a\\\"\\\\\\\n\\\x01\\\x80z");
}

// Reader codes: ObjValAsciReadObjVal's result for one line.
int readCode(const std::string& line, ObjVal* list) {
    ObjValToken* tokens = nullptr;
    ObjValTokensNextLine(line.data(), line.size(), &tokens);
    ObjValToken* rest = nullptr;
    int r = ObjValAsciReadObjVal(list, tokens, &rest);
    ObjValTokensFree(tokens);
    return r;
}

TEST_F(TextForm, ReaderCodes) {
    const std::pair<std::string, int> cases[] = {
        {"", 1},
        {"= (", 2},
        {"(", 3},
        {"(nosuch (int) 1)", 4},
        {"(atom", 5},
        {"((int) x)", 2},
        {"((int) 2147483648)", 2},
        {"((int) -2147483649)", 2},
        {"((uint) x)", 3},
        {"((uint) 4294967296)", 3},
        {"((float) x)", 4},
        {"((float) 1e39)", 4},  // beyond the float range
        {"((float) -1e39)", 4},
        {"((float) -inf)", 0},  // as the writer spells infinity
        {"((objid) 1.a)", 5},
        {"((octstr) 0a:f)", 7},
        {"((octstr) 0g)", 7},
        {"((time) 5)", 8},
        {"((time) 5.x)", 8},
        {"((time) 99999999999.1)", 8},
        {"((int) 1", 8},
        {"((bogus) 1)", 9},
        {"((int) 1 x)", 9},
        // The syntax test before each item.
        {"((", 5},
        {"(()", 6},
        {"((int", 7},
        {"((int (", 8},
        {"((int)", 9},
        {"((int) ()", 10},
        {"((objval) x)", 10},
        {"((objval) (", 11},
        {"((objval) ((int) 1", 11},
        {"((objval) (atom x))", 12},
        // Nested failures fail the whole list with their code.
        {"((objval) ((int) x))", 2},
        {"((objval) (nosuch))", 4},
        {"((objval) ((objval) ((bogus) 1)))", 9},
    };
    for (const auto& [line, code] : cases) {
        SCOPED_TRACE(line);
        List list = newList();
        EXPECT_EQ(readCode(line, list.get()), code);
    }
}

TEST_F(TextForm, NumbersKeepScanfSyntax) {
    List list = newList();
    ASSERT_EQ(readCode("((int) \" \t-12abc\"(uint) -1(uint) +7(int) -2147483648"
                       "(time) \"5. 7\"(octstr) 0a-ff(float) 1e3)",
                       list.get()),
              0);
    int32_t i = 0;
    uint32_t u = 0;
    ObjValQueryInt(list.get(), 0, &i);
    EXPECT_EQ(i, -12);
    ObjValQueryUInt(list.get(), 1, &u);
    EXPECT_EQ(u, 4294967295u);
    ObjValQueryUInt(list.get(), 2, &u);
    EXPECT_EQ(u, 7u);
    ObjValQueryInt(list.get(), 3, &i);
    EXPECT_EQ(i, INT32_MIN);
    TimeVal* t = nullptr;
    ObjValQueryTime(list.get(), 4, &t);
    EXPECT_EQ(t->seconds, 5u);
    EXPECT_EQ(t->microseconds, 7u);
    Octstr* o = nullptr;
    ObjValQueryOctstr(list.get(), 5, &o);
    ASSERT_EQ(OctstrGetLen(o), 2);
    EXPECT_EQ(OctstrGetData(o)[1], 0xff);
    float f = 0;
    ObjValQueryFloat(list.get(), 6, &f);
    EXPECT_EQ(f, 1000.0f);
}

// Floats read as strtof reads them, whichever way the reader takes.
TEST_F(TextForm, FloatsReadAsStrtofReadsThem) {
    for (const char* text : {"0.5", "-1.25e3", "3.4028234e38", "1e-40", "1e-50", ".5", "5.", "1e",
                             "1.5-2", "0x1p3", "+2.5", "1e+2", "INF", "-0", "12345678901"}) {
        SCOPED_TRACE(text);
        List list = newList();
        ASSERT_EQ(readCode(std::string("((float) ") + text + ")", list.get()), 0);
        float f = 0;
        ObjValQueryFloat(list.get(), 0, &f);
        const float want = std::strtof(text, nullptr);
        EXPECT_EQ(std::memcmp(&f, &want, sizeof f), 0) << f << " vs " << want;
    }
}

TEST_F(TextForm, FailureKeepsWhatWasRead) {
    List list = newList();
    EXPECT_EQ(readCode("((int) 1(objval) ((int) 2(int) x))", list.get()), 2);
    ASSERT_EQ(ObjValDim(list.get()), 1u);  // the failing nested list is not kept
    EXPECT_EQ(ObjValQueryType(list.get(), 0), OV_INT);
}

TEST_F(TextForm, FromAsciiCodes) {
    List list = newList();
    EXPECT_EQ(ObjValFromAscii("", 0, list.get()), 1);
    EXPECT_EQ(ObjValFromAscii("((int) 1", 8, list.get()), 1);  // ends in a word
    EXPECT_EQ(ObjValFromAscii("((int) x)", 9, list.get()), 4);
    EXPECT_EQ(ObjValFromAscii("((int) 1) ()", 12, list.get()), 3);
    EXPECT_EQ(ObjValFromAscii("((int) 1)\n()", 12, list.get()), 0);  // one line only
}

std::string nest(int depth) {
    std::string s;
    for (int i = 1; i < depth; ++i) s += "((objval) ";
    s += "()";
    for (int i = 1; i < depth; ++i) s += ")";
    return s;
}

TEST_F(TextForm, NestingDepthIsCapped) {
    List list = newList();
    std::string ok = nest(OBJVAL_MAX_DEPTH);
    EXPECT_EQ(ObjValFromAscii(ok.data(), ok.size(), list.get()), 0);
    std::string deep = nest(OBJVAL_MAX_DEPTH + 1);
    EXPECT_EQ(ObjValFromAscii(deep.data(), deep.size(), list.get()), 22);
    std::string hostile;
    for (int i = 0; i < 100000; ++i) hostile += "((objval) ";
    EXPECT_EQ(ObjValFromAscii(hostile.data(), hostile.size(), list.get()), 22);
}

// The processor time of this thread, which other work on the machine does
// not add to.
double threadSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

TEST_F(TextForm, LongLineReadsInLinearTime) {
    // A line eight times as long costs about eight times the work when the
    // reader is linear, 64 times when it is quadratic in the line's tokens.
    // Work is this thread's processor time, the best of five, compared
    // between two sizes: neither the machine's load nor a slow build moves
    // the ratio much, and the bound stays halfway to the quadratic 64.
    auto cost = [this](int pairs) {
        std::string line = "(";
        for (int i = 0; i < pairs; ++i) line += "(int) 1234567(objval) ((int) 1)";
        line += ")";
        double best = 1e9;
        for (int run = 0; run < 5; ++run) {
            const double start = threadSeconds();
            List list = newList();
            EXPECT_EQ(ObjValFromAscii(line.data(), line.size(), list.get()), 0);
            EXPECT_EQ(ObjValDim(list.get()), 2u * static_cast<uint32_t>(pairs));
            best = std::min(best, threadSeconds() - start);
        }
        return best;
    };
    const double small = cost(6250), large = cost(50000);
    EXPECT_LT(large, 32 * std::max(small, 1e-4)) << small << " s against " << large << " s";
}

// A record file made from text.
class RecordFile : public TextForm {
  protected:
    FILE* open(const std::string& content) {
        if (file_ != nullptr) std::fclose(file_);
        file_ = std::tmpfile();
        std::fwrite(content.data(), 1, content.size(), file_);
        std::rewind(file_);
        return file_;
    }
    // Reads one record: its code, and "key = values" as text when it is 0.
    std::pair<int, std::string> next(int fold = 0) {
        ObjVal* key = nullptr;
        ObjVal** values = nullptr;
        uint32_t n = 0;
        int r = ObjValReadRecord(file_, &key, &values, &n, fold);
        std::string out;
        if (r == 0) {
            out = text(key) + " =";
            for (uint32_t i = 0; i < n; ++i) out += " " + text(values[i]);
            _ObjValDelete(key);
            for (uint32_t i = 0; i < n; ++i) _ObjValDelete(values[i]);
            QOR_FREE(values);
        } else {
            EXPECT_EQ(key, nullptr);
            EXPECT_EQ(values, nullptr);
        }
        return {r, out};
    }
    void TearDown() override {
        if (file_ != nullptr) std::fclose(file_);
        TextForm::TearDown();
    }
    FILE* file_ = nullptr;
};

using Record = std::pair<int, std::string>;

constexpr const char* kFixture = R"(# configuration table
((objid) 1.2) = (((int) 1)((int) 2))

   # indented comment
((string) "multi") = (((string) "ends in LF\
"))
((uint) 3) = ()
((int) 1) (((int) 2))
((int) 1) = (((int) 2)) x
((int) 1) = (((bogus) 2))
(atom(string) word) = (((string) bare))
((objid) 4.1.1.2) = (((uint) 0)))";

TEST_F(RecordFile, Fixture) {
    open(kFixture);
    EXPECT_EQ(next(), Record(0, "((objid) 1.2) = ((int) 1) ((int) 2)"));
    EXPECT_EQ(next(), Record(0, "((string) \"multi\") = ((string) \"ends in LF\\\n\")"));
    EXPECT_EQ(next(), Record(0, "((uint) 3) ="));
    EXPECT_EQ(next().first, 2);  // no "="
    EXPECT_EQ(next().first, 2);  // something after the values
    EXPECT_EQ(next().first, 3);  // a list that cannot be read
    EXPECT_EQ(next(), Record(0, "(atom(string) \"word\") = ((string) \"bare\")"));
    // The last line has no line feed.
    EXPECT_EQ(next(), Record(0, "((objid) 4.1.1.2) = ((uint) 0)"));
    EXPECT_EQ(next().first, 1);
}

// Lines as the writer writes them are read in one pass and any other line
// the token way; both ways give a line the same code and the same lists. A
// trailing comment sends a line the token way without changing what it says,
// so each line is read both ways: written ones, odd ones and mutants.
TEST_F(RecordFile, PlainAndTokenWaysAgree) {
    std::vector<std::string> lines = {
        "((objid) 1.2) = (((int) 1)((int) -2))",
        "((string) \"k\" (uint) 7) = (((float) 0.500000 (time) 5.000007)((octstr) 0a:ff))",
        "(atom(string) \"key\" (objval) ()) = ((atom))",
        "((octstr) :) = (((octstr) 0a:f) ((octstr) 0a:fg) ((octstr) \"0a:ff\"))",
        "( (int)  \"12\" ) =( ( (uint) -1 (int) 2147483648 ) )",
        "((objval) ((objval) ((objval) ((int) 1))))=(()())",
        "((objid) 1.a) = ()",
        "((float) nan(int) 1) = ()",
        "((float) 1e40) = () ",
        "((time) 5) = (((time) 5.)((time) .5))",
        "((string) tab\there) = ()",
        "(nosuchclass (int) 1) = ()",
        "((int) 1) = (((int) 1)) (",
        "((int) 1) = (((int) 1)",
        "((int) 1) (((int) 1))",
        "((int) 1) = ((int) 1)",
        "((objval) \"x\") = ()",
        "((bogus) 1) = ()",
        "((int)) = ()",
        "((string) \"open) = ()",
        "",
        "   ",
    };
    std::mt19937 rng(20261217);
    const std::string alphabet = "()= \"\tab:019.-x";
    for (int i = 0; i < 3000; ++i) {
        std::string m = lines[rng() % 6];
        for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0 && !m.empty(); --edits) {
            const size_t at = rng() % m.size();
            const char c = alphabet[rng() % alphabet.size()];
            switch (rng() % 3) {
                case 0:
                    m.erase(at, 1);
                    break;
                case 1:
                    m.insert(at, 1, c);
                    break;
                default:
                    m[at] = c;
            }
        }
        lines.push_back(m);
    }
    for (const std::string& line : lines) {
        open(line + "\n");
        const Record plain = next();
        open(line + " #\n");
        EXPECT_EQ(plain, next()) << line;
    }
}

TEST_F(RecordFile, BrokenLastLines) {
    open("((int) 1) = (((int) 2)) abc");
    EXPECT_EQ(next().first, 6);
    open("((int) 1) = (((string) \"open\n((int) 1) = ()\n");
    EXPECT_EQ(next().first, 5);
    EXPECT_EQ(next(), Record(0, "((int) 1) ="));  // the next line still reads
    open("((int) 1) = ()\\");
    EXPECT_EQ(next().first, 3);
    open(std::string("\0((int) 1) = ()\n((int) 2) = ()\n", 31));
    EXPECT_EQ(next().first, 2);
    EXPECT_EQ(next(), Record(0, "((int) 2) ="));
}

TEST_F(RecordFile, Folding) {
    const std::string line = "((int) 1) = (((string) \"caf\xe9\"))\n";
    open(line);
    EXPECT_EQ(next(1), Record(0, "((int) 1) = ((string) \"cafi\")"));
    open(line);
    EXPECT_EQ(next(0), Record(0, "((int) 1) = ((string) \"caf\\\xe9\")"));
}

// One holder read again and again: each record replaces the last, a failure
// or the end leaves it empty.
TEST_F(RecordFile, HolderReadsInPlace) {
    open(std::string(kFixture) + "\n((int) 9) = (((objval) ((int) 7)))\n");
    qor::Record r;
    ASSERT_EQ(r.Read(file_), 0);
    EXPECT_EQ(text(r.Key()), "((objid) 1.2)");
    ASSERT_EQ(r.Count(), 2u);
    EXPECT_EQ(text(r.Value(1)), "((int) 2)");
    EXPECT_EQ(r.Value(2), nullptr);
    EXPECT_EQ(r.Inner(), nullptr);  // the first value holds an int
    ASSERT_EQ(r.Read(file_), 0);
    ASSERT_EQ(r.Read(file_), 0);
    EXPECT_EQ(text(r.Key()), "((uint) 3)");
    EXPECT_EQ(r.Count(), 0u);
    EXPECT_EQ(r.Value(0), nullptr);
    EXPECT_EQ(r.Inner(), nullptr);
    EXPECT_EQ(r.Read(file_), 2);
    EXPECT_EQ(r.Key(), nullptr);
    EXPECT_EQ(r.Count(), 0u);
    for (int code : {2, 3, 0, 0}) EXPECT_EQ(r.Read(file_), code);
    ASSERT_EQ(r.Read(file_), 0);
    EXPECT_EQ(text(r.Inner()), "((int) 7)");
    EXPECT_EQ(r.Read(file_), 1);
    EXPECT_EQ(r.Key(), nullptr);
    EXPECT_EQ(r.Values(), nullptr);
}

TEST_F(RecordFile, DumpAndReload) {
    List key = newList();
    growId(key.get(), "4.1.1.2");
    List a = newList();
    ObjValGrowString(a.get(), "line\nbreak\r\n\"q\" \\ \x7f\xe9");
    List b = newList();
    ObjValAddClass(b.get(), "atom");
    growOctets(b.get(), "\x00\x01");
    ObjVal* values[] = {a.get(), b.get()};

    FILE* f = open("");
    EXPECT_EQ(ObjValAsciDumpRecord(f, key.get(), values, 2), 0);
    EXPECT_EQ(ObjValUtf8DumpRecord(f, key.get(), values, 2), 0);
    std::rewind(f);
    for (int copy = 0; copy < 2; ++copy) {
        ObjVal* k = nullptr;
        ObjVal** v = nullptr;
        uint32_t n = 0;
        ASSERT_EQ(ObjValAsciReadRecord(f, &k, &v, &n), 0);
        ASSERT_EQ(n, 2u);
        EXPECT_EQ(ObjValCmp(k, key.get()), 0);
        EXPECT_EQ(ObjValCmp(v[0], a.get()), 0);
        EXPECT_EQ(ObjValCmp(v[1], b.get()), 0);
        EXPECT_STREQ(ObjValClassGetName(v[1]), "atom");
        _ObjValDelete(k);
        _ObjValDelete(v[0]);
        _ObjValDelete(v[1]);
        QOR_FREE(v);
    }
    EXPECT_EQ(next().first, 1);
}

std::string contents(FILE* f) {
    std::rewind(f);
    std::string out;
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    return out;
}

TEST_F(RecordFile, DumpCodes) {
    List key = newList();
    ObjValGrowInt(key.get(), 1);
    List v = newList();
    ObjValGrowInt(v.get(), 2);
    ObjVal* values[] = {v.get(), nullptr, v.get()};

    // A value that cannot be written: the line is still completed.
    FILE* f = open("");
    EXPECT_EQ(ObjValAsciDumpRecord(f, key.get(), values, 3), 2);
    EXPECT_EQ(contents(f), "((int) 1) = (((int) 2)((int) 2))\n");
    // The UTF-8 variant stops at it.
    f = open("");
    EXPECT_EQ(ObjValUtf8DumpRecord(f, key.get(), values, 3), 2);
    EXPECT_EQ(contents(f), "((int) 1) = (((int) 2)");
    f = open("");
    EXPECT_EQ(ObjValAsciDumpRecord(f, nullptr, values, 1), 1);
    EXPECT_EQ(ObjValUtf8DumpRecord(f, nullptr, values, 1), 1);
    EXPECT_EQ(ObjValAsciDumpRecord(nullptr, key.get(), values, 1), 4);
    EXPECT_EQ(ObjValAsciDumpObjValFile(f, key.get()), 0);
    EXPECT_EQ(ObjValUtf8DumpObjValFile(f, key.get()), 0);
    EXPECT_EQ(ObjValAsciDumpObjValFile(f, nullptr), 1);
    EXPECT_EQ(contents(f), "((int) 1)((int) 1)");

    // Write errors.
    FILE* ro = std::fopen("/dev/null", "r");
    ASSERT_NE(ro, nullptr);
    EXPECT_EQ(ObjValAsciDumpRecord(ro, key.get(), values, 1), 3);
    EXPECT_EQ(ObjValUtf8DumpRecord(ro, key.get(), values, 1), 3);
    EXPECT_EQ(ObjValAsciDumpObjValFile(ro, key.get()), 2);
    EXPECT_EQ(ObjValUtf8DumpObjValFile(ro, key.get()), 2);
    std::fclose(ro);
}

TEST_F(TextForm, ToUtf8) {
    List list = newList();
    ObjValGrowString(list.get(), "\xe9");
    char buf[32];
    EXPECT_EQ(ObjValToUtf8(buf, sizeof buf, list.get()), 0);
    EXPECT_STREQ(buf, "((string) \"\\\xe9\")");
    EXPECT_EQ(ObjValToUtf8(buf, 5, list.get()), 3);
    EXPECT_EQ(ObjValToUtf8(buf, sizeof buf, nullptr), 1);
}

TEST_F(TextForm, Diagnostics) {
    int x = 0;
    TimeVal t{5, 7};
    List list = newList();
    ObjValGrowInt(list.get(), 5);
    ObjValGrowUInt(list.get(), 7);
    ObjValGrowString(list.get(), "a\"b\nc");
    growOctets(list.get(), "\x0a\xff");
    ObjValGrowTime(list.get(), &t);
    ObjValGrowInt(ObjValExpand(list.get()), -1);
    ObjValGrowPointer(ObjValExpand(list.get()), &x);
    ObjValExpand(list.get());
    ObjValGrowPointer(list.get(), &x);
    growId(list.get(), "1.2");
    ObjValGrowFloat(list.get(), 1.5f);
    growOctets(list.get(), "");
    EXPECT_STREQ(ObjValToCString(list.get()),
                 "+5 7 \"a\\\"b\\ c\" 0a:ff T:5.000007 [1|-1 |1] [p] [] O:1.2 1.500000  ");
    EXPECT_STREQ(ocs(nullptr), "<null>");
    List empty = newList();
    EXPECT_STREQ(ObjValToCString(empty.get()), "<empty>");
    EXPECT_STREQ(ObjValToString(empty.get()), "<empty>");
    EXPECT_STREQ(ObjValToString(nullptr), "<null>");
    List small = newList();
    ObjValGrowInt(small.get(), 3);
    EXPECT_STREQ(ObjValToString(small.get()), "((int) 3)");
    // Depth counts from the outermost list.
    List deep = newList();
    ObjValGrowInt(ObjValExpand(ObjValExpand(deep.get())), 1);
    EXPECT_STREQ(ocs(deep.get()), "[1|[2|+1 |2] |1] ");
}

}  // namespace
