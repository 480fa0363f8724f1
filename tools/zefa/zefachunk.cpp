// Zefa's chunk logs: one from the chunk tool for the window since the last
// production run, or the demo conversion's cut into runs.
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "foundation/runtime/qorown.h"
#include "foundation/runtime/qortrace.h"
#include "foundation/store/fire.h"
#include "tools/zefa/internal.h"
#include "tools/zefa/util.h"
#include "tools/zefa/zctimpl.h"
#include "tools/zefa/zcttool.h"
#include "tools/zefa/zefa.h"

using qor::zefa::escaped;
using qor::zefa::fullPath;
using qor::zefa::g_timeNow;

namespace {

constexpr const char* kDefaultInstance = "1.2.4.20";
// A chunk log is a set of files named base plus one of these glyphs, "0" being the header.
// claimBase and removeBase both walk this text, so a member file with a glyph that is not in it
// would be neither noticed nor removed.
constexpr const char* kAllGlyphs = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-";
constexpr size_t kProductionName = 128;
// The largest 32-bit time needs 7 base-36 glyphs, so 8 bytes hold any name with its terminator.
constexpr size_t kDemoName = 8;
// With this size a system name longer than 64 characters gets the description "error".
constexpr size_t kDescription = 80;

// A chunk entry: log platform path, pretty name, description, header file
// name, start, end, chunkdir.
bool appendChunkEntry(ObjVal* chunkList, const std::string& lpPath, const char* pretty,
                      const char* description, const std::string& header, const TimeVal& start,
                      const TimeVal& end, const char* chunkdir) {
    // The entry joins the list before it is filled, so on false a partly filled one may be left in
    // chunkList.
    ObjVal* e = ObjValExpand(chunkList);
    if (e == nullptr) return false;
    ObjValGrowString(e, lpPath.c_str());
    ObjValGrowString(e, pretty);
    ObjValGrowString(e, description);
    ObjValGrowString(e, header.c_str());
    ObjValGrowTime(e, &start);
    ObjValGrowTime(e, &end);
    ObjValGrowString(e, chunkdir);
    // The results of the single additions are not looked at; one that added nothing shows up here
    // as a count below 7.
    return ObjValDim(e) == 7;
}

bool appendPlatform(ObjVal* platformList, const char* system, const char* platform) {
    ObjVal* p = ObjValExpand(platformList);
    if (p == nullptr) return false;
    ObjValGrowString(p, system);
    ObjValGrowString(p, platform);
    return ObjValDim(p) == 2;
}

// Takes the base name for this run: false when any file of it is there
// already (another run in the same second).
bool claimBase(const std::string& base) {
    // lstat does not follow links, so even a symbolic link to nowhere makes the name count as
    // taken.
    struct stat st {};
    for (const char* g = kAllGlyphs; *g != '\0'; ++g)
        if (::lstat((base + *g).c_str(), &st) == 0) return false;
    // The header writer writes "<header>.tmp" and renames it: made here first,
    // exclusively, it is the claim.
    const int fd = ::open((base + "0.tmp").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    // A missing or unwritable folder ends here too, and the caller reports it as a taken name.
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// Removes every file the base can have, and the claim itself. Missing files are ignored, so it
// works at any stage of a run. Call it only for a base this run has claimed or for an abandoned
// one; otherwise it deletes another run's chunk log.
void removeBase(const std::string& base) {
    for (const char* g = kAllGlyphs; *g != '\0'; ++g) std::remove((base + *g).c_str());
    std::remove((base + "0.tmp").c_str());
}

// The window end of this production run, saved only once chunklog.inf and
// wemdb.lsi list the new chunk log: a run that fails or is killed before
// then leaves the window where it was, never past a chunk log no list names.
struct PendingWindow {
    // A non-null record is what marks a window as pending; the other fields mean nothing without
    // it.
    qor::UniquePtr<ObjVal> record;
    // key and instance say where the record is saved, and base says which files to remove if the
    // run fails first.
    std::string key, instance, base;
};
// Filled as the last step of ZefaCreateChunklog and emptied by ZefaSaveWindow or ZefaDropWindow.
// There is one slot, so each production chunk log must be settled before the next is made.
PendingWindow g_pending;

}  // namespace

// A claim is still there only if the header was never renamed into place, so a leftover "0.tmp"
// marks an unfinished chunk log. The claim of a run still at work looks the same, so this may be
// called only while no other run uses the folder. A folder that cannot be opened is passed over.
void qor::zefa::removeAbandonedClaims(const std::string& chunkPath) {
    DIR* dir = ::opendir(chunkPath.c_str());
    if (dir == nullptr) return;
    // Names are gathered first and the files removed after closedir, so the folder does not change
    // while it is being read.
    std::vector<std::string> bases;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        // "KFTW6I0.tmp" gives the base "KFTW6I". A file called just "0.tmp" is left alone, since
        // its base would be empty.
        if (name.size() > 5 && name.compare(name.size() - 5, 5, "0.tmp") == 0)
            bases.push_back(fullPath(chunkPath.c_str(), name.substr(0, name.size() - 5).c_str()));
    }
    ::closedir(dir);
    for (const std::string& base : bases) {
        QorTrace("Zefa: removing the chunk log %s of a run that did not finish", base.c_str());
        removeBase(base);
    }
}

// Claims a base name, reads the last window end, lets the tool write the files and then adds one
// entry to each list. After the claim, each failure removes the files again and leaves the saved
// window untouched, so the next run covers the same time. On success the new window end is only
// held in g_pending, and the caller has to finish with ZefaSaveWindow or ZefaDropWindow.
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
    // Hands the tool back on every return below. It is declared before the lists, so they are
    // destroyed first.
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

