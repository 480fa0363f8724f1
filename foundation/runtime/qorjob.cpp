/*
 * Starts programs as child processes and reports their end through callbacks. QorJobStart has
 * QorJobSysSpawn fork and exec the program and puts the job at the head of g_jobs; QorJobCheck,
 * which must be called regularly, polls each child, runs the callback and frees the job. Callbacks
 * may themselves start, kill or check jobs, so the loops look at the list again after each one.
 * The list, the exit flag and the wait result are plain globals without a lock, so calls from
 * different threads must not overlap.
 */
#include "foundation/runtime/qorjob.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/runtime/qorcodes.h"
#include "foundation/runtime/qorlog.h"
#include "foundation/runtime/qormem.h"
#include "foundation/runtime/qortrace.h"

namespace {

constexpr int kLogModule = QOR_MODULE_JOBS;
constexpr int kForkTries = 5;

QOR_JOB_DESCR* g_jobs = nullptr;
bool g_exiting = false;
// QorJobSysWaitPid returns a pointer to this word, so a result holds only until the next call.
int32_t g_wait_result = -1;

// Stands in for a null callback, so the places that call one need no test.
void noCallback(QOR_JOB_DESCR*, void*, int) {}

// Compares addresses and never reads through job, so a pointer to an already freed job may be
// passed.
bool listed(const QOR_JOB_DESCR* job) {
    for (const QOR_JOB_DESCR* j = g_jobs; j != nullptr; j = j->next)
        if (j == job) return true;
    return false;
}

// Found by address alone; false when not listed.
bool unlink(QOR_JOB_DESCR* job) {
    // link is the address of the pointer leading to the current job, so removing the head works
    // like removing any other.
    for (QOR_JOB_DESCR** link = &g_jobs; *link != nullptr; link = &(*link)->next) {
        if (*link == job) {
            *link = job->next;
            return true;
        }
    }
    return false;
}

void freeJob(QOR_JOB_DESCR* job) {
    QorJobPidFree(job->pid);
    QOR_FREE(job);
}

// Descriptors above 2 are closed by the exec; kept open until then so a
// failed exec can still be traced to the log.
void closeOnExecAboveStderr() {
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    long max = sysconf(_SC_OPEN_MAX);
    // sysconf gives -1 when there is no fixed limit; 1024 is then the bound.
    if (max < 0) max = 1024;
    for (long fd = 3; fd < max; ++fd) fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

// Runs in the child: nothing the agent set up for itself may reach the program.
[[noreturn]] void runChild(const char* exec_path, const char* path, char* const* argv) {
    // exec resets caught signals by itself, but ignored signals and the blocked mask pass on to
    // the new program, so both are put back here.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    closeOnExecAboveStderr();
    execvp(exec_path, argv);
    QORTrace("QorJob: QorJobSysSpawn(): execvp() failed, trying to start %s; error message: %s",
             path, std::strerror(errno));
    // _exit skips the exit handlers and stream buffers copied from the parent. The parent sees an
    // ordinary end with exit status 255.
    _exit(255);
}

}  // namespace

int32_t* QorJobSysSpawn(const char* path, const char* const* args, int count) {
    auto* pid = static_cast<int32_t*>(QOR_MALLOC(sizeof(int32_t)));
    if (pid == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    *pid = -1;
    if (path == nullptr || *path == '\0' || count < 0 || (count > 0 && args == nullptr)) {
        errno = EINVAL;
        return pid;
    }
    // execvp searches PATH for a bare name, so the file it runs could differ
    // from the one checked here; with a "/" in it, the checked file runs.
    const bool bare = std::strchr(path, '/') == nullptr;
    size_t len = std::strlen(path);
    // Room for "./" and the ending zero: "tool" has length 4 and becomes "./tool", 7 bytes with
    // the zero.
    auto* exec_path = static_cast<char*>(QOR_MALLOC(len + 3));
    // One extra slot for argv[0] and one left zero by the calloc, the null that execvp needs at
    // the end.
    auto* argv = static_cast<char**>(QOR_CALLOC(static_cast<size_t>(count) + 2, sizeof(char*)));
    if (exec_path == nullptr || argv == nullptr) {
        QOR_FREE(exec_path);
        QOR_FREE(argv);
        errno = ENOMEM;
        return pid;
    }
    char* at = exec_path;
    if (bare) {
        *at++ = '.';
        *at++ = '/';
    }
    std::memcpy(at, path, len + 1);

    int err = 0;
    // Checked before the fork so the caller gets the reason in errno; a failure inside the child
    // could only show as its exit status.
    if (access(exec_path, X_OK) != 0) {
        err = errno;
    } else {
        argv[0] = const_cast<char*>(path);
        for (int i = 0; i < count; ++i) argv[i + 1] = const_cast<char*>(args[i]);

        pid_t child = -1;
        // Only EAGAIN is retried, with a second's sleep between tries: five forks at most, so up
        // to four seconds spent in this call.
        for (int attempt = 1; attempt <= kForkTries; ++attempt) {
            child = fork();
            if (child >= 0 || errno != EAGAIN || attempt == kForkTries) break;
            sleep(1);
            QORTrace("QorJob: fork failed due to errno == EAGAIN, retry number %d", attempt);
        }
        if (child == 0) runChild(exec_path, path, argv);
        if (child < 0) {
            err = errno;
            QORTrace("QorJob: fork failed, errno = %d", err);
        } else {
            *pid = child;
        }
    }
    QOR_FREE(exec_path);
    QOR_FREE(argv);
    // Set last, because freeing and tracing may change errno; it is 0 after a successful start.
    errno = err;
    return pid;
}

int QorJobSysKill(const int32_t* pid) {
    // kill with 0 would signal the whole process group and with -1 every process it may reach, so
    // such ids must stop here.
    if (QorJobPidInvalid(pid)) {
        errno = ESRCH;
        return -1;
    }
    return kill(*pid, SIGINT);
}

int32_t* QorJobSysWaitPid(const int32_t* pid, int* status) {
    int dummy = 0;
    if (status == nullptr) status = &dummy;
    // waitpid with -1 would collect any child and lose the status of another job.
    if (QorJobPidInvalid(pid)) {
        errno = ECHILD;
        g_wait_result = -1;
    } else {
        g_wait_result = waitpid(*pid, status, WNOHANG);
    }
    return &g_wait_result;
}

int QorJobPidInvalid(const int32_t* pid) {
    return pid == nullptr || *pid < 1 ? 1 : 0;
}

int QorJobPidValid(const int32_t* pid) {
    return QorJobPidInvalid(pid) ? 0 : 1;
}

void QorJobPidFree(int32_t* pid) {
    QOR_FREE(pid);
}

void QorJobPidInvalidate(int32_t* pid) {
    if (pid != nullptr) *pid = -1;
}

// Both pointers must be non-null. The invalid id -1 sorts before every valid one.
int QorJobPidCmp(const int32_t* a, const int32_t* b) {
    if (*a < *b) return -1;
    return *a > *b ? 1 : 0;
}

int QorJobInit() {
    g_jobs = nullptr;
    g_exiting = false;
    return 1;
}

QOR_JOB_DESCR* QorJobStart(QorJobCallBack callback, void* value, const char* path,
                           const char* const* args, int count) {
    if (g_exiting) {
        QORTrace("Job in Exit Phase");
        return nullptr;
    }
    auto* job = QOR_NEW(QOR_JOB_DESCR);
    if (job == nullptr) return nullptr;
    job->callback = callback != nullptr ? callback : noCallback;
    job->value = value;
    errno = 0;
    job->pid = QorJobSysSpawn(path, args, count);
    // Saved at once, before the tracing and freeing below can change errno.
    int err = errno;
    if (QorJobPidInvalid(job->pid)) {
        if (err == EACCES)
            QOR_LOG(kLogModule, QOR_VERSION_RUNTIME, 4, 16, 110,
                    ID_LOG_QORJOB_START_ERROR_EACCES_LNG38, path);
        QORTrace("Job deleted");
        freeJob(job);
        return nullptr;
    }
    QORTrace("Job OK");
    job->next = g_jobs;
    g_jobs = job;
    return job;
}

int QorJobCheck() {
    QOR_JOB_DESCR* job = g_jobs;
    while (job != nullptr) {
        // Read before the callback, since job may be freed by the time the loop moves on.
        QOR_JOB_DESCR* next = job->next;
        int status = 0;
        const int32_t* result = QorJobSysWaitPid(job->pid, &status);
        // The validity test is needed: for an invalid id the result is -1, which would equal a
        // stored -1 and run the callback a second time.
        if (QorJobPidValid(job->pid) && *result == *job->pid) {
            // The child is reaped, so its id may already belong to another
            // process: invalidate it before the callback can signal it.
            QorJobPidInvalidate(job->pid);
            job->callback(job, job->value, status);
            // The callback may have changed the list; decide by address only.
            if (unlink(job)) freeJob(job);
            // The callback may have freed the next job too. The pass then restarts at the head;
            // jobs still running are just polled again, and an empty list ends the loop.
            if (next != nullptr && !listed(next)) next = g_jobs;
        }
        job = next;
    }
    return 1;
}

int QorJobKill(QOR_JOB_DESCR* job) {
    if (job == nullptr || !listed(job)) return 0;
    if (QorJobPidValid(job->pid)) QorJobSysKill(job->pid);
    return 1;
}

int QorJobExit() {
    // Set first, so a callback cannot start a new job and keep the loop below from ending.
    g_exiting = true;
    while (g_jobs != nullptr) {
        QOR_JOB_DESCR* job = g_jobs;
        if (QorJobPidValid(job->pid)) QorJobSysKill(job->pid);
        // SIGINT is 2, and as a wait status 2 reads as killed by signal 2, so the callback can use
        // the same helpers as for a real end.
        job->callback(job, job->value, SIGINT);
        if (unlink(job)) freeJob(job);
    }
    return 1;
}

// Here 0 means success and 1 not listed, the reverse of QorJobKill.
int QorJobSetCallBack(QOR_JOB_DESCR* job, QorJobCallBack callback, void* value, void** old_value) {
    if (job == nullptr || !listed(job)) return 1;
    if (old_value != nullptr) *old_value = job->value;
    job->callback = callback != nullptr ? callback : noCallback;
    job->value = value;
    return 0;
}

int QorJobClearCallBack(QOR_JOB_DESCR* job, void** old_value) {
    return QorJobSetCallBack(job, noCallback, nullptr, old_value);
}

// Exit status 3 arrives as 0x0300, with a zero low byte.
int QorJobIsExited(int status) {
    return (status & 0xFF) == 0 ? 1 : 0;
}

// Signal 9 gives 0x0009, and signal 11 with a core dump 0x008B. The second byte must be zero,
// which keeps stopped children out.
int QorJobIsKilled(int status) {
    return (status & 0xFF) != 0 && ((status >> 8) & 0xFF) == 0 ? 1 : 0;
}

// A stop by signal 19 reads as 0x137F: 0x7F marks the stop and 0x13 is the signal.
int QorJobIsStopped(int status) {
    return (status & 0xFF) == 0x7F && ((status >> 8) & 0xFF) != 0 ? 1 : 0;
}

// The three tests exclude each other, so their order does not matter. A status such as 0xFFFF fits
// none and gives 0.
int QorJobCauseOfDeath(int status) {
    if (QorJobIsExited(status)) return 1;
    if (QorJobIsKilled(status)) return 2;
    if (QorJobIsStopped(status)) return 3;
    return 0;
}

int QorJobExitStatus(int status) {
    return (status >> 8) & 0xFF;
}

// The mask drops the core flag: 0x8B gives 11.
int QorJobKillSignal(int status) {
    return status & 0x7F;
}

int QorJobStopSignal(int status) {
    return (status >> 8) & 0xFF;
}
