#include "tools/zefa/zefa.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <initializer_list>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "foundation/runtime/qorfile.h"
#include "foundation/runtime/qorlog.h"
#include "foundation/runtime/qorlogdev.h"
#include "foundation/runtime/qormem.h"
#include "foundation/runtime/qormsg.h"
#include "foundation/runtime/qorsys.h"
#include "foundation/runtime/qortrace.h"
#include "foundation/runtime/qorversion.h"
#include "foundation/store/fdqorio.h"
#include "foundation/store/fire.h"
#include "foundation/values/objvalascii.h"
#include "tools/common/cmdparse.h"
#include "tools/common/zlibstrm.h"
#include "tools/zefa/artcreate.h"
#include "tools/zefa/gentool.h"
#include "tools/zefa/util.h"
#include "tools/zefa/zctconf.h"
#include "tools/zefa/zctimpl.h"
#include "tools/zefa/zcttool.h"
#include "tools/zefa/zklcreate.h"

namespace {

// Program state.
ObjVal* g_globalProperties = nullptr;
int g_zefaMode = 0;
TimeVal g_timeNow{};
uint32_t g_testNow = 0;  // a test build's fixed time, 0 for the clock
QORLog* g_loghandle = nullptr;

constexpr const char* kLogFile = "zefa.log";
constexpr const char* kDefaultInstance = "1.2.4.20";
constexpr const char* kGlyphs = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr const char* kAllGlyphs = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-";
constexpr size_t kProductionName = 128;
constexpr size_t kDemoName = 8;
constexpr size_t kDescription = 80;
constexpr size_t kPrettyTime = 80;

enum Option : int {
    kHelp = 0,
    kLcDir = 1,
    kLcGroup = 2,
    kLcName = 3,
    kLpiGroup = 4,
    kLpiName = 5,
    kLogDir = 6,
    kSpiGroup = 7,
    kSpiName = 8,
    kChunkDir = 9,
    kProperties = 10,
    kMode = 11,
};

const CmdLineOption kOptions[] = {
    {kHelp, 2, {"?", "help"}, "Display usage message", 0, {}},
    {kLcDir,
     3,
     {"logcollectiondir", "lcdir", "wemdbdir"},
     "directory for TOLV dump",
     1,
     {CLP_CHARPTR}},
    {kLcGroup,
     3,
     {"logcollectiongroup", "lcgroup", "wemdbgroup"},
     "Group to place logcollection in",
     1,
     {CLP_CHARPTR}},
    {kLcName,
     3,
     {"logcollectionname", "lcname", "wemdbname"},
     "Name to be given to logcollection",
     1,
     {CLP_CHARPTR}},
    {kSpiGroup, 1, {"spigroup"}, "SysPlatformInstanceGroup to use", 1, {CLP_CHARPTR}},
    {kSpiName, 1, {"spiname"}, "Name of SysPlatformInstance to use", 1, {CLP_CHARPTR}},
    {kLpiGroup, 1, {"lpigroup"}, "LogPlatformInstanceGroup to use", 1, {CLP_CHARPTR}},
    {kLpiName, 1, {"lpiname"}, "Name of LogPlatformInstance to use", 1, {CLP_CHARPTR}},
    {kLogDir, 1, {"logdir"}, "location of raw system logs", 1, {CLP_CHARPTR}},
    {kChunkDir,
     1,
     {"chunkdir"},
     "name subdirectory of logcollectiondir for chunklogs",
     1,
     {CLP_CHARPTR}},
    {kProperties, 1, {"properties"}, "properties of vigilor", -2, {CLP_CHARPTR, CLP_CHARPTR}},
    {kMode, 1, {"mode"}, "set mode to 'demo' (default) or 'production'", 1, {CLP_CHARPTR}},
};

const char* const kInitMessages[] = {
    "",
    "Could not open message file",
    "Could not create log file",
    "Could not initialize compression librarie",
    "Could not initialize chunktool library",
    "Could not initialize osevents chunktool",
    "Could not initialize artevents chunktool",
    "Could not initialize generic chunktool",
    "Out of memory",
};

const char* const kExitMessages[] = {
    "",
    "Error initializing support libraries",
    "Error parsing commandline options, try -? option",
    "Error while processing raw logs",
    "Error while creating chunklogs",
    "Error while creating wemdb.lsi file",
    "Error while creating platform.lsi file",
    "Error while creating chunklog.inf file",
    "Error while generating chunklog.inf file",
    "Error while reading chunklog.inf file",
    "Error while generating wemdb.lsi file",
    "Error while generating platform.lsi file",
};

struct PlatformRow {
    const char* name;
    const char* path;
};

constexpr PlatformRow kPlatforms[] = {
    {"NT_4.00_SP_3", "/Platforms/Microsoft/NT 4.0"},
    {"NT_4.00_SP_3", "/Platforms/Microsoft/NT 4.0"},
    {"NT 4", "/Platforms/Microsoft/NT 4.0"},
    {"Qex", "Platforms/UNIX/Qex 4.3"},
    {"Korrun", "Platforms/Korrun/Korrun 2.6"},
    {"Teron_V3R1M0", "Platforms/Teron/Teron 3.1"},
    {"Solaris", "Platforms/UNIX/Solaris 7"},
    {"Korrun v2.4", "Platforms/Korrun/Korrun 2.4"},
    {"Korrun v2.6", "Platforms/Korrun/Korrun 2.6"},
    {"Qex 4.1", "Platforms/UNIX/Qex 4.1"},
    {"Qex 4.2", "Platforms/UNIX/Qex 4.2"},
    {"Qex 4.3", "Platforms/UNIX/Qex 4.3"},
    {"Teron v3.1.0", "Platforms/Teron/Teron 3.1"},
    {"Solaris 7", "Platforms/UNIX/Solaris 7"},
};

// Keys whose values never go into a chunk-log header in the clear.
constexpr const char* kHiddenKeys[] = {"SSHKeyFile"};

// ---------------------------------------------------------------- values

std::string fullPath(const char* directory, const char* name) {
    qor::Text p{CreateFullPath(directory, name)};
    return p ? std::string(p.get()) : std::string();
}

// The text as one line for the log: control bytes as \xNN, quotes and
// backslashes escaped.
std::string escaped(const char* text) {
    std::string out;
    for (const char* p = text != nullptr ? text : ""; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            if (c == '"' || c == '\\') out += '\\';
            out += static_cast<char>(c);
        }
    }
    return out;
}

