/*
 * Turns a value list into big-endian words and back. Encoding takes two walks that must agree byte
 * for byte: listSize adds up the room a list needs, then Writer::putList writes the same parts in
 * the same order within the buffer's bound. Decoding reads the head of a list with getHead and
 * hands its count to decodeItems, which appends items to the given list and calls itself for
 * nested ones. A null position means failure in both directions. A change to an item's form has to
 * be made in listSize, putList and decodeItems together.
 */
#include "foundation/values/objvalxdr.h"

#include <cstring>

#include "foundation/values/objvalclass.h"

namespace {

// Opens every list, nested ones too; getHead refuses any other value. In a nested list it follows
// the item's type code.
constexpr int32_t kMarker = 5;
// Bytes one list of an array may take, counted from its own start.
constexpr size_t kArrayListLimit = 4096;

// A null string gets the same form as an empty one, so the difference is lost on the way.
const char* textOf(const ObjValItem& it) {
    return it.v.p == nullptr ? "" : static_cast<const char*>(it.v.p);
}

const char* idText(const ObjValItem& it) {
    return it.v.p == nullptr ? "" : ObjIdString(static_cast<ObjId*>(it.v.p));
}

// Null, a length of zero or less and missing data all count as 0 bytes. Sizing and writing both
// ask here, so they agree on such values.
uint32_t octLength(const Octstr* o) {
    return o == nullptr || o->length <= 0 || o->data == nullptr ? 0
                                                                : static_cast<uint32_t>(o->length);
}

// The length word, then the text with its NUL, padded: "abc" takes 4 + 4 = 8 bytes, "abcd" 4 + 8 =
// 12.
size_t textSize(const char* text) {
    return 4 + RoundUp4(std::strlen(text) + 1);
}

size_t listSize(const ObjVal* list) {
    // Marker, count and class flag, one word each; an empty list without a class is just these 12
    // bytes.
    size_t n = 12;
    if (const char* name = qor::ClassNameOf(list)) n += textSize(name);
    for (uint32_t i = 0; i < list->count; ++i) {
        const ObjValItem& it = list->items[i];
        n += 4;
        switch (it.type) {
            case OV_INT:
            case OV_UINT:
                n += 4;
                break;
            case OV_FLOAT:
            case OV_TIME:
            case OV_POINTER:
                // A float is written in 8 bytes, a time as two words, and a pointer as a length
                // word plus 4 bytes.
                n += 8;
                break;
            case OV_OBJID:
                n += textSize(idText(it));
                break;
            case OV_STRING:
                n += textSize(textOf(it));
                break;
            case OV_OCTSTR:
                n += 4 + RoundUp4(octLength(static_cast<const Octstr*>(it.v.p)));
                break;
            case OV_OBJVAL:
                n += listSize(static_cast<const ObjVal*>(it.v.p));
                break;
            // An unknown type adds just its code word, as in putList. decodeItems refuses such a
            // code.
            default:
                break;
        }
    }
    return n;
}

// Writer with a bound: every put checks the room left first.
class Writer {
  public:
    Writer(unsigned char* p, size_t size) : p_(p), end_(p + size) {}

    // The null test comes first: once a put has failed, p_ stays null and each later put fails as
    // well, so callers need to look at the position only at the end.
    bool room(size_t n) const { return p_ != nullptr && static_cast<size_t>(end_ - p_) >= n; }
    unsigned char* pos() const { return p_; }

