/*
 * Stores named objects as plain files in the working folder, with one database row per object and
 * a running byte total. DepotInit turns the caller's value into a handle followed by that total,
 * and later calls take the handle back out, select a row by its key, then read, change or erase
 * it. The two tables of the handle are shared by nested calls and hold a current selection, so an
 * operation selects again after calling another one. An import writes its entry before the file,
 * while a removal erases the entry before the file. DepotInit uses that order to repair what an
 * interrupted run left behind.
 */
#include "agent/adapters/depot/depot.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/adapters/depot/streams.h"
#include "foundation/runtime/qortrace.h"
#include "foundation/store/fire.h"

using namespace qor;

namespace {

// Counts the terminating zero, so a depot file name has at most 127 bytes. DepotCreateName and
// uniqueName both rely on this limit.
constexpr size_t kNameBuffer = 128;
constexpr const char* kDirectory = "directorytable";
constexpr const char* kClients = "clienttable";

// The database handle with the two tables selected once, as flames 0 and 1.
struct DepotHandle {
    // The handle owns only this object. The two table pointers below are selected from it in
    // DepotInit and may be used only while it lives.
    UniquePtr<Fire> top;
    Fire* dir = nullptr;
    Fire* clients = nullptr;
    std::string name;      // the depot name, "" for none
    std::string dirTable;  // record store names
    std::string clientTable;
};

// The order of the atoms must stay equal to the DepotEntryField indices, because rows are built
// and read by position and not by field name.
std::string description(const std::string& dirTable, const std::string& clientTable) {
    return "(relational (string) \"depotdb\" (uint) 0 (string) \"QORIO\" (objval) ("
           "(objval) ((string) \"directorytable\" (uint) 0 (objval) ("
           "(objval) ((string) \"" +
           dirTable +
           "\" (uint) 2 (objval) ("
           "(objval) (atom (string) \"objectname\" (string) \"\")"
           "(objval) (atom (string) \"objecttype\" (objid) 0)"
           "(objval) (atom (string) \"hashedname\" (string) \"\")"
           "(objval) (atom (string) \"depotsize\" (uint) 0)"
           "(objval) (atom (string) \"transferstate\" (objval) ())))))"
           "(objval) ((string) \"clienttable\" (uint) 0 (objval) ("
           "(objval) ((string) \"" +
           clientTable +
           "\" (uint) 3 (objval) ("
           "(objval) (atom (string) \"objectname\" (string) \"\")"
           "(objval) (atom (string) \"objecttype\" (objid) 0)"
           "(objval) (atom (string) \"agentid\" (objid) 0)"
           "(objval) (atom (string) \"clientagent\" (objid) 0)"
           "(objval) (atom (string) \"clientadapter\" (objid) 0)))))))";
}

// A value emptied by DepotExit has fewer than two items and gives null here, which the operations
// check before they touch a table.
DepotHandle* handleOf(ObjVal* depot) {
    return ObjValDim(depot) >= 2 ? static_cast<DepotHandle*>(ItemPointer(depot, 0)) : nullptr;
}

// Works byte by byte and keeps the length. A slash becomes '_', so an object name cannot lead out
// of the working folder: "caf\xe9/../x" turns into "caf__.._x". Different names can fold to the
// same text, which is why uniqueName exists.
std::string foldName(std::string text) {
    for (char& ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_') continue;
        ch = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : '_';
    }
    return text;
}

// Every depot operation leaves its tables without selections.
struct Cleared {
    DepotHandle* h;
    // Runs on each way out of the scope that declares the guard. A nested operation such as
    // DepotSetEntry has its own guard and therefore also drops a selection its caller made
    // earlier.
    ~Cleared() {
        if (h == nullptr) return;
        FireClear(h->dir);
        FireClear(h->clients);
        FireClearError(h->dir);
        FireClearError(h->clients);
    }
};

// The key values must be grown in key order, name and then type. A miss gives null, and a caller
// that goes on to use the table clears its error first.
Fire* selectEntry(DepotHandle* h, const char* name, ObjId* type) {
    UniquePtr<ObjVal> key{_ObjValCreate()};
    ObjValGrowString(key.get(), name);
    ObjValGrowObjId(key.get(), type);
    return FireSelectKey(h->dir, key.get());
}

Fire* selectClient(DepotHandle* h, const char* name, ObjId* type, ObjId* peer) {
    UniquePtr<ObjVal> key{_ObjValCreate()};
    ObjValGrowString(key.get(), name);
    ObjValGrowObjId(key.get(), type);
    ObjValGrowObjId(key.get(), peer);
    return FireSelectKey(h->clients, key.get());
}

// Every entry, in store order, appended to out.
void allEntries(DepotHandle* h, ObjVal* out) {
    // Starts at the first row of the directory table and steps until no row follows. The walk
    // moves the table's only selection, so a row the caller had selected is no longer selected
    // afterwards.
    for (Fire* f = FireSelectName(h->dir, h->dirTable.c_str()); f != nullptr;
         f = FireSelectNext(h->dir, f))
        ObjValGrowObjVal(out, FireCollect(f));
    FireClear(h->dir);
    FireClearError(h->dir);
}

// Checks the disk first and the entries second. Entries must be checked as well, because an object
// that is still being received owns its name before a file with that name exists.
bool takenName(DepotHandle* h, const std::string& candidate) {
    struct stat st {};
    // lstat does not follow links, so even a dangling link counts as taken. A failure other than
    // ENOENT counts as taken too, since the name cannot be shown to be free. errno is read only
    // after lstat has failed.
    if (::lstat(candidate.c_str(), &st) == 0 || errno != ENOENT) return true;
    // A leftover side file blocks the name as well, otherwise a new object would share it with an
    // older receive.
    if (::lstat(DepotSideName(candidate).c_str(), &st) == 0) return true;
    UniquePtr<ObjVal> all{_ObjValCreate()};
    allEntries(h, all.get());
    for (uint32_t i = 0; i < ObjValDim(all.get()); ++i)
        if (candidate == ItemString(ItemList(all.get(), i), DEPOT_HASHEDNAME, "")) return true;
    return false;
}

// A file name for a new object that no entry and no file uses yet.
std::string uniqueName(DepotHandle* h, const char* name, ObjId* type) {
    const std::string base = DepotCreateName(h->name.c_str(), type, name);
    if (!takenName(h, base)) return base;
    for (unsigned k = 1;; ++k) {
        const std::string suffix = "_" + std::to_string(k);
        // The base is shortened to make room for the suffix, so the result stays within 127 bytes:
        // a base of 127 bytes keeps its first 125 and gains "_1". A shorter base is kept whole, as
        // in "fagent_5.1_b_1".
        const std::string candidate = base.substr(0, kNameBuffer - 1 - suffix.size()) + suffix;
        if (!takenName(h, candidate)) return candidate;
    }
}

UniquePtr<ObjVal> newEntry(const char* name, ObjId* type, const std::string& file, uint32_t size) {
    UniquePtr<ObjVal> e{_ObjValCreate()};
    ObjValGrowString(e.get(), name);
    ObjValGrowObjId(e.get(), type);
    ObjValGrowString(e.get(), file.c_str());
    ObjValGrowUInt(e.get(), size);
    // Supplies the fifth field, the empty state. DepotSetEntry refuses an entry without exactly
    // five fields, and setState needs this one to be there.
    ObjValExpand(e.get());
    return e;
}

void addSize(ObjVal* depot, uint64_t add) {
    // The sum is formed in 64 bits so that it cannot wrap, and is then capped: 4294967000 plus
    // 1000 is stored as 4294967295.
    const uint64_t total = uint64_t{DepotGetSize(depot)} + add;
    DepotSetSize(depot, total > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(total));
}

void subtractSize(ObjVal* depot, uint32_t sub) {
    const uint32_t total = DepotGetSize(depot);
    // Stops at zero instead of wrapping: taking 250 from a total of 10 leaves 0.
    DepotSetSize(depot, total > sub ? total - sub : 0);
}

// Removes side files a stop left behind: files of this depot's prefix whose
// name carries the side mark (folded names never do).
void removeSideFiles(const std::string& depotName) {
    // The prefix is folded like the file names themselves, so the depot name "Fagent" gives
    // "fagent_".
    const std::string prefix = foldName(depotName + "_");
    DIR* d = ::opendir(".");
    if (d == nullptr) return;
    while (const dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n.size() <= prefix.size() || n.compare(0, prefix.size(), prefix) != 0) continue;
        const char c = n[prefix.size()];
        // After the prefix comes the type, which starts with a digit. "fagent_1.2.3_c" passes this
        // part of the test, while "fagent_x_1.2.3_c" belongs to a depot with a longer name and is
        // left alone.
        if ((c < '0' || c > '9') || n.find(kSideMark) == std::string::npos) continue;
        struct stat st {};
        // lstat and the test for a regular file leave links and folders in place even if their
        // names match.
        if (::lstat(n.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)::unlink(n.c_str());
    }
    ::closedir(d);
}

// Leaves the total alone. Its callers use it for entries whose size has not been added yet.
void eraseEntry(DepotHandle* h, const char* name, ObjId* type) {
    if (selectEntry(h, name, type) != nullptr) (void)FireErase(h->dir);
    FireClear(h->dir);
    FireClearError(h->dir);
}

// Takes a file into the depot under a new entry.
int importFile(ObjVal* depot, const char* name, ObjId* type, const char* path, bool move) {
    DepotHandle* h = handleOf(depot);
    if (h == nullptr || name == nullptr || type == nullptr || path == nullptr) return 3;
    Cleared clear{h};
    // Comes before any look at the source, so an existing entry gives 4 even when the source file
    // is missing.
    if (selectEntry(h, name, type) != nullptr) return 4;
    // The miss was the expected outcome. Its traces are cleared before uniqueName walks the same
    // table.
    FireClear(h->dir);
    FireClearError(h->dir);
    struct stat st {};
    if (::stat(path, &st) != 0) return 1;
    // A size of 4294967295 still fits the 32-bit size field; one byte more is refused.
    if (static_cast<uint64_t>(st.st_size) > kDepotMaxFile) return 3;
    const std::string file = uniqueName(h, name, type);
    // The entry goes in first: a stop before the file is in place leaves an
    // entry without its file, which the next start drops, and never a file
    // that no entry names (a moved file would be lost to its owner).
    UniquePtr<ObjVal> e = newEntry(name, type, file, static_cast<uint32_t>(st.st_size));
    if (DepotSetEntry(depot, e.get()) != 0) return 3;
    int32_t first = 0;
    (void)ObjIdGetField(type, 0, &first);
    // uniqueName found the name free, but another process can create that file before the copy
    // lands. The no-replace flag turns this into a failure instead of overwriting the file.
    const int rc = move ? FileMoveFlags(path, file.c_str(), first, kCopyTargetNoReplace)
                        : FileCopyFlags(path, file.c_str(), kCopyTargetNoReplace);
    if (rc != 0) {
        struct stat there {};
        // Looks at the target before the clean-up below, to tell a name that was taken in the
        // meantime (2) from other failures (3).
        const bool taken = rc == 2 && ::lstat(file.c_str(), &there) == 0;
        // The copy is in place but the source stays: the move is undone.
        if (move && rc == 3) (void)::unlink(file.c_str());
        // Withdraws the entry written above, so the same name and type can be imported again.
        eraseEntry(h, name, type);
        return rc == 1 ? 1 : taken ? 2 : 3;
    }
    // The source may have grown or shrunk since stat. If 9 bytes were announced and 12 landed, the
    // entry is rewritten to 12 and the total grows by 12.
    const uint32_t landed = static_cast<uint32_t>(FileSize(file.c_str()));
    if (landed != static_cast<uint32_t>(st.st_size))
        (void)DepotSetObjectSize(depot, name, type, landed);
    addSize(depot, landed);
    return 0;
}

}  // namespace

