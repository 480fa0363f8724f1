/*
 * Serves configuration values from a key and record table, with built-in defaults where a record
 * is missing or has the wrong shape. The first getter runs loadAll, which opens the table and
 * fills the process-wide state s; later getters return pointers into s, which stay its property.
 * BaselibRefresh drops these copies and the next getter loads them again. BaselibGetData,
 * BaselibSetData and BaselibGetInt work on the table itself, so a value written with
 * BaselibSetData reaches the cached ids, database entries, paths and seed only after a refresh. An
 * exit hook frees what is left.
 */
#include "foundation/store/baselib.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/random.h>

#include "foundation/runtime/qormem.h"
#include "foundation/store/fire.h"

// A record has two items, the key as text and the value as a nested list. That is why the code
// below asks for two items and reads or replaces item 1.
const char* const BASELIB_CONFIG_DESCRIPTION =
    "(relational (string) \"ConfigTable\" (uint) 0 (string) \"QORIO\" (objval) ((objval) "
    "((string) \"blrec\" (uint) 1 (objval) (   (objval) (atom (string) \"key\" (string) \"\")  "
    "  (objval) (atom (string) \"record\" (objval) ()) ))))";

namespace {

struct AgentKey {
    const char* key;
    const char* id;
};

// Indexed by role, so the order must not change; entry 0 is the one SetLocalRobot overrides.
constexpr AgentKey kAgents[4] = {
    {"Local Agent", "1.2.3"},
    {"Audit Controller Agent", "12.1.1"},
    {"Certificate Authority Agent", "12.1.1"},
    {"Verdanth Agent", "12.1.1"},
};

struct DBaseDefault {
    const char* key;
    const char* server;
    const char* user;
    const char* database;
};

// Used as a whole: one field of the wrong type in a record makes loadDBase take all of its fields
// from here.
constexpr DBaseDefault kDBases[BASELIB_DBASE_COUNT] = {
    {"Enterprise Database Server Data", "Ovinta1", "agent", "ovinta"},
    {"Wem Database Server Data", "Ovinta1", "agent", "testweminstance"},
    {"Report Database Server Data", "Ovinta1", "agent", "report"},
};

struct PathDefault {
    const char* key;
    const char* path;
};

// BaselibGetPathType hands out positions in this table and BaselibGetPath takes them, so the order
// matters. With fewer entries than BASELIB_PATH_COUNT the rest would have null keys, which
// BaselibGetPathType would pass to strcmp.
constexpr PathDefault kPaths[BASELIB_PATH_COUNT] = {
    {"Audit Mapper Path", "./audmap.sh"},
    {"Report Writer Path", "./tavrix"},
    {"Qex Audit Trail", "/audit/trail"},
    {"Qex Audit Bin1", "/audit/bin1"},
    {"Qex Audit Bin2", "/audit/bin2"},
    {"GUI Help File", "ovinta.hlp"},
    {"GUI Help Path", "help/"},
    {"Install Path", "./"},
    {"Report Scripts Path", "scripts/"},
    {"Dictionaries Path", "dct/"},
    {"GUI Reports Path", "reports/"},
    {"Chunklog Depot Path", "../depot/"},
    {"Unix Wtmp Log", "/var/adm/wtmp"},
    {"Unix Wtmpx Log", "/var/adm/wtmpx"},
    {"Unix Failedlogin Log", "/etc/security/failedlogin"},
    {"Trelk Jol Log File", "./jollog"},
    {"Trelk Control File", "./jolcontrol"},
    {"Mapper Post process", "../bin/wempst.sh"},
    {"GUI Help Translation File", "guiagent.hlp"},
    {"Mapper Clean process", "../bin/wemcln.sh"},
    {"Mapper group file", "./mapper.grp"},
    {"Mapper Error process", "../bin/wemerr.sh"},
    {"Agent Directory", ".."},
    {"Agent Bin Directory", "../bin"},
    {"Agent Run Directory", "../run"},
    {"Agent Log Directory", "../log"},
    {"Agent Tool Directory", "../tools"},
    {"Agent Configuration Directory", "../config"},
    {"Agent Dictionaries Directory", "../dicts"},
    {"Agent Report Scripts Directory", "../rscripts"},
    {"Agent Grouping Configuration Directory", "../config/grouping"},
    {"Agent Automatic Grouping Configuration Directory", "../config/grouping/automatic"},
    {"Agent Committed Grouping Configuration Directory", "../config/grouping/committed"},
    {"Agent Working Grouping Configuration Directory", "../config/grouping/work"},
    {"Alert configuration", "../config/alert.ini"},
    {"Pandrel configuration", "../run/Pandrel.ini"},
    {"experts configuration", "../run/experts.dat"},
    {"vigilor install log on server", "../log"},
};

const char* const kSeedKey = "Random Seed";
constexpr int kSeedDigits = 256;

// Fields of a database entry, in record order.
enum { kServer, kUser, kPassword, kDatabase, kFields };

// Owns everything it points to. It has static storage and so starts with all pointers null and all
// flags false, which loadAll and forget rely on.
struct State {
    // Says that loadAll has run, not that the table could be opened.
    bool loaded;
    bool exitHookSet;
    // Set while agents[0] comes from SetLocalRobot; such an id survives BaselibRefresh.
    bool localFromCommandLine;
    ObjVal* description;
    // Null until configHandle succeeds; Read then finds nothing and the defaults apply.
    Fire* handle;
    ObjId* agents[4];
    char* dbases[BASELIB_DBASE_COUNT][kFields];
    char* paths[BASELIB_PATH_COUNT];
    char* seed;
};

State s;

// Takes the pointer by reference and nulls it, so a second call does nothing and no stale pointer
// stays in s.
void freeText(char*& t) {
    if (t) QOR_FREE(t);
    t = nullptr;
}

// With everything false, for a refresh, an id set by SetLocalRobot is kept together with its flag;
// with true, at exit, it goes too.
void forget(bool everything) {
    for (int role = 0; role < 4; ++role) {
        if (role == BASELIB_LOCAL_AGENT && s.localFromCommandLine && !everything) continue;
        if (s.agents[role]) ObjIdDelete(s.agents[role]);
        s.agents[role] = nullptr;
    }
    if (everything) s.localFromCommandLine = false;
    for (auto& entry : s.dbases)
        for (char*& field : entry) freeText(field);
    for (char*& p : s.paths) freeText(p);
    if (s.seed) {
        std::memset(s.seed, 0, std::strlen(s.seed));
        freeText(s.seed);
    }
    // The handle goes before the description, which configHandle gave it as its dictionary.
    if (s.handle) FireFree(s.handle);
    s.handle = nullptr;
    if (s.description) _ObjValDelete(s.description);
    s.description = nullptr;
    s.loaded = false;
}

void freeAll() {
    forget(true);
}

// Called by the functions that may be the first to allocate into s. The flag keeps freeAll from
// being registered more than once.
void hookExit() {
    if (s.exitHookSet) return;
    s.exitHookSet = true;
    std::atexit(freeAll);
}

// Opens the table on first use and returns the same handle afterwards, still owned by s. After a
// failure s.handle stays null and the next call tries again, with the description already built.
Fire* configHandle() {
    if (s.handle) return s.handle;
    if (!s.description) s.description = DictionaryCreate(BASELIB_CONFIG_DESCRIPTION);
    if (!s.description) return nullptr;
    Fire* h = FireCreate();
    if (h && FireSetDictionary(h, s.description) != 0) {
        FireFree(h);
        h = nullptr;
    }
    s.handle = h;
    return h;
}

// Reads the record under key into a new list; null when there is none or
// the table could not be opened when the configuration was loaded.
qor::UniquePtr<ObjVal> Read(const char* key) {
    // BaselibGetData would try to open the table again. Without this check, a load with an
    // unusable table would repeat that attempt for each key.
    if (!s.handle) return nullptr;
    qor::UniquePtr<ObjVal> value{_ObjValCreate()};
    if (value && BaselibGetData(key, value.get()) == 0) return value;
    return nullptr;
}

// The length must match exactly: a list of five texts fails a check for four. A null list fails as
// well, so callers can pass the result of Read directly.
bool allOfType(ObjVal* v, uint32_t n, int32_t type) {
    if (!v || ObjValDim(v) != n) return false;
    for (uint32_t i = 0; i < n; ++i)
        if (ObjValQueryType(v, i) != type) return false;
    return true;
}

// The text of a record holding exactly one text, copied; null otherwise.
char* readOneText(const char* key) {
    qor::UniquePtr<ObjVal> v = Read(key);
    return allOfType(v.get(), 1, OV_STRING) ? qor_strdup(qor::ItemString(v.get(), 0)) : nullptr;
}

ObjId* loadAgent(int role) {
    qor::UniquePtr<ObjVal> v = Read(kAgents[role].key);
    qor::UniquePtr<ObjId> id;
    // Item 0 is the id; a record whose item 0 is anything else is no id.
    const uint32_t n = v ? ObjValDim(v.get()) : 0;
    if (n > 0 && ObjValQueryType(v.get(), 0) == OV_OBJID &&
        ObjValQueryType(v.get(), n - 1) == OV_OBJID) {
        // stored is only copied from and never freed here; the copy is needed because v goes away
        // on return.
        ObjId* stored = nullptr;
        ObjValQueryObjId(v.get(), 0, &stored);
        id.reset(ObjIdCreate(nullptr));
        // A failed copy drops the new id, so the default below is used rather than a half-filled
        // one.
        if (id && ObjIdCpy(id.get(), stored) != 0) id.reset();
    }
    return id ? id.release() : ObjIdCreate(kAgents[role].id);
}

// Overwrites the pointers without freeing them, so the entry must be empty: it is called from
// loadAll alone, which runs only at the start or after forget.
void loadDBase(int index) {
    qor::UniquePtr<ObjVal> v = Read(kDBases[index].key);
    const bool configured = allOfType(v.get(), kFields, OV_STRING);
    const char* defaults[kFields] = {kDBases[index].server, kDBases[index].user, "",
                                     kDBases[index].database};
    for (int f = 0; f < kFields; ++f)
        s.dbases[index][f] = qor_strdup(
            configured ? qor::ItemString(v.get(), static_cast<uint32_t>(f)) : defaults[f]);
}

void loadAll() {
    if (s.loaded) return;
    hookExit();
    // Set even if the table cannot be opened; the defaults then stay in force until
    // BaselibRefresh.
    s.loaded = true;
    // Has to come before the loads below, since Read does not open the table itself.
    configHandle();
    // A slot already filled by SetLocalRobot before the first load is left alone.
    for (int role = 0; role < 4; ++role)
        if (!s.agents[role]) s.agents[role] = loadAgent(role);
    for (int i = 0; i < BASELIB_DBASE_COUNT; ++i) loadDBase(i);
    for (int i = 0; i < BASELIB_PATH_COUNT; ++i) {
        s.paths[i] = readOneText(kPaths[i].key);
        if (!s.paths[i]) s.paths[i] = qor_strdup(kPaths[i].path);
    }
    // Stays null without a usable record; BaselibGetRandomSeed makes one when it is first asked
    // for.
    s.seed = readOneText(kSeedKey);
}

// 256 hexadecimal digits from the system's random source; null when it fails.
char* generateSeed() {
    unsigned char bytes[kSeedDigits / 2];
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked for, so the loop goes on from got. A signal
    // (EINTR) only repeats the call; any other error gives up.
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return nullptr;
        }
        got += static_cast<size_t>(n);
    }
    char* text = static_cast<char*>(QOR_MALLOC(kSeedDigits + 1));
    if (!text) return nullptr;
    static const char digits[] = "0123456789abcdef";
    // The high half of a byte comes first: 0xa7 becomes "a7". 128 bytes thus give 256 digits.
    for (size_t i = 0; i < sizeof bytes; ++i) {
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 15];
    }
    text[kSeedDigits] = '\0';
    std::memset(bytes, 0, sizeof bytes);
    return text;
}

