// The "osevents" chunk tool: one chunk log of a Solaris host's two audit
// sources, the login records (wtmpx) and the audit trail (the audit files,
// rendered by praudit). Zefa's production mode calls its ChunkLogCreate entry
// for a time window; its demo mode converts the raw files of a directory with
// ZctProcessDirectories. The host interfaces come through sunaudit.h.
//
// Members: "5.4.3.2.1.0.5.1" login records (glyph 1), "5.4.3.2.1.0.5.2" audit
// trail (glyph 2); header "5.4.3.2.1.0.5.0". Records: index [uint n] from 0;
// data, one nested list of
//   login: type name, user | "Unavailable", uid | "Unavailable", id (4), line,
//          pid, host, int exit status, time
//   audit: user | "Unavailable", event, time, int uid, int pid, int sid,
//          terminal, return text, path, [[texts], [arguments]], host
//
// A window [from, to) holds the records whose second s has from <= s < to, so
// that two runs that meet at a second neither lose nor repeat a record.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/runtime/qorcodes.h"
#include "foundation/runtime/qorown.h"
#include "foundation/runtime/qortime.h"
#include "foundation/values/objval.h"
#include "tools/zefa/sunaudit.h"
#include "tools/zefa/zctconf.h"

constexpr int OSEVENTS_LOG_MODULE = QOR_MODULE_OS_EVENTS_TOOL;
#define OSEVENTS_VERSION "0.0.144.0"

// Member and header ids.
#define OSEVENTS_HEADER_ID "5.4.3.2.1.0.5.0"
#define OSEVENTS_LOGIN_ID "5.4.3.2.1.0.5.1"
#define OSEVENTS_AUDIT_ID "5.4.3.2.1.0.5.2"

// Implementation table; every entry but ChunkLogCreate does nothing.
const ZctChunkToolImpl* ZctOsEventsImplInit();
void ZctOsEventsImplExit();
int ZctOsEventsCreate(ObjVal* state, ObjVal* properties);
int ZctOsEventsDelete(ObjVal* state, ObjVal* properties);
int ZctOsEventsHandleLogItem(ObjVal* state, ObjVal* item);
int ZctOsEventsReconfigure(ObjVal* state, ObjVal* item);

// Results of ZklChunklogCreate.
enum : int {
    ZKL_OK = 0,
    ZKL_HEADER_CANNOTCREATE = 1,
    ZKL_HEADER_CANNOTFINISH = 2,
    ZKL_MEMBER_FAILED = 3,  // a source that is there could not be read in full, or a
                            // member not written: nothing of the chunk log is kept
};

// Makes the chunk log at basePath for [from, to): the login-record member,
// the audit member and the header. Appends the members and then the header
// to logList and the header's chunk list to chunkList. Sets "ozk7" = "1".
[[nodiscard]] int ZklChunklogCreate(ObjVal* state, ObjVal* properties, const char* basePath,
                                    ObjVal* logList, ObjVal* chunkList, const TimeVal* from,
                                    const TimeVal* to);

// Demo conversion: every "<host>.utmp" and "<host>.trail" of directory, in
// host order (strcmp) and .utmp before .trail, into a member file made in
// chunkDirectory; one log entry (zctimpl.h) per converted file is appended to
// entries. A file that cannot be converted is logged and skipped. properties
// holds the settings of sunaudit.h (null: the defaults).
// 0; 1 the directory cannot be read; 3 the password database has no account.
[[nodiscard]] int ZctProcessDirectories(ObjVal* entries, const char* directory,
                                        const char* chunkDirectory,
                                        const ObjVal* properties = nullptr);

// The password database in memory.
struct ZklUserList {
    std::vector<std::pair<std::string, int32_t>> accounts;  // in the order read
    std::unordered_map<std::string, int32_t> uids;          // the last account of a name wins
};
// Null when the configured password file cannot be read.
ZklUserList* CreateUserList(const qor::SunSettings& settings);
void DeleteUserList(ZklUserList* users);
QOR_DELETER(ZklUserList, DeleteUserList);
// The uid of name, or -1.
int32_t getUid(const ZklUserList* users, const char* name);
// The name of uid (the last account read with it), or "Unavailable".
const char* GetUserName(const ZklUserList* users, int32_t uid);

// What the dumps need besides their arguments.
struct ZklContext {
    qor::SunSettings settings;
    const ZklUserList* users = nullptr;
    std::string hostName;
};