// snprintf cuts the joined text to 127 bytes, and folding afterwards does not change its length.
// "Fagent", 1.2.3 and "Report 1" give "fagent_1.2.3_report_1"; a null part counts as empty text.
std::string DepotCreateName(const char* depotName, ObjId* type, const char* name) {
    char buf[kNameBuffer];
    std::snprintf(buf, sizeof buf, "%s_%s_%s", depotName != nullptr ? depotName : "",
                  type != nullptr ? ObjIdRawString(type) : "", name != nullptr ? name : "");
    const std::string folded = foldName(buf);
    QORTrace("Depot: file name %s", folded.c_str());
    return folded;
}

// Folding does not produce the side mark, so this name cannot equal the file name of another
// object.
std::string qor::DepotSideName(const std::string& hashedName) {
    return hashedName + kSideMark + "part";
}

ObjVal* DepotInit(ObjVal* value) {
    if (value == nullptr) return nullptr;
    auto h = std::make_unique<DepotHandle>();
    if (ObjValDim(value) >= 1 && ObjValQueryType(value, 0) == OV_STRING)
        h->name = ItemString(value, 0, "");
    // The depot name "Fagent" gives the record stores "Fagent" and "CFagent". The name has to be
    // read before the loop below empties the value.
    h->dirTable = h->name.empty() ? "direntry" : h->name;
    h->clientTable = h->name.empty() ? "client" : "C" + h->name;
    while (ObjValDim(value) > 0) ObjValShrink(value);
    UniquePtr<ObjVal> d{DictionaryCreate(description(h->dirTable, h->clientTable).c_str())};
    h->top.reset(FireCreate());
    // On this and the next failing return the handle is still held by h and is freed, and the
    // value is left empty.
    if (!d || !h->top || FireSetDictionary(h->top.get(), d.get()) != 0) return nullptr;
    h->dir = FireSelectName(h->top.get(), kDirectory);
    h->clients = FireSelectName(h->top.get(), kClients);
    if (h->dir == nullptr || h->clients == nullptr) return nullptr;
    // Also removes the part file of an interrupted receive. Its entry stays, so the peer can start
    // the receive again.
    removeSideFiles(h->name);
    // Ownership passes to the value here, and DepotExit is what frees the handle. Both items must
    // be in place before handleOf and addSize can work on the value.
    ObjValGrowPointer(value, h.release());
    ObjValGrowUInt(value, 0);
    UniquePtr<ObjVal> all{_ObjValCreate()};
    DepotHandle* handle = handleOf(value);
    // The rows are gathered first, because eraseEntry changes the table and drops its selection,
    // which would break a walk in progress.
    allEntries(handle, all.get());
    for (uint32_t i = 0; i < ObjValDim(all.get()); ++i) {
        ObjVal* e = ItemList(all.get(), i);
        // An import a stop cut short before its file was in place.
        struct stat st {};
        // An entry with a state may rightly have no file yet, since its receive has not finished,
        // so it is kept. An lstat failure other than ENOENT does not prove the file is gone and
        // keeps the entry too.
        if (ObjValDim(ItemList(e, DEPOT_STATE)) == 0 &&
            ::lstat(ItemString(e, DEPOT_HASHEDNAME, ""), &st) != 0 && errno == ENOENT) {
            eraseEntry(handle, ItemString(e, DEPOT_NAME, ""), ItemId(e, DEPOT_TYPE));
            continue;
        }
        addSize(value, ItemUInt(e, DEPOT_SIZE).value_or(0));
    }
    return value;
}

