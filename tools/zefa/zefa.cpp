/*
 * Runs the tool from command line to finished output files. Init brings up the libraries in
 * numbered steps that undo can take back from any point, and ZefaMain then carries one result code
 * through its stages, each of which runs only while that code is still ZEFA_OK. A demo run
 * collects raw logs and assembles chunk logs from them, while a production run takes a lock,
 * creates one chunk log for the current time window and adds it to what earlier runs listed. The
 * three output files are prepared completely before the first is replaced, and the window is saved
 * last. Mode, time and properties are globals shared with the other parts of the tool.
 */
#include "tools/zefa/zefa.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <initializer_list>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "tools/common/cmdparse.h"
#include "tools/common/zlibstrm.h"
#include "tools/zefa/artcreate.h"
#include "tools/zefa/gentool.h"
#include "tools/zefa/internal.h"
#include "tools/zefa/util.h"
#include "tools/zefa/zctconf.h"
#include "tools/zefa/zctimpl.h"
#include "tools/zefa/zcttool.h"
#include "tools/zefa/zklcreate.h"

using qor::zefa::escaped;
using qor::zefa::fullPath;
using qor::zefa::g_globalProperties;
using qor::zefa::g_timeNow;
using qor::zefa::g_zefaMode;
using qor::zefa::removeAbandonedClaims;

namespace {

uint32_t g_testNow = 0;  // a test build's fixed time, 0 for the clock
QORLog* g_loghandle = nullptr;

constexpr const char* kLogFile = "zefa.log";

// These ids tie the rows of kOptions to the lookups in ZefaMain. The rows are not in id order, so
// an id is no index into the table.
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

// In each row the number after the id is the count of names that follow, so adding an alias means
// raising it as well.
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

// Indexed by the number of the step that failed in Init; a new step needs its message at the same
// position.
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

// Indexed by the result code of ZefaMain, so the order has to follow the ZEFA_ codes.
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

// Keys whose values never go into a chunk-log header in the clear.
constexpr const char* kHiddenKeys[] = {"SSHKeyFile"};

// Adds the keys that are missing from the comma-separated "Hide" property and keeps those the user
// gave. With no such property the result is "SSHKeyFile", and calling it again changes nothing.
void addHiddenKeys(ObjVal* properties) {
    const char* hide = ZctGetProperty(properties, "Hide");
    std::string list = hide != nullptr ? hide : "";
    for (const char* key : kHiddenKeys) {
        bool listed = false;
        size_t at = 0;
        while (!listed && at <= list.size()) {
            const size_t comma = list.find(',', at);
            // Compares whole entries, so "SSHKeyFile2" does not count as "SSHKeyFile". In
            // "Foo,SSHKeyFile" the first pass compares the three characters before the comma, the
            // second starts at 4 and takes the rest.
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

// Takes back the first done steps of Init, last one first, as later steps build on earlier ones.
// undo(4) shuts down the chunk-tool library, the stream libraries, the log and the message file,
// but unregisters no tool.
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

// Sets the run's time in whole seconds, from the clock unless a test has fixed it.
void setTimeNow() {
    TimeValGetTime(&g_timeNow);
    if (g_testNow != 0) g_timeNow.seconds = g_testNow;
    g_timeNow.microseconds = 0;
}

// Copies the whole of path (when it is there) into out: an output that grows
// from run to run is rewritten whole. False when it exists but cannot be read.
bool copyExisting(const std::string& path, FILE* out) {
    // A file that is not there yet is no error: the first run simply starts with an empty output.
    if (!qor::FilePresent(path.c_str())) return true;
    qor::File in = qor::OpenForReading(path.c_str());
    if (!in) return false;
    char buffer[1 << 14];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, in.get())) > 0)
        if (std::fwrite(buffer, 1, n, out) != n) return false;
    // fread returns 0 both at the end and on an error; only ferror tells a complete copy from a
    // broken one.
    return std::ferror(in.get()) == 0;
}

}  // namespace

namespace qor::zefa {
ObjVal* g_globalProperties = nullptr;
int g_zefaMode = 0;
TimeVal g_timeNow{};
}  // namespace qor::zefa

namespace qor {

void ZefaSetMode(int mode) {
    g_zefaMode = mode;
}

// Takes the time as given, microseconds included, where setTimeNow clears them.
void ZefaSetTimeNow(const TimeVal& now) {
    g_timeNow = now;
}

// Creates the list on first use. It stays owned by the global, so callers must not delete it, and
// a pointer kept past ZefaDropProperties or Exit is dangling.
ObjVal* ZefaProperties() {
    if (g_globalProperties == nullptr) g_globalProperties = _ObjValCreate();
    return g_globalProperties;
}

void ZefaDropProperties() {
    if (g_globalProperties != nullptr) _ObjValDelete(g_globalProperties);
    g_globalProperties = nullptr;
}

}  // namespace qor

