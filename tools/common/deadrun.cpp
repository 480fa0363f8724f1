/*
 * Walks one directory, without descending, and unlinks each entry that passes in turn the tests on
 * its name, its type and owner, and its process; a failed unlink is ignored and the sweep goes on.
 */
#include "tools/common/deadrun.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

void qor::RemoveDeadRunFiles(const char* directory, const char* prefix, char separator,
                             RunFileTail tail) {
    if (directory == nullptr || prefix == nullptr) return;
    DIR* dir = ::opendir(*directory != '\0' ? directory : ".");
    if (dir == nullptr) return;
    const size_t n = std::strlen(prefix);
    while (const dirent* e = ::readdir(dir)) {
        const char* name = e->d_name;
        if (std::strncmp(name, prefix, n) != 0) continue;
        char* end = nullptr;
        const long pid = std::strtol(name + n, &end, 10);
        if (end == name + n || *end != separator || pid <= 0 || pid == ::getpid()) continue;
        if (tail == RunFileTail::kDigits &&
            (end[1] == '\0' || std::strspn(end + 1, "0123456789") != std::strlen(end + 1)))
            continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != ::geteuid())
            continue;
        // Signal 0 delivers nothing and only probes. EPERM means the process exists under another
        // user, so ESRCH alone lets the file go.
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        ::unlinkat(::dirfd(dir), name, 0);
    }
    ::closedir(dir);
}
