// The binary and text value forms next to plain memory and file copies of the
// same bytes and next to their public peers: encode and decode of a
// message-shaped list (about 300 bytes) and of a certificate-sized list
// (about 60 KB), beside memcpy of the encoded form, libtirpc's XDR decoding
// the very same bytes into a malloc'd tree, and msgpack-c unpacking the same
// list packed as MessagePack; writing and reading a 100k-record text file,
// beside fwrite and fread of the same file and RapidJSON's DOM reading the
// same records as JSON lines. The peers are built in when found
// (bench/forms_peers.cmake).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#ifdef QOR_BENCH_PEERS
#include <msgpack.h>
#include <rapidjson/document.h>
#include <rpc/xdr.h>
#endif

#include "foundation/runtime/qormem.h"
#include "foundation/values/objvalascii.h"
#include "foundation/values/objvalxdr.h"

namespace {

// The identifier made from the text is deleted as soon as it has been added, so the function keeps
// nothing: from then on the list must hold the value by itself.
void growId(ObjVal* l, const char* text) {
    ObjId* id = ObjIdCreate(text);
    ObjValGrowObjId(l, id);
    ObjIdDelete(id);
}

// Fills n bytes with k * 31 + seed, cut to eight bits, so the content is the same on each run and
// differs by seed. With seed 1 the bytes start 1, 32, 63, and at k = 9 the value 280 wraps to 24.
// The local byte string is freed once the list has taken it.
void growBytes(ObjVal* l, size_t n, unsigned seed) {
    std::vector<uint8_t> b(n);
    for (size_t k = 0; k < n; ++k) b[k] = static_cast<uint8_t>(k * 31 + seed);
    Octstr* o = OctstrSetData(nullptr, b.data(), static_cast<int32_t>(n));
    ObjValGrowOctstr(l, o);
    OctstrFree(o);
}

// A request: format version, the twelve-field header, a short value list.
ObjVal* Message() {
    // The caller owns the returned list and frees it with _ObjValDelete. The nested lists come
    // from ObjValExpand and are never deleted on their own here. Each is filled completely before
    // its parent grows again, so no child pointer is used after a later append to the parent.
    ObjVal* msg = _ObjValCreate();
    ObjValGrowInt(msg, 1);
    ObjVal* header = ObjValExpand(msg);
    ObjValGrowInt(header, 1);
    ObjVal* type = ObjValExpand(header);
    ObjValGrowInt(type, 1);
    ObjValGrowInt(type, 801);
    growId(type, "2.1.1.4.13");
    ObjValGrowUInt(header, 123456);
    growId(header, "4.1.1.2");
    growId(header, "1.2.3.13");
    growId(header, "4.1.1.7");
    growId(header, "1.2.3.13");
    TimeVal now{1700000000, 0};
    ObjValGrowTime(header, &now);
    ObjValGrowUInt(header, 300);
    ObjValGrowTime(header, &now);
    ObjValGrowInt(header, 4);
    ObjValGrowInt(header, 2);
    ObjVal* values = ObjValExpand(msg);
    ObjValGrowString(values, "StartupTable");
    ObjValGrowUInt(values, 7);
    growBytes(values, 40, 1);
    return msg;
}

// A list of 28 certificates, each with names, validity, a key and a signature.
ObjVal* Certificates() {
    // Each certificate carries 512 + 512 + 1024 = 2048 pattern bytes, so 28 of them give 57344
    // bytes before names, times and item headers. That is where the size of about 60 KB comes
    // from; changing the count or the block sizes moves the benchmark to another size class.
    ObjVal* list = _ObjValCreate();
    for (unsigned i = 0; i < 28; ++i) {
        ObjVal* cert = ObjValExpand(list);
        ObjValGrowInt(cert, 3);
        growId(cert, ("4.1.1." + std::to_string(i)).c_str());
        ObjValGrowString(cert, "CN=agent, O=example");
        TimeVal from{1700000000, 0}, to{1800000000, 0};
        ObjValGrowTime(cert, &from);
        ObjValGrowTime(cert, &to);
        ObjVal* key = ObjValExpand(cert);
        // The seeds overlap: the second key block of certificate i uses seed i + 1 and so equals
        // the first key block of certificate i + 1. The bytes only have to be repeatable, not
        // unique.
        growBytes(key, 512, i);
        growBytes(key, 512, i + 1);
        growBytes(cert, 1024, i + 2);
        // A null pointer item closes each certificate, so the decoders also meet an item without
        // content. packList has no case of its own for it and writes nil.
        ObjValGrowPointer(cert, nullptr);
    }
    return list;
}

// Sizes the buffer with ObjValEncodeSize before encoding into it, so the vector's length is the
// length of the encoded form. Decode, Memcpy and XdrDecode all take their input from here, which
// is what makes their byte rates comparable.
std::vector<unsigned char> Encoded(const ObjVal* list) {
    std::vector<unsigned char> out(ObjValEncodeSize(list));
    ObjValEncode(out.data(), out.size(), list);
    return out;
}

// Call it after the timing loop, when state.iterations() holds the final count. One iteration
// handles one whole list, so items per second means lists per second. The "bytes" counter is a
// plain value and not a rate; it shows the size of the form being handled.
void Report(benchmark::State& state, size_t bytes) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.counters["bytes"] = static_cast<double>(bytes);
}