// The index is checked before anything is loaded, so a bad one costs no table access. field is not
// checked; it must be one of the enum values below kFields.
const char* dBaseField(int index, int field) {
    if (index < 0 || index >= BASELIB_DBASE_COUNT) return nullptr;
    loadAll();
    return s.dbases[index][field];
}

// Builds the one-item list that FireSelectKey searches by. The caller owns it; null when the list
// cannot be created.
ObjVal* keyOf(const char* key) {
    ObjVal* k = _ObjValCreate();
    if (k) ObjValGrowString(k, key);
    return k;
}

}  // namespace

ObjId* BaselibGetAgent(int role) {
    if (role < 0 || role > 3) return nullptr;
    loadAll();
    // The slot can be empty although loadAll has run, for instance after ResetLocalRobot got a
    // text it rejected. The configured or default id is then loaded again.
    if (!s.agents[role]) s.agents[role] = loadAgent(role);
    return s.agents[role];
}

const char* BaselibGetPath(int index) {
    if (index < 0 || index >= BASELIB_PATH_COUNT) return nullptr;
    loadAll();
    return s.paths[index];
}

// An unknown or null key gives BASELIB_PATH_COUNT, which BaselibGetPath answers with null.
int BaselibGetPathType(const char* key) {
    for (int i = 0; key && i < BASELIB_PATH_COUNT; ++i)
        if (std::strcmp(kPaths[i].key, key) == 0) return i;
    return BASELIB_PATH_COUNT;
}

