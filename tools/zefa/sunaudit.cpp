/*
 * Reads login records, audit files and account lists for Solaris-style auditing, on the host
 * itself or from files copied from a Solaris machine. SunSettingsFrom turns properties into
 * settings, which the other functions take as their input. MakeUtmpxSource picks one of two
 * readers that deliver the same LoginRecord, and EncodeFutmpx writes such a record back in the
 * Solaris disk layout. Audit files are rendered by an outside program started through
 * SunRunProgram, whose output SunRender hands over as an open stream.
 */
#include "tools/zefa/sunaudit.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmpx.h>

#include "foundation/runtime/qorcoding.h"
#include "foundation/runtime/qortrace.h"
#include "tools/zefa/zctimpl.h"

extern char** environ;

namespace qor {

namespace {

// Renderings and login-record files are read in large pieces.
constexpr size_t kReadBuffer = 1 << 16;

// Login fields are fixed in width and have no NUL when the text fills them, so the length is
// capped at the field size.
std::string field(const char* bytes, size_t size) {
    return std::string(bytes, strnlen(bytes, size));
}

// The C library's types, numbered as Solaris numbers them (the two clock
// change types are the other way round).
int solarisType(int type) {
    switch (type) {
        case NEW_TIME:
            return SUN_NEW_TIME;
        case OLD_TIME:
            return SUN_OLD_TIME;
        default:
            return type;
    }
}

// Opens the file instead of just looking at its mode, so missing read permission is noticed too.
// Just ENOENT counts as absent; other errors, and anything but a regular file, count as
// unreadable.
int probe(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? UTMPX_ABSENT : UTMPX_UNREADABLE;
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    return regular ? UTMPX_SELECTED : UTMPX_UNREADABLE;
}

// The selected file and the read position belong to the C library and not to this object, so one
// such source must be finished before another is used.
class HostUtmpx final : public UtmpxSource {
  public:
    ~HostUtmpx() override {
        if (open_) ::endutxent();
    }
    int Select(const char* path) override {
        const int found = probe(path);
        if (found != UTMPX_SELECTED) return found;
        // glibc answers 0 on success; a failed selection must never leave the
        // host's own file in use.
        if (::utmpxname(path) != 0) return UTMPX_UNREADABLE;
        ::setutxent();
        open_ = true;
        return UTMPX_SELECTED;
    }
    bool Next(LoginRecord* r) override {
        if (!open_) return false;
        // The result points to storage that the C library reuses on the next call, so the fields
        // are copied out at once.
        const struct utmpx* u = ::getutxent();
        if (u == nullptr) return false;
        r->type = solarisType(u->ut_type);
        r->user = field(u->ut_user, sizeof u->ut_user);
        r->id = field(u->ut_id, sizeof u->ut_id);
        r->line = field(u->ut_line, sizeof u->ut_line);
        r->pid = u->ut_pid;
        // No recorded length here: the host name's own, with its NUL.
        r->host = field(u->ut_host, sizeof u->ut_host);
        // A host "abc" gives 4 and an empty one gives 1.
        r->hostLength = static_cast<int>(r->host.size()) + 1;
        r->exitStatus = u->ut_exit.e_exit;
        r->seconds = static_cast<uint32_t>(u->ut_tv.tv_sec);
        r->microseconds = static_cast<uint32_t>(u->ut_tv.tv_usec);
        return true;
    }
    bool Failed() const override { return false; }

  private:
    bool open_ = false;
};

// Offsets of the Solaris on-disk record.
constexpr size_t kUser = 0, kId = 32, kLine = 36, kPid = 68, kType = 72, kExit = 76, kSec = 80,
                 kUsec = 84, kSyslen = 112, kHost = 114, kHostSize = 257;

// Reads fixed-size records with big-endian numbers. Fields are picked out by offset instead of
// through a struct, so the host's own byte order and padding do not matter.
class SolarisFutmpx final : public UtmpxSource {
  public:
    ~SolarisFutmpx() override {
        if (file_ != nullptr) std::fclose(file_);
    }
    int Select(const char* path) override {
        const int found = probe(path);
        if (found != UTMPX_SELECTED) return found;
        // The "e" closes the file in programs started later. The buffer must be set before the
        // first read.
        file_ = std::fopen(path, "rbe");
        if (file_ == nullptr) return UTMPX_UNREADABLE;
        std::setvbuf(file_, nullptr, _IOFBF, kReadBuffer);
        return UTMPX_SELECTED;
    }
    bool Next(LoginRecord* r) override {
        if (file_ == nullptr) return false;
        uint8_t b[SUN_FUTMPX_SIZE];
        const size_t n = std::fread(b, 1, sizeof b, file_);
        // A short read ends the records. A cut-off record at the end of the file is dropped
        // quietly, and just a real read error makes Failed() true.
        if (n != sizeof b) {
            failed_ = std::ferror(file_) != 0;
            return false;
        }
        const char* c = reinterpret_cast<const char*>(b);
        r->user = field(c + kUser, 32);
        r->id = field(c + kId, 4);
        r->line = field(c + kLine, 32);
        r->pid = static_cast<int32_t>(GetBE32(b + kPid));
        // Goes through a signed 16-bit type so that negative values survive: 0xFFFF becomes -1,
        // not 65535.
        r->type = static_cast<int16_t>(GetBE16(std::span<const uint8_t, 2>(b + kType, 2)));
        r->exitStatus = static_cast<int16_t>(GetBE16(std::span<const uint8_t, 2>(b + kExit, 2)));
        r->seconds = GetBE32(b + kSec);
        r->microseconds = GetBE32(b + kUsec);
        r->hostLength = static_cast<int16_t>(GetBE16(std::span<const uint8_t, 2>(b + kSyslen, 2)));
        r->host = field(c + kHost, kHostSize);
        return true;
    }
    bool Failed() const override { return failed_; }

