#include "foundation/store/fdqorio.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/runtime/qorcodes.h"
#include "foundation/runtime/qorlog.h"
#include "foundation/runtime/qormem.h"
#include "foundation/runtime/qorsys.h"
#include "foundation/runtime/qortrace.h"
#include "foundation/values/objvalclass.h"
#include "foundation/values/objvalxdr.h"

namespace {

constexpr int kLogModule = QOR_MODULE_STORE_DRIVER;
constexpr int kAudience = 2;
constexpr unsigned kSeverity = 8;

using Bytes = std::vector<unsigned char>;

ObjVal* dummyOv = nullptr;  // failure marker
// [string name, pointer QORIO*, uint refs]; null while empty. A table whose
// count fell to 0 stays open (kept) for the next request, as long as its
// files are still the ones at its name.
ObjVal* handlelist = nullptr;
constexpr uint32_t kKeptTables = 16;
int debugFlag = 0;

// The failure marker; a fixed one while the driver is not set up, so a
// failure never reads as success.
ObjVal* failure() {
    static ObjVal fallback{};
    return dummyOv ? dummyOv : &fallback;
}

ObjVal* entryAt(uint32_t i) {
    ObjVal* e = nullptr;
    ObjValQueryObjVal(handlelist, i, &e);
    return e;
}

const char* entryName(ObjVal* e) {
    const char* n = qor::ItemString(e, 0);
    return n != nullptr ? n : "";
}

QORIO* entryTable(ObjVal* e) {
    return static_cast<QORIO*>(qor::ItemPointer(e, 1));
}

bool endsWith(const char* name, const char* suffix) {
    const size_t n = std::strlen(name), k = std::strlen(suffix);
    return n >= k && std::strcmp(name + n - k, suffix) == 0;
}

// Table names become file names in the working folder; nothing may land
// outside it. Names of the store's own leftovers are no table's: a table
// "X.old" would be moved into the place of "X" when X is found missing.
bool usableName(const char* name) {
    return name && name[0] != '\0' && name[0] != '.' && !std::strchr(name, '/') &&
           !endsWith(name, ".old") && !endsWith(name, ".tmp");
}

// Creates an empty store: 0, 1001 for an existing store, or the store's
// failure code.
int createStore(const char* name) {
    if (!usableName(name)) {
        errno = EINVAL;
        return QORIO_ERR_CREATE;
    }
    return QORIOCreate(name, 0, 0);
}

// code: the errno of the failed open, or the store's code for damaged files.
void logOpenFail(const char* name, int code = errno) {
    QOR_LOG(kLogModule, QOR_VERSION_STORE, kAudience, kSeverity, 15, ID_LOG_FDQORIO_OPENFAIL_LNG19,
            code, name ? name : "");
}

// ---- records ---------------------------------------------------------------

// Encodes list into out (grown when too small); length gets its size.
bool encode(const ObjVal* list, Bytes& out, uint32_t& length) {
    const size_t n = ObjValEncodeSize(list);
    if (n > UINT32_MAX) return false;
    if (out.size() < n) out.resize(n);
    length = static_cast<uint32_t>(n);
    return ObjValEncode(out.data(), n, list) != nullptr;
}

// Scratch buffers of the scans, kept between calls: two keys and a value.
// They start at the sizes of the store's usual records and only grow.
Bytes& keyBuffer(int which) {
    static Bytes keys[2] = {Bytes(FDQORIO_KEY_BUFFER), Bytes(FDQORIO_KEY_BUFFER)};
    return keys[which];
}

Bytes& valueBuffer() {
    static Bytes value(FDQORIO_VALUE_BUFFER);
    return value;
}

// Every item of the pattern equals the key's item at its index or is an
// empty nested list.
bool MatchKey(const ObjVal* pattern, const ObjVal* key) {
    for (uint32_t i = 0; i < ObjValDim(pattern); ++i) {
        const ObjValItem* p = ObjValQueryVal(pattern, i);
        if (qor::IsWildcard(p)) continue;
        const ObjValItem* k = ObjValQueryVal(key, i);
        if (!k || !qor::ItemEqual(*p, *k)) return false;
    }
    return true;
}

bool matches(const ObjVal* pattern, const Bytes& key, uint32_t length) {
    if (!pattern || ObjValDim(pattern) == 0) return true;
    qor::UniquePtr<ObjVal> decoded{_ObjValCreate()};
    return decoded && ObjValDecode(key.data(), length, decoded.get()) != nullptr &&
           MatchKey(pattern, decoded.get());
}

// Store calls that copy into a buffer report the full length; a buffer that
// was too small grows to it and the call is repeated once.
template <typename Call>
int grown(Bytes& buf, uint32_t& length, Call call) {
    int rc = call(buf.data(), static_cast<uint32_t>(buf.size()), &length);
    if (rc == 0 && length > buf.size()) {
        buf.resize(length);
        rc = call(buf.data(), static_cast<uint32_t>(buf.size()), &length);
    }
    return rc;
}

int firstKey(QORIO* s, Bytes& buf, uint32_t& length) {
    return grown(buf, length,
                 [s](void* b, uint32_t n, uint32_t* out) { return QORIOFirst(s, b, n, out); });
}

int nextKey(QORIO* s, const Bytes& key, uint32_t keyLength, Bytes& buf, uint32_t& length) {
    return grown(buf, length, [&](void* b, uint32_t n, uint32_t* out) {
        return QORIONext(s, key.data(), keyLength, b, n, out);
    });
}

// Reads the value of key and appends key items then value items to result.
int ReadRecord(QORIO* s, const Bytes& key, uint32_t keyLength, ObjVal* result) {
    Bytes& value = valueBuffer();
    uint32_t length = 0;
    const int rc = grown(value, length, [&](void* b, uint32_t n, uint32_t* out) {
        return QORIORead(s, key.data(), keyLength, b, n, out);
    });
    if (rc != 0) return rc;
    // Decoded in place; a damaged record leaves result as it was.
    const uint32_t before = ObjValDim(result);
    const bool ok = ObjValDecode(key.data(), keyLength, result) != nullptr &&
                    ObjValDecode(value.data(), length, result) != nullptr;
    while (!ok && ObjValDim(result) > before) ObjValShrink(result);
    return ok ? 0 : QORIO_ERR_READ;
}

// ---- driver data -----------------------------------------------------------

FDQORIOData* dataOf(Fire* h) {
    return static_cast<FDQORIOData*>(FDGetDriverData(h));
}

FDQORIOData* CreateHandle(Fire* h) {
    FDQORIOData* d = dataOf(h);
    if (!d) {
        d = QOR_NEW(FDQORIOData);
        FDSetDriverData(h, d);
    }
    return d;
}

void releaseTable(FDQORIOData* d) {
    if (d && d->table) DBClose(d->table);
    if (d) d->table = nullptr;
}

void freeData(Fire* h) {
    FDQORIOData* d = dataOf(h);
    if (!d) return;
    releaseTable(d);
    QOR_FREE(d);
    FDSetDriverData(h, nullptr);
}

bool isTable(const ObjVal* description) {
    return description && FDDictionaryContainsAtoms(description) != 0;
}

// Opens the table into d (dropping any table d held); false after logging.
bool openInto(FDQORIOData* d, const char* name) {
    releaseTable(d);
    d->table = DBOpen(name);
    if (d->table) return true;
    logOpenFail(name);
    return false;
}

ObjVal* makeKey(const ObjVal* description, ObjVal* record) {
    return reinterpret_cast<ObjVal*>(
        ObjValCallMethod(const_cast<ObjVal*>(description), FIRE_METHOD_MAKE_KEY_FROM_DATA, record));
}

uint32_t keyCount(const ObjVal* description) {
    uint32_t k = 0;
    ObjValQueryUInt(const_cast<ObjVal*>(description), 1, &k);
    return k;
}

void CreateRecordFiles(const ObjVal* description) {
    if (!description) return;
    if (isTable(description)) {
        const int rc = createStore(DictionaryName(description));
        if (rc != 0 && rc != QORIO_ERR_EXISTS) logOpenFail(DictionaryName(description));
        return;
    }
    for (uint32_t i = 0; i < DictionaryDim(description); ++i)
        CreateRecordFiles(DictionaryQueryEntry(description, i));
}

bool isLastFlame(Fire* h, Fire* flame) {
    return FireQuery(h, FireDim(h) - 1) == flame;
}

ObjVal* selectName(Fire* h, ObjVal* description, ObjVal* result) {
    if (!isTable(description)) return nullptr;
    FDQORIOData* d = CreateHandle(h);
    if (!d || !openInto(d, DictionaryName(description))) return nullptr;
    qor::UniquePtr<ObjVal> any{_ObjValCreate()};
    const int rc = any ? QORIOFirstWildCard(d->table, any.get(), result) : QORIO_ERR_READ;
    if (rc != 0) {
        if (debugFlag)
            QOR_LOG(kLogModule, QOR_VERSION_STORE, kAudience, kSeverity, 11,
                    ID_LOG_FDQORIO_SELECTNAMEFIRSTWILDCARDERROR_LNG19, rc);
        ObjValClear(result);
        releaseTable(d);
    }
    return nullptr;
}

ObjVal* selectNext(Fire* h, Fire* flame, ObjVal* key, ObjVal* result) {
    ObjVal* description = FDGetDictionary(flame);
    if (!isTable(description)) return nullptr;
    FDQORIOData* d = CreateHandle(h);
    if (!d || !openInto(d, DictionaryName(description))) return nullptr;
    qor::UniquePtr<ObjVal> current{makeKey(description, FireCollect(flame))};
    const int rc =
        current ? QORIONextWildCard(d->table, key, current.get(), result) : QORIO_ERR_READ;
    if (rc == 0) return nullptr;
    ObjValClear(result);
    releaseTable(d);
    if (rc == QORIO_ERR_NO_MORE) return nullptr;
    if (debugFlag)
        QOR_LOG(kLogModule, QOR_VERSION_STORE, kAudience, kSeverity, 12,
                ID_LOG_FDQORIO_SELECTNEXTFIRSTWILDCARDERROR_LNG19, rc);
    return failure();
}

ObjVal* selectKey(Fire* h, ObjVal* key, ObjVal* result) {
    void* table = nullptr;
    const uint32_t n = key ? ObjValDim(key) : 0;
    if (n == 0 || ObjValQueryType(key, n - 1) != OV_POINTER) return failure();
    ObjValQueryPointer(key, n - 1, &table);
    ObjValShrink(key);
    ObjVal* description = static_cast<ObjVal*>(table);
    if (!isTable(description)) return nullptr;
    FDQORIOData* d = CreateHandle(h);
    if (!d || !openInto(d, DictionaryName(description))) return nullptr;
    const int rc = QORIOFirstWildCard(d->table, key, result);
    if (rc == 0) return nullptr;
    if (debugFlag)
        QOR_LOG(kLogModule, QOR_VERSION_STORE, kAudience, kSeverity, 13,
                ID_LOG_FDQORIO_SELECTKEYFIRSTWILDCARDERROR_LNG19, rc);
    ObjValClear(result);
    releaseTable(d);
    return failure();
}

void fromCursor(Fire* h, Fire* flame) {
    FDQORIOData* mine = dataOf(h);
    FDQORIOData* d = CreateHandle(flame);
    if (!d) return;
    releaseTable(d);
    if (mine) {
        d->table = mine->table;
        mine->table = nullptr;
    }
    d->newElement = 0;
}

// Erase (op 6) or write (op 7) the flame's record.
ObjVal* storeRecord(Fire* h, int op, Fire* flame, ObjVal* description) {
    if (!isTable(description)) return nullptr;
    FDQORIOData* d = CreateHandle(flame);
    const char* name = DictionaryName(description);
    if (!d) return failure();
    if (!d->table) {
        d->table = DBOpen(name);
        if (!d->table) {
            logOpenFail(op == FIRE_OP_COMMIT ? "unknown" : name);
            return failure();
        }
    }
    ObjVal* record = FireCollect(flame);
    int rc = QORIO_ERR_WRITE;
    // A record of another shape would write a short key and a wrong value.
    if (record && (op == FIRE_OP_ERASE || ObjValDim(record) == DictionaryDim(description))) {
        const uint32_t k = keyCount(description);
        qor::UniquePtr<ObjVal> key{makeKey(description, record)};
        qor::UniquePtr<ObjVal> value{_ObjValCreate()};
        Bytes keyBytes, valueBytes;
        uint32_t kn = 0, vn = 0;
        if (key && value && encode(key.get(), keyBytes, kn)) {
            if (op == FIRE_OP_ERASE) {
                rc = QORIOErase(d->table, keyBytes.data(), kn);
            } else {
                ObjValAppendPart(value.get(), record, k, ObjValDim(record));
                if (encode(value.get(), valueBytes, vn)) {
                    rc = d->newElement
                             ? QORIOWrite(d->table, keyBytes.data(), kn, valueBytes.data(), vn)
                             : QORIOUpdate(d->table, keyBytes.data(), kn, valueBytes.data(), vn);
                }
            }
        }
    }
    if (rc != 0 && op == FIRE_OP_ERASE && debugFlag)
        QOR_LOG(kLogModule, QOR_VERSION_STORE, kAudience, kSeverity, 14,
                ID_LOG_FDQORIO_ERASEFIREERROR_LNG19, rc);
    if (isLastFlame(h, flame)) {
        QORIOFlush(d->table);
        QORTrace(op == FIRE_OP_ERASE ? "FDQORIO: Erase flushing table: %s"
                                     : "FDQORIO: Commit flushing table: %s",
                 name);
    }
    return rc == 0 ? nullptr : failure();
}

}  // namespace