    // Each log platform name has its own record and so its own window; runs without a name share
    // the one under "SPI".
    const char* key = lpiname != nullptr ? lpiname : "SPI";
    const char* instance = ZctGetProperty(props, "SysPlatformInstance");
    if (instance == nullptr) instance = kDefaultInstance;
    // The instance ends up in a table file name. It is checked before the claim, so this return
    // has nothing to clean up.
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
    // Copied by value, because the same item of the record is overwritten further down. A key used
    // for the first time has 0 here, so its first window reaches back to the epoch.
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
    // The first item the tool adds is a summary that starts with the system name and the platform
    // name.
    const ObjVal* summary = qor::ItemList(toolChunks.get(), 0);
    const char* system = qor::ItemString(summary, 0);
    const char* platform = qor::ItemString(summary, 1);
    // A tool that reports success but leaves out either name counts as failed too.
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
    // With lpigroup "G", system "h" and no lpiname this gives "/LogPlatformInstances/G/h".
    const std::string lp =
        std::string("/LogPlatformInstances/") + lpigroup + "/" + (lpiname ? lpiname : system);
    if (!pretty || !appendChunkEntry(chunkList, lp, pretty.get(), description,
                                     std::string(name) + "0", start, g_timeNow, chunkdir)) {
        removeBase(base);
        return ZEFA_STEP_ENTRY;
    }
    if (!appendPlatform(platformList, system, platform)) {
        // Takes back the chunk entry added just above, so the list does not name files that are
        // about to be removed.
        ObjValShrink(chunkList);
        removeBase(base);
        return ZEFA_STEP_PLATFORM;
    }
    // The window moves on once the lists name the chunk log (ZefaSaveWindow).
    ObjValUpdateTime(record.get(), 1, &g_timeNow);
    // From here on the pending window answers for the files, and this function no longer removes
    // them.
    g_pending.record = std::move(record);
    g_pending.key = key;
    g_pending.instance = instance;
    g_pending.base = base;
    return 0;
}

