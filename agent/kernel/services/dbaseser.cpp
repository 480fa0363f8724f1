#include "agent/kernel/services/dbaseser.h"

#include <cstring>
#include <string>
#include <vector>

#include "agent/kernel/dispatch/permformat.h"
#include "foundation/runtime/qorlog.h"
#include "foundation/runtime/qortrace.h"
#include "foundation/store/bootdicts.h"
#include "foundation/store/fdqorio.h"
#include "foundation/store/iodbapi.h"
#include "foundation/values/objvalclass.h"
#include "foundation/values/objvalxdr.h"

using namespace qor;

const AdapterService LocalDBaseService =
    MakeAdapterService<DBaseInit, DBaseExit, DBaseRequest, DBaseRequestDirect, DBaseReply,
                       DBasePermissionFormat>();

namespace {

constexpr int kAudience = 4;
constexpr uint32_t kReplyVersion = 1;
// An added entry is at most a database of groups of tables.
constexpr int kEntryLevels = 3;
constexpr size_t kEntryNameMax = 128;
// Statuses as plain numbers, to mix with command numbers.
constexpr uint32_t kCountWrong = kReplyWrongParamCount;
constexpr uint32_t kTypeWrong = kReplyWrongParamType;
constexpr uint32_t kCommandUnknown = kReplyUnknownCommand;

// The handle Init appended to the adapter object, or null.
Fire* handleOf(const ObjVal* adapter) {
    for (uint32_t i = ObjValDim(adapter); i-- > 0;) {
        const ObjValItem* it = ObjValQueryVal(adapter, i);
        if (it->type == OV_POINTER) return static_cast<Fire*>(it->v.p);
    }
    return nullptr;
}

// ---- checks ----------------------------------------------------------------

uint32_t checkPath(const ObjVal* path) {
    const uint32_t n = ObjValDim(path);
    if (n < 2) return kCountWrong;
    for (uint32_t i = 0; i + 1 < n; ++i)
        if (ObjValQueryType(path, i) != OV_STRING) return kTypeWrong;
    const int32_t last = ObjValQueryType(path, n - 1);
    return last == OV_STRING || last == OV_OBJVAL ? 0 : kTypeWrong;
}

// Checks the request's shape before anything is selected; hands out the
// path and, for 801, 804 and 806, the second element.
uint32_t checkRequest(uint32_t command, ObjVal* value, ObjVal** path, ObjVal** arg) {
    if (command < kDbAddEntry || command > kDbStore) return kCommandUnknown;
    *path = value;
    *arg = nullptr;
    if (command != kDbAddEntry && command != kDbSelectNext && command != kDbStore)
        return checkPath(value);
    if (ObjValDim(value) != 2) return kCountWrong;
    *path = ItemList(value, 0);
    *arg = ItemList(value, 1);
    if (*path == nullptr || *arg == nullptr) return kTypeWrong;
    if (const uint32_t s = checkPath(*path); s != 0) return s;
    const uint32_t n = ObjValDim(*arg);
    if (command == kDbAddEntry) return n >= 2 ? 0 : kCountWrong;
    if (n == 0) return kCountWrong;
    if (command == kDbStore)
        for (uint32_t i = 0; i < n; ++i)
            if (ObjValQueryType(*arg, i) != OV_OBJVAL) return kTypeWrong;
    return 0;
}

// Descriptions name files in the working folder: a name must be a plain
// file name.
bool usableName(const char* name) {
    if (name == nullptr || name[0] == '\0' || name[0] == '.') return false;
    const size_t n = std::strlen(name);
    if (n > kEntryNameMax) return false;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
    }
    return true;
}

// Levels of descriptions above the atoms of an entry, or -1 when a name is
// unusable or the entry nests deeper than limit levels.
int entryLevels(const ObjVal* d, int limit) {
    const char* cls = ObjValClassGetName(d);
    if (cls != nullptr && std::strcmp(cls, "atom") == 0) return 0;  // a field, no file
    if (limit == 0 || !usableName(ItemString(d, 0))) return -1;
    const uint32_t n = ObjValDim(d);
    const ObjVal* entries = n > 0 ? ItemList(d, n - 1) : nullptr;
    int deepest = 0;
    for (uint32_t i = 0; entries != nullptr && i < ObjValDim(entries); ++i) {
        const ObjVal* e = ItemList(entries, i);
        if (e == nullptr) continue;  // the dictionary check refuses it
        const int levels = entryLevels(e, limit - 1);
        if (levels < 0) return -1;
        if (levels > deepest) deepest = levels;
    }
    return deepest + 1;
}