// ---- open tables -----------------------------------------------------------

namespace {

uint32_t entryRefs(ObjVal* e) {
    uint32_t refs = 0;
    ObjValQueryUInt(e, 2, &refs);
    return refs;
}

// Closes the table of entry i and drops the entry.
void dropEntry(uint32_t i) {
    QORIOClose(entryTable(entryAt(i)));
    const uint32_t n = ObjValDim(handlelist);
    if (i + 1 < n) ObjValSwap(handlelist, i, n - 1);
    ObjValShrink(handlelist);
    if (ObjValDim(handlelist) == 0) {
        _ObjValDelete(handlelist);
        handlelist = nullptr;
    }
}

// Keeps at most kKeptTables tables open that no one holds.
void trimKept() {
    uint32_t kept = 0;
    for (uint32_t i = 0; handlelist && i < ObjValDim(handlelist); ++i)
        kept += entryRefs(entryAt(i)) == 0;
    for (uint32_t i = 0; handlelist && kept > kKeptTables && i < ObjValDim(handlelist);) {
        if (entryRefs(entryAt(i)) == 0) {
            dropEntry(i);
            --kept;
        } else {
            ++i;
        }
    }
}

}  // namespace

QORIO* GetHandle(const char* name) {
    if (!handlelist || !name) return nullptr;
    for (uint32_t i = 0; i < ObjValDim(handlelist); ++i) {
        ObjVal* e = entryAt(i);
        if (entryRefs(e) > 0 && std::strcmp(entryName(e), name) == 0) return entryTable(e);
    }
    return nullptr;
}