// A chunk entry: log platform path, pretty name, description, header file
// name, start, end, chunkdir.
bool appendChunkEntry(ObjVal* chunkList, const std::string& lpPath, const char* pretty,
                      const char* description, const std::string& header, const TimeVal& start,
                      const TimeVal& end, const char* chunkdir) {
    ObjVal* e = ObjValExpand(chunkList);
    if (e == nullptr) return false;
    ObjValGrowString(e, lpPath.c_str());
    ObjValGrowString(e, pretty);
    ObjValGrowString(e, description);
    ObjValGrowString(e, header.c_str());
    ObjValGrowTime(e, &start);
    ObjValGrowTime(e, &end);
    ObjValGrowString(e, chunkdir);
    return ObjValDim(e) == 7;
}

bool appendPlatform(ObjVal* platformList, const char* system, const char* platform) {
    ObjVal* p = ObjValExpand(platformList);
    if (p == nullptr) return false;
    ObjValGrowString(p, system);
    ObjValGrowString(p, platform);
    return ObjValDim(p) == 2;
}

// ---------------------------------------------------------------- scripts

struct Arg {
    std::string text;
    bool quoted = true;
};

// A script built in memory and written in one piece, so a refused text
// leaves nothing half-written.
class Script {
  public:
    explicit Script(const char* file) : file_(file) {}
    void text(const char* t) { out_ += t; }
    void group(const std::string& name) { comment("# Creating  Group ", name); }
    void object(const std::string& name) { comment("# Creating object ", name); }
    void create(const char* word, std::initializer_list<Arg> args, const char* end) {
        std::vector<Arg> all(args);
        create(word, all, end);
    }
    void create(const char* word, const std::vector<Arg>& args, const char* end) {
        out_ += word;
        out_ += '(';
        for (size_t i = 0; i < args.size(); ++i) {
            if (i != 0) out_ += ',';
            if (!args[i].quoted) {
                out_ += args[i].text;
                continue;
            }
            check(args[i].text);
            out_ += '"';
            out_ += args[i].text;
            out_ += '"';
        }
        out_ += end;
        out_ += '\n';
    }
    // 0 when every text was accepted and the whole script written.
    int write(FILE* stream) {
        if (!ok_) return 1;
        if (std::fwrite(out_.data(), 1, out_.size(), stream) != out_.size()) return 1;
        return std::fflush(stream) == 0 && std::ferror(stream) == 0 ? 0 : 1;
    }

  private:
    void comment(const char* prefix, const std::string& name) {
        check(name);
        out_ += prefix;
        out_ += name;
        out_ += '\n';
    }
    void check(const std::string& t) {
        if (qor::IsScriptSafe(t.c_str())) return;
        QorTrace("Zefa: refused to write \"%s\" into %s", escaped(t.c_str()).c_str(), file_);
        ok_ = false;
    }
    const char* file_;
    std::string out_;
    bool ok_ = true;
};

// ---------------------------------------------------------------- persistence

struct JxTable {
    qor::UniquePtr<ObjVal> description;
    qor::UniquePtr<Fire> handle;
    qor::UniquePtr<ObjVal> key;
};

bool jxOpen(const char* key, const char* instance, JxTable* jx) {
    if (key == nullptr || instance == nullptr || !qor::IsSafeFileStem(instance)) return false;
    jx->description.reset(DictionaryCreate(JxDescription(instance).c_str()));
    jx->handle.reset(FireCreate());
    jx->key.reset(_ObjValCreate());
    if (!jx->description || !jx->handle || !jx->key) return false;
    ObjValGrowString(jx->key.get(), key);
    return FireSetDictionary(jx->handle.get(), jx->description.get()) == 0;
}

bool isJxRecord(const ObjVal* r) {
    return r != nullptr && ObjValDim(r) == 3 && qor::ItemString(r, 0) != nullptr &&
           qor::ItemTime(r, 1) != nullptr && qor::ItemTime(r, 2) != nullptr;
}

// ---------------------------------------------------------------- production

