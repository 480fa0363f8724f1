// The byte vocabulary of every file and wire form: fixed-width big- and
// little-endian words put into and taken from byte spans.
//
// Put/Get work on spans (or raw pointers) the caller has checked; Append*
// grows a std::string or byte vector. ByteReader and ByteWriter check for
// themselves: a read or write past the end fails, takes or writes nothing,
// and leaves them failed, so a run of calls is tested once at its end.
//
//     qor::ByteReader r(frame);
//     uint32_t length = r.be32();
//     auto body = r.take(length);
//     if (!r.ok()) return kMalformed;
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qor {

inline void PutBE16(std::span<uint8_t, 2> b, uint16_t v) {
    b[0] = static_cast<uint8_t>(v >> 8);
    b[1] = static_cast<uint8_t>(v);
}
inline void PutBE32(std::span<uint8_t, 4> b, uint32_t v) {
    b[0] = static_cast<uint8_t>(v >> 24);
    b[1] = static_cast<uint8_t>(v >> 16);
    b[2] = static_cast<uint8_t>(v >> 8);
    b[3] = static_cast<uint8_t>(v);
}
inline void PutBE64(std::span<uint8_t, 8> b, uint64_t v) {
    PutBE32(b.first<4>(), static_cast<uint32_t>(v >> 32));
    PutBE32(b.last<4>(), static_cast<uint32_t>(v));
}
inline void PutLE16(std::span<uint8_t, 2> b, uint16_t v) {
    b[0] = static_cast<uint8_t>(v);
    b[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLE32(std::span<uint8_t, 4> b, uint32_t v) {
    PutLE16(b.first<2>(), static_cast<uint16_t>(v));
    PutLE16(b.last<2>(), static_cast<uint16_t>(v >> 16));
}
inline void PutLE64(std::span<uint8_t, 8> b, uint64_t v) {
    PutLE32(b.first<4>(), static_cast<uint32_t>(v));
    PutLE32(b.last<4>(), static_cast<uint32_t>(v >> 32));
}

inline uint16_t GetBE16(std::span<const uint8_t, 2> b) {
    return static_cast<uint16_t>(b[0] << 8 | b[1]);
}
inline uint32_t GetBE32(std::span<const uint8_t, 4> b) {
    return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | uint32_t{b[3]};
}
inline uint64_t GetBE64(std::span<const uint8_t, 8> b) {
    return uint64_t{GetBE32(b.first<4>())} << 32 | GetBE32(b.last<4>());
}
inline uint16_t GetLE16(std::span<const uint8_t, 2> b) {
    return static_cast<uint16_t>(b[1] << 8 | b[0]);
}
inline uint32_t GetLE32(std::span<const uint8_t, 4> b) {
    return uint32_t{GetLE16(b.last<2>())} << 16 | GetLE16(b.first<2>());
}
inline uint64_t GetLE64(std::span<const uint8_t, 8> b) {
    return uint64_t{GetLE32(b.last<4>())} << 32 | GetLE32(b.first<4>());
}

// Pointer forms for code that walks raw buffers it has sized itself.
inline void PutBE16(uint8_t* p, uint16_t v) {
    PutBE16(std::span<uint8_t, 2>{p, 2}, v);
}
inline uint16_t GetBE16(const uint8_t* p) {
    return GetBE16(std::span<const uint8_t, 2>{p, 2});
}
inline void PutBE64(uint8_t* p, uint64_t v) {
    PutBE64(std::span<uint8_t, 8>{p, 8}, v);
}
inline uint64_t GetBE64(const uint8_t* p) {
    return GetBE64(std::span<const uint8_t, 8>{p, 8});
}
inline void PutLE16(uint8_t* p, uint16_t v) {
    PutLE16(std::span<uint8_t, 2>{p, 2}, v);
}
inline uint16_t GetLE16(const uint8_t* p) {
    return GetLE16(std::span<const uint8_t, 2>{p, 2});
}
inline void PutLE64(uint8_t* p, uint64_t v) {
    PutLE64(std::span<uint8_t, 8>{p, 8}, v);
}
inline uint64_t GetLE64(const uint8_t* p) {
    return GetLE64(std::span<const uint8_t, 8>{p, 8});
}
inline void PutBE32(uint8_t* p, uint32_t v) {
    PutBE32(std::span<uint8_t, 4>{p, 4}, v);
}
inline uint32_t GetBE32(const uint8_t* p) {
    return GetBE32(std::span<const uint8_t, 4>{p, 4});
}
inline void PutLE32(uint8_t* p, uint32_t v) {
    PutLE32(std::span<uint8_t, 4>{p, 4}, v);
}
inline uint32_t GetLE32(const uint8_t* p) {
    return GetLE32(std::span<const uint8_t, 4>{p, 4});
}

// Appends a word to a growing buffer: a std::string or a vector of bytes.
template <class Buffer>
void AppendBE16(Buffer& out, uint16_t v) {
    uint8_t b[2];
    PutBE16(b, v);
    out.insert(out.end(), b, b + 2);
}
template <class Buffer>
void AppendBE32(Buffer& out, uint32_t v) {
    uint8_t b[4];
    PutBE32(b, v);
    out.insert(out.end(), b, b + 4);
}
template <class Buffer>
void AppendBE64(Buffer& out, uint64_t v) {
    uint8_t b[8];
    PutBE64(b, v);
    out.insert(out.end(), b, b + 8);
}
template <class Buffer>
void AppendLE16(Buffer& out, uint16_t v) {
    uint8_t b[2];
    PutLE16(b, v);
    out.insert(out.end(), b, b + 2);
}
template <class Buffer>
void AppendLE32(Buffer& out, uint32_t v) {
    uint8_t b[4];
    PutLE32(b, v);
    out.insert(out.end(), b, b + 4);
}
template <class Buffer>
void AppendLE64(Buffer& out, uint64_t v) {
    uint8_t b[8];
    PutLE64(b, v);
    out.insert(out.end(), b, b + 8);
}

// Bounds-checked sequential reader over a byte span.
class ByteReader {
  public:
    explicit ByteReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

    // False once any read has run past the end.
    bool ok() const { return ok_; }
    size_t offset() const { return pos_; }
    size_t remaining() const { return ok_ ? bytes_.size() - pos_ : 0; }
    std::span<const uint8_t> rest() const {
        return ok_ ? bytes_.subspan(pos_) : std::span<const uint8_t>{};
    }

    uint8_t u8() {
        auto b = take(1);
        return b.empty() ? 0 : b[0];
    }
    uint16_t be16() {
        auto b = take(2);
        return b.empty() ? 0 : GetBE16(b.first<2>());
    }
    uint32_t be32() {
        auto b = take(4);
        return b.empty() ? 0 : GetBE32(b.first<4>());
    }
    uint64_t be64() {
        auto b = take(8);
        return b.empty() ? 0 : GetBE64(b.first<8>());
    }
    uint16_t le16() {
        auto b = take(2);
        return b.empty() ? 0 : GetLE16(b.first<2>());
    }
    uint32_t le32() {
        auto b = take(4);
        return b.empty() ? 0 : GetLE32(b.first<4>());
    }
    uint64_t le64() {
        auto b = take(8);
        return b.empty() ? 0 : GetLE64(b.first<8>());
    }
    // The next n bytes, or an empty span (and a failed reader) when fewer remain.
    std::span<const uint8_t> take(size_t n) {
        if (!ok_ || bytes_.size() - pos_ < n) {
            ok_ = false;
            return {};
        }
        auto b = bytes_.subspan(pos_, n);
        pos_ += n;
        return b;
    }
    void skip(size_t n) { (void)take(n); }

  private:
    std::span<const uint8_t> bytes_;
    size_t pos_ = 0;
    bool ok_ = true;
};

// Sequential writer into a byte span the caller has sized; a write past the
// end writes nothing and leaves the writer failed.
class ByteWriter {
  public:
    explicit ByteWriter(std::span<uint8_t> bytes) : bytes_(bytes) {}

    bool ok() const { return ok_; }
    size_t offset() const { return pos_; }

    void u8(uint8_t v) {
        auto b = room(1);
        if (!b.empty()) b[0] = v;
    }
    void be16(uint16_t v) {
        auto b = room(2);
        if (!b.empty()) PutBE16(b.first<2>(), v);
    }
    void be32(uint32_t v) {
        auto b = room(4);
        if (!b.empty()) PutBE32(b.first<4>(), v);
    }
    void be64(uint64_t v) {
        auto b = room(8);
        if (!b.empty()) PutBE64(b.first<8>(), v);
    }
    void le16(uint16_t v) {
        auto b = room(2);
        if (!b.empty()) PutLE16(b.first<2>(), v);
    }
    void le32(uint32_t v) {
        auto b = room(4);
        if (!b.empty()) PutLE32(b.first<4>(), v);
    }
    void le64(uint64_t v) {
        auto b = room(8);
        if (!b.empty()) PutLE64(b.first<8>(), v);
    }
    void bytes(std::span<const uint8_t> data) {
        auto b = room(data.size());
        for (size_t i = 0; i < b.size(); ++i) b[i] = data[i];
    }

  private:
    std::span<uint8_t> room(size_t n) {
        if (!ok_ || bytes_.size() - pos_ < n) {
            ok_ = false;
            return {};
        }
        auto b = bytes_.subspan(pos_, n);
        pos_ += n;
        return b;
    }

    std::span<uint8_t> bytes_;
    size_t pos_ = 0;
    bool ok_ = true;
};

}  // namespace qor