// The list is built by make() before the loop and the buffer is allocated once, so the time covers
// sizing and writing but no allocation by the benchmark itself.
void Encode(benchmark::State& state, ObjVal* (*make)()) {
    ObjVal* list = make();
    std::vector<unsigned char> buf(ObjValEncodeSize(list));
    for (auto _ : state) {
        size_t n = ObjValEncodeSize(list);  // callers size first, then write
        benchmark::DoNotOptimize(ObjValEncode(buf.data(), n, list));
        // Makes the compiler treat the bytes written to buf as observed, since nothing in the
        // benchmark reads them back.
        benchmark::ClobberMemory();
    }
    Report(state, buf.size());
    _ObjValDelete(list);
}

void Decode(benchmark::State& state, ObjVal* (*make)()) {
    ObjVal* list = make();
    std::vector<unsigned char> bytes = Encoded(list);
    for (auto _ : state) {
        // A fresh target list is made and deleted in each iteration, so the result includes the
        // cost of building the tree and of tearing it down. XdrDecode and MsgpackDecode also
        // release their trees inside the loop, which keeps the three comparable.
        ObjVal* out = _ObjValCreate();
        benchmark::DoNotOptimize(ObjValDecode(bytes.data(), bytes.size(), out));
        _ObjValDelete(out);
    }
    Report(state, bytes.size());
    _ObjValDelete(list);
}

void Memcpy(benchmark::State& state, ObjVal* (*make)()) {
    ObjVal* list = make();
    std::vector<unsigned char> bytes = Encoded(list);
    // The target is allocated ahead of the loop, so the timed part is the copy alone, a floor for
    // what Encode and Decode could reach on the same number of bytes.
    std::vector<unsigned char> to(bytes.size());
    for (auto _ : state) {
        std::memcpy(to.data(), bytes.data(), bytes.size());
        benchmark::ClobberMemory();
    }
    Report(state, bytes.size());
    _ObjValDelete(list);
}

// Each line registers one benchmark under a name such as Encode/message and hands over the list
// builder as a function pointer. The list is built when the benchmark function runs, not at
// registration, and again each time the library calls that function with another iteration count.
BENCHMARK_CAPTURE(Encode, message, Message);
BENCHMARK_CAPTURE(Decode, message, Message);
BENCHMARK_CAPTURE(Memcpy, message, Message);
BENCHMARK_CAPTURE(Encode, certificates, Certificates);
BENCHMARK_CAPTURE(Decode, certificates, Certificates);
BENCHMARK_CAPTURE(Memcpy, certificates, Certificates);

#ifdef QOR_BENCH_PEERS
// ---- XDR (libtirpc): the same bytes into a tree of malloc'd nodes ----------

struct XList;
// type is the code read from the wire and decides which union member is valid. xdrItem and
// freeList must agree on this mapping: 4, 6, 7 and 9 own a buffer in bytes, 5 owns a list node,
// and the remaining codes own nothing.
struct XItem {
    int type;
    union {
        int i;
        u_int u;
        u_int w[2];  // float encoding, time
        struct {
            u_int len;
            char* val;
        } bytes;  // identifier and string text with its NUL, byte string, pointer
        XList* list;
    } v;
};
// Must be all zero before decoding. xdr_bytes allocates a buffer only when the pointer it is given
// is null, and freeList relies on null to recognise what was never filled.
struct XList {
    u_int count;
    u_int classFlag;
    u_int classLen;
    char* className;
    XItem* items;
};

bool_t xdrList(XDR* x, XList* l);

