// Child-process jobs: programs started with fork and exec, kept in a list and
// collected by polling (QorJobCheck), never by a signal handler.
#pragma once

#include <cstdint>

struct QOR_JOB_DESCR;

// Called once when the job has ended, with the wait status.
using QorJobCallBack = void (*)(QOR_JOB_DESCR* job, void* value, int status);

// A job; the list owns it. The process id lives in its own guarded word;
// a value below 1 means there is no process.
struct QOR_JOB_DESCR {
    QorJobCallBack callback;
    void* value;  // handed to the callback, not owned
    QOR_JOB_DESCR* next;
    int32_t* pid;
};

// Empties the list and accepts new jobs again; returns 1.
int QorJobInit();
// Starts path with argv[0] = path and argv[1..count] = args. Null when the
// program cannot be started or QorJobExit has run.
QOR_JOB_DESCR* QorJobStart(QorJobCallBack callback, void* value, const char* path,
                           const char* const* args, int count);
// Collects every ended child without waiting: callback, then the job is freed.
int QorJobCheck();
// Sends SIGINT to a listed job (1); 0 when the job is not listed. The job
// stays listed until QorJobCheck collects it.
int QorJobKill(QOR_JOB_DESCR* job);
// Shutdown: refuses new jobs; every job gets SIGINT, its callback with status 2,
// and is freed without waiting for the child.
int QorJobExit();
// Replace the callback and value of a listed job (0; 1 when not listed).
int QorJobSetCallBack(QOR_JOB_DESCR* job, QorJobCallBack callback, void* value, void** old_value);
int QorJobClearCallBack(QOR_JOB_DESCR* job, void** old_value);

// Wait-status helpers: low 7 bits the signal, bit 7 the core flag,
// bits 8-15 the exit status or the stop signal.
int QorJobIsExited(int status);
int QorJobIsKilled(int status);
int QorJobIsStopped(int status);
// 1 exited, 2 killed, 3 stopped, 0 none of these.
int QorJobCauseOfDeath(int status);
int QorJobExitStatus(int status);
int QorJobKillSignal(int status);
int QorJobStopSignal(int status);

// System layer: the only code that touches processes. kill and waitpid are
// only ever called with an id above 0.

// New id word: the child's id, or -1 (errno says why). Null when out of memory.
int32_t* QorJobSysSpawn(const char* path, const char* const* args, int count);
// SIGINT to a valid id: kill's result; -1 (ESRCH) for an invalid id.
int QorJobSysKill(const int32_t* pid);
// Non-blocking wait for that process. Points to a process-global word: -1 on
// error or for an invalid id, 0 while it runs, its id once it has ended.
int32_t* QorJobSysWaitPid(const int32_t* pid, int* status);
int QorJobPidInvalid(const int32_t* pid);
int QorJobPidValid(const int32_t* pid);
void QorJobPidFree(int32_t* pid);
void QorJobPidInvalidate(int32_t* pid);
int QorJobPidCmp(const int32_t* a, const int32_t* b);