void DepotExit(ObjVal* depot) {
    DepotHandle* h = handleOf(depot);
    // Frees the database object along with the handle. On a value that is already empty the
    // pointer is null and delete does nothing.
    delete h;
    while (ObjValDim(depot) > 0) ObjValShrink(depot);
}

uint32_t DepotGetSize(ObjVal* depot) {
    return ItemUInt(depot, 1).value_or(0);
}

void DepotSetSize(ObjVal* depot, uint32_t size) {
    // A value without an unsigned total in its second item is left unchanged. The sizes stored in
    // the entries are not touched.
    if (ObjValQueryType(depot, 1) == OV_UINT) ObjValUpdateUInt(depot, 1, size);
}

int DepotList(ObjVal* depot, const char* name, ObjId* type, ObjVal* out) {
    DepotHandle* h = handleOf(depot);
    // A value without a handle gives the same 0 as a search without matches, so the caller has to
    // look at out.
    if (h == nullptr) return 0;
    UniquePtr<ObjVal> all{_ObjValCreate()};
    allEntries(h, all.get());
    for (uint32_t i = 0; i < ObjValDim(all.get()); ++i) {
        ObjVal* e = ItemList(all.get(), i);
        if (name != nullptr && std::strcmp(name, ItemString(e, DEPOT_NAME, "")) != 0) continue;
        ObjId* t = ItemId(e, DEPOT_TYPE);
        // An entry without a readable type is listed only when the caller does not filter by type.
        if (type != nullptr && (t == nullptr || ObjIdCmp(type, t) != 0)) continue;
        ObjValGrowObjVal(out, e);
    }
    return 0;
}