// Reads the type code first, then the payload that belongs to it. An unknown code ends the whole
// decode, because without its length the position of the next item can't be found.
bool_t xdrItem(XDR* x, XItem* it) {
    if (!xdr_int(x, &it->type)) return FALSE;
    switch (it->type) {
        case 1:
            return xdr_int(x, &it->v.i);
        case 2:
            return xdr_u_int(x, &it->v.u);
        case 3:
        case 8:
            // Both types are two 32-bit words on the wire and are kept as raw words; no float or
            // time value is rebuilt from them.
            return xdr_u_int(x, &it->v.w[0]) && xdr_u_int(x, &it->v.w[1]);
        case 4:
        case 6:
        case 7:
        case 9:
            // xdr_bytes reads the length, allocates the buffer and copies the content into it. The
            // ~0u is the largest length accepted, so no limit of its own applies here. freeList
            // releases the buffer.
            return xdr_bytes(x, &it->v.bytes.val, &it->v.bytes.len, ~0u);
        case 5:
            // The node is attached to the item before its content is read. If the nested decode
            // stops halfway, the partly filled list is still reachable from the root and freeList
            // can release it.
            it->v.list = static_cast<XList*>(std::calloc(1, sizeof(XList)));
            return it->v.list != nullptr && xdrList(x, it->v.list);
        default:
            return FALSE;
    }
}

// Layout: marker 5, item count, class flag, an optional class name, then the items. A list without
// a class that holds the integer 1 is the five words 5, 1, 0, 1, 1, or 20 bytes. A nested list
// shows 5 twice, first as the item's type code read by xdrItem and then as its own marker.
bool_t xdrList(XDR* x, XList* l) {
    int marker = 0;
    if (!xdr_int(x, &marker) || marker != 5 || !xdr_u_int(x, &l->count) ||
        !xdr_u_int(x, &l->classFlag))
        return FALSE;
    if (l->classFlag != 0 && !xdr_bytes(x, &l->className, &l->classLen, ~0u)) return FALSE;
    // Zeroed items matter twice: xdr_bytes needs null buffer pointers, and after a failure the
    // items not yet reached have type 0, which freeList passes over.
    l->items = static_cast<XItem*>(std::calloc(l->count, sizeof(XItem)));
    // calloc may return null for a count of zero, so null counts as a failure only when the list
    // has items.
    if (l->items == nullptr && l->count != 0) return FALSE;
    for (u_int i = 0; i < l->count; ++i)
        if (!xdrItem(x, &l->items[i])) return FALSE;
    return TRUE;
}

// Releases what the list holds but not the list node itself, because the root lives on the
// caller's stack. For a nested list the contents go first through the recursion, then the node is
// freed.
void freeList(XList* l) {
    // The null check covers a decode that ended after the count was read but before the item array
    // existed; the count alone would lead the loop into a null array.
    for (u_int i = 0; l->items != nullptr && i < l->count; ++i) {
        XItem& it = l->items[i];
        if (it.type == 5 && it.v.list != nullptr) {
            freeList(it.v.list);
            std::free(it.v.list);
        } else if (it.type == 4 || it.type == 6 || it.type == 7 || it.type == 9) {
            std::free(it.v.bytes.val);
        }
    }
    std::free(l->items);
    std::free(l->className);
}

void XdrDecode(benchmark::State& state, ObjVal* (*make)()) {
    ObjVal* list = make();
    std::vector<unsigned char> bytes = Encoded(list);
    for (auto _ : state) {
        XDR x;
        // The stream is set up again for every pass, so reading restarts at the first byte. The
        // cast is needed because xdrmem_create takes a char pointer for both directions; decoding
        // only reads from it.
        xdrmem_create(&x, reinterpret_cast<char*>(bytes.data()), static_cast<u_int>(bytes.size()),
                      XDR_DECODE);
        XList tree{};
        // A failure is reported without leaving the loop body, so freeList and xdr_destroy still
        // run on the partly built tree.
        if (!xdrList(&x, &tree)) state.SkipWithError("XDR decode failed");
        benchmark::DoNotOptimize(tree.items);
        freeList(&tree);
        xdr_destroy(&x);
    }
    Report(state, bytes.size());
    _ObjValDelete(list);
}

// ---- MessagePack (msgpack-c): the same list packed, then unpacked ----------