// Results of DumpUtmpLog and DumpAuditLog.
enum : int {
    ZKL_DUMP_OK = 0,
    ZKL_DUMP_BADNAME = 1,     // demo: no host part; audit: the directory cannot be read
    ZKL_DUMP_NOSTREAM = 2,    // the member cannot be created
    ZKL_DUMP_CLOSE = 3,       // closing the member failed
    ZKL_DUMP_UNREADABLE = 4,  // the source is there but cannot be read in full
    ZKL_DUMP_WRITE = 5,       // a record could not be written
};

// The login records of wtmpxPath in [from, to) into the member at memberPath;
// a file that does not exist gives a member without records. Fills entry (the
// log entry) on success, *count always; compression gets the member's
// compression properties. demo: the system name is the file name up to its
// first "." (name is unused); else the host name.
[[nodiscard]] int DumpUtmpLog(const ZklContext& context, const char* wtmpxPath,
                              const char* memberPath, const TimeVal* from, const TimeVal* to,
                              ObjVal* entry, uint32_t* count, const char* name, ObjVal* compression,
                              int demo);
// The audit records of the audit files named by auditPath (a directory and a
// file-name prefix) in [from, to) into the member at memberPath. A directory
// that does not exist gives a member without records.
[[nodiscard]] int DumpAuditLog(const ZklContext& context, const char* auditPath,
                               const char* memberPath, const TimeVal* from, const TimeVal* to,
                               int remove, int demo, ObjVal* entry, uint32_t* count,
                               ObjVal* compression);

// One audit record as the two renderings give it.
struct AuditTrailRecord {
    std::string event;  // at most 99 characters
    TimeVal time{};
    std::string user;
    int32_t uid = -1;
    int32_t pid = -1;
    int32_t sid = -1;
    std::string terminal;
    std::string returnText;
    std::string path;
    bool subjectSeen = false;
    bool returnSeen = false;
    bool pathSeen = false;
    int status = -1;  // 0 once a return token completed the record
    std::vector<std::string> texts;
    std::vector<std::string> arguments;
};

// Results of readAuditTrailRecord.
enum : int {
    AUDIT_RECORD_COMPLETE = 0,
    AUDIT_RECORD_END = 1,        // the renderings ended (a record without return is dropped)
    AUDIT_RECORD_OUTOFSTEP = 2,  // one rendering ended before the other, or a read failed
};
// Reads whole lines from the text and the raw rendering in step until a
// return token completes a record.
[[nodiscard]] int readAuditTrailRecord(FILE* text, FILE* raw, const ZklUserList* users,
                                       AuditTrailRecord* record);

// Helpers.
// The regular files of directory whose names begin with prefix and do not
// contain "not_terminated", as directory + name, in strcmp order, into list
// (strings; cleared first). 0, or 1 when the directory cannot be opened
// (errno tells why).
int BuildTrailList(const char* directory, const char* prefix, ObjVal* list);
// Whether the audit file's name range ("<14 digits>.<14 digits>.<host>",
// UTC) meets [from, to); a name of another shape is always read.
bool fileInInterval(const char* path, const TimeVal* from, const TimeVal* to);
// Fourteen digits YYYYMMDDhhmmss as a UTC time. 0, or 1 when they are not.
int convertTime(const char* digits, TimeVal* time);
// Splits after the last "/" (the directory keeps it).
void SplitPath(const char* path, std::string* directory, std::string* name);
// The text after the second "." of the file name (not of the directories);
// false when there is none.
bool getEvpliName(const char* path, std::string* name);
// 1 when the name from its first "." on is ".utmp", 2 for ".trail", else 0.
int IsALogFile(const char* name);
// Demo order: by the part before the first "." (strcmp), .utmp before .trail.
bool LogFileSort(const std::string& a, const std::string& b);
// Property key, else the built-in default of configured path index 12 or 13.
const char* GetPath(const ObjVal* properties, const char* key, int index);
// directory and name joined with one "/" (an empty directory gives the name).
std::string ZctCreateFullPath(const std::string& directory, const std::string& name);
// The type name of a login record; the number itself outside 0..9.
std::string LogType(int type);
// Start of field k of a comma-separated token line, or npos.
size_t countIndexOfCommas(const std::string& line, int k);
// Field k of a comma-separated token line (up to the next "," or the end).
std::string createString(const std::string& line, int k);
// Field k read as unsigned decimal digits; 0 (traced) when it overflows 32 bits.
uint32_t stringToInt(const std::string& line, int k);
// Renders the audit file twice (text and raw) into private temporary files in
// tempDirectory. 0, or SunRender's code.
int printAudit(const qor::SunSettings& settings, const char* auditFile,
               const std::string& tempDirectory, FILE** text, FILE** raw);
