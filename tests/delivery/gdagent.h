// Two adapters of a test build of the agent (program gdagent), for the
// tests that run agents against each other:
//
//   "gdsink"   (type and instance 9.9.1) answers every request [UINT n] with
//              [UINT n], after appending "n" to exec.log in the run folder:
//              one line per execution (and tracing "gdsink: n at security
//              level L"). It takes requests from anyone (its
//              PermissionFormat entry answers them itself).
//   "gdsource" (type and instance 9.9.2) sends requests [UINT 1] ... [UINT
//              total] to the gdsink of another agent, at most `window`
//              waiting at a time, each line of issued.log one request
//              handed to the message path and each line of answered.log one
//              answer ("n status"). Its start-up data: [OBJID peer, UINT
//              total, UINT window, UINT guaranty level, TIME time to live
//              (0 for the default), optional UINT security level (1), optional
//              UINT size of an OCTSTR sent after the number (0), optional UINT
//              number from which on requests go signed at level 16 (0:
//              none)]. After a
//              restart it goes on after the highest number issued, answered,
//              or still in the message table.
//   "gdkeys"   (type and instance 9.9.3) sets session keys at its start
//              from the file "keys" of the run folder (mode 0600 only):
//              lines "peer uses in|out mac-hex des-hex", one key pair each,
//              in list order; every peer named gets both directions
//              initialised with that many uses.
#pragma once

#include "agent/kernel/dispatch/dispatch.h"

extern const AdapterService GdSinkService;
extern const AdapterService GdSourceService;
extern const AdapterService GdKeysService;
// "gdlcm" (type and instance 1.2.3.26, in place of the certificate manager):
// signs level-16 messages with a keyed digest under a fixture key per agent
// and takes every certificate agreement as made at once.
extern const AdapterService GdLcmService;
// "gdftclient" (type and instance 9.9.4): sends the jobs of the file
// "ftjobs" to the local FileTransfer adapter one after another and logs the
// answers and the 12300 notifications it gets (gdftclient.cpp).
extern const AdapterService GdFtClientService;

namespace gdagent {

constexpr const char* kSinkId = "9.9.1";
constexpr const char* kSourceId = "9.9.2";
constexpr const char* kKeysId = "9.9.3";
constexpr const char* kLcmId = "1.2.3.26";
constexpr const char* kKeyExchangeId = "1.2.3.21";
constexpr const char* kFtClientId = "9.9.4";
constexpr uint32_t kCommand = 1;

}  // namespace gdagent