void packList(msgpack_packer* pk, const ObjVal* l) {
    msgpack_pack_array(pk, ObjValDim(l));
    for (uint32_t i = 0; i < ObjValDim(l); ++i) {
        const ObjValItem* it = ObjValQueryVal(l, i);
        switch (it->type) {
            case OV_INT:
                msgpack_pack_int32(pk, it->v.i);
                break;
            case OV_UINT:
                msgpack_pack_uint32(pk, it->v.u);
                break;
            case OV_FLOAT:
                msgpack_pack_float(pk, it->v.f);
                break;
            case OV_OBJID: {  // extension 1: the dotted text
                const char* t = ObjIdRawString(static_cast<ObjId*>(it->v.p));
                // The header announces the length and the body must supply exactly that many
                // bytes. The text goes in without its final NUL, since the length already marks
                // the end.
                msgpack_pack_ext(pk, std::strlen(t), 1);
                msgpack_pack_ext_body(pk, t, std::strlen(t));
                break;
            }
            case OV_OBJVAL:
                packList(pk, static_cast<const ObjVal*>(it->v.p));
                break;
            case OV_STRING: {
                const char* t = static_cast<const char*>(it->v.p);
                msgpack_pack_str(pk, std::strlen(t));
                msgpack_pack_str_body(pk, t, std::strlen(t));
                break;
            }
            case OV_OCTSTR: {
                const auto* o = static_cast<const Octstr*>(it->v.p);
                msgpack_pack_bin(pk, static_cast<size_t>(OctstrGetLen(o)));
                msgpack_pack_bin_body(pk, OctstrGetData(o), static_cast<size_t>(OctstrGetLen(o)));
                break;
            }
            case OV_TIME: {  // extension 2: seconds and microseconds
                const auto* t = static_cast<const TimeVal*>(it->v.p);
                unsigned char b[8];
                // Writes both numbers with the highest byte first, using shifts of 24, 16, 8 and
                // 0. For 1700000000, which is 0x6553F100, the first four bytes are 65 53 F1 00;
                // the microseconds follow in bytes 4 to 7.
                for (int k = 0; k < 4; ++k) {
                    b[k] = static_cast<unsigned char>(t->seconds >> (24 - 8 * k));
                    b[4 + k] = static_cast<unsigned char>(t->microseconds >> (24 - 8 * k));
                }
                msgpack_pack_ext(pk, 8, 2);
                msgpack_pack_ext_body(pk, b, 8);
                break;
            }
            default:
                // Also taken by the null pointer that ends each certificate. The nil keeps the
                // number of objects equal to the announced array length.
                msgpack_pack_nil(pk);
        }
    }
}

void MsgpackDecode(benchmark::State& state, ObjVal* (*make)()) {
    ObjVal* list = make();
    msgpack_sbuffer buf;
    msgpack_sbuffer_init(&buf);
    msgpack_packer pk;
    msgpack_packer_init(&pk, &buf, msgpack_sbuffer_write);
    // Packing happens once, before the loop, so only unpacking is timed.
    packList(&pk, list);
    for (auto _ : state) {
        msgpack_unpacked result;
        msgpack_unpacked_init(&result);
        // The offset is moved forward by the unpacker, so it has to start at zero in every pass to
        // read the same message again.
        size_t off = 0;
        if (msgpack_unpack_next(&result, buf.data, buf.size, &off) != MSGPACK_UNPACK_SUCCESS)
            state.SkipWithError("msgpack unpack failed");
        // Reading the array member is valid after a successful unpack because packList always
        // begins with an array header.
        benchmark::DoNotOptimize(result.data.via.array.ptr);
        msgpack_unpacked_destroy(&result);
    }
    // The rate is based on the packed size, which differs from the size of the XDR form. To
    // compare the two decoders, use lists per second rather than bytes per second.
    Report(state, buf.size);
    msgpack_sbuffer_destroy(&buf);
    _ObjValDelete(list);
}

BENCHMARK_CAPTURE(XdrDecode, message, Message);
BENCHMARK_CAPTURE(MsgpackDecode, message, Message);
BENCHMARK_CAPTURE(XdrDecode, certificates, Certificates);
BENCHMARK_CAPTURE(MsgpackDecode, certificates, Certificates);
#endif

// ---- text form: a 100k-record file ----------------------------------------

constexpr int kRecords = 100000;

