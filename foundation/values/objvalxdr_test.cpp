/*
 * Checks the binary form against fixed bytes, by round trips and with damaged input. Most tests
 * build a list, pass it through encode, and read it back with decode, which works on a heap copy
 * of the exact size. Comparing lists and then encoding again covers both the values and the bytes.
 * The class table is shared by all tests: those that register classes delete the table at the end,
 * and ClassTravelsByName needs "atom" to be unknown when it starts.
 */
#include "foundation/values/objvalxdr.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/values/objvalclass.h"

namespace {

using Bytes = std::vector<unsigned char>;

// "00000005 0000000A" -> bytes; blanks are ignored.
Bytes hex(const std::string& text) {
    Bytes out;
    std::string digits;
    for (char c : text)
        if (c != ' ') digits += c;
    // Takes the digits in pairs; a single digit left at the end would be dropped. The text need
    // not be whole words, which the case with missing padding uses.
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

std::string hexOf(const Bytes& b) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < b.size(); ++i) {
        // A blank after each 4 bytes lets a failed comparison be read word by word. Passing
        // expected text through hex and hexOf gives it the same spacing.
        if (i != 0 && i % 4 == 0) out += ' ';
        out += digits[b[i] >> 4];
        out += digits[b[i] & 15];
    }
    return out;
}

using List = qor::UniquePtr<ObjVal>;

List newList() {
    return List(_ObjValCreate());
}

Bytes encode(const ObjVal* list) {
    Bytes out(ObjValEncodeSize(list));
    unsigned char* end = ObjValEncode(out.data(), out.size(), list);
    // The buffer has exactly the computed size, so this holds only if the sizing and the writing
    // agree.
    EXPECT_EQ(end, out.data() + out.size());
    return out;
}

// Decodes from a heap copy of exactly the given bytes, so that ASan sees any
// read past them. Returns the list, or null when decoding failed.
List decode(const Bytes& bytes, bool* ok = nullptr) {
    auto copy = std::make_unique<unsigned char[]>(bytes.size());
    // An empty vector may have a null data pointer, which memcpy must not get. The zero-length
    // copy is still non-null, so ObjValDecode sees empty data rather than a null argument.
    if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
    List list = newList();
    const unsigned char* end = ObjValDecode(copy.get(), bytes.size(), list.get());
    if (ok != nullptr) *ok = end != nullptr;
    // The items decoded before the failure go away with the list; a test that wants to see them
    // has to call ObjValDecode itself.
    if (end == nullptr) return nullptr;
    // A good form must be used up to its last byte, padding included.
    EXPECT_EQ(end, copy.get() + bytes.size());
    return list;
}

const std::string kHeader1 = "00000005 00000001 00000000 ";  // one item, no class

// build fills an empty list; bytes is the complete form expected for it, head included.
struct Golden {
    const char* name;
    std::function<void(ObjVal*)> build;
    std::string bytes;
};

