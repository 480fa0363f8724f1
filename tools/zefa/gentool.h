// The "generic" chunk tool: runs an outside collect program, compresses each
// file it wrote into a member, takes over what it left in its properties
// file, and writes the header.
//
// Properties read: "Program" (required), "SSHKeyFile" (log messages then name
// the program "SSH-collect mechanism"), "LogPlatformInstance" (its last
// component is the stem S; default "1.2.4.20"), "Logfile<n>" and "Option<n>"
// (n = 1, 2, ... without gaps), "ChunkDir", "SystemName",
// "PropertiesControl", "PlatformType".
//
// The collect program runs as
//     Program <dir>temp<S>_0.tmp ... <dir>temp<S>_<N-1>.tmp Option1 ... OptionM S.props
// (".gz" in place of ".tmp" for a Logfile value ending in ".gz"), where <dir>
// is "ChunkDir" or, without it, a private folder made for the run (removed
// afterwards). S.props, in the working folder, is the properties file the
// program may fill: its "_" keys, "DateTimeFormat<n>", "encoding<n>",
// "PlatformType" and time-zone keys are taken over. S may hold only letters,
// digits, "_", "-" and "." (never ".."): anything else could name a file
// outside the working folder.
//
// Members "5.4.3.2.1.0.0.<n>" (glyph n) hold the collected files gzip'ed as
// they are; the record count of a member is the number of 1024-byte blocks of
// the file. Header "5.4.3.2.1.0.0.0".
#pragma once

#include <cstdint>

#include "foundation/runtime/qorcodes.h"
#include "foundation/runtime/qortime.h"
#include "foundation/values/objval.h"
#include "tools/zefa/zctconf.h"

constexpr int GENTOOL_LOG_MODULE = QOR_MODULE_GENERIC_TOOL;
#define GENTOOL_VERSION "0.0.69.1"
#define GENTOOL_HEADER_ID "5.4.3.2.1.0.0.0"
#define GENTOOL_MEMBER_ID "5.4.3.2.1.0.0"

// Results of ZctChunklogCreate (and ZctGenToolReconfigure).
enum : int {
    GENTOOL_OK = 0,
    GENTOOL_NOPROGRAM = 1,
    GENTOOL_NOMEMORY = 2,
    GENTOOL_NOLOGFILE = 3,  // no "Logfile1", or a stem that could leave the folder
    GENTOOL_NOARGS = 4,
    GENTOOL_NOMEMORY_ARGS = 5,
    GENTOOL_JOB = 5,             // 6..11: the job's result + 5
    GENTOOL_MEMBER_FAILED = 12,  // a collected file is there but its member could not be made
    GENTOOL_HEADER_FAILED = 13,  // the header could not be written
    GENTOOL_NOMEMORY_DEPOT = 14,
    GENTOOL_NOMEMORY_DEPOTTEXT = 15,
    GENTOOL_NOMEMORY_HEADERID = 16,
    GENTOOL_NOMEMORY_COMPRESSION = 17,
    GENTOOL_NOMEMORY_MEMBERID = 18,
};

// Implementation table; Create, Delete and HandleLogItem do nothing.
const ZctChunkToolImpl* ZctGenToolImplInit();
void ZctGenToolImplExit();
int ZctGenToolCreate(ObjVal* state, ObjVal* properties);
int ZctGenToolDelete(ObjVal* state, ObjVal* properties);
int ZctGenToolHandleLogItem(ObjVal* state, ObjVal* item);
// Runs "ConfigureScript" (when set) with the options and
// "<LogPlatformInstance>.props". 0; 3 an instance text that could leave the
// folder; 4, 5; 6..11 the job's result + 5.
int ZctGenToolReconfigure(ObjVal* state, ObjVal* properties);

// The ChunkLogCreate entry. Every member that could not be made, and the
// temporary files, are removed on failure; a collected file that the program
// did not write is left out without failing the chunk log.
[[nodiscard]] int ZctChunklogCreate(ObjVal* state, ObjVal* properties, const char* basePath,
                                    ObjVal* logList, ObjVal* chunkList, const TimeVal* from,
                                    const TimeVal* to);

// Appends "Option<n>" for n = 1, 2, ... up to the first missing number, then
// stem + ".props". 0, or 4 when list is missing.
int ZctFillArguments(const char* stem, const ObjVal* properties, ObjVal* list);
// Sets each time-zone key the properties file holds.
void retrieveTimeZoneProperties(const char* propertiesFile, ObjVal* properties);

// Results of CompressLog.
enum : int {
    COMPRESSLOG_OK = 0,
    COMPRESSLOG_NOSOURCE = 1,
    COMPRESSLOG_NOMEMBER = 2,
    COMPRESSLOG_READ = 3,
    COMPRESSLOG_WRITE = 4,
};
// One member from one collected file: gzip'ed in 1024-byte blocks (the block
// count goes to *blocks), or, for a source ending in ".gz", moved (copied
// through "none" when it cannot be renamed). On success compression holds
// "compression" "gzipfile" "decompressionmode" "rb"; on failure the member
// file is removed.
[[nodiscard]] int CompressLog(const char* source, const char* memberPath, int, int,
                              uint32_t* blocks, ObjVal* compression);