// ---- the path walk ---------------------------------------------------------

uint32_t keyCount(const ObjVal* table);

struct Selection {
    Fire* parent = nullptr;  // where the last selection was made
    Fire* last = nullptr;    // the last selection; null after a failure
    bool failedAtLast = false;
};

Fire* selectElement(Fire* h, const ObjVal* path, uint32_t i) {
    if (const char* name = ItemString(path, i)) return FireSelectName(h, name);
    const ObjVal* pattern = ItemList(path, i);
    UniquePtr<ObjVal> key{_ObjValCreate()};
    if (pattern == nullptr || !key) return nullptr;
    ObjValCpy(key.get(), pattern);  // the layer appends to the key for its driver
    return FireSelectKey(h, key.get());
}

// Selects what each path element names, each in the previous selection. On
// a failure parent is the selection in which it happened.
bool walk(Fire* top, const ObjVal* path, Selection& sel) {
    Fire* current = top;
    const uint32_t n = ObjValDim(path);
    for (uint32_t i = 0; i < n; ++i) {
        Fire* next = selectElement(current, path, i);
        sel.parent = current;
        if (next == nullptr) {
            sel.failedAtLast = i + 1 == n;
            return false;
        }
        current = next;
    }
    sel.last = current;
    return true;
}

// Select all: the walk, then every following record (or sibling entry), so
// the parent holds all the path addresses. A failure at the last element
// leaves what the parent holds; a failure before it fails.
bool walkAll(Fire* top, const ObjVal* path, Selection& sel) {
    if (!walk(top, path, sel)) return sel.failedAtLast;
    // A whole key without wildcards names one record: no other can follow.
    const uint32_t n = ObjValDim(path);
    const ObjVal* key = n > 0 ? ItemList(path, n - 1) : nullptr;
    const ObjVal* table = key != nullptr ? FireGetDictionary(sel.last) : nullptr;
    if (table != nullptr && keyCount(table) == ObjValDim(key) && WildCardsInKey(key) == 0)
        return true;
    for (Fire* f = sel.last; (f = FireSelectNext(sel.parent, f)) != nullptr;) {
    }
    return true;
}

// ---- commands --------------------------------------------------------------

uint32_t addDictionaryEntry(Fire* top, const ObjVal* path, const ObjVal* entry) {
    Selection sel;
    if (!walk(top, path, sel)) return kDbAddEntry;
    ObjVal* d = FireGetDictionary(sel.last);
    if (d == nullptr || entryLevels(entry, kEntryLevels) < 0 || !DictionaryAddValidEntry(d, entry))
        return kDbAddEntry;
    return 0;
}

uint32_t selectNext(Fire* top, const ObjVal* path, const ObjVal* record, ObjVal* out) {
    Selection sel;
    if (!walk(top, path, sel)) return kDbSelectNext;
    Fire* f = sel.last;
    while (f != nullptr && ObjValCmp(FireCollect(f), record) != 0)
        f = FireSelectNext(sel.parent, f);
    Fire* next = f != nullptr ? FireSelectNext(sel.parent, f) : nullptr;
    if (next == nullptr) return kDbSelectNext;
    ObjValCpy(out, FireCollect(next));
    return 0;
}

uint32_t keyCount(const ObjVal* table) {
    const ObjValItem* it = ObjValQueryVal(table, 1);
    return it != nullptr && it->type == OV_UINT ? it->v.u : 0;
}

// ---- the short way to one table ----------------------------------------------
//
// Stores and erases by whole key through groups of the record-store driver
// go to the store directly: the selections the walk would make on the way
// read and change nothing, and the store bytes are those the driver writes.