TEST(ObjValXdr, GoldenBytes) {
    TimeVal t{5, 7};
    const unsigned char five[] = {1, 2, 3, 4, 5};
    const Golden cases[] = {
        {"empty", [](ObjVal*) {}, "00000005 00000000 00000000"},
        {"int -1", [](ObjVal* l) { ObjValGrowInt(l, -1); }, kHeader1 + "00000001 FFFFFFFF"},
        {"uint max", [](ObjVal* l) { ObjValGrowUInt(l, 0xFFFFFFFFu); },
         kHeader1 + "00000002 FFFFFFFF"},
        {"string abc", [](ObjVal* l) { ObjValGrowString(l, "abc"); },
         kHeader1 + "00000006 00000004 61626300"},
        {"string abcd", [](ObjVal* l) { ObjValGrowString(l, "abcd"); },
         kHeader1 + "00000006 00000005 61626364 00000000"},
        {"empty string", [](ObjVal* l) { ObjValGrowString(l, ""); },
         kHeader1 + "00000006 00000001 00000000"},
        {"empty octstr",
         [](ObjVal* l) {
             Octstr* o = OctstrSetData(nullptr, "", 0);
             ObjValGrowOctstr(l, o);
             // The octet string is freed before the list is encoded, so the list must not depend
             // on it afterwards.
             OctstrFree(o);
         },
         kHeader1 + "00000007 00000000"},
        {"octstr of 5",
         [&](ObjVal* l) {
             // Five bytes are padded to eight, but the length word stays 5: padding is not
             // counted.
             Octstr* o = OctstrSetData(nullptr, five, 5);
             ObjValGrowOctstr(l, o);
             OctstrFree(o);
         },
         kHeader1 + "00000007 00000005 01020304 05000000"},
        {"empty id",
         [](ObjVal* l) {
             // An id without parts is still a text: length 1 for the NUL, then three bytes of
             // padding.
             ObjId* id = ObjIdCreate("");
             ObjValGrowObjId(l, id);
             ObjIdDelete(id);
         },
         kHeader1 + "00000004 00000001 00000000"},
        {"id 1.2.3",
         [](ObjVal* l) {
             // Five characters and the NUL give length 6, padded to 8.
             ObjId* id = ObjIdCreate("1.2.3");
             ObjValGrowObjId(l, id);
             ObjIdDelete(id);
         },
         kHeader1 + "00000004 00000006 312E322E 33000000"},
        {"time", [&](ObjVal* l) { ObjValGrowTime(l, &t); },
         kHeader1 + "00000008 00000005 00000007"},
        {"floats",
         [](ObjVal* l) {
             // Four items of 12 bytes each after the 12-byte head, 60 bytes in all.
             for (float f : {0.0f, 1.0f, -2.5f, 3.0f}) ObjValGrowFloat(l, f);
         },
         "00000005 00000004 00000000 00000003 3FF00000 00000000 00000003 40080000 00000000 "
         "00000003 C01A0000 00000000 00000003 401C0000 00000000"},
        {"nested",
         [](ObjVal* l) {
             // The inner list holds the int 1 and an empty list, hence its count of 2.
             // ObjValExpand returns a list that belongs to its parent, so nothing is freed here.
             ObjVal* inner = ObjValExpand(l);
             ObjValGrowInt(inner, 1);
             ObjValExpand(inner);
         },
         kHeader1 + "00000005 00000005 00000002 00000000 00000001 00000001 "
                    "00000005 00000005 00000000 00000000"},
    };
    for (const Golden& c : cases) {
        SCOPED_TRACE(c.name);
        List list = newList();
        c.build(list.get());
        Bytes bytes = encode(list.get());
        EXPECT_EQ(hexOf(bytes), hexOf(hex(c.bytes)));
        EXPECT_EQ(ObjValEncodeSize(list.get()), bytes.size());
        List back = decode(bytes);
        // The checks below use back, so the test can't go on without it.
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(ObjValCmp(back.get(), list.get()), 0);
        EXPECT_EQ(encode(back.get()), bytes);
        // One byte short is short data.
        bool ok = true;
        // In several cases, such as "abcd", the missing byte is mere padding, and it must still be
        // refused.
        decode(Bytes(bytes.begin(), bytes.end() - 1), &ok);
        EXPECT_FALSE(ok);
    }
}

TEST(ObjValXdr, PointersTravelAsZeroOrOne) {
    int target = 0;
    List list = newList();
    ObjValGrowPointer(list.get(), &target);
    ObjValGrowPointer(list.get(), nullptr);
    Bytes bytes = encode(list.get());
    // Each pointer is a code word, the length 4 and one word of content.
    EXPECT_EQ(hexOf(bytes), hexOf(hex("00000005 00000002 00000000 "
                                      "00000009 00000004 00000001 00000009 00000004 00000000")));
    List back = decode(bytes);
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(ObjValDim(back.get()), 2u);
    // A pointer comes back as 1, a null one as null: the address never travels.
    void* p = nullptr;
    ObjValQueryPointer(back.get(), 0, &p);
    EXPECT_EQ(p, reinterpret_cast<void*>(uintptr_t{1}));
    // p still holds 1 from the query before, so a null here shows that this query wrote it.
    ObjValQueryPointer(back.get(), 1, &p);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(encode(back.get()), bytes);
}

