/*
 * Turns a host's login records and audit trail into members of a chunk log. ZklChunklogCreate
 * handles one time window: it writes base + "1" and base + "2", then the header base + "0".
 * ZctProcessDirectories instead converts the raw files of a directory into separately named
 * members. Both first build a ZklContext, whose users pointer is borrowed from a list that must
 * outlive the dumps, and pass it to DumpUtmpLog or DumpAuditLog. On a result other than
 * ZKL_DUMP_OK the first removes the members written so far, while the second drops that one file
 * and goes on.
 */
#include "tools/zefa/zklcreate.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/runtime/qorlog.h"
#include "foundation/runtime/qortrace.h"
#include "foundation/values/objvalascii.h"
#include "tools/common/deadrun.h"
#include "tools/common/zipstrm.h"
#include "tools/zefa/util.h"
#include "tools/zefa/zctimpl.h"
#include "tools/zefa/zcttool.h"

namespace {

constexpr int kAudience = 4;
constexpr const char* kPlatform = "Solaris";
constexpr const char* kUnavailable = "Unavailable";
// The position is the Solaris type number that LogType looks up, so 3 is OLD_TIME, 4 is NEW_TIME
// and 7 is USER_PROCESS. Reordering the list would mislabel records.
constexpr const char* kTypeNames[] = {
    "EMPTY",        "RUN_LVL",       "BOOT_TIME",    "OLD_TIME",     "NEW_TIME",
    "INIT_PROCESS", "LOGIN_PROCESS", "USER_PROCESS", "DEAD_PROCESS", "ACCOUNTING"};

// Filled by position, so the order here has to follow the members of ZctChunkToolImpl.
const ZctChunkToolImpl kTable = {ZctOsEventsCreate, ZctOsEventsDelete, ZklChunklogCreate,
                                 ZctOsEventsHandleLogItem, ZctOsEventsReconfigure};

// The view points into the caller's buffer and holds until that buffer is used again. The longest
// value, "-2147483648", takes 11 of the 16 characters, so to_chars cannot run out of room.
std::string_view decimal(int32_t v, char (&buffer)[16]) {
    return std::string_view(
        buffer, static_cast<size_t>(std::to_chars(buffer, buffer + sizeof buffer, v).ptr - buffer));
}

std::string hostName() {
    // The zeroed array is one byte longer than the length passed on, so the name stays terminated
    // even when gethostname cuts it short without writing a zero.
    char host[258] = {};
    if (::gethostname(host, sizeof host - 1) != 0) return "";
    return host;
}

// The file name of path up to its first ".".
std::string hostPart(const char* path) {
    std::string dir, name;
    SplitPath(path, &dir, &name);
    // "ws1.utmp" gives "ws1" and a name without a dot is returned whole. ".utmp" gives "", which
    // DumpUtmpLog reports as ZKL_DUMP_BADNAME.
    return name.substr(0, name.find('.'));
}

// Writes two key and value pairs that tell a reader how to open the member. Clearing first lets
// one object serve several dumps in turn without the pairs piling up.
void fillCompression(ObjVal* compression) {
    if (compression == nullptr) return;
    ObjValClear(compression);
    for (const char* s : {"compression", "gzipfile", "decompressionmode", "rb"})
        ObjValGrowString(compression, s);
}

void logDumpFailed(const std::string& path) {
    QOR_LOG(OSEVENTS_LOG_MODULE, OSEVENTS_VERSION, kAudience, 16, 30,
            ID_LOG_OSEVENTS_DUMP_FAILED_LNG7, path.c_str());
}

// Appends one member to the log list; false when it cannot be.
bool addMember(ObjVal* logList, const std::string& depot, const char* id, const std::string& path,
               uint32_t count, const ObjVal* compression) {
    // A null id ends the test here, before the log list is touched.
    qor::UniquePtr<ObjId> oid{ObjIdCreate(id)};
    return oid && ZctLoglistAddEntry(logList, depot.c_str(), oid.get(), path.c_str(), count, 0,
                                     compression) == 0;
}

}  // namespace