// The group the first n names of path lead to, when each is a group of the
// top's own class and driver (selecting it makes a flame that reads nothing);
// null when the walk would take another way, which then decides.
ObjVal* groupAt(Fire* top, const ObjVal* path, uint32_t n) {
    ObjVal* d = FireGetDictionary(top);
    const char* cls = d != nullptr ? ObjValClassGetName(d) : nullptr;
    if (cls == nullptr || top->driver != QORIODriver) return nullptr;
    for (uint32_t i = 0; i < n; ++i) {
        const char* name = ItemString(path, i);
        if (name == nullptr) return nullptr;
        ObjVal* entry = nullptr;
        for (uint32_t j = 0; entry == nullptr && j < DictionaryDim(d); ++j) {
            ObjVal* e = DictionaryQueryEntry(d, j);
            const char* n2 = e != nullptr ? ItemString(e, 0) : nullptr;
            if (n2 != nullptr && std::strcmp(n2, name) == 0) entry = e;
        }
        if (entry == nullptr) return nullptr;
        const char* own = ObjValClassGetName(entry);
        if (own == nullptr || std::strcmp(own, cls) != 0 || FDDictionaryContainsAtoms(entry) != 0)
            return nullptr;
        d = entry;
    }
    return d;
}

using Bytes = std::vector<unsigned char>;

// The binary form of items [from, from + n) of list as a list of their own,
// as a copy of them into a new list would encode, into out (grown to limit
// bytes); len gets its size. false when it takes more than limit bytes. The
// items are read in place, and the form is written in one pass.
bool encodeItems(const ObjVal* list, uint32_t from, uint32_t n, uint32_t limit, Bytes& out,
                 uint32_t& len) {
    ObjVal view{};
    view.classIndex = -1;
    view.count = n;
    view.capacity = n;
    view.items = list->items + from;
    if (out.size() < limit) out.resize(limit);
    const unsigned char* end = ObjValEncode(out.data(), limit, &view);
    if (end == nullptr) return false;
    len = static_cast<uint32_t>(end - out.data());
    return true;
}

// Buffers of the short ways, kept between requests.
Bytes& keyScratch() {
    static Bytes b(QORIO_MAX_KEY);
    return b;
}

// 805 of a whole key in a table of a group: the row goes by its key, unread.
// false when the walk must decide (a pattern, another way, a store error
// other than an absent key, or the layer's debug lines wanted); *status is
// then untouched.
bool eraseByKey(Fire* top, const ObjVal* path, uint32_t* status) {
    const uint32_t n = ObjValDim(path);
    ObjVal* key = n > 0 ? ItemList(path, n - 1) : nullptr;
    if (key == nullptr || FireGetDebug() != 0 || WildCardsInKey(key) != 0) return false;
    ObjVal* group = groupAt(top, path, n - 1);
    if (group == nullptr) return false;
    auto* table = reinterpret_cast<ObjVal*>(ObjValCallMethod(group, FIRE_METHOD_MATCH_KEY, key));
    if (table == nullptr || FDDictionaryContainsAtoms(table) != 1) return false;
    const char* name = DictionaryName(table);
    Bytes& bytes = keyScratch();
    uint32_t len = 0;
    if (name == nullptr || !encodeItems(key, 0, ObjValDim(key), QORIO_MAX_KEY, bytes, len))
        return false;
    QORIO* t = DBOpen(name);
    if (t == nullptr) return false;
    const int rc = QORIOErase(t, bytes.data(), len);
    if (rc == 0) {
        (void)QORIOFlush(t);
        QORTrace("FDQORIO: Erase flushing table: %s", name);
    }
    DBClose(t);
    // An absent key selects nothing, and erasing nothing is no failure.
    if (rc != 0 && rc != QORIO_ERR_ERASE) return false;
    *status = 0;
    return true;
}

// One record of a store request, encoded the way the record-store driver
// stores it: the key items, then the rest.
struct Pending {
    const char* table = nullptr;
    Bytes key;
    uint32_t keyLen = 0;
    Bytes value;
    uint32_t valueLen = 0;
};

// Kept between requests so that their buffers are allocated once.
std::vector<Pending>& pendingPool() {
    static std::vector<Pending> pool;
    return pool;
}