int DepotCopyFileTo(ObjVal* depot, const char* name, ObjId* type, const char* path) {
    return importFile(depot, name, type, path, false);
}

int DepotMoveFileTo(ObjVal* depot, const char* name, ObjId* type, const char* path) {
    return importFile(depot, name, type, path, true);
}

int DepotCopyFileFrom(ObjVal* depot, const char* name, ObjId* type, const char* path) {
    UniquePtr<ObjVal> e{_ObjValCreate()};
    // The state is not looked at, so copying out is not refused for an object in transfer, unlike
    // moving out.
    if (DepotGetEntry(depot, name, type, e.get()) != 0 || path == nullptr) return 1;
    return FileCopyFlags(ItemString(e.get(), DEPOT_HASHEDNAME, ""), path, kCopySourceNoFollow) == 0
               ? 0
               : 2;
}

int DepotMoveFileFrom(ObjVal* depot, const char* name, ObjId* type, const char* path) {
    UniquePtr<ObjVal> e{_ObjValCreate()};
    if (DepotGetEntry(depot, name, type, e.get()) != 0 || path == nullptr) return 1;
    // An object in transfer stays until its transfer ends.
    if (ObjValDim(ItemList(e.get(), DEPOT_STATE)) != 0) return 1;
    // Points into e, so e must live until the file has been deleted below.
    const char* file = ItemString(e.get(), DEPOT_HASHEDNAME, "");
    // The copy comes first: if it fails, entry, file and total are still as they were.
    if (FileCopyFlags(file, path, kCopySourceNoFollow) != 0) return 2;
    DepotHandle* h = handleOf(depot);
    Cleared clear{h};
    // DepotGetEntry cleared its selection on return, so the row is selected again. If the erase
    // fails, the object stays in the depot and the copy at path remains.
    if (selectEntry(h, name, type) == nullptr || FireErase(h->dir) != 0) return 2;
    (void)FileDelete(file);
    subtractSize(depot, ItemUInt(e.get(), DEPOT_SIZE).value_or(0));
    return 0;
}

