#include "foundation/store/fdqorio.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/runtime/qorlog.h"
#include "foundation/runtime/qormem.h"
#include "foundation/runtime/qorsys.h"
#include "foundation/runtime/qortrace.h"
#include "foundation/values/objvalclass.h"
#include "foundation/values/objvalxdr.h"

namespace {

constexpr int kLogModule = 69;
constexpr int kAudience = 2;
constexpr unsigned kSeverity = 8;

using Bytes = std::vector<unsigned char>;

ObjVal* dummyOv = nullptr;     // failure marker
ObjVal* handlelist = nullptr;  // [string name, pointer QORIO*, uint refs]; null while empty
int debugFlag = 0;

// The failure marker; a fixed one while the driver is not set up, so a
// failure never reads as success.
ObjVal* Fail() {
    static ObjVal fallback{};
    return dummyOv ? dummyOv : &fallback;
}

ObjVal* Entry(uint32_t i) {
    ObjVal* e = nullptr;
    ObjValQueryObjVal(handlelist, i, &e);
    return e;
}

const char* EntryName(ObjVal* e) {
    const char* n = qor::ItemString(e, 0);
    return n != nullptr ? n : "";
}

QORIO* EntryTable(ObjVal* e) {
    return static_cast<QORIO*>(qor::ItemPointer(e, 1));
}

bool EndsWith(const char* name, const char* suffix) {
    const size_t n = std::strlen(name), k = std::strlen(suffix);
    return n >= k && std::strcmp(name + n - k, suffix) == 0;
}

// Table names become file names in the working folder; nothing may land
// outside it. Names of the store's own leftovers are no table's: a table
// "X.old" would be moved into the place of "X" when X is found missing.
bool UsableName(const char* name) {
    return name && name[0] != '\0' && name[0] != '.' && !std::strchr(name, '/') &&
           !EndsWith(name, ".old") && !EndsWith(name, ".tmp");
}

// Creates an empty store: 0, 1001 for an existing store, or the store's
// failure code.
int CreateStore(const char* name) {
    if (!UsableName(name)) {
        errno = EINVAL;
        return QORIO_ERR_CREATE;
    }
    return QORIOCreate(name, 0, 0);
}

// code: the errno of the failed open, or the store's code for damaged files.
void LogOpenFail(const char* name, int code = errno) {
    QOR_LOG(kLogModule, QOR_VERSION_STORE, kAudience, kSeverity, 15, ID_LOG_FDQORIO_OPENFAIL_LNG19,
            code, name ? name : "");
}

// ---- records ---------------------------------------------------------------

// Encodes list into out (grown when too small); length gets its size.
bool Encode(const ObjVal* list, Bytes& out, uint32_t& length) {
    const size_t n = ObjValEncodeSize(list);
    if (n > UINT32_MAX) return false;
    if (out.size() < n) out.resize(n);
    length = static_cast<uint32_t>(n);
    return ObjValEncode(out.data(), n, list) != nullptr;
}

// Scratch buffers of the scans, kept between calls: two keys and a value.
// They start at the sizes of the store's usual records and only grow.
Bytes& KeyBuffer(int which) {
    static Bytes keys[2] = {Bytes(FDQORIO_KEY_BUFFER), Bytes(FDQORIO_KEY_BUFFER)};
    return keys[which];
}

Bytes& ValueBuffer() {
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

bool Matches(const ObjVal* pattern, const Bytes& key, uint32_t length) {
    if (!pattern || ObjValDim(pattern) == 0) return true;
    qor::UniquePtr<ObjVal> decoded{_ObjValCreate()};
    return decoded && ObjValDecode(key.data(), length, decoded.get()) != nullptr &&
           MatchKey(pattern, decoded.get());
}

// Store calls that copy into a buffer report the full length; a buffer that
// was too small grows to it and the call is repeated once.
template <typename Call>
int Grown(Bytes& buf, uint32_t& length, Call call) {
    int rc = call(buf.data(), static_cast<uint32_t>(buf.size()), &length);
    if (rc == 0 && length > buf.size()) {
        buf.resize(length);
        rc = call(buf.data(), static_cast<uint32_t>(buf.size()), &length);
    }
    return rc;
}

int First(QORIO* s, Bytes& buf, uint32_t& length) {
    return Grown(buf, length,
                 [s](void* b, uint32_t n, uint32_t* out) { return QORIOFirst(s, b, n, out); });
}

int Next(QORIO* s, const Bytes& key, uint32_t keyLength, Bytes& buf, uint32_t& length) {
    return Grown(buf, length, [&](void* b, uint32_t n, uint32_t* out) {
        return QORIONext(s, key.data(), keyLength, b, n, out);
    });
}

// Reads the value of key and appends key items then value items to result.
int ReadRecord(QORIO* s, const Bytes& key, uint32_t keyLength, ObjVal* result) {
    Bytes& value = ValueBuffer();
    uint32_t length = 0;
    const int rc = Grown(value, length, [&](void* b, uint32_t n, uint32_t* out) {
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

FDQORIOData* Data(Fire* h) {
    return static_cast<FDQORIOData*>(FDGetDriverData(h));
}

FDQORIOData* CreateHandle(Fire* h) {
    FDQORIOData* d = Data(h);
    if (!d) {
        d = QOR_NEW(FDQORIOData);
        FDSetDriverData(h, d);
    }
    return d;
}

void ReleaseTable(FDQORIOData* d) {
    if (d && d->table) DBClose(d->table);
    if (d) d->table = nullptr;
}

void FreeData(Fire* h) {
    FDQORIOData* d = Data(h);
    if (!d) return;
    ReleaseTable(d);
    QOR_FREE(d);
    FDSetDriverData(h, nullptr);
}

bool IsTable(const ObjVal* description) {
    return description && FDDictionaryContainsAtoms(description) != 0;
}

// Opens the table into d (dropping any table d held); false after logging.
bool OpenInto(FDQORIOData* d, const char* name) {
    ReleaseTable(d);
    d->table = DBOpen(name);
    if (d->table) return true;
    LogOpenFail(name);
    return false;
}

ObjVal* MakeKey(const ObjVal* description, ObjVal* record) {
    return reinterpret_cast<ObjVal*>(
        ObjValCallMethod(const_cast<ObjVal*>(description), FIRE_METHOD_MAKE_KEY_FROM_DATA, record));
}

uint32_t KeyCount(const ObjVal* description) {
    uint32_t k = 0;
    ObjValQueryUInt(const_cast<ObjVal*>(description), 1, &k);
    return k;
}

void CreateRecordFiles(const ObjVal* description) {
    if (!description) return;
    if (IsTable(description)) {
        const int rc = CreateStore(DictionaryName(description));
        if (rc != 0 && rc != QORIO_ERR_EXISTS) LogOpenFail(DictionaryName(description));
        return;
    }
    for (uint32_t i = 0; i < DictionaryDim(description); ++i)
        CreateRecordFiles(DictionaryQueryEntry(description, i));
}

bool IsLastFlame(Fire* h, Fire* flame) {
    return FireQuery(h, FireDim(h) - 1) == flame;
}

ObjVal* SelectName(Fire* h, ObjVal* description, ObjVal* result) {
    if (!IsTable(description)) return nullptr;
    FDQORIOData* d = CreateHandle(h);
    if (!d || !OpenInto(d, DictionaryName(description))) return nullptr;
    qor::UniquePtr<ObjVal> any{_ObjValCreate()};
    const int rc = any ? QORIOFirstWildCard(d->table, any.get(), result) : QORIO_ERR_READ;
    if (rc != 0) {
        if (debugFlag)
            QOR_LOG(kLogModule, QOR_VERSION_STORE, kAudience, kSeverity, 11,
                    ID_LOG_FDQORIO_SELECTNAMEFIRSTWILDCARDERROR_LNG19, rc);
        ObjValClear(result);
        ReleaseTable(d);
    }
    return nullptr;
}

ObjVal* SelectNext(Fire* h, Fire* flame, ObjVal* key, ObjVal* result) {
    ObjVal* description = FDGetDictionary(flame);
    if (!IsTable(description)) return nullptr;
    FDQORIOData* d = CreateHandle(h);
    if (!d || !OpenInto(d, DictionaryName(description))) return nullptr;
    qor::UniquePtr<ObjVal> current{MakeKey(description, FireCollect(flame))};
    const int rc =
        current ? QORIONextWildCard(d->table, key, current.get(), result) : QORIO_ERR_READ;
    if (rc == 0) return nullptr;
    ObjValClear(result);
    ReleaseTable(d);
    if (rc == QORIO_ERR_NO_MORE) return nullptr;
    if (debugFlag)
        QOR_LOG(kLogModule, QOR_VERSION_STORE, kAudience, kSeverity, 12,
                ID_LOG_FDQORIO_SELECTNEXTFIRSTWILDCARDERROR_LNG19, rc);
    return Fail();
}

ObjVal* SelectKey(Fire* h, ObjVal* key, ObjVal* result) {
    void* table = nullptr;
    const uint32_t n = key ? ObjValDim(key) : 0;
    if (n == 0 || ObjValQueryType(key, n - 1) != OV_POINTER) return Fail();
    ObjValQueryPointer(key, n - 1, &table);
    ObjValShrink(key);
    ObjVal* description = static_cast<ObjVal*>(table);
    if (!IsTable(description)) return nullptr;
    FDQORIOData* d = CreateHandle(h);
    if (!d || !OpenInto(d, DictionaryName(description))) return nullptr;
    const int rc = QORIOFirstWildCard(d->table, key, result);
    if (rc == 0) return nullptr;
    if (debugFlag)
        QOR_LOG(kLogModule, QOR_VERSION_STORE, kAudience, kSeverity, 13,
                ID_LOG_FDQORIO_SELECTKEYFIRSTWILDCARDERROR_LNG19, rc);
    ObjValClear(result);
    ReleaseTable(d);
    return Fail();
}

void FromCursor(Fire* h, Fire* flame) {
    FDQORIOData* mine = Data(h);
    FDQORIOData* d = CreateHandle(flame);
    if (!d) return;
    ReleaseTable(d);
    if (mine) {
        d->table = mine->table;
        mine->table = nullptr;
    }
    d->newElement = 0;
}

// Erase (op 6) or write (op 7) the flame's record.
ObjVal* Store(Fire* h, int op, Fire* flame, ObjVal* description) {
    if (!IsTable(description)) return nullptr;
    FDQORIOData* d = CreateHandle(flame);
    const char* name = DictionaryName(description);
    if (!d) return Fail();
    if (!d->table) {
        d->table = DBOpen(name);
        if (!d->table) {
            LogOpenFail(op == FIRE_OP_COMMIT ? "unknown" : name);
            return Fail();
        }
    }
    ObjVal* record = FireCollect(flame);
    int rc = QORIO_ERR_WRITE;
    // A record of another shape would write a short key and a wrong value.
    if (record && (op == FIRE_OP_ERASE || ObjValDim(record) == DictionaryDim(description))) {
        const uint32_t k = KeyCount(description);
        qor::UniquePtr<ObjVal> key{MakeKey(description, record)};
        qor::UniquePtr<ObjVal> value{_ObjValCreate()};
        Bytes keyBytes, valueBytes;
        uint32_t kn = 0, vn = 0;
        if (key && value && Encode(key.get(), keyBytes, kn)) {
            if (op == FIRE_OP_ERASE) {
                rc = QORIOErase(d->table, keyBytes.data(), kn);
            } else {
                ObjValAppendPart(value.get(), record, k, ObjValDim(record));
                if (Encode(value.get(), valueBytes, vn)) {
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
    if (IsLastFlame(h, flame)) {
        QORIOFlush(d->table);
        QORTrace(op == FIRE_OP_ERASE ? "FDQORIO: Erase flushing table: %s"
                                     : "FDQORIO: Commit flushing table: %s",
                 name);
    }
    return rc == 0 ? nullptr : Fail();
}

}  // namespace

// ---- open tables -----------------------------------------------------------

QORIO* GetHandle(const char* name) {
    if (!handlelist || !name) return nullptr;
    for (uint32_t i = 0; i < ObjValDim(handlelist); ++i) {
        ObjVal* e = Entry(i);
        if (std::strcmp(EntryName(e), name) == 0) return EntryTable(e);
    }
    return nullptr;
}

QORIO* DBOpen(const char* name) {
    if (!UsableName(name)) {
        errno = EINVAL;
        return nullptr;
    }
    for (uint32_t i = 0; handlelist && i < ObjValDim(handlelist); ++i) {
        ObjVal* e = Entry(i);
        if (std::strcmp(EntryName(e), name) == 0) {
            uint32_t refs = 0;
            ObjValQueryUInt(e, 2, &refs);
            ObjValUpdateUInt(e, 2, refs + 1);
            return EntryTable(e);
        }
    }
    // Half a store (a create or delete cut short) is created anew, as a
    // missing one is; a store with both files is opened as it is.
    const std::string base(name);
    if (!qor::FilePresent((base + ".idx").c_str()) || !qor::FilePresent((base + ".val").c_str()))
        (void)CreateStore(name);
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
        ObjVal* e = Entry(i);
        if (EntryTable(e) != table) continue;
        uint32_t refs = 0;
        ObjValQueryUInt(e, 2, &refs);
        if (refs > 1) {
            ObjValUpdateUInt(e, 2, refs - 1);
            return;
        }
        QORIOClose(table);
        const uint32_t n = ObjValDim(handlelist);
        if (i + 1 < n) ObjValSwap(handlelist, i, n - 1);
        ObjValShrink(handlelist);
        if (ObjValDim(handlelist) == 0) {
            _ObjValDelete(handlelist);
            handlelist = nullptr;
        }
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
    Bytes& found = KeyBuffer(0);
    uint32_t length = 0;
    if (!WildCardsInKey(key)) {
        if (!Encode(key, found, length)) return QORIO_ERR_READ;
    } else {
        int rc = First(store, found, length);
        Bytes& next = KeyBuffer(1);
        while (rc == 0 && !Matches(key, found, length)) {
            uint32_t nextLength = 0;
            rc = Next(store, found, length, next, nextLength);
            found.swap(next);
            length = nextLength;
        }
        if (rc != 0) return rc;
    }
    return ReadRecord(store, found, length, result);
}

int QORIONextWildCard(QORIO* store, const ObjVal* pattern, const ObjVal* current, ObjVal* result) {
    Bytes& key = KeyBuffer(0);
    uint32_t length = 0;
    if (!current || !Encode(current, key, length)) return QORIO_ERR_READ;
    Bytes& next = KeyBuffer(1);
    int rc;
    do {
        uint32_t nextLength = 0;
        rc = Next(store, key, length, next, nextLength);
        key.swap(next);
        length = nextLength;
    } while (rc == 0 && !Matches(pattern, key, length));
    if (rc != 0) return rc;
    return ReadRecord(store, key, length, result);
}

// ---- driver ----------------------------------------------------------------

ObjVal* QORIODriver(Fire* handle, int op, Fire* flame, ObjVal* arg, ObjVal* result) {
    if (!handle) return Fail();
    switch (op) {
        case FIRE_OP_CREATE:
            if (!CreateHandle(handle)) return Fail();
            CreateRecordFiles(arg);
            return nullptr;
        case FIRE_OP_SELECT_NAME:
            return result ? SelectName(handle, arg, result) : Fail();
        case FIRE_OP_SELECT_NEXT:
            return flame && result ? SelectNext(handle, flame, arg, result) : Fail();
        case FIRE_OP_SELECT_KEY:
            return result ? SelectKey(handle, arg, result) : Fail();
        case FIRE_OP_NEW_ELEMENT: {
            FDQORIOData* d = flame ? CreateHandle(flame) : nullptr;
            if (!d) return Fail();
            ReleaseTable(d);
            d->newElement = 1;
            return nullptr;
        }
        case FIRE_OP_FROM_CURSOR:
            if (!flame) return Fail();
            FromCursor(handle, flame);
            return nullptr;
        case FIRE_OP_ERASE:
        case FIRE_OP_COMMIT:
            return flame ? Store(handle, op, flame, arg) : Fail();
        case FIRE_OP_FREE_FLAME:
            if (flame) FreeData(flame);
            return nullptr;
        case FIRE_OP_FREE_HANDLE:
            FreeData(handle);
            return nullptr;
        case FIRE_OP_SQL:
            return nullptr;
        case FIRE_OP_DEBUG:
            debugFlag = flame != nullptr;
            return nullptr;
        default:
            return Fail();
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
    return handlelist == nullptr ? 1 : 0;
}
