/*
 * Starts a program as a child job, waits for it in a polling loop and turns its wait status into
 * one of the RUNJOB results, with a trace line for each failure. The job-end callback and the loop
 * share one status word: the loop runs until the callback has replaced the running marker in it.
 */
#include "tools/zefa/sshcall.h"

#include "foundation/runtime/qortrace.h"
#include "tools/zefa/util.h"

void RunQorJobCallback(QOR_JOB_DESCR* /*job*/, void* value, int status) {
    if (value != nullptr) *static_cast<int*>(value) = status;
}

void ZctChunklogCreateCallback(QOR_JOB_DESCR* job, void* value, int status) {
    RunQorJobCallback(job, value, status);
}

int RunQorJob(const char* program, const char* const* args, int count, int* status,
              int* exitStatus) {
    // Set before the start, so an early end cannot be overwritten. No real wait status equals
    // 0xFEFE; exit code 2, for example, arrives as 512.
    int word = RUNJOB_RUNNING;
    int result = RUNJOB_OK;
    if (program == nullptr ||
        QorJobStart(RunQorJobCallback, &word, program, args, count) == nullptr) {
        result = RUNJOB_NOSTART;
    } else {
        while (word == RUNJOB_RUNNING) {
            qor::ZefaWait(1000);
            QorJobCheck();
        }
        switch (QorJobCauseOfDeath(word)) {
            case 1:
                // Exit status 0 leaves the result at RUNJOB_OK. *exitStatus is written in this
                // branch alone, so callers must preset it.
                if (QorJobExitStatus(word) != 0) {
                    result = RUNJOB_EXITCODE;
                    if (exitStatus != nullptr) *exitStatus = QorJobExitStatus(word);
                }
                break;
            case 2:
                result = RUNJOB_KILLED;
                break;
            case 3:
                result = RUNJOB_STOPPED;
                break;
            case 0:
                result = RUNJOB_UNKNOWN;
                break;
            default:
                result = RUNJOB_OTHER;
                break;
        }
    }
    // Stored on failure too: if the job did not start and no callback ran, the caller gets
    // RUNJOB_RUNNING here.
    if (status != nullptr) *status = word;
    switch (result) {
        case RUNJOB_NOSTART:
            QorTrace("RunQorJob: Job failed to start (%d)", word);
            break;
        case RUNJOB_UNKNOWN:
            QorTrace("RunQorJob: Program not found (%d)", word);
            break;
        case RUNJOB_EXITCODE:
            QorTrace("RunQorJob: Program finished with return code %d", QorJobExitStatus(word));
            break;
        case RUNJOB_KILLED:
            QorTrace("RunQorJob: Program was killed (%d)", word);
            break;
        case RUNJOB_STOPPED:
            QorTrace("RunQorJob: Program was stopped (%d)", word);
            break;
        case RUNJOB_OTHER:
            QorTrace("RunQorJob: Program ended in an unknown state (%d)", word);
            break;
        default:
            break;
    }
    return result;
}

int SshRunJob(const ObjVal* /*properties*/, int* status, const char* program,
              const char* const* args, int count, int* exitStatus) {
    // A caller that still finds -1 afterwards knows that no nonzero exit code was recorded.
    if (exitStatus != nullptr) *exitStatus = -1;
    return RunQorJob(program, args, count, status, exitStatus);
}