// Takes the base name for this run: false when any file of it is there
// already (another run in the same second).
bool claimBase(const std::string& base) {
    struct stat st {};
    for (const char* g = kAllGlyphs; *g != '\0'; ++g)
        if (::lstat((base + *g).c_str(), &st) == 0) return false;
    // The header writer writes "<header>.tmp" and renames it: made here first,
    // exclusively, it is the claim.
    const int fd = ::open((base + "0.tmp").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

void removeBase(const std::string& base) {
    for (const char* g = kAllGlyphs; *g != '\0'; ++g) std::remove((base + *g).c_str());
    std::remove((base + "0.tmp").c_str());
}

void addHiddenKeys(ObjVal* properties) {
    const char* hide = ZctGetProperty(properties, "Hide");
    std::string list = hide != nullptr ? hide : "";
    for (const char* key : kHiddenKeys) {
        bool listed = false;
        size_t at = 0;
        while (!listed && at <= list.size()) {
            const size_t comma = list.find(',', at);
            listed = list.compare(at, comma == std::string::npos ? std::string::npos : comma - at,
                                  key) == 0;
            if (comma == std::string::npos) break;
            at = comma + 1;
        }
        if (listed) continue;
        if (!list.empty()) list += ',';
        list += key;
    }
    ZctSetProperty(properties, "Hide", list.c_str());
}

void undo(int done) {
    if (done >= 8 && g_globalProperties != nullptr) {
        _ObjValDelete(g_globalProperties);
        g_globalProperties = nullptr;
    }
    if (done >= 7) ZctChunkToolUnRegisterImpl("generic");
    if (done >= 6) ZctChunkToolUnRegisterImpl("artevents");
    if (done >= 5) ZctChunkToolUnRegisterImpl("osevents");
    if (done >= 4) ZctChunkToolExit();
    if (done >= 3) {
        ZLibStreamExit();
        FDQORIOExit();
        FireExit();
    }
    if (done >= 2) {
        QORLogClose(g_loghandle, 1, const_cast<char*>(kLogFile));
        g_loghandle = nullptr;
        QORLogExit();
    }
    if (done >= 1) QORMsgFileClose();
}

void setTimeNow() {
    TimeValGetTime(&g_timeNow);
    if (g_testNow != 0) g_timeNow.seconds = g_testNow;
    g_timeNow.microseconds = 0;
}

// The window end of this production run, saved only once chunklog.inf and
// wemdb.lsi list the new chunk log: a run that fails or is killed before
// then leaves the window where it was, never past a chunk log no list names.
struct PendingWindow {
    qor::UniquePtr<ObjVal> record;
    std::string key, instance, base;
};
PendingWindow g_pending;

// The claims ("<base>0.tmp") of production runs that were killed, with the
// files of their chunk logs; only called under the run lock, so no claim is
// a live run's.
void removeAbandonedClaims(const std::string& chunkPath) {
    DIR* dir = ::opendir(chunkPath.c_str());
    if (dir == nullptr) return;
    std::vector<std::string> bases;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name.size() > 5 && name.compare(name.size() - 5, 5, "0.tmp") == 0)
            bases.push_back(fullPath(chunkPath.c_str(), name.substr(0, name.size() - 5).c_str()));
    }
    ::closedir(dir);
    for (const std::string& base : bases) {
        QorTrace("Zefa: removing the chunk log %s of a run that did not finish", base.c_str());
        removeBase(base);
    }
}

// Copies the whole of path (when it is there) into out: an output that grows
// from run to run is rewritten whole. False when it exists but cannot be read.
bool copyExisting(const std::string& path, FILE* out) {
    if (!qor::FilePresent(path.c_str())) return true;
    qor::File in = qor::OpenForReading(path.c_str());
    if (!in) return false;
    char buffer[1 << 14];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, in.get())) > 0)
        if (std::fwrite(buffer, 1, n, out) != n) return false;
    return std::ferror(in.get()) == 0;
}

}  // namespace

// ---------------------------------------------------------------- helpers

char* CreatePrettyName(const TimeVal* time, const char* name) {
    if (time == nullptr || name == nullptr) return nullptr;
    const time_t t = static_cast<time_t>(time->seconds);
    struct tm local {};
    char stamp[kPrettyTime];
    if (::localtime_r(&t, &local) == nullptr ||
        std::strftime(stamp, sizeof stamp, "%Y %m %d %H:%M:%S", &local) == 0)
        return nullptr;
    const std::string pretty = std::string(name) + ":" + stamp;
    auto* out = static_cast<char*>(QOR_MALLOC(pretty.size() + 1));
    if (out != nullptr) std::memcpy(out, pretty.c_str(), pretty.size() + 1);
    return out;
}

char* ZefaCreateHashedName(const TimeVal* time, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return buffer;
    uint32_t s = time != nullptr ? time->seconds : 0;
    size_t n = 0;
    while (s != 0 && n + 1 < size) {
        buffer[n++] = kGlyphs[s % 36];
        s /= 36;
    }
    buffer[n] = '\0';
    return buffer;
}

char* ZefaCreateDescription(const char* name, char* buffer, size_t size) {
    static constexpr char kFormat[] = "chunklog from %s";
    if (buffer == nullptr || size == 0) return buffer;
    if (name == nullptr || std::strlen(name) + std::strlen(kFormat) > size)
        std::snprintf(buffer, size, "error");
    else
        std::snprintf(buffer, size, kFormat, name);
    return buffer;
}

const char* GetSystemPlatformPath(const char* name) {
    if (name == nullptr) return nullptr;
    for (const PlatformRow& row : kPlatforms)
        if (std::strcmp(row.name, name) == 0) return row.path;
    return nullptr;
}

int32_t LogTypeOfEntry(const ObjVal* logEntries, uint32_t index) {
    ObjId* id = nullptr;
    if (ZctReadEntry(qor::ItemList(logEntries, index), nullptr, nullptr, nullptr, &id, nullptr,
                     nullptr, nullptr, nullptr) != 0)
        return -1;
    return ObjIdGetLast(id);
}

char* CreateFullPath(const char* directory, const char* name) {
    const std::string p =
        ZctCreateFullPath(directory != nullptr ? directory : "", name != nullptr ? name : "");
    auto* out = static_cast<char*>(QOR_MALLOC(p.size() + 1));
    if (out != nullptr) std::memcpy(out, p.c_str(), p.size() + 1);
    return out;
}

void MakeDirectory(const char* path) {
    if (path != nullptr) (void)::mkdir(path, 0744);
}

int32_t ObjIdGetLast(const ObjId* id) {
    int32_t last = -1;
    const uint32_t n = id != nullptr ? ObjIdLength(id) : 0;
    if (n > 0) ObjIdGetField(id, n - 1, &last);
    return last;
}

void ObjIdSetLast(ObjId* id, int32_t value) {
    const uint32_t n = id != nullptr ? ObjIdLength(id) : 0;
    if (n > 0) ObjIdSetField(id, n - 1, value);
}