TEST(ObjValXdr, ClassTravelsByName) {
    const Bytes atom = hex("00000005 00000000 00000001 00000005 61746F6D 00000000");
    // Has to run before the class is registered below. The name is read past and the list is still
    // accepted.
    List unknown = decode(atom);
    ASSERT_NE(unknown, nullptr);
    EXPECT_EQ(unknown->classIndex, -1);  // not registered: no class, no failure

    // Registers another class first, so "atom" is not the table's first entry and a lookup that
    // always gave the first one would be noticed.
    ASSERT_EQ(ObjValClassCreate("dictionary"), 0);
    ASSERT_EQ(ObjValClassCreate("atom"), 0);
    List list = newList();
    ASSERT_EQ(ObjValAddClass(list.get(), "atom"), 0);
    EXPECT_EQ(encode(list.get()), atom);
    List back = decode(atom);
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(ObjValClassGetName(back.get()), "atom");

    // A class index the table does not know is written as no class.
    list->classIndex = 42;
    // The name and its length word disappear along with the flag: 24 bytes become 12.
    EXPECT_EQ(encode(list.get()), hex("00000005 00000000 00000000"));
    // Leaves the next test a table without these classes.
    ObjValClassTableDelete();
}

// Random lists over every type but POINTER-to-anything-but-1, nested a few levels.
class Generator {
  public:
    // A fixed seed gives the same lists on each run, so a failing round can be repeated. Any added
    // or removed draw changes all the lists that follow.
    explicit Generator(uint32_t seed) : rng_(seed) {}

    void fill(ObjVal* list, int depth) {
        // About one list in four gets a class, nested lists included.
        if (pick(4) == 0) ObjValAddClass(list, pick(2) ? "atom" : "relational");
        uint32_t n = pick(8);
        for (uint32_t i = 0; i < n; ++i) {
            // The ninth choice nests and is offered only below depth 3. At depth 3 the draw is 0
            // to 7, so the recursion ends with at most four levels, the outermost included.
            switch (pick(depth < 3 ? 9 : 8)) {
                case 0:
                    ObjValGrowInt(list, static_cast<int32_t>(rng_()));
                    break;
                case 1:
                    ObjValGrowUInt(list, static_cast<uint32_t>(rng_()));
                    break;
                case 2: {
                    // Random bits reach infinities, negative zero and very small numbers too. A
                    // NaN is replaced because it does not equal even itself, which would upset the
                    // comparison.
                    auto bits = static_cast<uint32_t>(rng_());
                    float f;
                    std::memcpy(&f, &bits, sizeof f);
                    ObjValGrowFloat(list, std::isnan(f) ? 0.5f : f);
                    break;
                }
                case 3: {
                    std::string text;
                    // Up to four numbers, each followed by a dot, of which the last is removed. No
                    // numbers at all gives the empty id.
                    for (uint32_t k = pick(5); k > 0; --k)
                        text += std::to_string(pick(100000)) + ".";
                    if (!text.empty()) text.pop_back();
                    ObjId* id = ObjIdCreate(text.c_str());
                    ObjValGrowObjId(list, id);
                    ObjIdDelete(id);
                    break;
                }
                case 4: {
                    std::string text;
                    for (uint32_t k = pick(12); k > 0; --k)
                        text += static_cast<char>(1 + pick(255));
                    ObjValGrowString(list, text.c_str());
                    break;
                }
                case 5: {
                    std::string bytes;
                    // Zero bytes are allowed here, since the length is passed along explicitly.
                    for (uint32_t k = pick(12); k > 0; --k) bytes += static_cast<char>(pick(256));
                    Octstr* o =
                        OctstrSetData(nullptr, bytes.data(), static_cast<int32_t>(bytes.size()));
                    ObjValGrowOctstr(list, o);
                    OctstrFree(o);
                    break;
                }
                case 6: {
                    TimeVal t{static_cast<uint32_t>(rng_()), pick(1000000)};
                    ObjValGrowTime(list, &t);
                    break;
                }
                case 7:
                    // Any other address would come back as 1 and the lists would no longer be
                    // equal.
                    ObjValGrowPointer(list, reinterpret_cast<void*>(uintptr_t{1}));
                    break;
                default:
                    fill(ObjValExpand(list), depth + 1);
                    break;
            }
        }
    }

  private:
    // Gives 0 to n - 1; n must not be 0. A plain remainder depends on the engine alone, whereas
    // the results of the standard distributions differ between libraries.
    uint32_t pick(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }
    std::mt19937 rng_;
};