    void putInt(int32_t v) { p_ = room(4) ? XdrPutInt(p_, v) : nullptr; }
    void putUInt(uint32_t v) { p_ = room(4) ? XdrPutUInt(p_, v) : nullptr; }
    void putFloat(float v) { p_ = room(8) ? XdrPutFloat(p_, v) : nullptr; }
    void putText(const char* text) {
        size_t n = std::strlen(text);
        // The whole padded size is checked before the first byte is written. The length word holds
        // n + 1, so n has to stay below UINT32_MAX.
        if (!room(4 + RoundUp4(n + 1)) || n >= UINT32_MAX) {
            p_ = nullptr;
            return;
        }
        p_ = XdrPutUInt(p_, static_cast<uint32_t>(n + 1));
        size_t copied = 0;
        ASC8Encode(text, n, reinterpret_cast<char*>(p_), &copied);
        size_t padded = RoundUp4(n + 1);
        // Writes the NUL and the padding in one go. For "abcd" n is 4 and padded is 8, so four
        // zero bytes follow; left unset, they would make equal lists differ in their bytes.
        std::memset(p_ + n, 0, padded - n);
        p_ += padded;
    }
    void putBytes(const void* data, uint32_t n) {
        p_ = room(4 + RoundUp4(n)) ? XdrPutOpaqueVariable(p_, data, n) : nullptr;
    }

    // A class index without a name is written as flag 0, like no class at all. The recursion uses
    // the same Writer, so a nested list is held to the same end.
    void putList(const ObjVal* list) {
        putInt(kMarker);
        putUInt(list->count);
        const char* name = qor::ClassNameOf(list);
        putUInt(name != nullptr ? 1 : 0);
        if (name != nullptr) putText(name);
        for (uint32_t i = 0; i < list->count && p_ != nullptr; ++i) {
            const ObjValItem& it = list->items[i];
            putInt(it.type);
            switch (it.type) {
                case OV_INT:
                    putInt(it.v.i);
                    break;
                case OV_UINT:
                    putUInt(it.v.u);
                    break;
                case OV_FLOAT:
                    putFloat(it.v.f);
                    break;
                case OV_OBJID:
                    putText(idText(it));
                    break;
                case OV_OBJVAL:
                    putList(static_cast<const ObjVal*>(it.v.p));
                    break;
                case OV_STRING:
                    putText(textOf(it));
                    break;
                case OV_OCTSTR: {
                    const auto* o = static_cast<const Octstr*>(it.v.p);
                    putBytes(octLength(o) != 0 ? o->data : nullptr, octLength(o));
                    break;
                }
                case OV_TIME: {
                    const auto* t = static_cast<const TimeVal*>(it.v.p);
                    // A missing time still takes its two words, as listSize counted them.
                    putUInt(t != nullptr ? t->seconds : 0);
                    putUInt(t != nullptr ? t->microseconds : 0);
                    break;
                }
                case OV_POINTER: {
                    // Never the address: it would leak into sealed data and
                    // differ between agents. Readers make every pointer 1.
                    uint32_t word = it.v.p != nullptr ? 1 : 0;
                    unsigned char bytes[4];
                    XdrPutUInt(bytes, word);
                    putBytes(bytes, 4);
                    break;
                }
                default:
                    break;
            }
        }
    }