// Returns 0, or the number of the step that failed after printing its message. The step numbers
// are shared with undo and kInitMessages, so all three must change together.
int Init(int argc, char** argv) {
    int step = 0;
    auto fail = [&](int k) {
        // Step k itself did not complete, so only the k - 1 before it are undone: a failure in
        // step 5 calls undo(4).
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
        // Step 3 starts three libraries but counts as undone when the last one fails, so the two
        // already running are stopped here; undo(2) does not reach them.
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
    // Unregisters the three tools first, so that the library no longer refers to an implementation
    // when its own exit function runs.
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
    // Declared outside the block below, so the lock is held until the function returns, well after
    // the window has been saved.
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
        // Gives the option's first value or the fallback. The two instance names fall back to
        // null, which the name checks skip.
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
        // Has to come before the chunk tools get the property list, or a hidden key could reach a
        // header in the clear.
        addHiddenKeys(g_globalProperties);
        // Only the exact word selects production; any other value, a misspelt one included, runs
        // as a demo.
        g_zefaMode = std::strcmp(mode, "production") == 0 ? ZEFA_PRODUCTION : 0;
        const bool production = g_zefaMode == ZEFA_PRODUCTION;

        // Names the scripts would carry are checked before any work, so a
        // refused one leaves the chunk logs, the record and the files as they were.
        for (const char* text : {lcgroup, lcname, lpigroup, lpiname})
            if (result == ZEFA_OK && text != nullptr && !qor::IsScriptSafe(text)) {
                QorTrace("Zefa: refused to write \"%s\" into wemdb.lsi", escaped(text).c_str());
                result = ZEFA_WRITE_WEMDB;
            }
        // The two log platform names also go to GeneratePlatformLsi, but the loop above has
        // already checked them. An earlier refusal is kept, so the first bad name decides the
        // result.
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
            // O_CLOEXEC matters for the lock: a program started from here would otherwise inherit
            // the descriptor and could hold the lock after this run has closed it. O_NOFOLLOW
            // makes the open fail if the last part of the path is a symbolic link.
            runLock.reset(::open(fullPath(lcdir, "zefa.lock").c_str(),
                                 O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640));
            if (runLock.fd < 0 || ::flock(runLock.fd, LOCK_EX) != 0) {
                QorTrace("Zefa: cannot lock %s", fullPath(lcdir, "zefa.lock").c_str());
                result = ZEFA_CHUNKLOGS;
            } else {
                // The time taken in Init may lie before the end of the run this one waited for, so
                // it is read again now that the lock is held.
                setTimeNow();
                // Done only under the lock, when no other production run is at work on this
                // collection.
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
        // Nothing is replaced until Commit, so a failure in any stage before that leaves all three
        // old files in place.
        qor::ReplacingFile wemdb, platform, inf;
        if (result == ZEFA_OK && wemdb.Open(wemdbPath.c_str(), 0644) != 0) result = ZEFA_OPEN_WEMDB;
        if (result == ZEFA_OK && platform.Open(platformPath.c_str(), 0644) != 0)
            result = ZEFA_OPEN_PLATFORM;
        if (result == ZEFA_OK && inf.Open(infPath.c_str(), 0644) != 0)
            result = ZEFA_OPEN_CHUNKLOGINF;
        // Production: wemdb.lsi lists every chunk log of every run so far,
        // those of chunklog.inf before this run's.
        qor::UniquePtr<ObjVal> listed{_ObjValCreate()};
        // Without the file this is the first production run, and listed stays empty.
        if (result == ZEFA_OK && production && qor::FilePresent(infPath.c_str())) {
            qor::File in = qor::OpenForReading(infPath.c_str());
            if (!in) {
                result = ZEFA_OPEN_CHUNKLOGINF;
            } else if (!listed || RestoreChunklist(in.get(), listed.get()) != 0) {
                result = ZEFA_READ_CHUNKLOGINF;
            }
        }
        // The old text must be in the stream before this run's entries are generated behind it.
        if (result == ZEFA_OK && production && !copyExisting(infPath, inf.stream()))
            result = ZEFA_WRITE_CHUNKLOGINF;
        // chunkList still holds this run's chunk logs only. After the swap below it would repeat
        // the entries that have just been copied as text.
        if (result == ZEFA_OK && GenerateChunklogInf(chunkList.get(), inf.stream()) != 0)
            result = ZEFA_WRITE_CHUNKLOGINF;
        if (result == ZEFA_OK && production) {
            // With two chunk logs restored and one new, listed ends up with three, old ones first.
            // The swap makes that the list for wemdb.lsi, while chunklog.inf got two as old text
            // and one as new.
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
            // chunklog.inf goes first because it is the record that the next production run
            // restores its list from. If this fails, neither of the others is replaced.
            if (inf.Commit() != 0) {
                result = ZEFA_WRITE_CHUNKLOGINF;
            } else {
                // Kept apart from result, which a later commit may still turn into an error
                // although chunklog.inf already names the new chunk log.
                infWritten = true;
            }
        }
        if (result == ZEFA_OK && wemdb.Commit() != 0) result = ZEFA_WRITE_WEMDB;
        if (result == ZEFA_OK && platform.Commit() != 0) result = ZEFA_WRITE_PLATFORM;
        // The window moves on only now that the lists name the new chunk log.
        if (result == ZEFA_OK && qor::ZefaSaveWindow() != 0) result = ZEFA_CHUNKLOGS;
        // Runs whatever the result is, and passes on whether chunklog.inf was replaced.
        qor::ZefaDropWindow(infWritten);
    }

    // The value lists are released while the libraries are still up, before Exit shuts them down.
    chunkList.reset();
    platformList.reset();
    entries.reset();
    const bool help = result != ZEFA_INIT && CmdLineParserTestOption(parser.get(), kHelp);
    // When Init fails it has already undone its own steps, so Exit must not undo them a second
    // time.
    if (result != ZEFA_INIT) Exit();
    if (result != ZEFA_OK || help) std::printf("%s\n", CmdLineParserPrintUsage(parser.get()));
    // Only now, since both the help test and the usage text above still need the parser.
    parser.reset();
    if (result != ZEFA_OK) std::printf("zefa: %s\n", kExitMessages[result]);
    std::fflush(stdout);
    return result;
}

// Takes effect the next time setTimeNow runs, in Init or once a production run has its lock, so
// tests call it before ZefaMain. 0 goes back to the clock.
void qor::ZefaSetTestNow(uint32_t seconds) {
    g_testNow = seconds;
}