namespace qor {

bool IsScriptSafe(const char* text) {
    for (const char* p = text; p != nullptr && *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') return false;
    }
    return text != nullptr;
}

void ZefaSetMode(int mode) {
    g_zefaMode = mode;
}

void ZefaSetTimeNow(const TimeVal& now) {
    g_timeNow = now;
}

ObjVal* ZefaProperties() {
    if (g_globalProperties == nullptr) g_globalProperties = _ObjValCreate();
    return g_globalProperties;
}

void ZefaDropProperties() {
    if (g_globalProperties != nullptr) _ObjValDelete(g_globalProperties);
    g_globalProperties = nullptr;
}

}  // namespace qor

// ---------------------------------------------------------------- persistence

std::string JxDescription(const char* instance) {
    return std::string(
               "(relational (string) \"Persistence\" (uint) 0 (string) \"QORIO\" (objval) "
               "((objval) ((string) \"jx") +
           (instance != nullptr ? instance : "") +
           "\" (uint) 1 (objval) ("
           "(objval) (atom (string) \"logplatforminstance\" (string) \"\") "
           "(objval) (atom (string) \"logfrequency\" (time) 0.000000) "
           "(objval) (atom (string) \"lastloggedtime\" (time) 0.000000)))))";
}

TimeVal* JxGetLogFrequency(ObjVal* record) {
    return qor::ItemTime(record, 0);
}

TimeVal* JxGetLastLoggedTime(ObjVal* record) {
    return qor::ItemTime(record, 1);
}

int JxSave(const ObjVal* record, const char* key, const char* instance) {
    const TimeVal* frequency = qor::ItemTime(record, 0);
    const TimeVal* last = qor::ItemTime(record, 1);
    JxTable jx;
    if (frequency == nullptr || last == nullptr || !jxOpen(key, instance, &jx)) return 1;
    Fire* h = jx.handle.get();
    int failures = 1;
    Fire* f = FireSelectKey(h, jx.key.get());
    ObjVal* stored = FireCollect(f);
    if (f != nullptr && isJxRecord(stored)) {
        // One overwriting record write: a crash keeps the old end or the new.
        ObjValUpdateTime(stored, 1, frequency);
        ObjValUpdateTime(stored, 2, last);
        failures = FireCommit(h);
    } else if (f == nullptr) {
        ObjVal* added = ObjValExpand(FireCollect(h));
        if (added != nullptr) {
            ObjValGrowString(added, key);
            ObjValGrowTime(added, frequency);
            ObjValGrowTime(added, last);
            failures = FireCommit(h);
        }
    }
    FireClear(h);
    return failures == 0 ? 0 : 2;
}

int JxRecover(ObjVal* record, const char* key, const char* instance) {
    if (record == nullptr) return 1;
    TimeVal frequency{}, last{};
    {
        JxTable jx;
        if (!jxOpen(key, instance, &jx)) return 1;
        Fire* f = FireSelectKey(jx.handle.get(), jx.key.get());
        ObjVal* stored = FireCollect(f);
        if (f != nullptr) {
            if (!isJxRecord(stored)) return 1;
            frequency = *qor::ItemTime(stored, 1);
            last = *qor::ItemTime(stored, 2);
        }
        FireClear(jx.handle.get());
    }
    ObjValClear(record);
    ObjValGrowTime(record, &frequency);
    ObjValGrowTime(record, &last);
    return JxSave(record, key, instance);
}

int JxSetLogFrequency(ObjVal* record, const TimeVal* t, const char* key, const char* instance) {
    if (qor::ItemTime(record, 0) == nullptr || t == nullptr) return 1;
    ObjValUpdateTime(record, 0, t);
    return JxSave(record, key, instance);
}

int JxSetLastLoggedTime(ObjVal* record, const TimeVal* t, const char* key, const char* instance) {
    if (qor::ItemTime(record, 1) == nullptr || t == nullptr) return 1;
    ObjValUpdateTime(record, 1, t);
    return JxSave(record, key, instance);
}

// ---------------------------------------------------------------- output files

int GenerateChunklogInf(const ObjVal* chunkList, FILE* stream) {
    if (stream == nullptr || chunkList == nullptr) return 1;
    if (std::fputs("#dump of chunklog information generated by ZEFA\n", stream) == EOF) return 1;
    qor::UniquePtr<ObjVal> key{_ObjValCreate()};
    if (!key) return 1;
    for (uint32_t i = 0; i < ObjValDim(chunkList); ++i) {
        ObjVal* entry = qor::ItemList(chunkList, i);
        if (entry == nullptr) return 1;
        ObjValClear(key.get());
        ObjValGrowInt(key.get(), static_cast<int32_t>(i));
        ObjVal* values[] = {entry};
        if (ObjValAsciDumpRecord(stream, key.get(), values, 1) != 0) return 1;
    }
    return std::fflush(stream) == 0 && std::ferror(stream) == 0 ? 0 : 1;
}

int RestoreChunklist(FILE* stream, ObjVal* chunkList) {
    if (stream == nullptr || chunkList == nullptr) return 1;
    for (qor::Record r;;) {
        const int rc = r.Read(stream);
        if (rc == 1) return 0;
        const ObjVal* e = rc == 0 && r.Count() == 1 ? r.Value(0) : nullptr;
        const bool ok = e != nullptr && ObjValDim(e) == 7 && qor::ItemString(e, 0) &&
                        qor::ItemString(e, 1) && qor::ItemString(e, 2) && qor::ItemString(e, 3) &&
                        qor::ItemTime(e, 4) && qor::ItemTime(e, 5) && qor::ItemString(e, 6);
        if (!ok) return 1;
        ObjValGrowObjVal(chunkList, e);
    }
}