  private:
    unsigned char* p_;
    unsigned char* end_;
};

// A counted text whose last byte (within its length) is the NUL.
const unsigned char* getText(const unsigned char* p, const unsigned char* end, const char** text) {
    uint32_t n = 0;
    p = XdrGetString(p, end, &n, text);
    // The length includes the NUL, so 0 is refused before n - 1 could wrap. Just the last byte is
    // tested: an earlier NUL passes and cuts the text short.
    if (p == nullptr || n == 0 || (*text)[n - 1] != '\0') return nullptr;
    return p;
}

// What a list's form says before its items.
struct ListHead {
    uint32_t count = 0;
    uint32_t fits = 0;  // items the bytes left can hold, at most count
    bool named = false;
    int32_t classIndex = -1;
};

const unsigned char* getHead(const unsigned char* p, const unsigned char* end, ListHead& h) {
    int32_t marker = 0;
    uint32_t flag = 0;
    p = XdrGetInt(p, end, &marker);
    if (p == nullptr || marker != kMarker) return nullptr;
    p = XdrGetUInt(p, end, &h.count);
    // There is no check between the two reads, so this relies on XdrGetUInt handing a null
    // position on as null.
    p = XdrGetUInt(p, end, &flag);
    if (p == nullptr) return nullptr;
    if (flag != 0) {
        const char* name = nullptr;
        p = getText(p, end, &name);
        if (p == nullptr) return nullptr;
        // An unknown class is not an error: the list just has none.
        h.named = true;
        h.classIndex = ObjValClassIndex(name);
    }
    // Every item takes at least 8 bytes: the item loop ends at the data's
    // end whatever the count says, and the array is sized once from the
    // count only as far as the bytes left can hold items.
    const uint64_t fits = static_cast<uint64_t>(end - p) / 8;
    h.fits = static_cast<uint32_t>(h.count < fits ? h.count : fits);
    return p;
}

const unsigned char* decodeItems(const unsigned char* p, const unsigned char* end, ObjVal* list,
                                 uint32_t count, int depth);

const unsigned char* decodeList(const unsigned char* p, const unsigned char* end, ObjVal* list) {
    ListHead h;
    p = getHead(p, end, h);
    if (p == nullptr) return nullptr;
    // A form without a class leaves the class the caller's list already had.
    if (h.named) list->classIndex = h.classIndex;
    qor::ReserveItems(list, h.fits);
    // The full count goes on, not h.fits, so a count larger than the data runs into the end and
    // fails instead of being cut quietly.
    return decodeItems(p, end, list, h.count, 1);
}

const unsigned char* decodeItems(const unsigned char* p, const unsigned char* end, ObjVal* list,
                                 uint32_t count, int depth) {
    // The outermost list is depth 1, so 256 levels pass and the 257th fails, even if it is empty.
    // This also bounds the recursion.
    if (depth > OBJVAL_MAX_DEPTH) return nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        // Kept for the check after the switch, since the results of the ObjValGrow calls are not
        // looked at.
        const uint32_t before = list->count;
        int32_t code = 0;
        p = XdrGetInt(p, end, &code);
        if (p == nullptr) return nullptr;
        switch (code) {
            case OV_INT: {
                int32_t v = 0;
                p = XdrGetInt(p, end, &v);
                if (p == nullptr) return nullptr;
                ObjValGrowInt(list, v);
                break;
            }
            case OV_UINT: {
                uint32_t v = 0;
                p = XdrGetUInt(p, end, &v);
                if (p == nullptr) return nullptr;
                ObjValGrowUInt(list, v);
                break;
            }
            case OV_FLOAT: {
                float v = 0;
                p = XdrGetFloat(p, end, &v);
                if (p == nullptr) return nullptr;
                ObjValGrowFloat(list, v);
                break;
            }
            case OV_OBJID: {
                const char* text = nullptr;
                p = getText(p, end, &text);
                if (p == nullptr) return nullptr;
                ObjId* id = ObjIdCreate(text);
                // The list takes over the id together with the function that releases it. Text
                // that makes no id fails the whole decode.
                if (id == nullptr || !ObjValAdopt(list, OV_OBJID, id, ObjIdDelete)) return nullptr;
                break;
            }
            case OV_OBJVAL: {
                ListHead h;
                // The head is read before the nested list is made, so a bad head leaves no item
                // behind.
                p = getHead(p, end, h);
                if (p == nullptr) return nullptr;
                // Made at its final size: slots and header in one block.
                ObjVal* nested = qor::ExpandReserved(list, h.fits);
                if (nested == nullptr) return nullptr;
                if (h.named) nested->classIndex = h.classIndex;
                p = decodeItems(p, end, nested, h.count, depth + 1);
                if (p == nullptr) {
                    // The nested list is the last item of this one, so one shrink removes it. Each
                    // level does this on the way out, which leaves the outermost list with its
                    // complete items.
                    ObjValShrink(list);  // a failed nested list is not kept
                    return nullptr;
                }
                break;
            }
            case OV_STRING: {
                const char* text = nullptr;
                p = getText(p, end, &text);
                if (p == nullptr) return nullptr;
                ObjValGrowString(list, text);
                break;
            }
            case OV_OCTSTR: {
                uint32_t n = 0;
                const unsigned char* data = nullptr;
                p = XdrGetOpaqueVariable(p, end, &n, &data);
                // The length of an Octstr is a signed 32-bit number.
                if (p == nullptr || n > static_cast<uint32_t>(INT32_MAX)) return nullptr;
                Octstr* o = qor::OctstrInline(data, static_cast<int32_t>(n));
                if (o == nullptr || !ObjValAdopt(list, OV_OCTSTR, o, OctstrFree)) return nullptr;
                break;
            }
            case OV_TIME: {
                TimeVal t{};
                p = XdrGetUInt(p, end, &t.seconds);
                p = XdrGetUInt(p, end, &t.microseconds);
                if (p == nullptr) return nullptr;
                ObjValGrowTime(list, &t);
                break;
            }
            case OV_POINTER: {
                uint32_t n = 0;
                const unsigned char* data = nullptr;
                p = XdrGetOpaqueVariable(p, end, &n, &data);
                if (p == nullptr) return nullptr;
                // A pointer never survives the form: a null one stays null
                // (absent fields), any other becomes 1, so a receiver can
                // tell that one was sent and refuse it.
                bool null = true;
                // Any length is accepted, and no bytes at all also count as null.
                for (uint32_t k = 0; k < n; ++k) null = null && data[k] == 0;
                ObjValGrowPointer(list, null ? nullptr : reinterpret_cast<void*>(uintptr_t{1}));
                break;
            }
            default:
                // The length of an unknown item can't be told, so there is no way to skip it.
                return nullptr;
        }
        // An item the list could not take (out of memory) fails the decode.
        if (list->count != before + 1) return nullptr;
    }
    return p;
}

}  // namespace

