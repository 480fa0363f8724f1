// File-transfer adapter ("FileTransfer", FileTransferService): keeps the
// agent's file depot and copies or moves depot objects between agents in
// chunks of 30000 bytes, one chunk per request and reply.
//
//   12300 FTA_NOTIFY              [string name, objid type]: a transfer ended
//   12310 FTA_ACCEPTCHUNK         [string name, objid type, uint sequence,
//                                  uint chunk count, octstr data]
//   12320 FTA_LISTDEPOT           [objid agent [, string name | objid type
//                                  [, the other]]]
//   12330 FTA_COPYFILE_FROM_DEPOT [string name, objid type, string path]
//   12340 FTA_MOVEFILE_FROM_DEPOT, 12350 FTA_COPYFILE_TO_DEPOT,
//   12360 FTA_MOVEFILE_TO_DEPOT   as 12330
//   12370 FTA_MOVEOBJECT          [string name, objid type, objid holder
//                                  [, objid destination]
//                                  [, objid client agent, objid client adapter]]
//   12380 FTA_COPYOBJECT          as 12370
//   12390 FTA_DELETEOBJECT        [string name, objid type, objid agent]
//
// Replies: 0, or the command plus the depot's result (12331 no such object,
// 12354 entry exists, ...); 12371/12381 the object is in the local depot
// already; 12372/12382 the transfer could not start; 12311-12319 a chunk
// refused by the receiver. A malformed request is answered 33 (30 on the
// direct path). The path commands 12330-12360 name files outside the depot:
// they are obeyed only for requests from the local agent and answered 20 for
// any other.
//
// Start data: [string] names the depot "F" and the string's letters and
// digits; anything else leaves the depot unnamed.
#pragma once

#include <cstdint>

#include "agent/kernel/dispatch/dispatch.h"
#include "foundation/runtime/qorcodes.h"

namespace qor {

constexpr int kLogModuleFileTransfer = QOR_MODULE_FILE_TRANSFER;
constexpr uint32_t kFtaChunkSize = 30000;

enum FtaCommand : uint32_t {
    kFtaNotify = 12300,
    kFtaAcceptChunk = 12310,
    kFtaListDepot = 12320,
    kFtaCopyFileFromDepot = 12330,
    kFtaMoveFileFromDepot = 12340,
    kFtaCopyFileToDepot = 12350,
    kFtaMoveFileToDepot = 12360,
    kFtaMoveObject = 12370,
    kFtaCopyObject = 12380,
    kFtaDeleteObject = 12390,
};

// Added to 12370/12380: the object is in the local depot already; the
// transfer could not start (or the name is too long to travel).
constexpr uint32_t kFtaAlreadyHere = 1;
constexpr uint32_t kFtaNotStarted = 2;
// Added to 12350/12360: the name is too long to travel in a chunk.
constexpr uint32_t kFtaNameTooLong = 3;

// Refusals of a chunk by the receiver (12311-12319); the sender drops the
// transfer for good.
enum FtaChunkRefusal : uint32_t {
    kFtaChunkTooLarge = 12311,
    kFtaChunkOutOfOrder = 12312,
    kFtaChunkReceiveFailed = 12313,
    kFtaChunkCountInvalid = 12314,
    kFtaRefusalFirst = 12311,
    kFtaRefusalLast = 12319,
};

// Largest chunk count: the bytes of every chunk but the last fit the 32-bit
// depot size.
constexpr uint32_t kFtaMaxChunks = 0xFFFFFFFFu / kFtaChunkSize + 1;

}  // namespace qor

extern const AdapterService FileTransferService;

int FileTransferInit(ObjVal* adapter, ObjVal* params);
int FileTransferExit(ObjVal* adapter, ObjVal* params);
int FileTransferRequest(ObjVal* adapter, Message* request);
int FileTransferRequestDirect(ObjVal* adapter, Message* request);
int FileTransferReply(ObjVal* adapter, Message* reply);
int FileTransferPermissionFormat(ObjVal* adapter, Message* request);