int GenerateWemdbLsi(const ObjVal* chunkList, const char* lcname, const char* lcgroup,
                     FILE* stream) {
    if (chunkList == nullptr || lcname == nullptr || lcgroup == nullptr || stream == nullptr)
        return 1;
    qor::Text pretty{CreatePrettyName(&g_timeNow, lcname)};
    if (!pretty) return 1;
    Script s("wemdb.lsi");
    s.group(lcgroup);
    s.create("AUDITWEMDBGROUPCREATE", {{"/WemDbs"}, {lcgroup}, {"Group created by Tolv and Zefa"}},
             ");");
    s.object(pretty.get());
    std::vector<Arg> args{
        {std::string("/WemDbs/") + lcgroup}, {pretty.get()}, {"Created by Tolv and Zefa"}};
    for (uint32_t i = 0; i < ObjValDim(chunkList); ++i) {
        const ObjVal* e = qor::ItemList(chunkList, i);
        const char* lp = qor::ItemString(e, 0);
        const char* name = qor::ItemString(e, 1);
        if (lp == nullptr || name == nullptr) return 1;
        args.push_back({std::string(lp) + "/" + name});
    }
    s.create("AUDITWEMDBCREATE", args, ");");
    return s.write(stream);
}

int GeneratePlatformLsi(const ObjVal* platformList, const char* lpigroup, const char* lpiname,
                        const char* spigroup, const char* spiname, FILE* stream) {
    if (platformList == nullptr || lpigroup == nullptr || spigroup == nullptr || stream == nullptr)
        return 1;
    const bool production = g_zefaMode == ZEFA_PRODUCTION;
    Script s("platform.lsi");
    s.text("#Script for creating log and system platforms generated by TOLV\n");
    s.text("#Default schedule for recreated auditplatforminstnces\n");
    s.create("AUDITSCHEDULECREATE",
             {{"/Schedules", false},
              {"Never"},
              {"Doesn't ever go off"},
              {"0", false},
              {"0", false},
              {"0", false},
              {"0", false},
              {"-1", false},
              {"0", false},
              {"-1", false}},
             ")");
    s.group(spigroup);
    s.create("SYSPLATFORMINSTANCEGROUPCREATE",
             {{"/SysPlatformInstances"}, {spigroup}, {"SysPlatformGroup created by Tolv and Zefa"}},
             ");");
    s.group(lpigroup);
    s.create("AUDITPLATFORMINSTANCEGROUPCREATE",
             {{"/LogPlatformInstances"}, {lpigroup}, {"LogPlatformGroup created by Tolv and Zefa"}},
             ");");
    const char* osVersion = GetSystemPlatformPath(ZctGetProperty(g_globalProperties, "OSVersion"));
    for (uint32_t i = 0; i < ObjValDim(platformList); ++i) {
        const ObjVal* p = qor::ItemList(platformList, i);
        const char* system = qor::ItemString(p, 0);
        const char* type = qor::ItemString(p, 1);
        if (system == nullptr || type == nullptr) return 1;
        const char* path = osVersion != nullptr ? osVersion : GetSystemPlatformPath(type);
        if (path == nullptr) path = "/Platforms/Generic";
        const std::string sysName = production && spiname != nullptr ? spiname : system;
        const std::string logName = production && lpiname != nullptr ? lpiname : system;
        s.object(sysName);
        s.create("SYSPLATFORMINSTANCECREATE",
                 {{std::string("/SysPlatformInstances/") + spigroup},
                  {sysName},
                  {"SysPlatform created by Tolv and Zefa"},
                  {"/Agents/Main Server"},
                  {path},
                  {sysName}},
                 ")");
        s.object(logName);
        s.create("AUDITPLATFORMINSTANCECREATE",
                 {{std::string("/LogPlatformInstances/") + lpigroup},
                  {logName},
                  {"Log platform created by Tolv and Zefa"},
                  {"/Schedules/Never"},
                  {"0", false},
                  {std::string("/SysPlatformInstances/") + spigroup + "/" + sysName}},
                 ")");
    }
    return s.write(stream);
}

// ---------------------------------------------------------------- chunk logs

