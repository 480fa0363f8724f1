// The file depot: the agent's store of named files for file transfer.
//
// Every object is named by a string and an object type (an identifier), lives
// as one file in the working folder and is described by a directory entry of
// the database "depotdb" (record store driver "QORIO"):
//
//   entry  [string objectname, objid objecttype, string hashedname,
//           uint depotsize, objval transferstate]        key: the first two
//   client [string objectname, objid objecttype, objid agentid,
//           objid clientagent, objid clientadapter]       key: the first three
//
// transferstate is () or [string "Sending To:" | "Receiving From:", objid
// peer, uint move (1 move, 0 copy)]. The directory's record store takes the
// depot name, the client table "C" and the depot name ("direntry" and
// "client" without a name).
//
// hashedname is the object's file from the moment its entry exists: the
// folded name of (depot, type, name), with a suffix "_1", "_2", ... when that
// file name is taken by another entry or by a file on disk. Depot files are
// never opened through a link; what lands in the depot is written aside and
// renamed into place, so a depot file name never shows a partial object
// unless its entry says it is being received.
//
// The depot value is [pointer to the database handle, uint total size of all
// entries, string depot name]. Names and types are borrowed for each call;
// out-lists receive copies.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/values/objid.h"
#include "foundation/values/objval.h"

constexpr const char* DEPOT_SENDING = "Sending To:";
constexpr const char* DEPOT_RECEIVING = "Receiving From:";

// Fields of a directory entry and a client row.
enum DepotEntryField : uint32_t {
    DEPOT_NAME = 0,
    DEPOT_TYPE = 1,
    DEPOT_HASHEDNAME = 2,
    DEPOT_SIZE = 3,
    DEPOT_STATE = 4,
    DEPOT_CLIENT_PEER = 2,
    DEPOT_CLIENT_AGENT = 3,
    DEPOT_CLIENT_ADAPTER = 4,
};

// value holds [string depot name] or nothing. Opens the database, adds up the
// sizes of every entry, removes side files a stop left behind; value becomes
// the depot value. value, or null when the database cannot be opened (value
// then holds nothing).
ObjVal* DepotInit(ObjVal* value);
// Frees the database handle; the value is emptied.
void DepotExit(ObjVal* depot);

// Appends every entry whose name and type match (null matches any) to out,
// in store order. 0.
int DepotList(ObjVal* depot, const char* name, ObjId* type, ObjVal* out);

// Copies / moves the file at path into the depot and adds its entry with an
// empty status; the total grows by its size. An existing entry is found
// before any file is touched. 1 source file missing, 2 depot file exists, 3
// copy or move failed (or the file is 4 GiB or more), 4 entry exists.
[[nodiscard]] int DepotCopyFileTo(ObjVal* depot, const char* name, ObjId* type, const char* path);
[[nodiscard]] int DepotMoveFileTo(ObjVal* depot, const char* name, ObjId* type, const char* path);
// Copies / moves the object's file to path (written aside, renamed over
// path); a move erases the entry and lowers the total. 1 no such entry (or
// one in transfer, for a move), 2 copy or move failed.
[[nodiscard]] int DepotCopyFileFrom(ObjVal* depot, const char* name, ObjId* type, const char* path);
[[nodiscard]] int DepotMoveFileFrom(ObjVal* depot, const char* name, ObjId* type, const char* path);
// Lowers the total (never below 0), erases the entry, removes the file (and
// a receive's side file). 1 no such entry, 2 the file could not be removed.
[[nodiscard]] int DepotDeleteObject(ObjVal* depot, const char* name, ObjId* type);

// Copies the entry into out (emptied first). 1 no such entry.
[[nodiscard]] int DepotGetEntry(ObjVal* depot, const char* name, ObjId* type, ObjVal* out);
// Replaces the entry of the same key or adds it: the number of failures.
[[nodiscard]] int DepotSetEntry(ObjVal* depot, const ObjVal* entry);
// 1 no entry, 2 write failed.
[[nodiscard]] int DepotSetObjectSize(ObjVal* depot, const char* name, ObjId* type, uint32_t size);
[[nodiscard]] int DepotClearStatus(ObjVal* depot, const char* name, ObjId* type);
// Sets the status when it is empty: 1 no entry, 2 status set already, 3
// write failed.
[[nodiscard]] int DepotSetStatus(ObjVal* depot, const char* name, ObjId* type, const char* text,
                                 ObjId* peer, uint32_t move);
// Copies the status into out: 1 no entry, 2 empty status.
[[nodiscard]] int DepotGetStatus(ObjVal* depot, const char* name, ObjId* type, ObjVal* out);

// Prepares an incoming object: an entry being received from the same peer is
// dropped (file and side file) and started again; any other status refuses
// with 1; a complete entry with 2; else the entry is added with status
// "Receiving From:" peer. 3 when it cannot be written.
[[nodiscard]] int DepotReceiveObject(ObjVal* depot, const char* name, ObjId* type, ObjId* peer,
                                     uint32_t move);
// Marks an object as being sent: 1 no entry; an empty status becomes
// "Sending To:" peer (0); the same status is accepted (0); any other 2.
[[nodiscard]] int DepotSendObject(ObjVal* depot, const char* name, ObjId* type, ObjId* peer,
                                  uint32_t move);

// Appends clientagent and clientadapter to out: 1 no row.
[[nodiscard]] int DepotGetClient(ObjVal* depot, const char* name, ObjId* type, ObjId* peer,
                                 ObjVal* out);
// Adds a client row: 0 added, 1 a row exists (kept), 2 commit failed.
[[nodiscard]] int DepotSetClient(ObjVal* depot, const char* name, ObjId* type, ObjId* peer,
                                 ObjId* clientAgent, ObjId* clientAdapter);
// 1 no row, 2 erase failed.
[[nodiscard]] int DepotDeleteClient(ObjVal* depot, const char* name, ObjId* type, ObjId* peer);

uint32_t DepotGetSize(ObjVal* depot);
void DepotSetSize(ObjVal* depot, uint32_t size);

// The folded depot file name of (depot name, type, name): "%s_%s_%s" cut to
// 127 bytes, [a-z0-9._] kept, [A-Z] lowered, every other byte '_'.
std::string DepotCreateName(const char* depotName, ObjId* type, const char* name);

namespace qor {

// The side file a receive writes to before it is renamed to hashedname.
std::string DepotSideName(const std::string& hashedName);
// Largest file the depot describes (depotsize is 32 bits).
constexpr uint64_t kDepotMaxFile = 0xFFFFFFFFull;

}  // namespace qor
