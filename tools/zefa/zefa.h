// Zefa: turns the host's audit data into chunk logs and writes three files
// that let a central installation take them over: "wemdb.lsi" (a script that
// creates an event-database group and one log collection listing the chunk
// logs), "platform.lsi" (a script that creates the system and log platforms
// and their groups) and "chunklog.inf" (the chunk logs written so far, as
// record lines).
//
// Demo mode (the default) converts the raw "<host>.utmp" and "<host>.trail"
// files of a folder; production mode ("-mode production") asks a chunk tool
// ("osevents", or property "ChunkTool") for one chunk log of the time since
// the last successful run, kept in the record table "jx<instance>" of the
// working folder. A window [start, end) holds the seconds start..end-1, so
// runs that follow one another neither lose nor repeat a record.
//
// The scripts are read by a consumer outside this system, which gets no
// escaping: a name holding '"', '\' or a control byte is never written into
// one (the run ends with 10 or 11 and zefa.log names the text).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "foundation/runtime/qortime.h"
#include "foundation/values/objid.h"
#include "foundation/values/objval.h"

// Exit codes of the program.
enum : int {
    ZEFA_OK = 0,
    ZEFA_INIT = 1,
    ZEFA_PARSE = 2,
    ZEFA_RAWLOGS = 3,
    ZEFA_CHUNKLOGS = 4,
    ZEFA_OPEN_WEMDB = 5,
    ZEFA_OPEN_PLATFORM = 6,
    ZEFA_OPEN_CHUNKLOGINF = 7,
    ZEFA_WRITE_CHUNKLOGINF = 8,
    ZEFA_READ_CHUNKLOGINF = 9,
    ZEFA_WRITE_WEMDB = 10,
    ZEFA_WRITE_PLATFORM = 11,
};

// Step codes of ZefaCreateChunklog (each ends the run with 4).
enum : int {
    ZEFA_STEP_TOOL = 1,      // no instance of the chunk tool
    ZEFA_STEP_LISTS = 2,     // 2..4: out of memory
    ZEFA_STEP_CREATE = 5,    // the chunk tool failed
    ZEFA_STEP_ENTRY = 6,     // out of memory
    ZEFA_STEP_PLATFORM = 7,  // out of memory
    ZEFA_STEP_INSTANCE = 8,  // "SysPlatformInstance" could name a file outside the folder
    ZEFA_STEP_PERSIST = 9,   // the persistence record cannot be read or written
    ZEFA_STEP_TAKEN = 10,    // the chunk log's base name is taken (a run in the same second)
    ZEFA_STEP_UNSAFE = 11,   // the system name cannot go into a script
};

// Program state.
constexpr int ZEFA_PRODUCTION = 1;

// The command-line program: 0..11.
int ZefaMain(int argc, char** argv);
// Start-up of the support libraries: 0, or the failed step 1..8 (its message
// printed).
int Init(int argc, char** argv);
void Exit();

// Production mode: one chunk log from the chunk tool for the window since
// the last successful run. 0 or a step code.
[[nodiscard]] int ZefaCreateChunklog(const char* chunkPath, const char* chunkdir,
                                     const char* lpigroup, const char* lpiname, ObjVal* chunkList,
                                     ObjVal* platformList);
// Demo mode: the log entries of the demo conversion, cut into runs of
// strictly rising log types, each a chunk log; the k-th takes the base name of
// timeNow + k. 0; 1 when a header could not be written.
[[nodiscard]] int ZefaAssembleChunklogs(ObjVal* logEntries, const char* chunkPath,
                                        const char* chunkdir, const char* lpigroup,
                                        ObjVal* chunkList, ObjVal* platformList);

// Output files; 0 on success, 1 when a text is refused or writing failed.
[[nodiscard]] int GenerateChunklogInf(const ObjVal* chunkList, FILE* stream);
// Reads chunklog.inf into chunkList; 0, or 1 at a record that is not one
// chunk entry.
[[nodiscard]] int RestoreChunklist(FILE* stream, ObjVal* chunkList);
[[nodiscard]] int GenerateWemdbLsi(const ObjVal* chunkList, const char* lcname, const char* lcgroup,
                                   FILE* stream);
[[nodiscard]] int GeneratePlatformLsi(const ObjVal* platformList, const char* lpigroup,
                                      const char* lpiname, const char* spigroup,
                                      const char* spiname, FILE* stream);

// Persistence record [logfrequency, lastloggedtime] under key in table
// "jx<instance>" of database "Persistence". JxRecover reads it (making it,
// with both times 0, when absent); JxSave writes it in one record write.
// 0; 1 the table cannot be opened or the record is not of that form; 2 the
// write failed.
[[nodiscard]] int JxRecover(ObjVal* record, const char* key, const char* instance);
[[nodiscard]] int JxSave(const ObjVal* record, const char* key, const char* instance);
TimeVal* JxGetLogFrequency(ObjVal* record);
TimeVal* JxGetLastLoggedTime(ObjVal* record);
// Replace the item and save the record: JxSave's result.
[[nodiscard]] int JxSetLogFrequency(ObjVal* record, const TimeVal* t, const char* key,
                                    const char* instance);
[[nodiscard]] int JxSetLastLoggedTime(ObjVal* record, const TimeVal* t, const char* key,
                                      const char* instance);
// The description text of the persistence database for instance.
std::string JxDescription(const char* instance);

// Helpers.
// name + ":" + local time "%Y %m %d %H:%M:%S"; a new text (QOR_FREE), null
// when the time cannot be converted.
char* CreatePrettyName(const TimeVal* time, const char* name);
// The seconds in base 36, least significant digit first, at most size - 1
// glyphs; 0 gives "". Returns buffer.
char* ZefaCreateHashedName(const TimeVal* time, char* buffer, size_t size);
// "chunklog from <name>", or "error" when it would not fit in size.
char* ZefaCreateDescription(const char* name, char* buffer, size_t size);
// The platform path of a platform name, or null.
const char* GetSystemPlatformPath(const char* name);
// The last component of the object id of log entry index.
int32_t LogTypeOfEntry(const ObjVal* logEntries, uint32_t index);
// directory + "/" (unless empty or ending in "/") + name; a new text (QOR_FREE).
char* CreateFullPath(const char* directory, const char* name);
// mkdir with mode 0744, result ignored.
void MakeDirectory(const char* path);
int32_t ObjIdGetLast(const ObjId* id);
void ObjIdSetLast(ObjId* id, int32_t value);

namespace qor {
// Whether text may stand in a script line: no '"', '\', bytes below 0x20 or 0x7F.
bool IsScriptSafe(const char* text);
// Program state, for the steps run on their own (tests).
void ZefaSetMode(int mode);
void ZefaSetTimeNow(const TimeVal& now);
// Test builds of the program: the time every run takes as now (0: the clock).
void ZefaSetTestNow(uint32_t seconds);
ObjVal* ZefaProperties();
void ZefaDropProperties();
// Saves the window end of the chunk log ZefaCreateChunklog made (once the
// lists name it): 0, or ZEFA_STEP_PERSIST. ZefaDropWindow forgets it, and
// removes that chunk log's files unless a list names it.
[[nodiscard]] int ZefaSaveWindow();
void ZefaDropWindow(bool listed);
}  // namespace qor