// keys[i] and values[i] belong together and form record i. The struct owns all the lists and
// deletes them in its destructor, so it is shared by reference and not copied.
struct Records {
    std::vector<ObjVal*> keys, values;
    Records() {
        for (int i = 0; i < kRecords; ++i) {
            ObjVal* k = _ObjValCreate();
            growId(k, ("4.1.1.2." + std::to_string(i)).c_str());
            ObjVal* v = _ObjValCreate();
            // Record 7 has the key 4.1.1.2.7 and five values: the text entry "7" with its quotes,
            // the number 7, a time 7 seconds after the base, 16 bytes with seed 7, and a nested
            // list with 0.5. The quotes inside the text make the JSON writer use its escapes.
            ObjValGrowString(v, ("entry \"" + std::to_string(i) + "\"").c_str());
            ObjValGrowUInt(v, static_cast<uint32_t>(i));
            TimeVal t{1700000000u + static_cast<uint32_t>(i), 250000};
            ObjValGrowTime(v, &t);
            growBytes(v, 16, static_cast<unsigned>(i));
            ObjValGrowFloat(ObjValExpand(v), 0.5f);
            keys.push_back(k);
            values.push_back(v);
        }
    }
    ~Records() {
        for (ObjVal* l : keys) _ObjValDelete(l);
        for (ObjVal* l : values) _ObjValDelete(l);
    }
    // The whole file's text.
    std::string Text() const {
        // Write leaves the file position at the end, so ftell gives the size of the text. The
        // rewind must come after that, and it also makes the switch from writing to reading valid
        // on the same stream.
        FILE* f = std::tmpfile();
        Write(f);
        std::string out(static_cast<size_t>(std::ftell(f)), '\0');
        std::rewind(f);
        size_t got = std::fread(out.data(), 1, out.size(), f);
        out.resize(got);
        std::fclose(f);
        return out;
    }
    void Write(FILE* f) const {
        // The dump call takes an array of value lists and its length; each record here has one
        // list, so the address of the single pointer serves as that array.
        for (int i = 0; i < kRecords; ++i) ObjValAsciDumpRecord(f, keys[i], &values[i], 1);
    }
};

// Built on the first call and kept until the program ends, so the 100,000 records are shared by
// all the text benchmarks. Callers fetch it before their timing loop to keep the construction out
// of the result.
const Records& TheRecords() {
    static Records r;
    return r;
}

void TextWrite(benchmark::State& state) {
    const Records& r = TheRecords();
    // The text is produced once just to learn its size, which the byte rate needs.
    size_t size = r.Text().size();
    for (auto _ : state) {
        // Opening and closing the temporary file are part of the timed work, as in FileWrite, so
        // the gap between the two is the cost of formatting. fclose also flushes what stdio still
        // holds.
        FILE* f = std::tmpfile();
        r.Write(f);
        std::fclose(f);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRecords);
}

void TextRead(benchmark::State& state) {
    std::string text = TheRecords().Text();
    FILE* f = std::tmpfile();
    std::fwrite(text.data(), 1, text.size(), f);
    for (auto _ : state) {
        std::rewind(f);
        ObjVal* key;
        ObjVal** values;
        uint32_t n;
        int count = 0;
        // Any nonzero result ends the loop, whether at the end of the file or on a record that
        // can't be read. The count check afterwards tells the two apart.
        while (ObjValAsciReadRecord(f, &key, &values, &n) == 0) {
            // The reader hands over the key, each value list and the array that holds them. The
            // lists must go before the array, since their pointers are stored in it.
            _ObjValDelete(key);
            for (uint32_t i = 0; i < n; ++i) _ObjValDelete(values[i]);
            QOR_FREE(values);
            ++count;
        }
        if (count != kRecords) state.SkipWithError("short read");
    }
    std::fclose(f);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRecords);
}

