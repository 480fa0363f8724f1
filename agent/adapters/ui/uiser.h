// User-interface server: the module "userinterface" (1.2.3.13). Terminals
// connect over local TCP (byte mode: the greeting, then raw bytes) and speak
// the text value form:
//
//   command  [OBJVAL [UINT request id, UINT command], OBJVAL arguments]
//   event    [OBJVAL [UINT request id, UINT status], OBJVAL data]
//
// one after the other without separators (bytes before a command's '(' are
// skipped). 2010 [user, password] logs the user on at the central server's
// user module ("ovusrverd", 1.2.4.24, on the agent of role 3) with request
// 4990; 2015 logs off (4991); 2020 and 2025 are refused; any other command
// is forwarded there under the user's id (security 4, guaranty 2) and its
// reply comes back as an event with the terminal's request id. A reply of
// status 50 [UINT notify id] is completed later by the central server's
// request 55 (see mediator.h). Request id 0 marks events that answer no
// particular command.
//
// Agent-side commands: 55 [UINT notify id, UINT status, OBJVAL data] only
// from the central server; 2001 / 2002 [INT protocol, STRING listen
// address] (listen for terminals, stop listening) only from the local
// agent; others get 20, unknown commands 32.
//
// Terminal input is bounded: a command of more than 1 MiB is answered
// (0, 2, "Illegal data received") and the session closed. Events of any size
// reach the terminal whole, in pieces of at most 65536 bytes through a
// bounded output queue; a terminal that stops reading is closed. The
// password travels only in request 4990 and is never logged or traced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/kernel/dispatch/dispatch.h"
#include "foundation/runtime/qorcodes.h"

extern const AdapterService UiService;

int UiServInit(ObjVal* adapter, ObjVal* params);
int UiServExit(ObjVal* adapter, ObjVal* unused);
int UiServRequest(ObjVal* adapter, Message* request);
int UiServRequestDirect(ObjVal* adapter, Message* request);
int UiServReply(ObjVal* adapter, Message* reply);
int UiServPermissionFormat(ObjVal* adapter, Message* request);

struct UISession;

// Sends one event to the session's terminal: 0 when sent or queued, 3 when
// the send failed (the session is then closing).
int UISessionNotifyEvent(UISession* session, uint32_t requestId, uint32_t status,
                         const ObjVal* data);

namespace qor {

constexpr int kLogModuleUi = QOR_MODULE_UI_SERVER;

// Terminal statuses of the server's own events.
enum UiStatus : uint32_t {
    kUiIllegalData = 2,
    kUiIllegalReply = 13001,
    kUiOtherUser = 13002,
    kUiUnexpectedReply = 13003,
    kUiLogonFailed = 13004,
    kUiNoUserLogoff = 13005,
    kUiInvalidWait = 13009,
};

enum UiCommand : uint32_t {
    kUiNotify = 55,
    kUiAddProtocol = 2001,
    kUiDeleteProtocol = 2002,
    kUiLogon = 2010,
    kUiLogoff = 2015,
    kUiSetTarget = 2020,
    kUiSetUserId = 2025,
    kUiServerLogon = 4990,
    kUiServerLogoff = 4991,
};

constexpr size_t kUiMaxCommand = size_t{1} << 20;
constexpr uint32_t kUiCloseRequestId = 999999999;

// Splits a terminal's byte stream into command texts: from the first '('
// to the ')' that closes it, outside double-quoted strings (where '\' makes
// the next byte ordinary). Bytes before a '(' are dropped. The scan keeps
// its place between chunks, so every byte is looked at once.
class TerminalFramer {
  public:
    enum class Result { kNeedMore, kCommand, kTooLarge };

    void Append(const unsigned char* bytes, size_t n);
    // The next complete command into text (replacing it); kTooLarge once
    // an unfinished command holds more than the limit.
    Result Next(std::string* text, size_t limit = kUiMaxCommand);
    size_t Held() const { return buffer_.size() - start_; }
    // Overwrites every byte held (the buffer may have held a password).
    void Wipe();

  private:
    std::vector<char> buffer_;
    size_t start_ = 0;   // first byte not yet taken
    size_t scan_ = 0;    // next byte to look at
    bool open_ = false;  // a '(' was found at start_
    int depth_ = 0;
    bool quoted_ = false;
    bool escaped_ = false;
};

// A command text split into request id, command and arguments: 0, or 2
// when it does not parse, 32 when it is not [[UINT, UINT], OBJVAL]
// (requestId/command are then 0). args receives the arguments.
uint32_t UiParseCommand(const std::string& text, uint32_t* requestId, uint32_t* command,
                        ObjVal* args);

}  // namespace qor
