/*
 * Collects logs by running a configured program and packs the files it writes into a chunk log.
 * ZctChunklogCreate drives it: it names temporary files from the Logfile properties, passes them
 * to the program with the options and a props file, turns each collected file into a member
 * through CompressLog, and writes the header last. The props file works in both directions, since
 * values can be primed into it before the run and are read back afterwards. The result code rc
 * gates each later step, and after a failure the finished members are removed. Callers reach the
 * functions through the table from ZctGenToolImplInit.
 */
#include "tools/zefa/gentool.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "foundation/runtime/qorlog.h"
#include "foundation/runtime/qormem.h"
#include "foundation/runtime/qortrace.h"
#include "foundation/values/objvalascii.h"
#include "tools/common/properties.h"
#include "tools/common/zipstrm.h"
#include "tools/zefa/sshcall.h"
#include "tools/zefa/util.h"
#include "tools/zefa/zctimpl.h"
#include "tools/zefa/zcttool.h"

namespace {

constexpr int kAudience = 4;
constexpr size_t kBlock = 1024;
// Longest path without its terminator; buffers add one byte, and a temporary path that would be
// longer is refused, not cut.
constexpr size_t kMaxPath = 1023;
constexpr size_t kMaxSystemName = 256;
constexpr size_t kMaxTakeOver = 127;
constexpr size_t kMaxValue = 255;
constexpr const char* kDefaultInstance = "1.2.4.20";
constexpr const char* kDefaultPlatform = "NT_4.00_SP_3";
// Time zone keys copied from the props file into the log's properties when the file has them.
constexpr const char* kZoneKeys[] = {"dst_switch", "daylight_saving", "timezone", "timezone_dst",
                                     "timezone_offset"};

// The entries are positional, so their order must match the members of ZctChunkToolImpl.
const ZctChunkToolImpl kTable = {ZctGenToolCreate, ZctGenToolDelete, ZctChunklogCreate,
                                 ZctGenToolHandleLogItem, ZctGenToolReconfigure};

// Builds the keys of numbered properties, which count from 1: numbered("Logfile", 1) is Logfile1.
std::string numbered(const char* key, int n) {
    return key + std::to_string(n);
}

// The value of key in the properties file, or none.
bool fileValue(const Properties* file, const std::string& key, std::string* value,
               size_t max = kMaxValue) {
    // One byte more than the longest value, for the terminator. A missing file, a missing key and
    // a failed read all give false and leave value as it was, so callers can keep a default.
    std::vector<char> buffer(max + 1);
    if (file == nullptr || getProperty(file, key.c_str(), buffer.data(), buffer.size()) != 0)
        return false;
    *value = buffer.data();
    return true;
}

// Null counts as blank too, so a property that is not set and one made of spaces are treated
// alike.
bool blank(const char* text) {
    for (; text != nullptr && *text != '\0'; ++text)
        if (!std::isspace(static_cast<unsigned char>(*text))) return false;
    return true;
}

std::string hostName() {
    // Zero-filled and one byte larger than the size passed on, so the name is terminated even if
    // gethostname cuts it. A failed call or an empty name falls back to GENERIC.
    char host[kMaxSystemName + 1] = {};
    if (::gethostname(host, kMaxSystemName) != 0 || host[0] == '\0') return "GENERIC";
    return host;
}

// Context handed through the void pointer of the delete callback; the text it points to must
// outlive the clean-up call.
struct TempLog {
    const char* display;
};

// Called for a temporary file that could not be deleted. It just logs, so a leftover file does not
// change the result of the collection.
void logDeleteFailed(const char* path, void* arg) {
    QOR_LOG(GENTOOL_LOG_MODULE, GENTOOL_VERSION, kAudience, 4, 20,
            ID_LOG_GENTOOL_ERRORDELETINGTEMPFILE_LNG43, static_cast<TempLog*>(arg)->display, path);
}

// The argument pointers refer to the strings inside args, so args must stay unchanged until the
// job returns. Its items have to be strings, because they are read without a type check. The
// returned code tells whether the job ran, while exitStatus receives the program's own status.
int runJob(const ObjVal* properties, const char* program, const ObjVal* args, int* exitStatus) {
    std::vector<const char*> argv;
    for (uint32_t i = 0; i < ObjValDim(args); ++i)
        argv.push_back(static_cast<const char*>(ObjValQueryVal(args, i)->v.p));
    int status = 0;
    return SshRunJob(properties, &status, program, argv.data(), static_cast<int>(argv.size()),
                     exitStatus);
}

// The stem of "LogPlatformInstance": its last component.
std::string stemOf(const ObjVal* properties) {
    const char* instance = ZctGetProperty(properties, "LogPlatformInstance");
    const std::string text = instance != nullptr ? instance : kDefaultInstance;
    const size_t dot = text.rfind('.');
    return dot == std::string::npos ? text : text.substr(dot + 1);
}

}  // namespace