const ZctChunkToolImpl* ZctOsEventsImplInit() {
    return &kTable;
}

void ZctOsEventsImplExit() {}

int ZctOsEventsCreate(ObjVal*, ObjVal*) {
    return 0;
}

int ZctOsEventsDelete(ObjVal*, ObjVal*) {
    return 0;
}

int ZctOsEventsHandleLogItem(ObjVal*, ObjVal*) {
    return 0;
}

int ZctOsEventsReconfigure(ObjVal*, ObjVal*) {
    return 0;
}

ZklUserList* CreateUserList(const qor::SunSettings& settings) {
    auto* users = new ZklUserList;
    if (qor::SunReadAccounts(settings, &users->accounts) != 0) {
        delete users;
        return nullptr;
    }
    // Assignment lets a later account replace an earlier one of the same name. With alice as 1001
    // and then 1002, getUid gives 1002, while accounts keeps both and GetUserName still finds
    // alice for 1001.
    for (const auto& [name, uid] : users->accounts) users->uids[name] = uid;
    return users;
}

void DeleteUserList(ZklUserList* users) {
    delete users;
}

int32_t getUid(const ZklUserList* users, const char* name) {
    // A missing list is answered like an unknown name, so a dump can run without the password
    // database and write "Unavailable" for the uid.
    if (users == nullptr || name == nullptr) return -1;
    const auto it = users->uids.find(name);
    return it != users->uids.end() ? it->second : -1;
}

// Searches from the back so that the last account read with a uid wins. The pointer returned
// belongs to the list and ends with it, except for the constant "Unavailable".
const char* GetUserName(const ZklUserList* users, int32_t uid) {
    if (users != nullptr)
        for (auto it = users->accounts.rbegin(); it != users->accounts.rend(); ++it)
            if (it->second == uid) return it->first.c_str();
    return kUnavailable;
}

// "/var/adm/wtmpx" splits into "/var/adm/" and "wtmpx". Without a slash the directory is empty,
// after a trailing slash the name is empty, and a null path gives two empty strings.
void SplitPath(const char* path, std::string* directory, std::string* name) {
    const std::string p = path != nullptr ? path : "";
    const size_t slash = p.rfind('/');
    *directory = slash == std::string::npos ? "" : p.substr(0, slash + 1);
    *name = slash == std::string::npos ? p : p.substr(slash + 1);
}

bool getEvpliName(const char* path, std::string* name) {
    std::string dir, file;
    SplitPath(path, &dir, &file);
    const size_t first = file.find('.');
    // The second search runs only if there was a first dot, because npos + 1 would wrap to 0 and
    // start over. "x.y.host.dom" yields "host.dom"; with fewer than two dots *name is left as it
    // was.
    const size_t second = first == std::string::npos ? first : file.find('.', first + 1);
    if (second == std::string::npos) return false;
    *name = file.substr(second + 1);
    return true;
}

int IsALogFile(const char* name) {
    // The test runs from the first dot, so "a.b.utmp" is compared as ".b.utmp" and refused.
    // ".utmp" does pass although it has no host part, and ZctProcessDirectories sorts it out
    // later.
    const char* dot = name != nullptr ? std::strchr(name, '.') : nullptr;
    if (dot == nullptr) return 0;
    if (std::strcmp(dot, ".utmp") == 0) return 1;
    if (std::strcmp(dot, ".trail") == 0) return 2;
    return 0;
}

bool LogFileSort(const std::string& a, const std::string& b) {
    // Compares the host parts, not the whole names: "a.utmp" goes before "a-b.utmp", although "-"
    // sorts before "." in a plain strcmp.
    const int byHost =
        std::strcmp(a.substr(0, a.find('.')).c_str(), b.substr(0, b.find('.')).c_str());
    if (byHost != 0) return byHost < 0;
    return IsALogFile(a.c_str()) < IsALogFile(b.c_str());
}