int DepotDeleteObject(ObjVal* depot, const char* name, ObjId* type) {
    UniquePtr<ObjVal> e{_ObjValCreate()};
    if (DepotGetEntry(depot, name, type, e.get()) != 0) return 1;
    DepotHandle* h = handleOf(depot);
    Cleared clear{h};
    // The entry goes before the files. A 2 from this line leaves the object in place, whereas a 2
    // from the file removal below means that entry and size are already gone.
    if (selectEntry(h, name, type) == nullptr || FireErase(h->dir) != 0) return 2;
    subtractSize(depot, ItemUInt(e.get(), DEPOT_SIZE).value_or(0));
    const std::string file = ItemString(e.get(), DEPOT_HASHEDNAME, "");
    (void)::unlink(DepotSideName(file).c_str());
    struct stat st {};
    // An object whose file never arrived, such as an unfinished receive, counts as deleted without
    // error.
    if (::lstat(file.c_str(), &st) == 0 && FileDelete(file.c_str()) != 0) return 2;
    return 0;
}

int DepotGetEntry(ObjVal* depot, const char* name, ObjId* type, ObjVal* out) {
    DepotHandle* h = handleOf(depot);
    if (h == nullptr || name == nullptr || type == nullptr || out == nullptr) return 1;
    Cleared clear{h};
    Fire* f = selectEntry(h, name, type);
    if (f == nullptr) return 1;
    // Has to copy before the guard clears the selection the row was read from.
    ObjValCpy(out, FireCollect(f));
    return 0;
}