int qor::ZefaSaveWindow() {
    // With nothing pending this is a success, so a run that made no production chunk log may call
    // it as well.
    if (!g_pending.record) return 0;
    const int rc =
        JxSave(g_pending.record.get(), g_pending.key.c_str(), g_pending.instance.c_str());
    if (rc != 0)
        QorTrace("Zefa: cannot save the persistence record of %s", g_pending.instance.c_str());
    // Cleared even when the save failed: the lists already name the files, and a later
    // ZefaDropWindow must not remove them. The old window end then stays in force for the next
    // run.
    g_pending = PendingWindow{};
    return rc == 0 ? 0 : ZEFA_STEP_PERSIST;
}

void qor::ZefaDropWindow(bool listed) {
    // After ZefaSaveWindow the record is null, so a late call removes nothing.
    if (g_pending.record && !listed) removeBase(g_pending.base);
    g_pending = PendingWindow{};
}

// Log types 1, 2, 3, 1, 2 make two chunk logs, {1, 2, 3} and {1, 2}, named after timeNow and
// timeNow + 1. For each run the member files are moved to their final names, the header is written
// over them, and both lists get an entry. An empty logEntries gives 0 and adds nothing.
int ZefaAssembleChunklogs(ObjVal* logEntries, const char* chunkPath, const char* chunkdir,
                          const char* lpigroup, ObjVal* chunkList, ObjVal* platformList) {
    const uint32_t n = ObjValDim(logEntries);
    uint32_t k = 0;
    for (uint32_t first = 0; first < n;) {
        uint32_t last = first;
        // The comparison is strict, so a repeated type opens a new run. Member files differ only
        // in a glyph taken from their id, and two of the same type in one run would compete for
        // one name.
        while (last + 1 < n &&
               LogTypeOfEntry(logEntries, last + 1) > LogTypeOfEntry(logEntries, last))
            ++last;
        const uint32_t end = last + 1;
        const char* system = nullptr;
        const char* platform = nullptr;
        ObjId* lastId = nullptr;
        // System, platform and the id for the header are taken from the last entry and stand for
        // the whole run.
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
            // k has not moved yet, so a refused run leaves no gap in the base names.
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
        // Starts with the widest reversed range, so the first member that has records replaces
        // both ends.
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
                // Whatever occupies the target is removed and the move tried once more; a second
                // failure ends the conversion.
                std::remove(target.c_str());
                if (std::rename(member, target.c_str()) != 0) {
                    QorTrace("Zefa: cannot move %s to %s", member, target.c_str());
                    return 1;
                }
            }
            // The list gets the new path, since the file is no longer at member.
            ZctLoglistAddEntry(logList.get(), "Dummy Depot Name", id, target.c_str(), records, 0,
                               compression.get());
        }
        // stop is still {0, 0} in this case, so the header gets an empty range at the epoch.
        if (start.seconds == UINT32_MAX) start = stop;  // no records at all
        qor::UniquePtr<ObjId> headerId{ObjIdCreate(nullptr)};
        // Works on a copy, because lastId still belongs to the log entry and its last component is
        // that entry's log type. In the header's id that component becomes 0.
        if (!headerId || ObjIdCpy(headerId.get(), lastId) != 0) return 1;
        ObjIdSetLast(headerId.get(), 0);
        const std::string header = fullPath(chunkPath, (std::string(name) + "0").c_str());
        if (ZctHeaderFileCreate(logList.get(), header.c_str(), &start, &stop, system, platform,
                                nullptr, headerId.get(), qor::ZefaProperties()) != 0) {
            QorTrace("Zefa: cannot write the chunk-log header %s", header.c_str());
            return 1;
        }
        // Named after the end of the records, whereas the production chunk log is named after the
        // time of the run.
        qor::Text pretty{CreatePrettyName(&stop, system)};
        // Each run adds a platform row of its own, so a host with two runs is in platformList
        // twice.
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
