// Log module numbers and status-code ranges of the whole system, in one table.
//
// Every log event names its module (the first argument of QORLogEvent); each
// unit uses the name here, never the bare number. A status code belongs to
// the range of the unit that returns it; new ranges are added here first, so
// two units never hand out the same number.
#pragma once

// Log module numbers.
enum QorModule : int {
    QOR_MODULE_LIBRARY = 1,  // foundation runtime: logging, tracing, catalogue, timers
    QOR_MODULE_CONNECTION = 5,
    QOR_MODULE_TCP = 6,
    QOR_MODULE_STORE = 9,  // record store (iodbapi)
    QOR_MODULE_LOCAL_DATABASE = 13,
    QOR_MODULE_DISPATCHER = 14,
    QOR_MODULE_ENCRYPTION = 15,
    QOR_MODULE_EVENT_ENGINE = 16,
    QOR_MODULE_MESSAGE_CHECK = 20,
    QOR_MODULE_ROUTING = 25,
    QOR_MODULE_TIMER_ADAPTER = 30,
    QOR_MODULE_AGENT_MANAGER = 62,
    QOR_MODULE_STORE_DRIVER = 69,  // record-store driver (fdqorio)
    QOR_MODULE_DICTIONARIES = 70,  // fire
    QOR_MODULE_RANDOM = 74,
    QOR_MODULE_IPC = 80,
    QOR_MODULE_PERMISSIONS = 82,
    QOR_MODULE_KEY_EXCHANGE = 114,
    QOR_MODULE_GUARANTEED_DELIVERY = 115,
    QOR_MODULE_FILE_TRANSFER = 141,
    QOR_MODULE_CHUNK_LOG_READER = 161,
    QOR_MODULE_CERTIFICATE_MANAGER = 194,
    QOR_MODULE_CERTIFICATE_AUTHORITY = 195,
    QOR_MODULE_JOBS = 223,
    QOR_MODULE_OS_EVENTS_TOOL = 499,
    QOR_MODULE_GENERIC_TOOL = 521,
    QOR_MODULE_UI_SERVER = 1291,
    QOR_MODULE_AGENT_STARTUP = 1293,
};

// Status-code ranges (0 is success everywhere). Each unit names its codes in
// its own header; the table says where they live.
//   logging (qorlog.h)            4 out of memory, 8 device or filter refused
//   record store (iodbapi.h)      1001-1016   QORIO_ERR_*
//   dictionaries (fire.h)         error bits  FIRE_ERROR_*
//   event engine (engine.h)       1050-2000   kEngine*
//   connection layer (connect.h)  2200, 2650, 3050, 3070   kConn*
//   TCP (conntcp.h)               1, 6, 2200-2900, 3500, 11000   kTcp*
//   routing (route.h)             3050-3960   kRoute*
//   encryption layer (agent/kernel/crypt/crypt.h)   seal 0-1024, unseal 0-16, setup, session
//                                 kCryptSeal*, kCryptUnseal*, kCryptSetup*, kCryptSession*
//   sealed forms (agent/kernel/crypt/sealed.h)   unpack 0-2, sign 0-1, verify 0-9
//                                 kUnpack*, kSign*, kVerify*
//   delivery entry points (agent/kernel/message/requests.h)   0-3   kDelivery*
//   reply statuses, every adapter (agent/kernel/message/requests.h)   0-2701   kReply*
//   dispatcher slots (dispatch.h) 111, 222, 333   kDispatchSlot*
//   delivery slots (guaranty.h)   111-666     kGuarantySlot*
//   file transfer (agent/adapters/depot/fta.h)   12300-12399 command + depot code, kFta*
//   IPC adapter (agent/adapters/ipc/ipcser.h)   activation 1801-1803   kIpc*
//   user-interface server (agent/adapters/ui/uiser.h)   2, 13001-13009   kUi*