  private:
    FILE* file_ = nullptr;
    bool failed_ = false;
};

// A property that is present but empty counts as not set.
std::string setting(const ObjVal* properties, const char* key, const std::string& fallback) {
    const char* v = ZctGetProperty(properties, key);
    return v != nullptr && *v != '\0' ? v : fallback;
}

}  // namespace

// Without properties the defaults of SunSettings stand. Just the exact text "solaris" selects the
// Solaris format. An empty auditCommand makes SunAuditNewFile skip its work, and an empty
// passwdFile makes SunReadAccounts ask the host.
SunSettings SunSettingsFrom(const ObjVal* properties) {
    SunSettings s;
    if (properties == nullptr) return s;
    const char* format = ZctGetProperty(properties, "SunWtmpFormat");
    s.solarisWtmpx = format != nullptr && std::strcmp(format, "solaris") == 0;
    s.auditControl = setting(properties, "SunAuditControl", s.auditControl);
    s.renderer = setting(properties, "SunAuditRenderer", s.renderer);
    s.auditCommand = setting(properties, "SunAuditCommand", "");
    s.passwdFile = setting(properties, "SunPasswdFile", "");
    return s;
}

// Select must succeed on the new source before Next yields records; until then Next returns false.
std::unique_ptr<UtmpxSource> MakeUtmpxSource(const SunSettings& settings) {
    if (settings.solarisWtmpx) return std::make_unique<SolarisFutmpx>();
    return std::make_unique<HostUtmpx>();
}

// The counterpart of SolarisFutmpx::Next, using the same offsets. Bytes that no field covers stay
// zero through the memset, which also pads short texts.
void EncodeFutmpx(const LoginRecord& r, uint8_t (&out)[SUN_FUTMPX_SIZE]) {
    std::memset(out, 0, sizeof out);
    auto put = [&](size_t at, const std::string& s, size_t size) {
        // Longer text is cut to the field, and text that fills it gets no NUL, which field()
        // allows for when reading.
        std::memcpy(out + at, s.data(), std::min(s.size(), size));
    };
    put(kUser, r.user, 32);
    put(kId, r.id, 4);
    put(kLine, r.line, 32);
    PutBE32(std::span<uint8_t, 4>(out + kPid, 4), static_cast<uint32_t>(r.pid));
    PutBE16(std::span<uint8_t, 2>(out + kType, 2), static_cast<uint16_t>(r.type));
    PutBE16(std::span<uint8_t, 2>(out + kExit, 2), static_cast<uint16_t>(r.exitStatus));
    PutBE32(std::span<uint8_t, 4>(out + kSec, 4), r.seconds);
    PutBE32(std::span<uint8_t, 4>(out + kUsec, 4), r.microseconds);
    PutBE16(std::span<uint8_t, 2>(out + kSyslen, 2), static_cast<uint16_t>(r.hostLength));
    put(kHost, r.host, kHostSize);
}

// Returns 0 with the first "dir:" entry that names something, 1 when the control file cannot be
// opened and 2 when it has no such entry. *directory is changed just on 0.
int SunAuditDirectory(const SunSettings& settings, std::string* directory) {
    FILE* f = std::fopen(settings.auditControl.c_str(), "re");
    if (f == nullptr) return 1;
    char* line = nullptr;
    size_t size = 0;
    int rc = 2;
    while (rc == 2 && ::getline(&line, &size, f) >= 0) {
        std::string text = line;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                                 text.back() == '\t'))
            text.pop_back();
        // The key must start in the first column, so indented or commented lines do not match.
        if (text.compare(0, 4, "dir:") != 0) continue;
        // "dir: /var/audit" becomes "/var/audit". With nothing after the colon the search finds no
        // position, the whole text is erased and the next line is tried.
        text.erase(0, text.find_first_not_of(" \t", 4));
        if (text.empty()) continue;
        *directory = text;
        rc = 0;
    }
    // getline reuses and enlarges this one buffer, so it is freed once, after the loop.
    std::free(line);
    std::fclose(f);
    return rc;
}

