/*
 * Builds and takes apart the byte stream between two agents, without touching a socket. The
 * sending side puts a greeting or a length prefix and an encoded list into plain buffers.
 * FrameReader keeps received bytes in one buffer between start_ and end_: the caller reads into
 * space(), reports the count with commit(), then calls next() until it needs more. An item is
 * consumed only when it is complete, and the first fault ends the stream for good.
 */
#include "agent/kernel/connect/tcpframe.h"

#include <algorithm>
#include <cstring>

#include "foundation/runtime/qorcoding.h"
#include "foundation/values/objvalxdr.h"

namespace qor {

namespace {

// Format version 5, one item, no class, type UINT: the head of [UINT L].
constexpr uint8_t kPrefixHead[16] = {0, 0, 0, 5, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2};
// Read-ahead: several small frames come in with one read.
constexpr size_t kMinBuffer = 4096;

}  // namespace

void TcpPutGreeting(std::span<uint8_t, kTcpGreetingSize> out) {
    PutBE32(out, kTcpGreeting);
}

void TcpPutPrefix(std::span<uint8_t, kTcpPrefixSize> out, uint32_t length) {
    std::memcpy(out.data(), kPrefixHead, sizeof kPrefixHead);
    PutBE32(out.subspan<16, 4>(), length);
}

std::vector<uint8_t> TcpFrameOf(const ObjVal* list) {
    const size_t n = ObjValEncodeSize(list);
    std::vector<uint8_t> frame(kTcpPrefixSize + n);
    TcpPutPrefix(std::span<uint8_t, kTcpPrefixSize>{frame.data(), kTcpPrefixSize},
                 static_cast<uint32_t>(n));
    (void)ObjValEncode(frame.data() + kTcpPrefixSize, n, list);
    return frame;
}

void FrameReader::compact() {
    if (start_ == 0) return;
    std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
}

std::span<uint8_t> FrameReader::space() {
    size_t need = kTcpPrefixSize;
    if (!greeted_)
        need = kTcpGreetingSize;
    else if (expected_ != 0)
        need = kTcpPrefixSize + expected_;
    // The item in progress must fit from its first byte on.
    if (start_ != 0 && (buffer_.size() - start_ < need || end_ == buffer_.size())) compact();
    // next() must have been drained before this: then the part in progress is shorter than need,
    // and the returned room is never empty.
    const size_t want = std::max(need, kMinBuffer);
    if (buffer_.size() < want) buffer_.resize(want);
    return {buffer_.data() + end_, buffer_.size() - end_};
}

void FrameReader::commit(size_t n) {
    end_ += std::min(n, buffer_.size() - end_);
}

FrameReader::Item FrameReader::next(ObjVal* list) {
    if (failed_) return Item::kBadBody;
    const uint8_t* at = buffer_.data() + start_;
    const size_t have = end_ - start_;
    if (!greeted_) {
        if (have < kTcpGreetingSize) return Item::kNeedMore;
        // A greeting of 9 is taken as 1, while 0 stays 0.
        version_ = std::min<uint32_t>(GetBE32(at), kTcpGreeting);
        greeted_ = true;
        start_ += kTcpGreetingSize;
        return Item::kGreeting;
    }
    if (have < kTcpPrefixSize) return Item::kNeedMore;
    // expected_ stays set while the body trickles in, so the prefix is checked once although it
    // remains in the buffer.
    if (expected_ == 0) {
        Item bad = Item::kNeedMore;
        const uint32_t length = GetBE32(at + 16);
        if (std::memcmp(at, kPrefixHead, sizeof kPrefixHead) != 0)
            bad = Item::kBadPrefix;
        else if (length > kTcpMaxFrame)
            bad = Item::kTooLong;
        else if (length == 0)
            bad = Item::kEmpty;
        if (bad != Item::kNeedMore) {
            failed_ = true;
            return bad;
        }
        expected_ = length;
    }
    // At least 20 bytes are held here, so the subtraction cannot wrap.
    if (have - kTcpPrefixSize < expected_) return Item::kNeedMore;
    const uint8_t* body = at + kTcpPrefixSize;
    const unsigned char* behind = ObjValDecode(body, expected_, list);
    // The decoder must stop exactly at the end of the body; stopping earlier means stray bytes.
    if (behind != body + expected_) {
        failed_ = true;
        return Item::kBadBody;
    }
    start_ += kTcpPrefixSize + expected_;
    expected_ = 0;
    // An emptied buffer starts again at the front, which saves a later move.
    if (start_ == end_) start_ = end_ = 0;
    return Item::kFrame;
}

}  // namespace qor