int ZefaCreateChunklog(const char* chunkPath, const char* chunkdir, const char* lpigroup,
                       const char* lpiname, ObjVal* chunkList, ObjVal* platformList) {
    ObjVal* props = qor::ZefaProperties();
    const char* toolName = ZctGetProperty(props, "ChunkTool");
    if (toolName == nullptr) toolName = "osevents";
    ZctChunkTool* tool = nullptr;
    if (ZctChunkToolCreate(toolName, props, &tool) != 0) {
        QorTrace("Zefa: ZefaCreateChunklog(): no chunk tool \"%s\"", escaped(toolName).c_str());
        return ZEFA_STEP_TOOL;
    }
    struct ToolGuard {
        ZctChunkTool* tool;
        ObjVal* props;
        ~ToolGuard() { ZctChunkToolDelete(tool, props); }
    } guard{tool, props};

    qor::UniquePtr<ObjVal> logList{_ObjValCreate()};
    if (!logList) return 2;
    qor::UniquePtr<ObjVal> toolChunks{_ObjValCreate()};
    if (!toolChunks) return 3;
    qor::UniquePtr<ObjVal> record{_ObjValCreate()};
    if (!record) return 4;

    const char* key = lpiname != nullptr ? lpiname : "SPI";
    const char* instance = ZctGetProperty(props, "SysPlatformInstance");
    if (instance == nullptr) instance = kDefaultInstance;
    if (!qor::IsSafeFileStem(instance)) {
        QorTrace("Zefa: refused SysPlatformInstance \"%s\"", escaped(instance).c_str());
        return ZEFA_STEP_INSTANCE;
    }
    // The base name is taken first: a run that finds it taken changes nothing.
    char name[kProductionName];
    ZefaCreateHashedName(&g_timeNow, name, sizeof name);
    const std::string base = fullPath(chunkPath, name);
    if (!claimBase(base)) {
        QorTrace("Zefa: ZefaCreateChunklog(): chunk log %s exists already", base.c_str());
        return ZEFA_STEP_TAKEN;
    }
    if (JxRecover(record.get(), key, instance) != 0) {
        QorTrace("Zefa: ZefaCreateChunklog(): cannot read the persistence record of %s", instance);
        removeBase(base);
        return ZEFA_STEP_PERSIST;
    }
    const TimeVal start = *JxGetLastLoggedTime(record.get());
    // A clock behind the saved window end (a run that waited for the lock
    // of a later one): nothing to collect, and the window never goes back.
    if (TimeValCmp(&start, &g_timeNow) > 0) {
        QorTrace("Zefa: ZefaCreateChunklog(): the window ends before its start");
        removeBase(base);
        return ZEFA_STEP_TAKEN;
    }
    QORTrace("Zefa: ZefaCreateChunklog(): starttime = %ld", static_cast<long>(start.seconds));
    QORTrace("Zefa: ZefaCreateChunklog(): Calling ZctChunkLogCreate() with full path <%s>",
             base.c_str());
    const int created = ZctChunkLogCreate(tool, props, base.c_str(), logList.get(),
                                          toolChunks.get(), &start, &g_timeNow);
    const ObjVal* summary = qor::ItemList(toolChunks.get(), 0);
    const char* system = qor::ItemString(summary, 0);
    const char* platform = qor::ItemString(summary, 1);
    if (created != 0 || system == nullptr || platform == nullptr) {
        QorTrace("Zefa: ZefaCreateChunklog(): the chunk tool failed (%d)", created);
        removeBase(base);
        return ZEFA_STEP_CREATE;
    }
    if (!qor::IsScriptSafe(system)) {
        QorTrace("Zefa: refused system name \"%s\"", escaped(system).c_str());
        removeBase(base);
        return ZEFA_STEP_UNSAFE;
    }

    qor::Text pretty{CreatePrettyName(&g_timeNow, system)};
    char description[kDescription];
    ZefaCreateDescription(system, description, sizeof description);
    const std::string lp =
        std::string("/LogPlatformInstances/") + lpigroup + "/" + (lpiname ? lpiname : system);
    if (!pretty || !appendChunkEntry(chunkList, lp, pretty.get(), description,
                                     std::string(name) + "0", start, g_timeNow, chunkdir)) {
        removeBase(base);
        return ZEFA_STEP_ENTRY;
    }
    if (!appendPlatform(platformList, system, platform)) {
        ObjValShrink(chunkList);
        removeBase(base);
        return ZEFA_STEP_PLATFORM;
    }
    // The window moves on once the lists name the chunk log (ZefaSaveWindow).
    ObjValUpdateTime(record.get(), 1, &g_timeNow);
    g_pending.record = std::move(record);
    g_pending.key = key;
    g_pending.instance = instance;
    g_pending.base = base;
    return 0;
}

int qor::ZefaSaveWindow() {
    if (!g_pending.record) return 0;
    const int rc =
        JxSave(g_pending.record.get(), g_pending.key.c_str(), g_pending.instance.c_str());
    if (rc != 0)
        QorTrace("Zefa: cannot save the persistence record of %s", g_pending.instance.c_str());
    g_pending = PendingWindow{};
    return rc == 0 ? 0 : ZEFA_STEP_PERSIST;
}

void qor::ZefaDropWindow(bool listed) {
    if (g_pending.record && !listed) removeBase(g_pending.base);
    g_pending = PendingWindow{};
}

int ZefaAssembleChunklogs(ObjVal* logEntries, const char* chunkPath, const char* chunkdir,
                          const char* lpigroup, ObjVal* chunkList, ObjVal* platformList) {
    const uint32_t n = ObjValDim(logEntries);
    uint32_t k = 0;
    for (uint32_t first = 0; first < n;) {
        uint32_t last = first;
        while (last + 1 < n &&
               LogTypeOfEntry(logEntries, last + 1) > LogTypeOfEntry(logEntries, last))
            ++last;
        const uint32_t end = last + 1;
        const char* system = nullptr;
        const char* platform = nullptr;
        ObjId* lastId = nullptr;
        ZctReadEntry(qor::ItemList(logEntries, last), nullptr, nullptr, &system, &lastId, nullptr,
                     nullptr, nullptr, &platform);
        if (system == nullptr || !qor::IsScriptSafe(system)) {
            // A name that cannot go into a script: its files are dropped.
            QorTrace("Zefa: refused system name \"%s\"", escaped(system ? system : "").c_str());
            for (uint32_t i = first; i < end; ++i) {
                const char* member = nullptr;
                if (ZctReadEntry(qor::ItemList(logEntries, i), nullptr, &member, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, nullptr) == 0)
                    std::remove(member);
            }
            first = end;
            continue;
        }

        const TimeVal when{g_timeNow.seconds + k++, 0};
        char name[kDemoName + 1];
        ZefaCreateHashedName(&when, name, kDemoName);
        qor::UniquePtr<ObjVal> compression{_ObjValCreate()};
        qor::UniquePtr<ObjVal> logList{_ObjValCreate()};
        if (!compression || !logList) return 1;
        ObjValGrowString(compression.get(), "compression");
        ObjValGrowString(compression.get(), "gzipfile");
        TimeVal start{UINT32_MAX, UINT32_MAX}, stop{0, 0};
        for (uint32_t i = first; i < end; ++i) {
            const char* member = nullptr;
            ObjId* id = nullptr;
            TimeVal* from = nullptr;
            TimeVal* to = nullptr;
            uint32_t records = 0;
            if (ZctReadEntry(qor::ItemList(logEntries, i), nullptr, &member, nullptr, &id, &from,
                             &to, &records, nullptr) != 0)
                return 1;
            // A member without records covers no time.
            if (records != 0 && TimeValCmp(from, &start) < 0) start = *from;
            if (records != 0 && TimeValCmp(to, &stop) > 0) stop = *to;
            char glyph[2] = {ZctMemberGlyph(id), '\0'};
            const std::string target = fullPath(chunkPath, (std::string(name) + glyph).c_str());
            if (std::rename(member, target.c_str()) != 0) {
                std::remove(target.c_str());
                if (std::rename(member, target.c_str()) != 0) {
                    QorTrace("Zefa: cannot move %s to %s", member, target.c_str());
                    return 1;
                }
            }
            ZctLoglistAddEntry(logList.get(), "Dummy Depot Name", id, target.c_str(), records, 0,
                               compression.get());
        }
        if (start.seconds == UINT32_MAX) start = stop;  // no records at all
        qor::UniquePtr<ObjId> headerId{ObjIdCreate(nullptr)};
        if (!headerId || ObjIdCpy(headerId.get(), lastId) != 0) return 1;
        ObjIdSetLast(headerId.get(), 0);
        const std::string header = fullPath(chunkPath, (std::string(name) + "0").c_str());
        if (ZctHeaderFileCreate(logList.get(), header.c_str(), &start, &stop, system, platform,
                                nullptr, headerId.get(), qor::ZefaProperties()) != 0) {
            QorTrace("Zefa: cannot write the chunk-log header %s", header.c_str());
            return 1;
        }
        qor::Text pretty{CreatePrettyName(&stop, system)};
        if (!pretty || !appendPlatform(platformList, system, platform) ||
            !appendChunkEntry(chunkList,
                              std::string("/LogPlatformInstances/") + lpigroup + "/" + system,
                              pretty.get(), "Demo chunklog created by Zefa",
                              std::string(name) + "0", start, stop, chunkdir))
            return 1;
        first = end;
    }
    return 0;
}