const ZctChunkToolImpl* ZctGenToolImplInit() {
    return &kTable;
}

void ZctGenToolImplExit() {}

// Nothing to set up: this tool keeps no state between calls, so create, delete and the log item
// handler simply report success.
int ZctGenToolCreate(ObjVal*, ObjVal*) {
    return 0;
}

int ZctGenToolDelete(ObjVal*, ObjVal*) {
    return 0;
}

int ZctGenToolHandleLogItem(ObjVal*, ObjVal*) {
    return 0;
}

// Appends Option1, Option2 and so on, then the name of the props file as the last argument.
// Counting stops at the first number that is not set, so with Option1 and Option3 just Option1 is
// passed. Entries already in the list are kept, which lets the caller put the temporary files in
// front.
int ZctFillArguments(const char* stem, const ObjVal* properties, ObjVal* list) {
    if (list == nullptr || stem == nullptr) return GENTOOL_NOARGS;
    for (int n = 1;; ++n) {
        const char* option = ZctGetProperty(properties, numbered("Option", n).c_str());
        if (option == nullptr) break;
        ObjValGrowString(list, option);
    }
    ObjValGrowString(list, (std::string(stem) + ".props").c_str());
    return 0;
}

// Opens the props file anew, so it sees what the program left there. Unlike the DateTimeFormat
// values, a zone value from the file is set without looking at what the caller configured.
void retrieveTimeZoneProperties(const char* propertiesFile, ObjVal* properties) {
    qor::UniquePtr<Properties> file{CreateProperties(propertiesFile)};
    std::string value;
    for (const char* key : kZoneKeys)
        if (fileValue(file.get(), key, &value)) ZctSetProperty(properties, key, value.c_str());
}

