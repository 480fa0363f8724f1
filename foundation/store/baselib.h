// The agent's basic configuration ("baselib"): the ids of the local agent and
// of the three central agents, three database server entries, 38 named paths,
// a random seed and integer settings. Everything is read once from the
// record-store table of the dictionary ConfigTable (files "blrec.idx" and
// "blrec.val" in the working folder), whose records are (key string, value
// list); a missing or malformed record gives the built-in default.
//
// FireInit and FDQORIOInit must have run before the first reader; texts and
// ids handed out are kept by the library and stay valid until
// BaselibRefresh. The local agent id from the command line (SetLocalRobot)
// always wins over the table.
#pragma once

#include "foundation/values/objid.h"
#include "foundation/values/objval.h"

// Agent roles.
enum : int {
    BASELIB_LOCAL_AGENT = 0,
    BASELIB_AUDIT_CONTROLLER = 1,
    BASELIB_CERTIFICATE_AUTHORITY = 2,
    BASELIB_CENTRAL_SERVER = 3,
};

constexpr int BASELIB_PATH_COUNT = 38;
constexpr int BASELIB_DBASE_COUNT = 3;

// The configuration database.
extern const char* const BASELIB_CONFIG_DESCRIPTION;

// The agent id of role 0 to 3; null for another role.
ObjId* BaselibGetAgent(int role);

// Path 0 to 37, null for another index; the index of a path key, or
// BASELIB_PATH_COUNT when the key is unknown.
const char* BaselibGetPath(int index);
int BaselibGetPathType(const char* key);

// Fields of database entry 0 to 2 (null for another index). The password is
// a setting of the installation: never trace or log it.
const char* BaselibGetDBaseServerName(int index);
const char* BaselibGetDBaseUserName(int index);
const char* BaselibGetDBasePassword(int index);
const char* BaselibGetDBaseName(int index);
// 0 after storing the password into the entry's record; 1 when the record
// does not hold four texts or it cannot be written.
int BaselibSetDBasePassword(int index, const char* password);

// The configured seed; without a record, 256 hexadecimal digits drawn from
// the system's random source when first asked for (null only when that
// source fails).
const char* BaselibGetRandomSeed();

// The integer under key: a record holding one text "0" gives 0, a text whose
// leading decimal number is an int other than 0 gives it, anything else
// (no record, another shape, "00", "abc", out of range) gives def.
int BaselibGetInt(const char* key, int def);

// 0 with the record's value list copied into value (cleared first), or 1
// when there is no record.
int BaselibGetData(const char* key, ObjVal* value);
// Replaces the record's value or adds the record; the number of failures of
// the commit (0 on success).
int BaselibSetData(const char* key, const ObjVal* value);
// Forgets everything read (but the command-line local id), so the next reader
// reads the table again.
void BaselibRefresh();

// 0 when text is a non-empty identifier, which becomes the local agent id
// (replacing one already set or loaded, in the same object); 1 otherwise,
// leaving the id as it was.
int SetLocalRobot(const char* text);
// The same after dropping the previous local id; when text is unusable the
// local id is read from the table again.
int ResetLocalRobot(const char* text);