TEST(ObjValXdr, GeneratedListsRoundTrip) {
    // Both names must be known to be attached by fill and to be found again when decoding.
    ObjValClassCreate("atom");
    ObjValClassCreate("relational");
    Generator gen(20240611);
    for (int i = 0; i < 400; ++i) {
        SCOPED_TRACE(i);
        List list = newList();
        gen.fill(list.get(), 0);
        size_t size = ObjValEncodeSize(list.get());
        // With 8 bytes to spare, the returned position must come from the list and not from the
        // end of the buffer. The spare bytes are cut off before decoding.
        Bytes bytes(size + 8, 0xAA);
        unsigned char* end = ObjValEncode(bytes.data(), bytes.size(), list.get());
        ASSERT_EQ(end, bytes.data() + size);
        bytes.resize(size);
        List back = decode(bytes);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(ObjValCmp(back.get(), list.get()), 0);
        EXPECT_EQ(encode(back.get()), bytes);  // classes included
    }
    ObjValClassTableDelete();
}

TEST(ObjValXdr, EncodeRefusesASmallBuffer) {
    List list = newList();
    ObjValGrowString(list.get(), "abcdef");
    Bytes bytes(ObjValEncodeSize(list.get()));
    // The form takes 12 + 4 + 4 + 8 = 28 bytes, so each size from 0 to 27 must be refused,
    // wherever in the form the room runs out.
    for (size_t n = 0; n < bytes.size(); ++n)
        EXPECT_EQ(ObjValEncode(bytes.data(), n, list.get()), nullptr) << n;
}

// Every type, a class, nesting and padding.
List richList() {
    // Registers a class in the shared table; the caller has to delete the table when done.
    ObjValClassCreate("atom");
    List list = newList();
    ObjValAddClass(list.get(), "atom");
    ObjValGrowInt(list.get(), -7);
    ObjValGrowUInt(list.get(), 7);
    ObjValGrowFloat(list.get(), 0.1f);
    ObjId* id = ObjIdCreate("4.1.1.2");
    ObjValGrowObjId(list.get(), id);
    ObjIdDelete(id);
    ObjVal* inner = ObjValExpand(list.get());
    ObjValAddClass(inner, "atom");
    ObjValGrowString(inner, "key");
    ObjValExpand(inner);
    ObjValGrowString(list.get(), "padded");
    Octstr* o = OctstrSetData(nullptr, "\x0a\xff\x00", 3);
    // The explicit length keeps the final zero byte in the data.
    ObjValGrowOctstr(list.get(), o);
    OctstrFree(o);
    TimeVal t{1700000000, 999999};
    ObjValGrowTime(list.get(), &t);
    ObjValGrowPointer(list.get(), nullptr);
    return list;
}

TEST(ObjValXdr, EveryPrefixFailsCleanly) {
    List list = richList();
    Bytes bytes = encode(list.get());
    // Cuts the form at every position, inside words, texts and padding alike. The exact heap copy
    // in decode exposes a read past the cut.
    for (size_t n = 0; n < bytes.size(); ++n) {
        bool ok = true;
        decode(Bytes(bytes.begin(), bytes.begin() + static_cast<long>(n)), &ok);
        EXPECT_FALSE(ok) << n;
    }
    // The whole form must still pass, which shows that the failures above came from the cuts.
    bool ok = false;
    List back = decode(bytes, &ok);
    EXPECT_TRUE(ok);
    ObjValClassTableDelete();
}

struct Bad {
    const char* name;
    std::string bytes;
};

TEST(ObjValXdr, MalformedFormsFail) {
    // The lengths just below 2^32 aim at the rounding: in 32 bits FFFFFFFD + 3 wraps to 0 and
    // would look like data that fits. 80000000 is the first length beyond a signed 32-bit number.
    // In "count beyond the items" one good int precedes the end of the data.
    const Bad cases[] = {
        {"marker 4", "00000004 00000000 00000000"},
        {"marker 6", "00000006 00000000 00000000"},
        {"code 0", kHeader1 + "00000000"},
        {"code 10", kHeader1 + "0000000A"},
        {"code -1", kHeader1 + "FFFFFFFF"},
        {"string without NUL", kHeader1 + "00000006 00000003 61626364"},
        {"string of length 0", kHeader1 + "00000006 00000000"},
        {"id of length 0", kHeader1 + "00000004 00000000"},
        {"id 1.a", kHeader1 + "00000004 00000004 312E6100"},
        {"id without NUL", kHeader1 + "00000004 00000001 31000000"},
        {"class without NUL", "00000005 00000000 00000001 00000004 61746F6D"},
        {"class of length 0", "00000005 00000000 00000001 00000000"},
        {"string missing its padding", kHeader1 + "00000006 00000002 6100"},
        {"octstr length FFFFFFFF", kHeader1 + "00000007 FFFFFFFF 00000000"},
        {"octstr length FFFFFFFD", kHeader1 + "00000007 FFFFFFFD 00000000"},
        {"octstr length 80000000", kHeader1 + "00000007 80000000 00000000"},
        {"string length FFFFFFFF", kHeader1 + "00000006 FFFFFFFF 00000000"},
        {"class length FFFFFFFD", "00000005 00000000 00000001 FFFFFFFD 00000000"},
        {"pointer length FFFFFFFE", kHeader1 + "00000009 FFFFFFFE 00000000"},
        {"count beyond the items", "00000005 FFFFFFFF 00000000 00000001 00000001"},
        {"nested marker 4", kHeader1 + "00000005 00000004 00000000 00000000"},
    };
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts as true, so the test passes only if decode reports the failure.
        bool ok = true;
        decode(hex(c.bytes), &ok);
        EXPECT_FALSE(ok);
    }
}