int DepotSetEntry(ObjVal* depot, const ObjVal* entry) {
    DepotHandle* h = handleOf(depot);
    // The count of five protects the field positions used everywhere else. The depot total is not
    // adjusted here; importFile does that itself.
    if (h == nullptr || ObjValDim(entry) != 5) return 1;
    Cleared clear{h};
    Fire* f = selectEntry(h, ItemString(entry, DEPOT_NAME, ""), ItemId(entry, DEPOT_TYPE));
    if (f != nullptr) {
        // With a row selected, the commit below rewrites that row; without one, the entry is added
        // to the table as a new row.
        ObjValCpy(FireCollect(f), entry);
    } else {
        FireClearError(h->dir);
        ObjValGrowObjVal(FireCollect(h->dir), entry);
    }
    return FireCommit(h->dir);
}

namespace {

// Changes one field of the entry in place and writes it: 0, 1 no entry, or
// the write failure code.
template <class Change>
int changeEntry(ObjVal* depot, const char* name, ObjId* type, int failure, Change change) {
    DepotHandle* h = handleOf(depot);
    if (h == nullptr || name == nullptr || type == nullptr) return 1;
    Cleared clear{h};
    Fire* f = selectEntry(h, name, type);
    if (f == nullptr) return 1;
    // A nonzero result from the change is returned before the commit, so nothing is written. The
    // change has to decide on refusal before it alters the row.
    if (const int rc = change(FireCollect(f)); rc != 0) return rc;
    return FireCommit(h->dir) == 0 ? 0 : failure;
}

void setState(ObjVal* entry, const ObjVal* state) {
    ObjValUpdateObjVal(entry, DEPOT_STATE, state);
}

}  // namespace

// Changes the entry only. The depot total stays as it is, and a caller that wants it to follow
// must adjust it separately.
int DepotSetObjectSize(ObjVal* depot, const char* name, ObjId* type, uint32_t size) {
    return changeEntry(depot, name, type, 2, [&](ObjVal* e) {
        ObjValUpdateUInt(e, DEPOT_SIZE, size);
        return 0;
    });
}

int DepotClearStatus(ObjVal* depot, const char* name, ObjId* type) {
    return changeEntry(depot, name, type, 2, [&](ObjVal* e) {
        UniquePtr<ObjVal> empty{_ObjValCreate()};
        setState(e, empty.get());
        return 0;
    });
}

int DepotSetStatus(ObjVal* depot, const char* name, ObjId* type, const char* text, ObjId* peer,
                   uint32_t move) {
    // A write failure is 3 here because 2 already means that a state is set.
    return changeEntry(depot, name, type, 3, [&](ObjVal* e) {
        if (ObjValDim(ItemList(e, DEPOT_STATE)) != 0) return 2;
        UniquePtr<ObjVal> state{_ObjValCreate()};
        ObjValGrowString(state.get(), text);
        ObjValGrowObjId(state.get(), peer);
        ObjValGrowUInt(state.get(), move);
        setState(e, state.get());
        return 0;
    });
}

int DepotGetStatus(ObjVal* depot, const char* name, ObjId* type, ObjVal* out) {
    UniquePtr<ObjVal> e{_ObjValCreate()};
    if (DepotGetEntry(depot, name, type, e.get()) != 0) return 1;
    // Points into the local copy e, and is therefore copied to out before return. With an empty
    // state out is left untouched.
    ObjVal* state = ItemList(e.get(), DEPOT_STATE);
    if (ObjValDim(state) == 0) return 2;
    ObjValCpy(out, state);
    return 0;
}

namespace {

// Compares text and peer but not the move flag. DepotReceiveObject accepts a changed flag on a
// restart, while DepotSendObject checks it separately.
bool stateIs(const ObjVal* state, const char* text, ObjId* peer) {
    ObjId* p = ItemId(state, 1);
    return ObjValDim(state) == 3 && std::strcmp(ItemString(state, 0, ""), text) == 0 &&
           p != nullptr && peer != nullptr && ObjIdCmp(p, peer) == 0;
}

}  // namespace