// Turns one collected file into a member, counting its size in blocks of 1024 bytes. Plain files
// are gzipped; files ending in .gz are moved, or copied as they are if the move fails. On success
// the compression list says gzipfile in all cases, since the member holds gzip data either way. A
// failed write leaves no partial member behind.
int CompressLog(const char* source, const char* memberPath, int, int, uint32_t* blocks,
                ObjVal* compression) {
    if (blocks != nullptr) *blocks = 0;
    if (source == nullptr || memberPath == nullptr) return COMPRESSLOG_NOSOURCE;
    uint32_t count = 0;
    const char* method = "gzipfile";
    if (endsWith(source, ".gz")) {
        QORTrace("CompressLog: %s already compressed, only move the file", source);
        struct stat st {};
        // The size is taken before the rename, after which the source path no longer exists.
        // Rename fails across file systems, for example, and the copy below then takes over.
        if (::stat(source, &st) == 0 && std::rename(source, memberPath) == 0) {
            count =
                static_cast<uint32_t>((static_cast<uint64_t>(st.st_size) + kBlock - 1) / kBlock);
            // No method means the member is already in place and the copy is skipped.
            method = nullptr;
        } else {
            method = "none";  // the data is gzip already
        }
    }
    int rc = COMPRESSLOG_OK;
    if (method != nullptr) {
        FILE* in = std::fopen(source, "rbe");
        ZipStream* out = nullptr;
        if (in == nullptr) {
            rc = COMPRESSLOG_NOSOURCE;
        } else if ((out = ZipStreamOpen(method, "wb", memberPath)) == nullptr) {
            rc = COMPRESSLOG_NOMEMBER;
        } else {
            char block[kBlock];
            for (;;) {
                const size_t n = std::fread(block, 1, sizeof block, in);
                // A short read is either the end of the file or an error, and ferror tells them
                // apart. At the end the last partial block is still written, and the next read
                // returns 0.
                if (n < sizeof block && std::ferror(in)) {
                    rc = COMPRESSLOG_READ;
                    break;
                }
                if (n == 0) break;
                if (ZipStreamWrite(out, block, n) != 0) {
                    rc = COMPRESSLOG_WRITE;
                    break;
                }
                ++count;
            }
            // Buffered data may first fail to reach the disk on close, so this result counts as
            // well. An earlier error keeps its own code.
            if (ZipStreamClose(out) != 0 && rc == COMPRESSLOG_OK) rc = COMPRESSLOG_WRITE;
        }
        if (in != nullptr) std::fclose(in);
        if (rc != COMPRESSLOG_OK) {
            // With no source the member was never opened, so whatever lies at that path is left
            // alone.
            if (rc != COMPRESSLOG_NOSOURCE) std::remove(memberPath);
            return rc;
        }
    }
    if (blocks != nullptr) *blocks = count;
    if (compression != nullptr) {
        // Cleared first because the caller reuses one list for all members; otherwise the pairs
        // would pile up.
        ObjValClear(compression);
        for (const char* s : {"compression", "gzipfile", "decompressionmode", "rb"})
            ObjValGrowString(compression, s);
    }
    return COMPRESSLOG_OK;
}