// Returns the raw wait status, to be taken apart with WIFEXITED and WEXITSTATUS, or -1 when the
// program could not be started or waited for. No shell is involved, so arguments need no quoting.
int SunRunProgram(const std::vector<std::string>& argv, int outFd) {
    if (argv.empty() || argv[0].empty()) return -1;
    std::vector<char*> args;
    // These pointers refer to the strings in argv, which must stay unchanged until the spawn; the
    // list ends with a null pointer.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return -1;
    // With empty input, a program that reads standard input sees its end at once instead of
    // waiting for a terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The duplicate does not inherit close-on-exec, so the child keeps the file as its standard
    // output while the original descriptor closes. With -1 it uses this process's output.
    if (outFd >= 0) posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    pid_t child = -1;
    const int rc = posix_spawnp(&child, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    // A signal may interrupt the wait. Without the retry the child would be left uncollected.
    while (::waitpid(child, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return status;
}

// Returns 0 with a rewound stream that the caller must close, 1 for trouble with the temporary
// file, 2 when the renderer did not run and 3 when it ended badly; *out stays null on failure.
int SunRender(const SunSettings& settings, bool raw, const std::string& auditFile,
              const std::string& tempDirectory, FILE** out) {
    *out = nullptr;
    std::string name = (tempDirectory.empty() ? std::string(".") : tempDirectory);
    if (name.back() != '/') name += '/';
    name += raw ? "auditlogTmpRaw.XXXXXX" : "auditlogTmp.XXXXXX";
    // The X's are replaced inside the string itself. The name is unlinked straight away, so the
    // space is freed when the last descriptor closes, even if the process dies.
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return 1;
    ::unlink(name.c_str());
    // A name that starts with "-" must not read as an option.
    const std::string file = auditFile.starts_with("-") ? "./" + auditFile : auditFile;
    std::vector<std::string> argv{settings.renderer};
    if (raw) argv.push_back("-r");
    argv.push_back(file);
    const int status = SunRunProgram(argv, fd);
    if (status == -1) {
        ::close(fd);
        return 2;
    }
    // Partial output of a failed renderer is discarded, not handed on.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ::close(fd);
        return 3;
    }
    // The child wrote through a descriptor that shares this file offset, so it now stands at the
    // end and reading would find nothing. On success the stream owns fd; on failure it is closed
    // below.
    FILE* f = ::lseek(fd, 0, SEEK_SET) == 0 ? ::fdopen(fd, "r") : nullptr;
    if (f == nullptr) {
        ::close(fd);
        return 1;
    }
    std::setvbuf(f, nullptr, _IOFBF, kReadBuffer);
    *out = f;
    return 0;
}

// Having no command counts as success, with a trace line. Otherwise just a normal exit with status
// 0 returns 0.
int SunAuditNewFile(const SunSettings& settings) {
    if (settings.auditCommand.empty()) {
        QORTrace("OSEvents: DumpAuditLog(): no audit command set, \"audit -n\" skipped");
        return 0;
    }
    const int status = SunRunProgram({settings.auditCommand, "-n"}, -1);
    if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
    QORTrace("OSEvents: DumpAuditLog(): \"%s -n\" failed (status %d)",
             settings.auditCommand.c_str(), status);
    return 1;
}

// The list is emptied first, so it holds no old entries when 1 is returned. Order is kept, and
// several names with one user id all stay in.
int SunReadAccounts(const SunSettings& settings,
                    std::vector<std::pair<std::string, int32_t>>* accounts) {
    accounts->clear();
    if (!settings.passwdFile.empty()) {
        FILE* f = std::fopen(settings.passwdFile.c_str(), "re");
        if (f == nullptr) return 1;
        // The entry lies in storage that the next call overwrites, so name and id are copied here.
        while (const struct passwd* p = ::fgetpwent(f))
            accounts->emplace_back(p->pw_name, static_cast<int32_t>(p->pw_uid));
        std::fclose(f);
        return 0;
    }
    ::setpwent();
    while (const struct passwd* p = ::getpwent())
        accounts->emplace_back(p->pw_name, static_cast<int32_t>(p->pw_uid));
    ::endpwent();
    return 0;
}

}  // namespace qor