// The same bytes through stdio alone.
void FileWrite(benchmark::State& state) {
    std::string text = TheRecords().Text();
    for (auto _ : state) {
        FILE* f = std::tmpfile();
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void FileRead(benchmark::State& state) {
    std::string text = TheRecords().Text();
    FILE* f = std::tmpfile();
    std::fwrite(text.data(), 1, text.size(), f);
    // Allocated once and reused, so the loop measures fread and not the string's allocation.
    std::string into(text.size(), '\0');
    for (auto _ : state) {
        std::rewind(f);
        benchmark::DoNotOptimize(std::fread(into.data(), 1, into.size(), f));
    }
    std::fclose(f);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

#ifdef QOR_BENCH_PEERS
// The same records as JSON lines, each item a [type, value] pair:
// {"k":[["objid","4.1.1.2.7"]],"v":[[["string","entry \"7\""],["uint",7],...]]}
void jsonItems(std::string& out, const ObjVal* l) {
    out += '[';
    for (uint32_t i = 0; i < ObjValDim(l); ++i) {
        const ObjValItem* it = ObjValQueryVal(l, i);
        if (i > 0) out += ',';
        // Large enough for each snprintf below. The longest result is a negative single-precision
        // float near its limit: 9 characters of prefix, 47 of number and 1 bracket make 57, plus
        // the NUL.
        char num[64];
        switch (it->type) {
            case OV_UINT:
                std::snprintf(num, sizeof num, "[\"uint\",%u]", it->v.u);
                out += num;
                break;
            case OV_FLOAT:
                std::snprintf(num, sizeof num, "[\"float\",%f]", static_cast<double>(it->v.f));
                out += num;
                break;
            case OV_OBJID:
                out += "[\"objid\",\"";
                out += ObjIdRawString(static_cast<ObjId*>(it->v.p));
                out += "\"]";
                break;
            case OV_OBJVAL:
                out += "[\"objval\",";
                jsonItems(out, static_cast<const ObjVal*>(it->v.p));
                out += ']';
                break;
            case OV_STRING:
                out += "[\"string\",\"";
                for (const char* c = static_cast<const char*>(it->v.p); *c; ++c) {
                    // Only the quote and the backslash are escaped, which is enough for the texts
                    // Records builds: entry "7" becomes entry \"7\".
                    if (*c == '"' || *c == '\\') out += '\\';
                    out += *c;
                }
                out += "\"]";
                break;
            case OV_OCTSTR: {
                out += "[\"octstr\",\"";
                const auto* o = static_cast<const Octstr*>(it->v.p);
                for (int32_t k = 0; k < OctstrGetLen(o); ++k) {
                    // Two hex digits per byte, so the 16-byte strings of the records take 32
                    // characters.
                    std::snprintf(num, sizeof num, "%02x", OctstrGetData(o)[k]);
                    out += num;
                }
                out += "\"]";
                break;
            }
            case OV_TIME: {
                const auto* t = static_cast<const TimeVal*>(it->v.p);
                std::snprintf(num, sizeof num, "[\"time\",[%u,%u]]", t->seconds, t->microseconds);
                out += num;
                break;
            }
            default:
                // Writes whatever has no case above as an integer. The lists in Records use only
                // the types handled above.
                std::snprintf(num, sizeof num, "[\"int\",%d]", it->v.i);
                out += num;
        }
    }
    out += ']';
}

std::string JsonLines() {
    const Records& r = TheRecords();
    std::string out;
    for (int i = 0; i < kRecords; ++i) {
        out += "{\"k\":";
        jsonItems(out, r.keys[i]);
        // The extra bracket makes "v" an array of value lists, matching the text form, where a
        // record can have more than one. The newline after each record is what lets JsonRead fetch
        // one record per fgets call.
        out += ",\"v\":[";
        jsonItems(out, r.values[i]);
        out += "]}\n";
    }
    return out;
}

// Reads the JSON lines from a file one line at a time into a DOM each.
void JsonRead(benchmark::State& state) {
    const std::string text = JsonLines();
    FILE* f = std::tmpfile();
    std::fwrite(text.data(), 1, text.size(), f);
    // fgets would split a line that doesn't fit, and each half would then fail to parse. The
    // records stay below 200 characters, far under the 65536 bytes here.
    std::vector<char> line(1 << 16);
    for (auto _ : state) {
        std::rewind(f);
        int count = 0;
        while (std::fgets(line.data(), static_cast<int>(line.size()), f) != nullptr) {
            // A new document per line, so its allocation and destruction are timed just as
            // TextRead times the creation and deletion of its lists.
            rapidjson::Document d;
            d.Parse(line.data());
            // The object check has to come before MemberCount, which may only be called on an
            // object.
            if (d.HasParseError() || !d.IsObject()) {
                state.SkipWithError("JSON parse failed");
                break;
            }
            benchmark::DoNotOptimize(d.MemberCount());
            ++count;
        }
        if (count != kRecords) state.SkipWithError("short read");
    }
    std::fclose(f);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRecords);
}
BENCHMARK(JsonRead)->Unit(benchmark::kMillisecond);
#endif

// Whichever of the text benchmarks runs first builds the shared records, outside its timing loop.
// The unit only changes how times are printed.
BENCHMARK(TextWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(TextRead)->Unit(benchmark::kMillisecond);
BENCHMARK(FileWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(FileRead)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