TEST(ObjValXdr, FailedDecodeKeepsTheItemsBefore) {
    // Announces four items: the ints 1 and 2, a good nested list, and one whose single item has
    // the unknown code 10.
    Bytes bytes =
        hex("00000005 00000004 00000000 00000001 00000001 00000001 00000002 "
            "00000005 00000005 00000001 00000000 00000001 00000003 "  // nested INT 3
            "00000005 00000005 00000001 00000000 0000000A");          // nested, bad
    auto copy = std::make_unique<unsigned char[]>(bytes.size());
    std::memcpy(copy.get(), bytes.data(), bytes.size());
    List list = newList();
    // Called directly because the helper would throw away the partial list.
    EXPECT_EQ(ObjValDecode(copy.get(), bytes.size(), list.get()), nullptr);
    ASSERT_EQ(ObjValDim(list.get()), 3u);  // the failing nested list is not kept
    EXPECT_EQ(ObjValQueryType(list.get(), 2), OV_OBJVAL);
}

// A decoded nested list is made at the size its count asks for; after that
// it grows, shrinks and is copied like any other list.
TEST(ObjValXdr, DecodedNestedListsGrowAndShrinkLikeOthers) {
    List src = newList();
    ObjVal* inner = ObjValExpand(src.get());
    for (uint32_t k = 0; k < 9; ++k) ObjValGrowUInt(inner, k);
    Bytes bytes(ObjValEncodeSize(src.get()));
    ObjValEncode(bytes.data(), bytes.size(), src.get());
    List list = newList();
    ASSERT_NE(ObjValDecode(bytes.data(), bytes.size(), list.get()), nullptr);
    ObjVal* got = qor::ItemList(list.get(), 0);
    ASSERT_NE(got, nullptr);
    // Nine items of 8 bytes are left after the nested head, so room for nine is asked for. That
    // must end at the same capacity as growing one by one.
    EXPECT_EQ(got->capacity, inner->capacity);
    // Goes from nine items down to three; the capacity falls from 16 to 8 to 4.
    for (int k = 0; k < 6; ++k) ObjValShrink(got);
    EXPECT_EQ(got->capacity, 4u);  // halved at 7 items and again at 3
    for (uint32_t k = 3; k < 40; ++k) ObjValGrowUInt(got, k * 10);
    ASSERT_EQ(ObjValDim(got), 40u);
    // Appending 37 items to the three left makes 40, and doubling from 4 first holds them at 64.
    EXPECT_EQ(got->capacity, 64u);
    // The first three still have their decoded values, so they survived each change of the block.
    for (uint32_t k = 0; k < 40; ++k) EXPECT_EQ(got->items[k].v.u, k < 3 ? k : k * 10);
    List copy = newList();
    ObjValCpy(copy.get(), list.get());
    EXPECT_EQ(ObjValCmp(copy.get(), list.get()), 0);
    ObjValClear(got);
    EXPECT_EQ(ObjValDim(got), 0u);
}

TEST(ObjValXdr, HugeCountFailsFast) {
    // A count of 2^32-1 with a million real items behind it: the list only
    // grows with the data, and the end of the data stops it.
    Bytes bytes = hex("00000005 FFFFFFFF 00000000");
    // Each item is 8 bytes, the smallest an item can be, so the reserve computed from the bytes
    // left is exactly one million.
    for (int i = 0; i < 1000000; ++i) {
        const unsigned char item[8] = {0, 0, 0, 2, 0, 0, 0, 9};
        bytes.insert(bytes.end(), item, item + 8);
    }
    List list = newList();
    EXPECT_EQ(ObjValDecode(bytes.data(), bytes.size(), list.get()), nullptr);
    // Exactly the items the data holds: the count never drove the loop.
    EXPECT_EQ(ObjValDim(list.get()), 1000000u);
}