// ---------------------------------------------------------------- program

int Init(int argc, char** argv) {
    int step = 0;
    auto fail = [&](int k) {
        undo(k - 1);
        std::printf("%s\n", kInitMessages[k]);
        return k;
    };
    step = 1;
    if (QORMsgFileOpen(QORMsgFileFind(argc, argv, QOR_APP_ID), QOR_PRODUCT, 0) != 0)
        return fail(step);
    step = 2;
    setTimeNow();
    QORLogInit();
    SetApplicationTracingName("zefa");
    // Traces as the guiding file "tracing" asks ("zefa yes").
    SetTracing(GetRequestedTracingState());
    if (QORLogOpen(&g_loghandle, kLogFile, 1, const_cast<char*>(kLogFile), OpenLogFile, WriteToFile,
                   CloseLogFile) != 0)
        return fail(step);
    step = 3;
    FireInit();
    FDQORIOInit();
    if (ZLibStreamInit() != 0) {
        FDQORIOExit();
        FireExit();
        return fail(step);
    }
    step = 4;
    if (ZctChunkToolInit() != 0) return fail(step);
    step = 5;
    if (ZctChunkToolRegisterImpl("osevents", ZctOsEventsImplInit()) != 0) return fail(step);
    step = 6;
    if (ZctChunkToolRegisterImpl("artevents", ZctArtEventsImplInit()) != 0) return fail(step);
    step = 7;
    if (ZctChunkToolRegisterImpl("generic", ZctGenToolImplInit()) != 0) return fail(step);
    step = 8;
    g_globalProperties = _ObjValCreate();
    if (g_globalProperties == nullptr) return fail(step);
    return 0;
}

void Exit() {
    undo(8);
    ZctOsEventsImplExit();
    ZctGenToolImplExit();
    ZctArtEventsImplExit();
}

