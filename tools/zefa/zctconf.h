// Chunk tools: named implementations behind a table of five entry points,
// registered once at start-up and instantiated per use.
//
//     ZctChunkToolInit();
//     ZctChunkToolRegisterImpl("osevents", ZctOsEventsImplInit());
//     ZctChunkTool* tool = nullptr;
//     if (ZctChunkToolCreate("osevents", properties, &tool) == 0) {
//         ZctChunkLogCreate(tool, properties, base, logList, chunkList, &from, &to);
//         ZctChunkToolDelete(tool, properties);
//     }
//     ZctChunkToolExit();
//
// One registry per process; nothing here is thread-safe.
#pragma once

#include "foundation/runtime/qortime.h"
#include "foundation/values/objval.h"

// The entry points of an implementation; each returns 0 on success. state is
// the instance's own value list; properties is the caller's property list
// (key, value, key, value ... strings). A missing entry counts as one that
// succeeds without doing anything, but for ChunkLogCreate, which then fails.
struct ZctChunkToolImpl {
    int (*Create)(ObjVal* state, ObjVal* properties);
    int (*Delete)(ObjVal* state, ObjVal* properties);
    // Makes one chunk log at basePath covering [from, to]; fills the log list
    // and the chunk list (see zctimpl.h).
    int (*ChunkLogCreate)(ObjVal* state, ObjVal* properties, const char* basePath, ObjVal* logList,
                          ObjVal* chunkList, const TimeVal* from, const TimeVal* to);
    int (*HandleLogItem)(ObjVal* state, ObjVal* item);
    int (*Reconfigure)(ObjVal* state, ObjVal* item);
};

// An instance; owned by the registry until ZctChunkToolDelete (or until its
// implementation is unregistered, which deletes it).
struct ZctChunkTool;

// Registry codes (each call has its own).
enum : int {
    ZCT_OK = 0,
    ZCT_INIT_NOMEMORY = 1,
    ZCT_REGISTER_NOMEMORY = 1,  // also: the registry is not initialised
    ZCT_REGISTER_TAKEN = 2,
    ZCT_UNREGISTER_UNKNOWN = 3,
    ZCT_CREATE_FAILED = 1,  // the implementation's Create did not return 0
    ZCT_CREATE_NOMEMORY = 3,
    ZCT_CREATE_NOIMPL = 4,  // no such name, or it has no table
    ZCT_DELETE_FAILED = 2,  // the implementation's Delete did not return 0
};

// Creates the registry (an existing one is kept); 0, or 1 out of memory.
[[nodiscard]] int ZctChunkToolInit();
// Deletes every implementation with its instances (through their Delete) and
// the registry.
void ZctChunkToolExit();

// Registers name (copied) with table (kept as a pointer; it may be null, and
// then the name is taken but no instance can be made). 0; 2 when the name is
// registered already (nothing changes); 1 when out of memory or not initialised.
[[nodiscard]] int ZctChunkToolRegisterImpl(const char* name, const ZctChunkToolImpl* table);
// Unregisters name and deletes its instances through Delete, each with an empty
// property list. 0, or 3 when no implementation has the name.
int ZctChunkToolUnRegisterImpl(const char* name);

// A new instance of the implementation name in *tool. 0; 4 when the name is
// not registered or has no table; 3 out of memory; 1 when the
// implementation's Create failed (nothing is kept).
[[nodiscard]] int ZctChunkToolCreate(const char* name, ObjVal* properties, ZctChunkTool** tool);
// Unregisters the instance, calls its Delete, and frees it with its state.
// 2 when Delete failed (the instance is gone all the same), else 0.
int ZctChunkToolDelete(ZctChunkTool* tool, ObjVal* properties);

// The instance's implementation name (owned by the registry) and state list.
const char* ZctChunkToolName(const ZctChunkTool* tool);
ObjVal* ZctChunkToolState(ZctChunkTool* tool);
// The instance's table, for the calls of zcttool.h.
const ZctChunkToolImpl* ZctChunkToolTable(const ZctChunkTool* tool);
