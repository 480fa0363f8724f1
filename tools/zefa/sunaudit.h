// The host interfaces of the operating-system events tool, in one small layer:
// login records (utmpx), the audit control file, the audit trail renderer
// (praudit), the command that starts a new audit file ("audit -n") and the
// password database. Each comes from a setting in the property list, so the
// tool runs the same on a Solaris host and elsewhere:
//
//   "SunWtmpFormat"     "solaris": login-record files are read in Solaris's
//                       own on-disk form (big-endian, 372-byte records), so
//                       files copied from a Solaris host convert anywhere;
//                       otherwise through the C library's utmpx calls
//   "SunAuditControl"   the audit control file ("/etc/security/audit_control")
//   "SunAuditRenderer"  the renderer program, found through PATH ("praudit");
//                       run as "<renderer> [-r] <file>", never through a shell
//   "SunAuditCommand"   the audit program; when set, "<program> -n" closes the
//                       current audit file before a collection; when absent
//                       that step is skipped (with a trace)
//   "SunPasswdFile"     a passwd-format file read in place of the system's
//                       password database
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/values/objval.h"

namespace qor {

struct SunSettings {
    bool solarisWtmpx = false;
    std::string auditControl = "/etc/security/audit_control";
    std::string renderer = "praudit";
    std::string auditCommand;
    std::string passwdFile;
};

// The settings of a property list (null: the defaults).
SunSettings SunSettingsFrom(const ObjVal* properties);

// Login-record types in the Solaris numbering.
enum : int {
    SUN_EMPTY = 0,
    SUN_RUN_LVL = 1,
    SUN_BOOT_TIME = 2,
    SUN_OLD_TIME = 3,
    SUN_NEW_TIME = 4,
    SUN_INIT_PROCESS = 5,
    SUN_LOGIN_PROCESS = 6,
    SUN_USER_PROCESS = 7,
    SUN_DEAD_PROCESS = 8,
    SUN_ACCOUNTING = 9,
};

// One login record, its texts cut at their first NUL.
struct LoginRecord {
    int type = 0;      // Solaris numbering
    std::string user;  // at most 32 bytes
    std::string id;    // at most 4 bytes
    std::string line;  // at most 32 bytes
    int32_t pid = 0;
    int hostLength = 0;  // recorded length of the host name with its NUL
    std::string host;    // the whole host field, at most 257 bytes
    int32_t exitStatus = 0;
    uint32_t seconds = 0;
    uint32_t microseconds = 0;
};

// Results of UtmpxSource::Select.
enum : int {
    UTMPX_SELECTED = 0,
    UTMPX_ABSENT = 1,      // no such file: a source without records
    UTMPX_UNREADABLE = 2,  // the file is there but cannot be selected or read
};

// Reads the login records of one file, in file order.
class UtmpxSource {
  public:
    virtual ~UtmpxSource() = default;
    virtual int Select(const char* path) = 0;
    // The next record; false at the end (or after a read failure: Failed()).
    virtual bool Next(LoginRecord* record) = 0;
    virtual bool Failed() const = 0;
};

// The C library's reader (types mapped to the Solaris numbering), or the
// reader of Solaris's on-disk form.
std::unique_ptr<UtmpxSource> MakeUtmpxSource(const SunSettings& settings);
// The Solaris form of one record: 372 bytes, big-endian.
constexpr size_t SUN_FUTMPX_SIZE = 372;
// Encodes a record in that form (used by tests and benchmarks to write
// Solaris login-record files).
void EncodeFutmpx(const LoginRecord& record, uint8_t (&out)[SUN_FUTMPX_SIZE]);

// The first "dir:" entry of the audit control file. 0; 1 the file cannot be
// read; 2 it has no such entry.
int SunAuditDirectory(const SunSettings& settings, std::string* directory);

// Renders an audit file (raw: with "-r") into a private temporary file in
// tempDirectory (made with mkstemp and unlinked at once, so nothing is left
// behind on any path) and hands it out for reading from its start.
// 0; 1 no temporary file; 2 the renderer cannot be started; 3 it failed
// (exit status not 0, or killed).
int SunRender(const SunSettings& settings, bool raw, const std::string& auditFile,
              const std::string& tempDirectory, FILE** out);

// "<audit program> -n" when one is set: 0 when it ran and exited with 0 (or
// when none is set), else 1.
int SunAuditNewFile(const SunSettings& settings);

// The accounts of the password database (or of the configured file), in
// their order. 0; 1 the configured file cannot be read.
int SunReadAccounts(const SunSettings& settings,
                    std::vector<std::pair<std::string, int32_t>>* accounts);

// Runs argv[0] (found through PATH) with argv, standard input from /dev/null
// and standard output to outFd (-1: inherited); waits for it. The wait status,
// or -1 when it could not be started.
int SunRunProgram(const std::vector<std::string>& argv, int outFd);

}  // namespace qor