size_t ObjValEncodeSize(const ObjVal* list) {
    // A null list counts 0 bytes here, but ObjValEncode refuses it, so one null entry makes
    // ObjValEncodeArray fail.
    return list == nullptr ? 0 : listSize(list);
}

unsigned char* ObjValEncode(unsigned char* buffer, size_t size, const ObjVal* list) {
    if (buffer == nullptr || list == nullptr) return nullptr;
    Writer w(buffer, size);
    w.putList(list);
    // Null after any put that did not fit; the buffer may then hold the start of the form.
    return w.pos();
}

const unsigned char* ObjValDecode(const unsigned char* data, size_t length, ObjVal* list) {
    if (data == nullptr || list == nullptr) return nullptr;
    return decodeList(data, data + length, list);
}

size_t ObjValSizeArray(uint32_t n, ObjVal* const* lists) {
    size_t total = 0;
    for (uint32_t i = 0; i < n; ++i) total += ObjValEncodeSize(lists[i]);
    return total;
}

unsigned char* ObjValEncodeArray(unsigned char* buffer, size_t size, uint32_t n,
                                 ObjVal* const* lists) {
    unsigned char* p = buffer;
    for (uint32_t i = 0; i < n && p != nullptr; ++i) {
        p = ObjValEncode(p, size - static_cast<size_t>(p - buffer), lists[i]);
    }
    return p;
}

const unsigned char* ObjValDecodeArray(const unsigned char* data, size_t length, uint32_t n,
                                       ObjVal** lists) {
    // Done before any return, so that after a failure each entry is either a created list or null.
    // Earlier pointers in the array are overwritten, not deleted.
    for (uint32_t i = 0; i < n; ++i) lists[i] = nullptr;
    if (data == nullptr) return nullptr;
    const unsigned char* p = data;
    const unsigned char* end = data + length;
    for (uint32_t i = 0; i < n; ++i) {
        lists[i] = _ObjValCreate();
        if (lists[i] == nullptr) return nullptr;
        const size_t left = static_cast<size_t>(end - p);
        // The end is the nearer of the data's end and 4096 bytes from this list's start. The next
        // list starts right where this one stopped.
        p = decodeList(p, p + (left < kArrayListLimit ? left : kArrayListLimit), lists[i]);
        if (p == nullptr) return nullptr;
    }
    return p;
}