QORIO* DBOpen(const char* name) {
    if (!usableName(name)) {
        errno = EINVAL;
        return nullptr;
    }
    for (uint32_t i = 0; handlelist && i < ObjValDim(handlelist); ++i) {
        ObjVal* e = entryAt(i);
        if (std::strcmp(entryName(e), name) != 0) continue;
        const uint32_t refs = entryRefs(e);
        // A kept table is taken again only while its name still leads to its
        // files; deleted, created anew, compacted or in another folder, it goes.
        if (refs == 0 && !qor::StoreStillAt(entryTable(e), name)) {
            dropEntry(i);
            break;
        }
        ObjValUpdateUInt(e, 2, refs + 1);
        return entryTable(e);
    }
    // Half a store (a create or delete cut short) is created anew, as a
    // missing one is; a store with both files is opened as it is.
    const std::string base(name);
    if (!qor::FilePresent((base + ".idx").c_str()) || !qor::FilePresent((base + ".val").c_str()))
        (void)createStore(name);
    int status = 0;
    QORIO* table = qor::OpenStore(name, 1, &status);
    if (!table) {
        errno = status;
        return nullptr;
    }
    if (!handlelist) handlelist = _ObjValCreate();
    ObjVal* e = handlelist ? ObjValExpand(handlelist) : nullptr;
    if (!e) {
        QORIOClose(table);
        errno = ENOMEM;
        return nullptr;
    }
    ObjValGrowString(e, name);
    ObjValGrowPointer(e, table);
    ObjValGrowUInt(e, 1);
    return table;
}