int DepotReceiveObject(ObjVal* depot, const char* name, ObjId* type, ObjId* peer, uint32_t move) {
    DepotHandle* h = handleOf(depot);
    if (h == nullptr || name == nullptr || type == nullptr || peer == nullptr) return 1;
    UniquePtr<ObjVal> e{_ObjValCreate()};
    if (DepotGetEntry(depot, name, type, e.get()) == 0) {
        ObjVal* state = ItemList(e.get(), DEPOT_STATE);
        if (ObjValDim(state) != 0) {
            if (!stateIs(state, DEPOT_RECEIVING, peer)) return 1;
            // Deleting the old entry also removes its file and part file, so the restarted receive
            // begins from nothing and can get the same file name again.
            if (DepotDeleteObject(depot, name, type) != 0) return 1;
        } else {
            return 2;
        }
    }
    Cleared clear{h};
    // The size starts at 0, so adding this entry does not call for a change of the total.
    UniquePtr<ObjVal> entry = newEntry(name, type, uniqueName(h, name, type), 0);
    UniquePtr<ObjVal> state{_ObjValCreate()};
    ObjValGrowString(state.get(), DEPOT_RECEIVING);
    ObjValGrowObjId(state.get(), peer);
    ObjValGrowUInt(state.get(), move);
    setState(entry.get(), state.get());
    return DepotSetEntry(depot, entry.get()) == 0 ? 0 : 3;
}

int DepotSendObject(ObjVal* depot, const char* name, ObjId* type, ObjId* peer, uint32_t move) {
    UniquePtr<ObjVal> e{_ObjValCreate()};
    if (DepotGetEntry(depot, name, type, e.get()) != 0) return 1;
    ObjVal* state = ItemList(e.get(), DEPOT_STATE);
    if (ObjValDim(state) == 0)
        return DepotSetStatus(depot, name, type, DEPOT_SENDING, peer, move) == 0 ? 0 : 2;
    // Repeating the same request succeeds, which lets a sender ask again. A different peer or move
    // flag gives 2.
    return stateIs(state, DEPOT_SENDING, peer) && ItemUInt(state, 2).value_or(0) == move ? 0 : 2;
}

int DepotGetClient(ObjVal* depot, const char* name, ObjId* type, ObjId* peer, ObjVal* out) {
    DepotHandle* h = handleOf(depot);
    if (h == nullptr || name == nullptr || type == nullptr || peer == nullptr) return 1;
    Cleared clear{h};
    Fire* f = selectClient(h, name, type, peer);
    if (f == nullptr) return 1;
    ObjVal* row = FireCollect(f);
    // Takes two fields starting at index 3, the client agent and the client adapter, and keeps
    // what out already held.
    ObjValAppendPart(out, row, DEPOT_CLIENT_AGENT, 2);
    return 0;
}

int DepotSetClient(ObjVal* depot, const char* name, ObjId* type, ObjId* peer, ObjId* clientAgent,
                   ObjId* clientAdapter) {
    DepotHandle* h = handleOf(depot);
    if (h == nullptr || name == nullptr || type == nullptr || peer == nullptr ||
        clientAgent == nullptr || clientAdapter == nullptr)
        return 2;
    Cleared clear{h};
    // An existing row wins: it is not overwritten, and the caller learns of it through 1.
    if (selectClient(h, name, type, peer) != nullptr) return 1;
    FireClear(h->clients);
    FireClearError(h->clients);
    UniquePtr<ObjVal> row{_ObjValCreate()};
    ObjValGrowString(row.get(), name);
    ObjValGrowObjId(row.get(), type);
    ObjValGrowObjId(row.get(), peer);
    ObjValGrowObjId(row.get(), clientAgent);
    ObjValGrowObjId(row.get(), clientAdapter);
    // The miss above left no row selected, so the new row is grown on the table itself and written
    // by the commit.
    ObjValGrowObjVal(FireCollect(h->clients), row.get());
    return FireCommit(h->clients) == 0 ? 0 : 2;
}

int DepotDeleteClient(ObjVal* depot, const char* name, ObjId* type, ObjId* peer) {
    DepotHandle* h = handleOf(depot);
    if (h == nullptr || name == nullptr || type == nullptr || peer == nullptr) return 1;
    Cleared clear{h};
    if (selectClient(h, name, type, peer) == nullptr) return 1;
    return FireErase(h->clients) == 0 ? 0 : 2;
}