const char* GetPath(const ObjVal* properties, const char* key, int index) {
    // A property that is set wins over the default. An index such as -1 has no default and gives
    // null, which lets the caller try a second key.
    if (const char* v = ZctGetProperty(properties, key)) return v;
    // The built-in defaults of "Unix Wtmp Log" and "Unix Wtmpx Log": Zefa does
    // not read an agent's configuration table (reading it would create one in
    // the working folder).
    if (index == 12) return "/var/adm/wtmp";
    if (index == 13) return "/var/adm/wtmpx";
    return nullptr;
}

std::string ZctCreateFullPath(const std::string& directory, const std::string& name) {
    if (directory.empty()) return name;
    return directory.back() == '/' ? directory + name : directory + "/" + name;
}

std::string LogType(int type) {
    if (type >= 0 && type < static_cast<int>(std::size(kTypeNames))) return kTypeNames[type];
    return std::to_string(type);
}

int DumpUtmpLog(const ZklContext& context, const char* wtmpxPath, const char* memberPath,
                const TimeVal* from, const TimeVal* to, ObjVal* entry, uint32_t* count,
                const char* /*name*/, ObjVal* compression, int demo) {
    // Cleared before the first early return, so that a caller's old value does not pass for a
    // count.
    if (count != nullptr) *count = 0;
    if (wtmpxPath == nullptr || memberPath == nullptr || from == nullptr || to == nullptr)
        return ZKL_DUMP_NOSTREAM;
    // This name goes into the log entry, not into the records, which carry the host stored in the
    // source.
    std::string system = context.hostName;
    if (demo) {
        QORTrace("OSEvents: DumpUtmpLog(): logname = %s", wtmpxPath);
        system = hostPart(wtmpxPath);
        if (system.empty()) {
            QORTrace("OSEvents: DumpUtmpLog(): Invalid filename: %s", wtmpxPath);
            return ZKL_DUMP_BADNAME;
        }
        QORTrace("OSEvents: DumpUtmpLog(): evpliName = %s", system.c_str());
    }
    // The member is opened before the source is looked at. A source that does not exist therefore
    // still leaves a valid member with no records.
    ZipStream* stream = ZipStreamOpen("gzipfile", "wb", memberPath);
    if (stream == nullptr) return ZKL_DUMP_NOSTREAM;
    fillCompression(compression);

    int rc = ZKL_DUMP_OK;
    uint32_t n = 0;
    TimeVal first{}, last{};
    std::unique_ptr<qor::UtmpxSource> source = qor::MakeUtmpxSource(context.settings);
    // Three outcomes: unreadable fails the dump, selected reads the records, and a result that is
    // neither falls through with ZKL_DUMP_OK and a count of 0.
    const int selected = source->Select(wtmpxPath);
    if (selected == qor::UTMPX_UNREADABLE) {
        QORTrace("OSEvents: DumpUtmpLog(): cannot read %s", wtmpxPath);
        rc = ZKL_DUMP_UNREADABLE;
    } else if (selected == qor::UTMPX_SELECTED) {
        // Records are written as text straight from the fields (the hot path).
        qor::ValueText index, data;
        qor::LoginRecord r;
        char number[16];
        while (source->Next(&r)) {
            if (r.seconds < from->seconds) continue;
            // Only whole seconds are compared, and the first record at or past the end stops the
            // reading. With an end of 400, a record of second 250 stored after one of 400 is not
            // reached.
            if (r.seconds >= to->seconds) break;
            index.clear();
            index.open().addUInt(n).close();
            data.clear();
            data.open().openList();
            data.addString(LogType(r.type));
            // An empty user skips the lookup, so it cannot match an account whose name is empty.
            const int32_t uid = r.user.empty() ? -1 : getUid(context.users, r.user.c_str());
            data.addString(r.user.empty() ? kUnavailable : r.user);
            // The buffer is used again for the pid below, so this view must be used up within the
            // statement.
            data.addString(uid == -1 ? std::string_view(kUnavailable) : decimal(uid, number));
            data.addString(r.id).addString(r.line);
            data.addString(decimal(r.pid, number));
            // The stored length counts the terminating zero: "ws1" has length 4 and keeps 3
            // characters. Testing for 0 and below first keeps a negative value out of the unsigned
            // arithmetic, and min holds the result within the text read.
            const size_t hostLength =
                r.hostLength <= 0 ? 0 : std::min<size_t>(r.hostLength - 1, r.host.size());
            data.addString(std::string_view(r.host).substr(0, hostLength));
            data.addInt(r.exitStatus);
            // Keeps the fraction below one second without carrying into the seconds: 1000005
            // becomes 5.
            const TimeVal t{r.seconds, r.microseconds % 1000000};
            data.addTime(t).close().close();
            if (qor::WriteMemberRecord(stream, index.text(), data.text()) != 0) {
                rc = ZKL_DUMP_WRITE;
                break;
            }
            // Runs after the write succeeded, so first, last and n describe records that are in
            // the member, and the indexes run from 0 without gaps.
            if (n == 0) first = t;
            last = t;
            ++n;
        }
        // Next returning false may mean the end or a read error, and Failed tells them apart. An
        // earlier write error keeps its own code.
        if (rc == ZKL_DUMP_OK && source->Failed()) rc = ZKL_DUMP_UNREADABLE;
    }
    source.reset();
    // The close stands first in the condition so that it runs whatever rc is, and its failure does
    // not hide an earlier one. It also comes before the entry is filled, so a member that failed
    // to close gets no entry.
    if (ZipStreamClose(stream) != 0 && rc == ZKL_DUMP_OK) rc = ZKL_DUMP_CLOSE;
    if (count != nullptr) *count = n;
    if (rc == ZKL_DUMP_OK && entry != nullptr) {
        qor::UniquePtr<ObjId> id{ObjIdCreate(OSEVENTS_LOGIN_ID)};
        ZctFillEntry(wtmpxPath, memberPath, system.c_str(), id.get(), &first, &last, n, kPlatform,
                     entry);
    }
    return rc;
}