void DBClose(QORIO* table) {
    for (uint32_t i = 0; handlelist && i < ObjValDim(handlelist); ++i) {
        ObjVal* e = entryAt(i);
        if (entryTable(e) != table) continue;
        const uint32_t refs = entryRefs(e);
        if (refs == 0) break;  // kept: no one holds it
        ObjValUpdateUInt(e, 2, refs - 1);
        if (refs == 1) trimKept();
        return;
    }
    QOR_LOG(kLogModule, QOR_VERSION_STORE, kAudience, 16u, 10,
            ID_LOG_FDQORIO_DBHANDLENOTFOUND_LNG19);
}

// ---- scans -----------------------------------------------------------------

int WildCardsInKey(const ObjVal* key) {
    if (!key || ObjValDim(key) == 0) return 1;
    for (uint32_t i = 0; i < ObjValDim(key); ++i)
        if (qor::IsWildcard(ObjValQueryVal(key, i))) return 1;
    return 0;
}

int QORIOFirstWildCard(QORIO* store, const ObjVal* key, ObjVal* result) {
    Bytes& found = keyBuffer(0);
    uint32_t length = 0;
    if (!WildCardsInKey(key)) {
        if (!encode(key, found, length)) return QORIO_ERR_READ;
    } else {
        int rc = firstKey(store, found, length);
        Bytes& next = keyBuffer(1);
        while (rc == 0 && !matches(key, found, length)) {
            uint32_t nextLength = 0;
            rc = nextKey(store, found, length, next, nextLength);
            found.swap(next);
            length = nextLength;
        }
        if (rc != 0) return rc;
    }
    return ReadRecord(store, found, length, result);
}

