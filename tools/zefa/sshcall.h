// Running a collect program as a child job and waiting for its end.
#pragma once

#include "foundation/runtime/qorjob.h"
#include "foundation/values/objval.h"

// Results of RunQorJob.
enum : int {
    RUNJOB_OK = 0,
    RUNJOB_NOSTART = 1,   // the job did not start
    RUNJOB_UNKNOWN = 2,   // it ended in no recognised way
    RUNJOB_EXITCODE = 3,  // it exited with a status other than 0
    RUNJOB_KILLED = 4,
    RUNJOB_STOPPED = 5,
    RUNJOB_OTHER = 6,
};

// Status word value while the job runs.
constexpr int RUNJOB_RUNNING = 0xFEFE;

// Runs program with the arguments args[0..count-1] (argument 0 of the child
// is the program) and polls for its end once a second (qor::ZefaWait). The
// wait status goes to *status, the exit status of result 3 to *exitStatus.
// No shell is involved.
[[nodiscard]] int RunQorJob(const char* program, const char* const* args, int count, int* status,
                            int* exitStatus);
// Sets *exitStatus to -1 and runs RunQorJob.
[[nodiscard]] int SshRunJob(const ObjVal* properties, int* status, const char* program,
                            const char* const* args, int count, int* exitStatus);
// The job-end callback: stores the wait status into the int at value.
void RunQorJobCallback(QOR_JOB_DESCR* job, void* value, int status);
// A callback of the same kind that nothing uses.
void ZctChunklogCreateCallback(QOR_JOB_DESCR* job, void* value, int status);