bool prepare(ObjVal* group, ObjVal* record, std::vector<Pending>& pool, size_t& used) {
    auto* table =
        reinterpret_cast<ObjVal*>(ObjValCallMethod(group, FIRE_METHOD_MATCH_DATA, record));
    const char* name = table != nullptr ? DictionaryName(table) : nullptr;
    const uint32_t k = table != nullptr ? keyCount(table) : 0;
    const uint32_t n = ObjValDim(record);
    if (name == nullptr || k == 0 || k > n) return false;
    // A pattern addresses no one record.
    for (uint32_t i = 0; i < k; ++i)
        if (IsWildcard(ObjValQueryVal(record, i))) return false;
    if (used == pool.size()) pool.emplace_back();
    Pending& p = pool[used];
    p.table = name;
    // Either part of a record that fits takes at most the record's bytes.
    if (!encodeItems(record, 0, k, kDbRecordMaxBytes, p.key, p.keyLen) ||
        !encodeItems(record, k, n - k, kDbRecordMaxBytes, p.value, p.valueLen))
        return false;
    // The record's own form holds its class name and the items of both,
    // each part's form being its items behind the head of a bare list.
    ObjVal head{};
    head.classIndex = record->classIndex;
    ObjVal bare{};
    bare.classIndex = -1;
    const size_t listHead = ObjValEncodeSize(&bare);
    const size_t whole = ObjValEncodeSize(&head) + (p.keyLen - listHead) + (p.valueLen - listHead);
    if (whole > kDbRecordMaxBytes) return false;
    for (size_t i = 0; i < used; ++i) {
        const Pending& q = pool[i];
        if (std::strcmp(q.table, p.table) == 0 && q.keyLen == p.keyLen &&
            std::memcmp(q.key.data(), p.key.data(), p.keyLen) == 0)
            return false;  // one key twice
    }
    ++used;
    return true;
}

// Each record replaces the stored one of its key in place, or is added: a
// failure leaves every stored record intact (an update appends its new value
// before it points the key there).
uint32_t storeRecords(Fire* top, const ObjVal* path, ObjVal* records) {
    ObjVal* group = groupAt(top, path, ObjValDim(path));
    if (group == nullptr) {
        Selection sel;
        if (!walk(top, path, sel)) return kDbStore;
        group = FireGetDictionary(sel.last);
        if (group == nullptr || FireGetType(sel.last) != FIRE_TYPE_OTHER ||
            sel.last->driver != QORIODriver)
            return kDbStore;
    }
    std::vector<Pending>& pool = pendingPool();
    size_t used = 0;
    for (uint32_t i = 0; i < ObjValDim(records); ++i)
        if (!prepare(group, ItemList(records, i), pool, used)) return kDbStore;

    // Each table is opened once and flushed once, after its last record.
    static std::vector<std::pair<const char*, QORIO*>> open;
    open.clear();
    bool ok = true;
    for (size_t i = 0; ok && i < used; ++i) {
        const Pending& p = pool[i];
        QORIO* t = nullptr;
        for (const auto& [name, handle] : open)
            if (std::strcmp(name, p.table) == 0) t = handle;
        if (t == nullptr) {
            t = DBOpen(p.table);
            if (t == nullptr) {
                ok = false;
                break;
            }
            open.emplace_back(p.table, t);
        }
        ok = StorePut(t, p.key.data(), p.keyLen, p.value.data(), p.valueLen) == 0;
    }
    for (const auto& entry : open) {
        if (QORIOFlush(entry.second) != 0) ok = false;
        DBClose(entry.second);
    }
    return ok ? 0 : kDbStore;
}

// Performs a checked request; out receives the reply value's elements.
uint32_t perform(Fire* top, uint32_t command, ObjVal* path, ObjVal* arg, ObjVal* out) {
    Selection sel;
    switch (command) {
        case kDbAddEntry:
            return addDictionaryEntry(top, path, arg);
        case kDbSelectAll:
            if (!walkAll(top, path, sel)) return command;
            ObjValCpy(out, FireCollect(sel.parent));
            return 0;
        case kDbSelectOne:
            if (!walk(top, path, sel)) return command;
            ObjValCpy(out, FireCollect(sel.last));
            return 0;
        case kDbSelectNext:
            return selectNext(top, path, arg, out);
        case kDbErase: {
            uint32_t status = 0;
            if (eraseByKey(top, path, &status)) return status;
            return walkAll(top, path, sel) && FireErase(sel.parent) == 0 ? 0 : command;
        }
        case kDbStore:
            return storeRecords(top, path, arg);
        default:
            return kCommandUnknown;
    }
}

}  // namespace