const char* BaselibGetDBaseServerName(int index) {
    return dBaseField(index, kServer);
}
const char* BaselibGetDBaseUserName(int index) {
    return dBaseField(index, kUser);
}
const char* BaselibGetDBasePassword(int index) {
    return dBaseField(index, kPassword);
}
const char* BaselibGetDBaseName(int index) {
    return dBaseField(index, kDatabase);
}

// Changes only an existing record of four texts and returns 1 otherwise; an entry that runs on
// defaults is not written to the table.
int BaselibSetDBasePassword(int index, const char* password) {
    if (index < 0 || index >= BASELIB_DBASE_COUNT || !password) return 1;
    hookExit();
    // This may run before any getter, and Read needs an open handle.
    configHandle();
    qor::UniquePtr<ObjVal> v = Read(kDBases[index].key);
    int rc = 1;
    if (allOfType(v.get(), kFields, OV_STRING)) {
        ObjValUpdateString(v.get(), kPassword, password);
        rc = BaselibSetData(kDBases[index].key, v.get()) == 0 ? 0 : 1;
        // The cached copy follows only after a successful write, so the two agree. If nothing is
        // loaded yet, loadAll will read the new text later. Pointers from earlier
        // BaselibGetDBasePassword calls end here.
        if (rc == 0 && s.loaded) {
            freeText(s.dbases[index][kPassword]);
            s.dbases[index][kPassword] = qor_strdup(password);
        }
    }
    return rc;
}

