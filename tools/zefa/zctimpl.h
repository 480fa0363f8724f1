// The pieces every chunk tool builds a chunk log from: property lists, log
// entries and log lists, the header file, the depot descriptor and the
// time-zone properties.
//
// Property list: a value list of strings in key, value order; the first key
// at an even position wins.
//
// Log entry (what one collected log hands over), eight items: system name,
// member object id, source path, from, to, platform type, member path,
// records (uint).
//
// Log list: one nested list per member: depot name, member object id, member
// path, records (uint), bytes (uint, the file's size when added), and the
// member's compression properties (a property list) when it has any.
//
// Chunk list: what the header writer hands back: the summary [system name,
// platform type, from, to, member count (uint), header object id], then per
// member [object id, records, bytes, compression properties if any].
//
// Header file: record lines of the text value form, in this order:
//   ((uint) 0) = (((objval) (system, platform, from, to, member count)))
//   ((uint) i) = (((objval) (object id, records, bytes[, compression properties])))
//   ((string) "key") = (((string) "value"))    one per property, in list order
// The value of every property whose key is an element of the comma-separated
// property "Hide" is written as "*****" (so "Hide" = "Password,SSHKeyFile"
// hides exactly those two keys). The header is written to "<header>.tmp" and
// renamed into place, so a reader never finds a half-written header.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "foundation/runtime/qortime.h"
#include "foundation/values/objid.h"
#include "foundation/values/objval.h"

// Properties.
// The value of key, or null when absent (or when the key is the last item).
// Owned by the list.
const char* ZctGetProperty(const ObjVal* properties, const char* key);
// Replaces the value of the first key, else appends key and value (a key that
// is the last item gets the value appended after it). 0, or 1 for a missing
// argument.
int ZctSetProperty(ObjVal* properties, const char* key, const char* value);
// Appends key and value, even when the key is there already. A list that ends
// in a key without its value first gets an empty value for it, so that the
// pairs stay in step. 0, or 1 for a missing argument.
int ZctAppendProperty(ObjVal* properties, const char* key, const char* value);

// Log entries and log lists.
// Clears entry and fills it in the log-entry form. 0, or 1 for a missing argument.
int ZctFillEntry(const char* sourcePath, const char* memberPath, const char* systemName,
                 const ObjId* id, const TimeVal* from, const TimeVal* to, uint32_t records,
                 const char* platformType, ObjVal* entry);
// Reads a log entry back; every out pointer is borrowed from the entry and may
// be null. 0, or 1 when the entry does not have the form.
int ZctReadEntry(ObjVal* entry, const char** sourcePath, const char** memberPath,
                 const char** systemName, ObjId** id, TimeVal** from, TimeVal** to,
                 uint32_t* records, const char** platformType);
// Appends a member to the log list, its size taken from the file now; with
// drop set the member file is removed instead and nothing is appended.
// compression may be null or empty. 0, or 1 for a missing argument.
int ZctLoglistAddEntry(ObjVal* logList, const char* depotName, const ObjId* id,
                       const char* memberPath, uint32_t records, int drop,
                       const ObjVal* compression);

// Header file codes.
enum : int {
    ZCT_HEADER_OK = 0,
    ZCT_HEADER_CANNOTCREATE = 1,  // create: cannot be opened (or a missing argument)
    ZCT_HEADER_CANNOTFINISH = 2,  // create: a write, the close or the rename failed
    ZCT_HEADER_NOARGS = 1,        // read: a missing argument
    ZCT_HEADER_CANNOTOPEN = 2,
    ZCT_HEADER_BADSUMMARY = 3,
    ZCT_HEADER_EMPTYSUMMARY = 4,
    ZCT_HEADER_NOMEMBERS = 5,
    ZCT_HEADER_BADMEMBER = 6,
    ZCT_HEADER_NOMEMBERID = 7,
};

// Writes the header file of a chunk log whose members are in logList, and
// appends the summary and the member lists to chunkList (which may be null).
// Adds the time-zone properties to properties when any is missing. When the
// header cannot be written, the member files are left alone.
[[nodiscard]] int ZctHeaderFileCreate(const ObjVal* logList, const char* headerPath,
                                      const TimeVal* from, const TimeVal* to,
                                      const char* systemName, const char* platformType,
                                      ObjVal* chunkList, const ObjId* headerId, ObjVal* properties);
// Reads a header file back into the chunk-list form (texts folded to 7 bits);
// the header id is the first member's id with its last component 0. The chunk
// list is appended to only on success.
[[nodiscard]] int ZctHeaderFileRead(const char* headerPath, ObjVal* chunkList);

// Appends the depot descriptor [host name, time, object id of property
// "LogPlatformInstance" (default "1.2.4.20")]. 0, or 1 for a missing argument
// or a property that is no object id (nothing appended).
int ZctFillDepotEntry(const ObjVal* properties, const TimeVal* time, const char* hostName,
                      ObjVal* list);

// Time zone.
struct ZctTimeZone {
    std::string standardName;
    std::string daylightName;
    long offset;      // seconds west of UTC
    int daylight;     // 1 when the zone has daylight saving at all
    int daylightNow;  // 1 when daylight saving is in force at creation
};
// The process's zone.
ZctTimeZone* ZctTimeZoneCreate();
// The zone of the TZ text (such as "UTC+5"); TZ is put back as it was (unset
// when it was unset) before the call returns. Null when TZ cannot be set.
ZctTimeZone* ZctSpecificTimeZoneCreate(const char* zone);
void ZctTimeZoneDelete(ZctTimeZone* zone);
QOR_DELETER(ZctTimeZone, ZctTimeZoneDelete);

// True when any of "timezone", "timezone_dst", "daylight_saving",
// "timezone_offset", "dst_switch" is missing.
bool ZctTimeZonePropertiesNeeded(const ObjVal* properties);
// Sets all five. With property "TZ" (an offset text such as "+5"; POSIX
// offsets count west) the zone is "UTC" followed by it, with no daylight
// saving and dst_switch "-1"; otherwise the process's zone, and dst_switch is
// the second in (from, to] at which daylight saving switches, or -1.
// 0, or 1 for a missing argument.
int ZctAddTimeZoneProperties(ObjVal* properties, const TimeVal* from, const TimeVal* to);
// The second in (a, b] at which the daylight flag of local time changes,
// found by bisection (rounded up to even: switches fall on whole hours), or
// -1 when the flags at a and b are the same or a >= b.
long ZctFindDstSwitch(long a, long b);
// Local time of seconds; tm_isdst is -1 when the conversion fails.
void FillTimeStruct(struct tm* time, long seconds);