// Runs the collecting program and builds the chunk log from its output. Steps run in a fixed
// order: temporary names, arguments, job, members, header, clean-up. A failing step sets rc, the
// later ones are skipped, and control still reaches the clean-up at the end. The state argument is
// not used, and properties is changed along the way.
int ZctChunklogCreate(ObjVal* /*state*/, ObjVal* properties, const char* basePath, ObjVal* logList,
                      ObjVal* chunkList, const TimeVal* from, const TimeVal* to) {
    if (properties == nullptr || basePath == nullptr || logList == nullptr || from == nullptr ||
        to == nullptr)
        return GENTOOL_NOMEMORY;
    const char* program = ZctGetProperty(properties, "Program");
    // Used in log messages only; the program that runs is still the one in Program.
    const std::string display = ZctGetProperty(properties, "SSHKeyFile") != nullptr
                                    ? "SSH-collect mechanism"
                                    : (program != nullptr ? program : "");
    // Stays -1 if the job never reports a status, so the final message can show that.
    int exitStatus = -1;
    int rc = GENTOOL_OK;
    std::string privateDir;
    qor::UniquePtr<ObjVal> files{_ObjValCreate()};
    std::vector<std::string> members;
    const std::string stem = stemOf(properties);
    const std::string propsFile = stem + ".props";

    if (program == nullptr) {
        rc = GENTOOL_NOPROGRAM;
    } else if (!files) {
        rc = GENTOOL_NOMEMORY;
    } else if (!qor::IsSafeFileStem(stem)) {
        QorTrace("ChunkLog: refused LogPlatformInstance stem \"%s\"", stem.c_str());
        rc = GENTOOL_NOLOGFILE;
    }
    if (rc == GENTOOL_OK) ZctSetProperty(properties, "ozk7", "1");

    // The temporary files the program writes.
    std::string dir;
    for (int n = 1; rc == GENTOOL_OK; ++n) {
        const char* logfile = ZctGetProperty(properties, numbered("Logfile", n).c_str());
        if (logfile == nullptr) {
            // At least Logfile1 must be set. A gap in the later numbers simply ends the list.
            if (n == 1) rc = GENTOOL_NOLOGFILE;
            break;
        }
        // The folder is settled once, at the first Logfile, and shared by the rest.
        if (dir.empty()) {
            qor::Text base{GetTempDirectory(properties)};
            if (!base) {
                rc = GENTOOL_NOMEMORY;
                break;
            }
            dir = base.get();
            if (ZctGetProperty(properties, "ChunkDir") == nullptr) {
                // Never fixed names in a shared folder: a folder of our own.
                std::string made = dir + "zefaXXXXXX";
                // mkdtemp replaces the six X characters in place, so made holds the real name
                // afterwards. It creates the folder with access for the owner alone.
                if (::mkdtemp(made.data()) == nullptr) {
                    QorTrace("ChunkLog: cannot make a temporary folder in %s", dir.c_str());
                    rc = GENTOOL_NOMEMORY;
                    break;
                }
                privateDir = made;
                dir = made + "/";
            }
            QORTrace("ChunkLog file tmp_path %s ", dir.c_str());
        }
        std::string path;
        // An empty Logfile value keeps an empty entry in the list, so the numbers of the following
        // files do not shift. The member loop skips it later.
        if (*logfile != '\0') {
            char buffer[kMaxPath + 1];
            const int len =
                std::snprintf(buffer, sizeof buffer, "%stemp%s_%d%s", dir.c_str(), stem.c_str(),
                              n - 1, endsWith(logfile, ".gz") ? ".gz" : ".tmp");
            // snprintf returns the length it would have needed, so a cut path is noticed here
            // instead of being used.
            if (len < 0 || static_cast<size_t>(len) > kMaxPath) {
                rc = GENTOOL_NOMEMORY;
                break;
            }
            path = buffer;
        }
        ObjValGrowString(files.get(), path.c_str());
        QORTrace("ChunkLog file path %s ", path.c_str());
    }

    // The command line: temporary files, options, S.props.
    qor::UniquePtr<ObjVal> args{_ObjValCreate()};
    if (rc == GENTOOL_OK) {
        if (!args) {
            rc = GENTOOL_NOARGS;
        } else {
            ObjValAppend(args.get(), files.get());
            rc = ZctFillArguments(stem.c_str(), properties, args.get());
        }
    }

    std::string system;
    if (rc == GENTOOL_OK) {
        const char* configured = ZctGetProperty(properties, "SystemName");
        // Leading blanks are skipped, and a name of nothing but blanks falls back to the host
        // name.
        while (configured != nullptr && std::isspace(static_cast<unsigned char>(*configured)))
            ++configured;
        system = configured != nullptr && *configured != '\0'
                     ? std::string(configured).substr(0, kMaxSystemName)
                     : hostName();
        const char* control = ZctGetProperty(properties, "PropertiesControl");
        // Must happen before the job, as the program gets this file as its last argument. Failing
        // to store a value is traced and the run goes on.
        if (control != nullptr && *control != '\0') {
            qor::UniquePtr<Properties> file{CreateProperties(propsFile.c_str())};
            const char* platform = ZctGetProperty(properties, "PlatformType");
            // A value with CR or LF would add lines of its own: not primed.
            if (!file || setProperty(file.get(), "SystemName", system.c_str()) != 0)
                QorTrace("ChunkLog: SystemName not primed into %s", propsFile.c_str());
            if (platform != nullptr &&
                (!file || setProperty(file.get(), "PlatformType", platform) != 0))
                QorTrace("ChunkLog: PlatformType not primed into %s", propsFile.c_str());
        }
        const int job = runJob(properties, program, args.get(), &exitStatus);
        // Job codes are shifted by GENTOOL_JOB to keep them apart from this tool's own codes.
        if (job != RUNJOB_OK) rc = job + GENTOOL_JOB;
    }

    std::string depot;
    qor::UniquePtr<ObjId> headerId;
    qor::UniquePtr<ObjVal> compression;
    qor::UniquePtr<Properties> file;
    if (rc == GENTOOL_OK) {
        qor::UniquePtr<ObjVal> entry{_ObjValCreate()};
        if (!entry || ZctFillDepotEntry(properties, to, system.c_str(), entry.get()) != 0)
            rc = GENTOOL_NOMEMORY_DEPOT;
        else
            depot = ObjValToString(entry.get());
    }
    if (rc == GENTOOL_OK) {
        headerId.reset(ObjIdCreate(GENTOOL_HEADER_ID));
        compression.reset(_ObjValCreate());
        // Opened after the job, so it shows the values the program wrote. The file may be missing:
        // the steps below then use the configured or default values.
        file.reset(CreateProperties(propsFile.c_str()));
        if (!headerId) rc = GENTOOL_NOMEMORY_HEADERID;
        if (!compression) rc = GENTOOL_NOMEMORY_COMPRESSION;
    }
    if (rc == GENTOOL_OK && file) {
        // Keys of the program's own, unless the caller set them already.
        std::vector<qor::Property> extra;
        if (qor::PropertiesWithPrefix(file.get(), "_", &extra) == PROPERTIES_OK)
            for (const qor::Property& p : extra) {
                // Key and value are cut to 127 characters. The check uses the cut key, so of two
                // long keys that share their first 127 characters the first one stays.
                const std::string key = p.key.substr(0, kMaxTakeOver);
                if (ZctGetProperty(properties, key.c_str()) == nullptr)
                    ZctSetProperty(properties, key.c_str(),
                                   p.value.substr(0, kMaxTakeOver).c_str());
            }
    }

    // One member per collected file.
    for (uint32_t i = 0; rc == GENTOOL_OK && i < ObjValDim(files.get()); ++i) {
        // Member numbers follow the position in the list, not the count of files found. If the
        // second of three files is absent, the members are 1 and 3.
        const int n = static_cast<int>(i) + 1;
        const char* temp = static_cast<const char*>(ObjValQueryVal(files.get(), i)->v.p);
        qor::UniquePtr<ObjId> id{ObjIdCreate(GENTOOL_MEMBER_ID)};
        if (!id || ObjIdAppend(id.get(), n) != 0) {
            rc = GENTOOL_NOMEMORY_MEMBERID;
            break;
        }
        char member[kMaxPath + 2];
        if (ZctReturnRealName(basePath, id.get(), member, sizeof member) == nullptr) {
            rc = GENTOOL_NOMEMORY_MEMBERID;
            break;
        }
        // A file the program did not write is no error and just yields no member. Any other access
        // problem goes on to CompressLog and is reported as a failure. errno is read only after
        // access has failed.
        const bool absent = *temp == '\0' || (::access(temp, F_OK) != 0 && errno == ENOENT);
        uint32_t blocks = 0;
        const int made = absent ? COMPRESSLOG_NOSOURCE
                                : CompressLog(temp, member, 0, 0, &blocks, compression.get());
        std::string encoding;
        // Done for absent files as well, so the encoding numbers stay in step with the Logfile
        // numbers.
        if (fileValue(file.get(), numbered("encoding", n), &encoding))
            ZctAppendProperty(properties, numbered("encoding", n).c_str(), encoding.c_str());
        if (made == COMPRESSLOG_OK) {
            // Recorded only once it is complete, for removal if a later step fails; CompressLog
            // removes its own partial file.
            members.push_back(member);
            ZctLoglistAddEntry(logList, depot.c_str(), id.get(), member, blocks, 0,
                               compression.get());
        } else if (!absent) {
            QorTrace("ChunkLog: collected file %s not compressed: %d", temp, made);
            rc = GENTOOL_MEMBER_FAILED;
        }
    }

    if (rc == GENTOOL_OK) {
        for (uint32_t i = 0; i < ObjValDim(files.get()); ++i) {
            const std::string key = numbered("DateTimeFormat", static_cast<int>(i) + 1);
            std::string format;
            if (fileValue(file.get(), key, &format) &&
                blank(ZctGetProperty(properties, key.c_str())))
                ZctSetProperty(properties, key.c_str(), format.c_str());
        }
        std::string platform;
        // The props file comes first, then the configured value, then the built-in default.
        if (!fileValue(file.get(), "PlatformType", &platform)) {
            const char* configured = ZctGetProperty(properties, "PlatformType");
            platform = configured != nullptr ? std::string(configured).substr(0, kMaxValue)
                                             : kDefaultPlatform;
        }
        // Has to run before the header is created, because the header is written from these
        // properties.
        retrieveTimeZoneProperties(propsFile.c_str(), properties);
        const std::string header = std::string(basePath) + "0";
        // Read before the header call, which gets the same list. The header's own entry then
        // carries before + 1, for example 3 when the list holds two items.
        const uint32_t before = ObjValDim(logList);
        if (ZctHeaderFileCreate(logList, header.c_str(), from, to, system.c_str(), platform.c_str(),
                                chunkList, headerId.get(), properties) == 0)
            ZctLoglistAddEntry(logList, depot.c_str(), headerId.get(), header.c_str(), before + 1,
                               0, nullptr);
        else
            rc = GENTOOL_HEADER_FAILED;
    }
    // Members without a header are no use to a reader, so a failed run takes its finished ones
    // away.
    if (rc != GENTOOL_OK)
        for (const std::string& m : members) std::remove(m.c_str());

    // This comparison depends on the numeric order of the GENTOOL codes; a new code must be placed
    // with that in mind.
    if (rc == GENTOOL_OK || rc > GENTOOL_NOARGS) {
        TempLog log{display.c_str()};
        TerminateLoadChunks(files.get(), nullptr, logDeleteFailed, &log);
    }
    if (!privateDir.empty()) {
        std::error_code ignored;
        // Also removes whatever else the program left in the private folder. The error_code form
        // does not report a failure by exception, so rc stays as it is.
        std::filesystem::remove_all(privateDir, ignored);
    }
    if (rc != GENTOOL_OK)
        QOR_LOG(GENTOOL_LOG_MODULE, GENTOOL_VERSION, kAudience, 8, 10,
                ID_LOG_GENTOOL_ERRORCREATINGCHUNKLOG_LNG43, display.c_str(), rc, exitStatus);
    return rc;
}

// Runs ConfigureScript, if one is set, with the options and the props file but no temporary files.
// Without a script there is nothing to do and the call succeeds. The whole instance is the stem
// here: the default gives 1.2.4.20.props, where the collection run uses 20.props.
int ZctGenToolReconfigure(ObjVal* /*state*/, ObjVal* properties) {
    const char* script = ZctGetProperty(properties, "ConfigureScript");
    if (script == nullptr || *script == '\0') return GENTOOL_OK;
    const char* instance = ZctGetProperty(properties, "LogPlatformInstance");
    const std::string stem = instance != nullptr ? instance : kDefaultInstance;
    if (!qor::IsSafeFileStem(stem)) return GENTOOL_NOLOGFILE;
    qor::UniquePtr<ObjVal> args{_ObjValCreate()};
    if (!args) return GENTOOL_NOMEMORY_ARGS;
    const int rc = ZctFillArguments(stem.c_str(), properties, args.get());
    if (rc != 0) return rc;
    int exitStatus = -1;
    const int job = runJob(properties, script, args.get(), &exitStatus);
    // Same shift of job codes as in ZctChunklogCreate, so callers can read both results alike.
    return job == RUNJOB_OK ? GENTOOL_OK : job + GENTOOL_JOB;
}