const char* BaselibGetRandomSeed() {
    loadAll();
    // A generated seed lives only in s and is not written to the table, so without a record the
    // seed changes after BaselibRefresh. When generation fails the result is null and the next
    // call tries again.
    if (!s.seed) s.seed = generateSeed();
    return s.seed;
}

// Looks the key up on each call and keeps no copy of the number. loadAll is here to open the
// table.
int BaselibGetInt(const char* key, int def) {
    loadAll();
    char* text = readOneText(key);
    if (!text) return def;
    int result = def;
    // strtol returns 0 for text without digits too, so a real zero is recognised by its text. Only
    // "0" itself counts: "00" gives def.
    if (std::strcmp(text, "0") == 0) {
        result = 0;
    } else {
        // strtol sets errno on overflow but does not clear it, so an old error would look like
        // one. Text after the digits is ignored, so "12ab" gives 12; 5000000000 is beyond INT_MAX
        // and gives def.
        errno = 0;
        const long n = std::strtol(text, nullptr, 10);
        if (errno == 0 && n != 0 && n >= INT_MIN && n <= INT_MAX) result = static_cast<int>(n);
    }
    QOR_FREE(text);
    return result;
}

int BaselibGetData(const char* key, ObjVal* value) {
    if (!key || !value) return 1;
    hookExit();
    Fire* h = configHandle();
    qor::UniquePtr<ObjVal> k{h ? keyOf(key) : nullptr};
    if (!k) return 1;
    Fire* f = FireSelectKey(h, k.get());
    ObjVal* record = FireCollect(f);
    ObjVal* stored = nullptr;
    if (record && ObjValDim(record) == 2 && ObjValQueryType(record, 1) == OV_OBJVAL)
        ObjValQueryObjVal(record, 1, &stored);
    // value is touched only once a list has been found, so on failure the caller's list keeps its
    // contents.
    if (stored) {
        ObjValClear(value);
        ObjValAppend(value, stored);
    }
    // Runs whether or not a record was found, and only after the copy, since record came from the
    // selection being cleared.
    FireClear(h);
    return stored ? 0 : 1;
}

