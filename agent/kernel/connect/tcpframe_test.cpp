/*
 * Feeds byte streams to the frame reader in pieces of a chosen size and compares the items it
 * hands out, written as text. One test shows that the piece size does not change the result, the
 * other that each kind of fault is reported and ends the stream.
 */
#include "agent/kernel/connect/tcpframe.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/tcppeer.h"
#include "tests/support/valuetext.h"

using namespace qor;
using qortest::Frame;
using qortest::Word;
using Item = FrameReader::Item;

namespace {

// Feeds the bytes in pieces of at most `piece` and collects the items.
std::vector<std::string> Read(const std::string& bytes, size_t piece) {
    // Follows the order the reader needs: space, copy, commit, then next until it asks for more.
    // Reading stops at the first error, so an error is always the last item of the result.
    FrameReader reader;
    std::vector<std::string> items;
    size_t at = 0;
    while (at < bytes.size()) {
        const std::span<uint8_t> room = reader.space();
        EXPECT_FALSE(room.empty());
        const size_t n = std::min({piece, room.size(), bytes.size() - at});
        std::memcpy(room.data(), bytes.data() + at, n);
        reader.commit(n);
        at += n;
        for (;;) {
            // Each call gets a fresh list, because a decoded frame needs an empty one to fill.
            UniquePtr<ObjVal> list{_ObjValCreate()};
            const Item item = reader.next(list.get());
            if (item == Item::kNeedMore) break;
            if (item == Item::kGreeting) {
                items.push_back("greeting " + std::to_string(reader.version()));
            } else if (item == Item::kFrame) {
                items.push_back(qortest::Print(list.get()));
            } else {
                items.push_back("error " + std::to_string(static_cast<int>(item)));
                return items;
            }
        }
    }
    return items;
}

TEST(FrameReader, SameItemsWhateverThePieces) {
    UniquePtr<ObjVal> a{qortest::Parse("((string) \"a\" (uint) 1)")};
    UniquePtr<ObjVal> b{qortest::Parse("((objval) ((int) -2) (string) \"bee\")")};
    // The peer greets with 9, which the reader must report as version 1.
    const std::string stream = Word(9) + Frame(a.get()) + Frame(b.get()) + Frame(a.get());
    const std::vector<std::string> expected = {"greeting 1", qortest::Print(a.get()),
                                               qortest::Print(b.get()), qortest::Print(a.get())};
    // Pieces of 1, 3 and 7 bytes split the greeting, the prefixes and the bodies; 4096 lets
    // several items arrive with one read.
    for (size_t piece : {size_t{1}, size_t{3}, size_t{7}, size_t{4096}}) {
        SCOPED_TRACE(piece);
        EXPECT_EQ(Read(stream, piece), expected);
    }
}

TEST(FrameReader, FaultsStopTheStream) {
    UniquePtr<ObjVal> a{qortest::Parse("((int) 1)")};
    const std::string good = Frame(a.get());
    // The 16 bytes that open a correct prefix; the length word is added by each case.
    const std::string head = Word(5) + Word(1) + Word(0) + Word(2);
    struct Case {
        std::string bytes;
        Item error;
    };
    const Case cases[] = {
        {head + Word(65537), Item::kTooLong},
        {head + Word(0), Item::kEmpty},
        {Word(5) + Word(2) + Word(0) + Word(2) + Word(8), Item::kBadPrefix},
        {Word(5) + Word(1) + Word(0) + Word(1) + Word(8), Item::kBadPrefix},  // INT, not UINT
        {head + Word(8) + Word(5) + Word(1), Item::kBadBody},                 // item missing
        {head + Word(16) + good.substr(20) + Word(0), Item::kBadBody},        // stray word
    };
    for (const Case& c : cases) {
        std::vector<std::string> items = Read(Word(1) + good + c.bytes + good, 5);
        // The greeting, the good frame and the error make three items. A fourth would mean that
        // the good frame behind the fault was still read.
        ASSERT_EQ(items.size(), 3u);
        EXPECT_EQ(items[2], "error " + std::to_string(static_cast<int>(c.error)));
    }
}

}  // namespace