// A form nested depth lists deep (the outermost included), innermost empty.
Bytes nested(int depth) {
    Bytes out;
    // Each outer level is a head with one item and that item's code, 16 bytes. The loop runs depth
    // - 1 times, so a depth of 1 gives just the empty list.
    for (int i = 1; i < depth; ++i) {
        Bytes level = hex("00000005 00000001 00000000 00000005");
        out.insert(out.end(), level.begin(), level.end());
    }
    Bytes inner = hex("00000005 00000000 00000000");
    out.insert(out.end(), inner.begin(), inner.end());
    return out;
}

TEST(ObjValXdr, NestingDepthIsCapped) {
    bool ok = false;
    decode(nested(OBJVAL_MAX_DEPTH), &ok);
    EXPECT_TRUE(ok);
    // One level more is refused although the innermost list is empty: the depth is checked before
    // any item is read.
    decode(nested(OBJVAL_MAX_DEPTH + 1), &ok);
    EXPECT_FALSE(ok);
    decode(nested(100000), &ok);  // no stack overflow
    EXPECT_FALSE(ok);
}

TEST(ObjValXdr, EmbeddedNulCutsTheText) {
    // The length 4 ends on a NUL, so the form is accepted although another NUL follows the "a".
    // Encoding the result would give length 2, not the bytes that came in.
    List list = decode(hex(kHeader1 + "00000006 00000004 61006200"));
    ASSERT_NE(list, nullptr);
    char* s = nullptr;
    ObjValQueryString(list.get(), 0, &s);
    EXPECT_STREQ(s, "a");
}

TEST(ObjValXdr, Arrays) {
    List a = newList();
    List b = newList();
    ObjValGrowInt(a.get(), 1);
    ObjValGrowString(b.get(), "x");
    ObjVal* lists[2] = {a.get(), b.get()};
    // 20 bytes for the int list and 24 for the string list, 44 in all.
    size_t size = ObjValSizeArray(2, lists);
    EXPECT_EQ(size, ObjValEncodeSize(a.get()) + ObjValEncodeSize(b.get()));
    Bytes bytes(size);
    EXPECT_EQ(ObjValEncodeArray(bytes.data(), size, 2, lists), bytes.data() + size);
    // The first list still fits; the second lacks one byte, and that fails the whole call.
    EXPECT_EQ(ObjValEncodeArray(bytes.data(), size - 1, 2, lists), nullptr);

    ObjVal* out[2] = {};
    EXPECT_EQ(ObjValDecodeArray(bytes.data(), size, 2, out), bytes.data() + size);
    EXPECT_EQ(ObjValCmp(out[0], a.get()), 0);
    EXPECT_EQ(ObjValCmp(out[1], b.get()), 0);
    // The caller owns the decoded lists. They must be deleted before out is used again, since the
    // next call overwrites the pointers.
    _ObjValDelete(out[0]);
    _ObjValDelete(out[1]);

    // The total length bounds every list, the last one included.
    auto copy = std::make_unique<unsigned char[]>(size - 1);
    std::memcpy(copy.get(), bytes.data(), size - 1);
    EXPECT_EQ(ObjValDecodeArray(copy.get(), size - 1, 2, out), nullptr);
    ASSERT_NE(out[0], nullptr);
    // The second list was created before its decoding failed, so it is there and has to be deleted
    // too.
    ASSERT_NE(out[1], nullptr);
    _ObjValDelete(out[0]);
    _ObjValDelete(out[1]);

    // Each list reads at most 4096 bytes from its own start.
    for (size_t text : {4075u, 4079u}) {
        List big = newList();
        ObjValGrowString(big.get(), std::string(text, 'x').c_str());
        Bytes form = encode(big.get());
        ObjVal* one[1] = {};
        const unsigned char* end = ObjValDecodeArray(form.data(), form.size(), 1, one);
        EXPECT_EQ(end, form.size() <= 4096 ? form.data() + form.size() : nullptr) << form.size();
        _ObjValDelete(one[0]);
    }
}

}  // namespace
