// The two outermost layers of the agent-to-agent wire, without sockets: the
// greeting word each side sends first, and the length frame around every
// value list.
//
//   greeting   4 bytes, big-endian protocol version 1
//   frame      20-byte prefix: the binary form of the list [UINT L], that is
//              00000005 00000001 00000000 00000002 then L; then L bytes, the
//              binary form of the value list. 1 <= L <= 65536.
//
// FrameReader takes a connection's bytes as they come and hands out the
// greeting and then one decoded list per frame. It checks the prefix
// strictly; a bad prefix, a length out of range or a body that is not
// exactly one well-formed list is an error after which the stream cannot be
// trusted (the connection must be closed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "foundation/values/objval.h"

namespace qor {

constexpr uint32_t kTcpGreeting = 1;
constexpr size_t kTcpGreetingSize = 4;
constexpr size_t kTcpPrefixSize = 20;
constexpr uint32_t kTcpMaxFrame = 65536;

// Writes the greeting into 4 bytes.
void TcpPutGreeting(std::span<uint8_t, kTcpGreetingSize> out);
// Writes the prefix of a body of length bytes into 20 bytes.
void TcpPutPrefix(std::span<uint8_t, kTcpPrefixSize> out, uint32_t length);
// The frame of a list: the prefix, then the list's binary form. Lengths are
// not checked here: a peer refuses a frame over kTcpMaxFrame.
std::vector<uint8_t> TcpFrameOf(const ObjVal* list);

class FrameReader {
  public:
    enum class Item {
        kNeedMore,   // nothing complete yet
        kGreeting,   // the peer's greeting; version() says which
        kFrame,      // one list, decoded into the caller's list
        kBadPrefix,  // the 16-byte head is not that of [UINT L]
        kTooLong,    // L above 65536
        kEmpty,      // L of 0
        kBadBody,    // the body is not exactly one well-formed list
    };

    // Room for the next read: at least one byte, at most what completes the
    // part in progress plus read-ahead. Valid until the next call.
    std::span<uint8_t> space();
    // Counts n bytes written into the last space().
    void commit(size_t n);
    // The next complete item. For kFrame the list (which must be empty) gets
    // its items; after an error the reader stays failed.
    Item next(ObjVal* list);

    // The greeting as read (a version above 1 counts as 1 on the wire).
    uint32_t version() const { return version_; }
    bool greetingPending() const { return !greeted_; }
    // Bytes of an unfinished greeting or frame.
    size_t held() const { return end_ - start_; }
    // L of the frame in progress, 0 while its prefix is incomplete.
    uint32_t expected() const { return expected_; }

  private:
    void compact();

    std::vector<uint8_t> buffer_;
    size_t start_ = 0;  // first unconsumed byte
    size_t end_ = 0;    // one past the last byte held
    bool greeted_ = false;
    bool failed_ = false;
    uint32_t version_ = 0;
    uint32_t expected_ = 0;
};

}  // namespace qor