int DBaseInit(ObjVal* adapter, ObjVal*) {
    if (adapter == nullptr) return 0;
    UniquePtr<ObjVal> local{DictionaryCreate(kLocalDbDescription)};
    UniquePtr<Fire> boot{DictsOpen()};
    if (local && boot) {
        Fire* first = FireSelectName(boot.get(), "dicts");
        for (Fire* f = first; f != nullptr; f = FireSelectNext(boot.get(), f)) {
            ObjVal* record = FireCollect(f);
            const uint32_t n = ObjValDim(record);
            const ObjVal* description = n > 0 ? ItemList(record, n - 1) : nullptr;
            const char* name = description != nullptr ? ItemString(description, 0) : nullptr;
            if (description == nullptr || !DictionaryAddValidEntry(local.get(), description))
                QOR_LOG(kLogModuleLocalDatabase, QOR_VERSION_KERNEL, kAudience, 32, 10,
                        ID_LOG_LDB_DICTINCORRECT_LNG33, name != nullptr ? name : "");
            QOR_LOG(kLogModuleLocalDatabase, QOR_VERSION_KERNEL, kAudience, 0, 11,
                    ID_LOG_DBALSER_DBASEOPENED_LNG33, name != nullptr ? name : "");
        }
    }
    boot.reset();
    UniquePtr<Fire> handle{FireCreate()};
    if (handle && local && FireSetDictionary(handle.get(), local.get()) == 0)
        ObjValGrowPointer(adapter, handle.release());
    return 0;
}

int DBaseExit(ObjVal* adapter, ObjVal*) {
    for (uint32_t i = ObjValDim(adapter); i-- > 0;) {
        const ObjValItem* it = ObjValQueryVal(adapter, i);
        if (it->type != OV_POINTER) continue;
        FireFree(static_cast<Fire*>(it->v.p));
        ObjValSwap(adapter, i, ObjValDim(adapter) - 1);
        ObjValShrink(adapter);
        break;
    }
    return 0;
}

int DBaseRequestDirect(ObjVal* adapter, Message* request) {
    Fire* top = handleOf(adapter);
    const uint32_t command = MessageRequestGetCommand(request);
    ObjVal* value = MessageGetValue(request);
    ObjVal *path = nullptr, *arg = nullptr;
    // Only selections answer with records.
    const bool selects =
        command == kDbSelectAll || command == kDbSelectOne || command == kDbSelectNext;
    UniquePtr<ObjVal> out{selects ? _ObjValCreate() : nullptr};
    uint32_t status =
        value != nullptr ? checkRequest(command, value, &path, &arg) : kCommandUnknown;
    if (status == 0)
        status = top != nullptr && (out || !selects) ? perform(top, command, path, arg, out.get())
                                                     : command;
    if (status != 0)
        QOR_LOG(kLogModuleLocalDatabase, QOR_VERSION_KERNEL, kAudience, 4, 12,
                ID_LOG_DBALSER_REQUESTFAILED_LNG33, static_cast<int>(command),
                static_cast<int>(status));
    (void)MessageRequest2Reply(request, status, status == 0 ? out.get() : nullptr);
    (void)MessageReplySetVersion(request, kReplyVersion);
    if (top != nullptr) FireClear(top);
    return 0;
}

int DBaseRequest(ObjVal* adapter, Message* request) {
    DBaseRequestDirect(adapter, request);
    if (DispatchReply(adapter, request) != 0) MessageDelete(request);
    return 0;
}

int DBaseReply(ObjVal* adapter, Message* reply) {
    return ReplyCallBackOrTrace(adapter, reply);
}

int DBasePermissionFormat(ObjVal*, Message* request) {
    (void)PermissionFormatStandard("localdatabase", request);
    return 0;
}