// Replaces the value when the key has a record and adds a record when the key selects nothing. It
// returns 0 only if FireCommit does.
int BaselibSetData(const char* key, const ObjVal* value) {
    if (!key || !value) return 1;
    hookExit();
    Fire* h = configHandle();
    qor::UniquePtr<ObjVal> k{h ? keyOf(key) : nullptr};
    if (!k) return 1;
    // Starts as a failure, so the paths that never reach FireCommit report one.
    int failures = 1;
    Fire* f = FireSelectKey(h, k.get());
    ObjVal* record = FireCollect(f);
    if (record && ObjValDim(record) == 2) {
        ObjValUpdateObjVal(record, 1, value);
        failures = FireCommit(h);
    } else if (!f) {
        ObjVal* added = ObjValExpand(FireCollect(h));
        if (added) {
            // Key first, then value, in the order the table description gives.
            ObjValGrowString(added, key);
            ObjValGrowObjVal(added, value);
            failures = FireCommit(h);
        }
    }
    FireClear(h);
    return failures;
}

// Pointers returned by earlier getters are invalid afterwards, except the local id when
// SetLocalRobot set it.
void BaselibRefresh() {
    forget(false);
}

int SetLocalRobot(const char* text) {
    if (!text || !*text) return 1;
    qor::UniquePtr<ObjId> owned{ObjIdCreate(text)};
    // Checked before s is touched, so a rejected text leaves the current id in force.
    if (!owned || ObjIdLength(owned.get()) == 0) return 1;
    ObjId* id = owned.release();
    hookExit();
    // Copied into the kept id, so pointers callers hold see the new value.
    if (s.agents[0] && ObjIdCpy(s.agents[0], id) == 0) {
        ObjIdDelete(id);
    } else {
        if (s.agents[0]) ObjIdDelete(s.agents[0]);
        s.agents[0] = id;
    }
    // From here on forget(false) spares this id, and loadAll finds the slot taken and does not
    // read the configured one.
    s.localFromCommandLine = true;
    return 0;
}

// Deletes the old id first, so pointers to it end here, unlike with SetLocalRobot. If text is
// rejected the slot stays empty, the result is 1, and BaselibGetAgent goes back to the configured
// id.
int ResetLocalRobot(const char* text) {
    if (s.agents[0]) ObjIdDelete(s.agents[0]);
    s.agents[0] = nullptr;
    s.localFromCommandLine = false;
    return SetLocalRobot(text);
}