int ZefaMain(int argc, char** argv) {
    qor::UniquePtr<CmdLineParser> parser{
        CmdLineParserCreate(kOptions, static_cast<int>(std::size(kOptions)))};
    int result = Init(argc, argv) != 0 || !parser ? ZEFA_INIT : ZEFA_OK;
    if (result == ZEFA_OK && CmdLineParserParse(parser.get(), argc, argv) != 0) result = ZEFA_PARSE;

    qor::UniquePtr<ObjVal> chunkList{_ObjValCreate()};
    qor::UniquePtr<ObjVal> platformList{_ObjValCreate()};
    qor::UniquePtr<ObjVal> entries{_ObjValCreate()};
    struct Lock {
        int fd = -1;
        void reset(int f) {
            if (fd >= 0) ::close(fd);  // the lock goes with the descriptor
            fd = f;
        }
        ~Lock() { reset(-1); }
    } runLock;
    if (result == ZEFA_OK) {
        CmdLineParser* p = parser.get();
        auto value = [p](int id, const char* fallback) {
            const char* v = CmdLineParserGetCharPtrValue(p, id, 0);
            return v != nullptr ? v : fallback;
        };
        const char* lcdir = value(kLcDir, ".");
        const char* lcgroup = value(kLcGroup, "Demonstration LogCollections");
        const char* lcname = value(kLcName, "Demo LogCollection");
        const char* spigroup = value(kSpiGroup, "Demonstration SysPlatforms");
        const char* spiname = value(kSpiName, nullptr);
        const char* lpigroup = value(kLpiGroup, "Demonstration LogPlatforms");
        const char* lpiname = value(kLpiName, nullptr);
        const char* logdir = value(kLogDir, ".");
        const char* chunkdir = value(kChunkDir, "chunks");
        const char* mode = value(kMode, "demo");
        const int pairs = CmdLineParserCountValue(p, kProperties);
        for (int i = 0; i < pairs; ++i)
            ObjValGrowString(g_globalProperties, CmdLineParserGetCharPtrValue(p, kProperties, i));
        addHiddenKeys(g_globalProperties);
        g_zefaMode = std::strcmp(mode, "production") == 0 ? ZEFA_PRODUCTION : 0;
        const bool production = g_zefaMode == ZEFA_PRODUCTION;

        // Names the scripts would carry are checked before any work, so a
        // refused one leaves the chunk logs, the record and the files as they were.
        for (const char* text : {lcgroup, lcname, lpigroup, lpiname})
            if (result == ZEFA_OK && text != nullptr && !qor::IsScriptSafe(text)) {
                QorTrace("Zefa: refused to write \"%s\" into wemdb.lsi", escaped(text).c_str());
                result = ZEFA_WRITE_WEMDB;
            }
        for (const char* text : {spigroup, spiname})
            if (result == ZEFA_OK && text != nullptr && !qor::IsScriptSafe(text)) {
                QorTrace("Zefa: refused to write \"%s\" into platform.lsi", escaped(text).c_str());
                result = ZEFA_WRITE_PLATFORM;
            }

        const std::string chunkPath = fullPath(lcdir, chunkdir);
        if (result == ZEFA_OK) MakeDirectory(chunkPath.c_str());
        // One production run at a time over a collection: two at once would
        // read the same window start and deliver its records twice. The
        // second waits, then takes the window the first one left.
        if (result == ZEFA_OK && production) {
            runLock.reset(::open(fullPath(lcdir, "zefa.lock").c_str(),
                                 O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640));
            if (runLock.fd < 0 || ::flock(runLock.fd, LOCK_EX) != 0) {
                QorTrace("Zefa: cannot lock %s", fullPath(lcdir, "zefa.lock").c_str());
                result = ZEFA_CHUNKLOGS;
            } else {
                setTimeNow();
                removeAbandonedClaims(chunkPath);
            }
        }
        if (result == ZEFA_OK && !production &&
            ZctProcessDirectories(entries.get(), logdir, chunkPath.c_str(), g_globalProperties) !=
                0)
            result = ZEFA_RAWLOGS;
        if (result == ZEFA_OK) {
            const int rc =
                production ? ZefaCreateChunklog(chunkPath.c_str(), chunkdir, lpigroup, lpiname,
                                                chunkList.get(), platformList.get())
                           : ZefaAssembleChunklogs(entries.get(), chunkPath.c_str(), chunkdir,
                                                   lpigroup, chunkList.get(), platformList.get());
            if (rc != 0) result = ZEFA_CHUNKLOGS;
        }

        // Every output is written aside and replaces its file only when
        // whole; chunklog.inf and platform.lsi of production runs grow by
        // being rewritten with their old text first.
        const std::string wemdbPath = fullPath(lcdir, "wemdb.lsi");
        const std::string platformPath = fullPath(lcdir, "platform.lsi");
        const std::string infPath = fullPath(lcdir, "chunklog.inf");
        qor::ReplacingFile wemdb, platform, inf;
        if (result == ZEFA_OK && wemdb.Open(wemdbPath.c_str(), 0644) != 0) result = ZEFA_OPEN_WEMDB;
        if (result == ZEFA_OK && platform.Open(platformPath.c_str(), 0644) != 0)
            result = ZEFA_OPEN_PLATFORM;
        if (result == ZEFA_OK && inf.Open(infPath.c_str(), 0644) != 0)
            result = ZEFA_OPEN_CHUNKLOGINF;
        // Production: wemdb.lsi lists every chunk log of every run so far,
        // those of chunklog.inf before this run's.
        qor::UniquePtr<ObjVal> listed{_ObjValCreate()};
        if (result == ZEFA_OK && production && qor::FilePresent(infPath.c_str())) {
            qor::File in = qor::OpenForReading(infPath.c_str());
            if (!in) {
                result = ZEFA_OPEN_CHUNKLOGINF;
            } else if (!listed || RestoreChunklist(in.get(), listed.get()) != 0) {
                result = ZEFA_READ_CHUNKLOGINF;
            }
        }
        if (result == ZEFA_OK && production && !copyExisting(infPath, inf.stream()))
            result = ZEFA_WRITE_CHUNKLOGINF;
        if (result == ZEFA_OK && GenerateChunklogInf(chunkList.get(), inf.stream()) != 0)
            result = ZEFA_WRITE_CHUNKLOGINF;
        if (result == ZEFA_OK && production) {
            for (uint32_t i = 0; i < ObjValDim(chunkList.get()); ++i)
                ObjValGrowObjVal(listed.get(), qor::ItemList(chunkList.get(), i));
            chunkList.swap(listed);
        }
        if (result == ZEFA_OK &&
            GenerateWemdbLsi(chunkList.get(), lcname, lcgroup, wemdb.stream()) != 0)
            result = ZEFA_WRITE_WEMDB;
        if (result == ZEFA_OK && production && !copyExisting(platformPath, platform.stream()))
            result = ZEFA_WRITE_PLATFORM;
        if (result == ZEFA_OK && GeneratePlatformLsi(platformList.get(), lpigroup, lpiname,
                                                     spigroup, spiname, platform.stream()) != 0)
            result = ZEFA_WRITE_PLATFORM;
        bool infWritten = false;
        if (result == ZEFA_OK) {
            if (inf.Commit() != 0) {
                result = ZEFA_WRITE_CHUNKLOGINF;
            } else {
                infWritten = true;
            }
        }
        if (result == ZEFA_OK && wemdb.Commit() != 0) result = ZEFA_WRITE_WEMDB;
        if (result == ZEFA_OK && platform.Commit() != 0) result = ZEFA_WRITE_PLATFORM;
        // The window moves on only now that the lists name the new chunk log.
        if (result == ZEFA_OK && qor::ZefaSaveWindow() != 0) result = ZEFA_CHUNKLOGS;
        qor::ZefaDropWindow(infWritten);
    }

    chunkList.reset();
    platformList.reset();
    entries.reset();
    const bool help = result != ZEFA_INIT && CmdLineParserTestOption(parser.get(), kHelp);
    if (result != ZEFA_INIT) Exit();
    if (result != ZEFA_OK || help) std::printf("%s\n", CmdLineParserPrintUsage(parser.get()));
    parser.reset();
    if (result != ZEFA_OK) std::printf("zefa: %s\n", kExitMessages[result]);
    std::fflush(stdout);
    return result;
}

void qor::ZefaSetTestNow(uint32_t seconds) {
    g_testNow = seconds;
}