int ZklChunklogCreate(ObjVal* /*state*/, ObjVal* properties, const char* basePath, ObjVal* logList,
                      ObjVal* chunkList, const TimeVal* from, const TimeVal* to) {
    if (properties == nullptr || basePath == nullptr || logList == nullptr || from == nullptr ||
        to == nullptr)
        return ZKL_HEADER_CANNOTCREATE;
    // Set before the work starts, so the caller finds it in properties even when a member fails
    // later.
    ZctSetProperty(properties, "ozk7", "1");
    ZklContext context;
    context.settings = qor::SunSettingsFrom(properties);
    context.hostName = hostName();

    // The depot name of every member: the depot descriptor in the text form.
    qor::UniquePtr<ObjVal> depotEntry{_ObjValCreate()};
    if (!depotEntry) return ZKL_HEADER_CANNOTCREATE;
    ZctFillDepotEntry(properties, to, context.hostName.c_str(), depotEntry.get());
    // Copied at once into a string, because ObjValToString hands out a shared text buffer that a
    // further call reuses.
    const std::string depot = ObjValToString(depotEntry.get());

    // Production goes on without the list, at the price of "Unavailable" uids in the login
    // records. ZctProcessDirectories stops with 3 instead.
    qor::UniquePtr<ZklUserList> users{CreateUserList(context.settings)};
    if (!users) QORTrace("OSEvents: ZklChunklogCreate(): cannot read the password database");
    context.users = users.get();
    qor::UniquePtr<ObjVal> compression{_ObjValCreate()};
    const std::string base = basePath;
    std::vector<std::string> written;
    bool failed = false;

    // Login records.
    const char* wtmpx = GetPath(properties, "SunWtmpLog", -1);
    // Two keys are tried before the built-in "/var/adm/wtmpx" of index 13, so the path is not null
    // from here on.
    if (wtmpx == nullptr) wtmpx = GetPath(properties, "Unix Wtmp Log", 13);
    const std::string logins = base + "1";
    uint32_t count = 0;
    int rc = DumpUtmpLog(context, wtmpx, logins.c_str(), from, to, nullptr, &count, nullptr,
                         compression.get(), 0);
    // Noted before the result is judged, so that a half-written member is removed too.
    written.push_back(logins);
    failed = rc != ZKL_DUMP_OK ||
             !addMember(logList, depot, OSEVENTS_LOGIN_ID, logins, count, compression.get());
    if (rc != ZKL_DUMP_OK) QORTrace("OSEvents: ZklChunklogCreate(): login records failed: %d", rc);

    // Audit trail.
    if (!failed) {
        std::string audit;
        bool configuredFolder = true;
        if (const char* configured = ZctGetProperty(properties, "SunAuditLog")) {
            audit = configured;
        } else {
            const int found = qor::SunAuditDirectory(context.settings, &audit);
            if (found != 0) {
                QORTrace(
                    "OSEvents: ZklChunklogCreate(): Could not find name of directory in which "
                    "audit files are located, rc = %d",
                    found);
                audit = "/var/audit/";
                configuredFolder = false;
            } else if (audit.back() != '/') {
                // DumpAuditLog reads what follows the last slash as a file-name prefix. Without
                // this slash the last folder of the path would be taken for one.
                audit += '/';
            }
        }
        // A configured audit folder that is missing (not mounted yet) fails
        // the member: taken as "no audit data" the window would move past
        // records that appear once the folder is back.
        const std::string folder = audit.substr(0, audit.rfind('/') + 1);
        struct stat st {};
        // A property without a slash gives npos, and npos + 1 wraps to 0, so folder is empty and
        // there is nothing to check. The built-in folder is not checked either: a host without it
        // gets an empty audit member.
        if (configuredFolder && !folder.empty() &&
            (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
            QORTrace("OSEvents: ZklChunklogCreate(): the audit folder %s is missing",
                     folder.c_str());
            for (const std::string& w : written) std::remove(w.c_str());
            return ZKL_MEMBER_FAILED;
        }
        QORTrace("OSEvents: ZklChunklogCreate(): Using \"%s\" to find the audit log(s)",
                 audit.c_str());
        const std::string trail = base + "2";
        rc = DumpAuditLog(context, audit.c_str(), trail.c_str(), from, to, 0, 0, nullptr, &count,
                          compression.get());
        written.push_back(trail);
        failed = rc != ZKL_DUMP_OK ||
                 !addMember(logList, depot, OSEVENTS_AUDIT_ID, trail, count, compression.get());
    }
    if (failed) {
        for (const std::string& w : written) std::remove(w.c_str());
        return ZKL_MEMBER_FAILED;
    }

    const char* platform = ZctGetProperty(properties, "PlatformType");
    const std::string header = base + "0";
    qor::UniquePtr<ObjId> headerId{ObjIdCreate(OSEVENTS_HEADER_ID)};
    // Taken before the header is appended. Starting from an empty list, the two members give 2 and
    // the header is entered with 3.
    const uint32_t members = ObjValDim(logList);
    rc = ZctHeaderFileCreate(logList, header.c_str(), from, to, context.hostName.c_str(),
                             platform != nullptr ? platform : kPlatform, chunkList, headerId.get(),
                             properties);
    if (rc == 0)
        ZctLoglistAddEntry(logList, depot.c_str(), headerId.get(), header.c_str(), members + 1, 0,
                           nullptr);
    return rc;
}

int ZctProcessDirectories(ObjVal* entries, const char* directory, const char* chunkDirectory,
                          const ObjVal* properties) {
    if (entries == nullptr || directory == nullptr || chunkDirectory == nullptr) return 1;
    QORTrace("OSEvents: ZctProcessDirectories(): Reading directory %s", directory);
    DIR* d = ::opendir(directory);
    if (d == nullptr) {
        QOR_LOG(OSEVENTS_LOG_MODULE, OSEVENTS_VERSION, kAudience, 16, 50,
                ID_LOG_OSEVENTS_COULD_NOT_READ_DIRECTORY_LNG7, directory);
        return 1;
    }
    // The names are gathered first because readdir returns them in no fixed order, and the entries
    // have to follow LogFileSort.
    std::vector<std::string> names;
    while (const struct dirent* e = ::readdir(d)) {
        if (IsALogFile(e->d_name) == 0) continue;
        QORTrace("OSEvents: ZctProcessDirectories(): found file <%s>", e->d_name);
        names.emplace_back(e->d_name);
    }
    ::closedir(d);
    if (names.empty()) {
        QOR_LOG(OSEVENTS_LOG_MODULE, OSEVENTS_VERSION, kAudience, 4, 60,
                ID_LOG_OSEVENTS_NO_LOG_FILE_FOUND_LNG7, directory);
        return 0;
    }
    std::sort(names.begin(), names.end(), LogFileSort);

    ZklContext context;
    context.settings = qor::SunSettingsFrom(properties);
    context.hostName = hostName();
    qor::UniquePtr<ZklUserList> users{CreateUserList(context.settings)};
    if (!users || users->accounts.empty()) {
        QOR_LOG(OSEVENTS_LOG_MODULE, OSEVENTS_VERSION, kAudience, 16, 40,
                ID_LOG_OSEVENTS_CREATE_USERLIST_FAILED_LNG7);
        QORTrace("OSEvents: ZctProcessDirectories(): error = %d", 3);
        return 3;
    }
    context.users = users.get();

    // The end is exclusive, so this window takes in every 32-bit second but the last one,
    // 4294967295.
    const TimeVal from{0, 0}, to{UINT32_MAX, 0};
    qor::UniquePtr<ObjVal> compression{_ObjValCreate()};
    // Members are "zefa.<pid>.XXXXXX" until the chunk log takes them: those
    // of a run that was killed go now.
    qor::RemoveDeadRunFiles(chunkDirectory, "zefa.", '.', qor::RunFileTail::kAny);
    const std::string memberPattern = "zefa." + std::to_string(::getpid()) + ".XXXXXX";
    // These two decide the result: failed files are tolerated as long as one converts, and none
    // converted with at least one failure gives 2.
    size_t converted = 0, failures = 0;
    for (const std::string& name : names) {
        const std::string source = ZctCreateFullPath(directory, name);
        // A name without a host part is skipped: the others still convert.
        if (name.front() == '.') {
            QORTrace("OSEvents: ZctProcessDirectories(): Invalid filename: %s", source.c_str());
            logDumpFailed(source);
            ++failures;
            continue;
        }
        std::string member = ZctCreateFullPath(chunkDirectory, memberPattern);
        // mkostemp writes the final name over the X's, which is why member is built anew for each
        // file. It creates the file with mode 0600, hence the fchmod below: under a umask of 022
        // the mode becomes 0644. The dump then opens the file again by its path.
        const int fd = ::mkostemp(member.data(), O_CLOEXEC);
        if (fd < 0) {
            logDumpFailed(source);
            ++failures;
            continue;
        }
        // Readable as any member the process writes.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        (void)::fchmod(fd, 0666 & ~mask);
        ::close(fd);
        qor::UniquePtr<ObjVal> entry{_ObjValCreate()};
        uint32_t count = 0;
        const int rc = IsALogFile(name.c_str()) == 1
                           ? DumpUtmpLog(context, source.c_str(), member.c_str(), &from, &to,
                                         entry.get(), &count, name.c_str(), compression.get(), 1)
                           : DumpAuditLog(context, source.c_str(), member.c_str(), &from, &to, 0, 1,
                                          entry.get(), &count, compression.get());
        if (rc != ZKL_DUMP_OK) {
            logDumpFailed(source);
            // The file was created before the dump began, so it has to go even if the dump wrote
            // nothing.
            std::remove(member.c_str());
            ++failures;
            continue;
        }
        ObjValGrowObjVal(entries, entry.get());
        ++converted;
    }
    // Raw files there, and not one of them converted: a failure, not an
    // empty collection.
    if (converted == 0 && failures > 0) {
        QORTrace("OSEvents: ZctProcessDirectories(): none of %zu raw files converted", failures);
        return 2;
    }
    return 0;
}