int QORIONextWildCard(QORIO* store, const ObjVal* pattern, const ObjVal* current, ObjVal* result) {
    Bytes& key = keyBuffer(0);
    uint32_t length = 0;
    if (!current || !encode(current, key, length)) return QORIO_ERR_READ;
    Bytes& next = keyBuffer(1);
    int rc;
    do {
        uint32_t nextLength = 0;
        rc = nextKey(store, key, length, next, nextLength);
        key.swap(next);
        length = nextLength;
    } while (rc == 0 && !matches(pattern, key, length));
    if (rc != 0) return rc;
    return ReadRecord(store, key, length, result);
}

// ---- driver ----------------------------------------------------------------

ObjVal* QORIODriver(Fire* handle, int op, Fire* flame, ObjVal* arg, ObjVal* result) {
    if (!handle) return failure();
    switch (op) {
        case FIRE_OP_CREATE:
            if (!CreateHandle(handle)) return failure();
            CreateRecordFiles(arg);
            return nullptr;
        case FIRE_OP_SELECT_NAME:
            return result ? selectName(handle, arg, result) : failure();
        case FIRE_OP_SELECT_NEXT:
            return flame && result ? selectNext(handle, flame, arg, result) : failure();
        case FIRE_OP_SELECT_KEY:
            return result ? selectKey(handle, arg, result) : failure();
        case FIRE_OP_NEW_ELEMENT: {
            FDQORIOData* d = flame ? CreateHandle(flame) : nullptr;
            if (!d) return failure();
            releaseTable(d);
            d->newElement = 1;
            return nullptr;
        }
        case FIRE_OP_FROM_CURSOR:
            if (!flame) return failure();
            fromCursor(handle, flame);
            return nullptr;
        case FIRE_OP_ERASE:
        case FIRE_OP_COMMIT:
            return flame ? storeRecord(handle, op, flame, arg) : failure();
        case FIRE_OP_FREE_FLAME:
            if (flame) freeData(flame);
            return nullptr;
        case FIRE_OP_FREE_HANDLE:
            freeData(handle);
            return nullptr;
        case FIRE_OP_SQL:
            return nullptr;
        case FIRE_OP_DEBUG:
            debugFlag = flame != nullptr;
            return nullptr;
        default:
            return failure();
    }
}

int FDQORIOInit() {
    if (!dummyOv) dummyOv = _ObjValCreate();
    FDRegisterDriverName("QORIO", QORIODriver);
    return 0;
}

int FDQORIOExit() {
    if (dummyOv) _ObjValDelete(dummyOv);
    dummyOv = nullptr;
    for (uint32_t i = 0; handlelist && i < ObjValDim(handlelist);) {
        if (entryRefs(entryAt(i)) == 0)
            dropEntry(i);
        else
            ++i;
    }
    return handlelist == nullptr ? 1 : 0;
}
