/*
 * Starts real child processes through the job layer and checks what comes back by three routes:
 * the end callback, the trace lines in a log file and the process calls that reach the system.
 * Each fixture test gets a fresh scratch directory and log, starts jobs with a stack record as
 * callback value, then blocks until a child has ended and lets the job layer collect it. The
 * replaced kill and waitpid note every id passed to them and forward the call. The plain tests at
 * the end need no fixture, as they feed pid words and wait statuses straight to the helpers.
 */
#include "foundation/runtime/qorjob.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/runtime/qorlog.h"
#include "foundation/runtime/qorlogdev.h"
#include "foundation/runtime/qortrace.h"
#include "tests/support/scratch.h"

// Spies on the process calls of the system layer; they still do their work.
std::vector<pid_t> g_killed;
std::vector<pid_t> g_waited;

// A definition in the test program takes precedence over the C library's when the dynamic linker
// resolves the name, so calls from the job layer land here too.
extern "C" int kill(pid_t pid, int sig) noexcept {
    // RTLD_NEXT skips this definition and finds the following one; a plain call to kill would
    // recurse forever. The static keeps the lookup to the first call.
    static auto real = reinterpret_cast<int (*)(pid_t, int)>(dlsym(RTLD_NEXT, "kill"));
    g_killed.push_back(pid);
    return real(pid, sig);
}

// Works like the kill spy. It also records the calls made by the tests themselves, so a test that
// reads the list has to clear it first.
extern "C" pid_t waitpid(pid_t pid, int* status, int options) {
    static auto real = reinterpret_cast<pid_t (*)(pid_t, int*, int)>(dlsym(RTLD_NEXT, "waitpid"));
    g_waited.push_back(pid);
    return real(pid, status, options);
}

namespace {

namespace fs = std::filesystem;

// Filled by the callback. The counter, unlike a flag, shows both a report that never came and one
// that came twice, and the job pointer shows which job reported.
struct Ended {
    QOR_JOB_DESCR* job = nullptr;
    int status = -1;
    int calls = 0;
};

// The value must be the address of an Ended that lives until the job has reported or its callback
// has been cleared.
void onEnd(QOR_JOB_DESCR* job, void* value, int status) {
    auto* e = static_cast<Ended*>(value);
    e->job = job;
    e->status = status;
    ++e->calls;
}

// Checks like a main loop until the job has reported: each round first
// blocks until some child has ended (without collecting it), so no clock is
// involved however slow the machine. The count of rounds is bounded.
bool waitFor(const Ended& e) {
    for (int round = 0; e.calls == 0 && round < 1000; ++round) {
        siginfo_t info{};
        // WNOWAIT leaves the ended child collectable, so that QorJobCheck can still fetch its
        // status. ECHILD means no child is left to wait for, and more rounds could not bring a
        // report.
        if (::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) != 0 && errno == ECHILD) break;
        QorJobCheck();
    }
    return e.calls != 0;
}

// With WNOHANG, waitpid gives 0 while children still run and a pid for one that has ended, so only
// -1 with ECHILD proves there are none. An ended child found here is collected by the call.
bool noChildren() {
    int status = 0;
    return waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

class JobTest : public testing::Test {
  protected:
    // The log system has to be initialised before a log is opened, because events are dropped
    // while it is inactive. Tracing comes last, once there is a log to receive it.
    void SetUp() override {
        QorJobInit();
        // A file log, so traces of a child whose exec failed show up too.
        QORLogInit();
        if (const char* built = std::getenv("defaultMSGDir")) QORMsgFileOpen(built, 261, 1);
        log_path_ = (dir_ / "log").string();
        QORLog* log = nullptr;
        ASSERT_EQ(
            QORLogOpen(&log, "jobs", 1, log_path_.data(), OpenLogFile, WriteToFile, CloseLogFile),
            0);
        SetTracing(1);
    }
    // Tracing stops before the logs close. The child check matters to later tests as well: waitFor
    // waits for any child, so a leftover one would disturb the next test.
    void TearDown() override {
        SetTracing(0);
        QORLogExit();
        EXPECT_TRUE(noChildren()) << "a test left a child behind";
    }
    std::string file(const std::string& name, const std::string& text, fs::perms mode) {
        fs::path p = dir_ / name;
        // The temporary stream closes at the end of this statement, so the text is on disk and no
        // write descriptor is left open when the file is executed.
        std::ofstream(p) << text;
        fs::permissions(p, mode);
        return p.string();
    }
    std::string script(const std::string& name, const std::string& body) {
        return file(name, "#!/bin/sh\n" + body + "\n", fs::perms::owner_all);
    }
    // "A..S..E..:text" of every record of the given module.
    std::vector<std::string> logged(int module) {
        std::vector<std::string> out;
        std::ifstream in(log_path_);
        // The closing V ends the number: "M1V" matches module 1 but not module 12.
        const std::string tag = "M" + std::to_string(module) + "V";
        for (std::string line; std::getline(in, line);) {
            size_t m = line.find(tag);
            if (m == std::string::npos) continue;
            // Looks for the L after the module tag, then the A after that L. A record "<...>
            // P1M1V2L40A2S0E0:Job OK" is cut to "A2S0E0:Job OK", which leaves out the time and
            // source line that vary.
            out.push_back(line.substr(line.find('A', line.find('L', m))));
        }
        return out;
    }
    std::vector<std::string> traces() {
        std::vector<std::string> out;
        // Keeps records of module 1 with audience 2, severity 0 and event 0, and cuts off that
        // seven-character prefix. The notice about tracing itself is dropped, so tests compare
        // only what the jobs traced.
        for (const std::string& r : logged(1))
            if (r.rfind("A2S0E0:", 0) == 0 && r.find("Dynamical tracing") == std::string::npos)
                out.push_back(r.substr(7));
        return out;
    }
    // Must stay declared before dir_, whose initialiser reads it; members are initialised in
    // declaration order.
    qortest::Scratch scratch_;
    fs::path dir_ = scratch_.path();
    std::string log_path_;
};

// The refusal has to come before any fork: there is no child afterwards, and a later check has
// nothing to report.
TEST_F(JobTest, FileThatIsNotExecutableIsRefused) {
    std::string path =
        file("plain", "#!/bin/sh\nexit 0\n", fs::perms::owner_read | fs::perms::owner_write);
    Ended e;
    EXPECT_EQ(QorJobStart(onEnd, &e, path.c_str(), nullptr, 0), nullptr);
    EXPECT_EQ(QorJobStart(onEnd, &e, (dir_ / "missing").c_str(), nullptr, 0), nullptr);
    EXPECT_TRUE(noChildren());
    QorJobCheck();
    EXPECT_EQ(e.calls, 0);
    // Only missing permission is logged; both are traced.
    EXPECT_EQ(logged(223),
              std::vector<std::string>{"A4S16E110:Job " + path + " not started: EACCES"});
    EXPECT_EQ(traces(), (std::vector<std::string>{"Job deleted", "Job deleted"}));
}

TEST_F(JobTest, EndedChildReportsItsStatus) {
    struct Case {
        std::string path;
        std::vector<const char*> args;
        int exit_status;
    } cases[] = {
        {"/bin/true", {}, 0},
        {script("seven", "exit 7"), {}, 7},
        {script("args", R"([ "$1" = a ] && [ "$2" = "b c" ] && exit 3; exit 4)"), {"a", "b c"}, 3},
        // The interpreter is missing: exec fails after the fork.
        {file("noload", "#!/nonexistent/interp\n", fs::perms::owner_all), {}, 255},
    };
    // Each round has its own Ended and waits for the report before it goes out of scope, so the
    // callback never writes to a dead object.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Ended e;
        QOR_JOB_DESCR* job =
            QorJobStart(onEnd, &e, c.path.c_str(), c.args.data(), static_cast<int>(c.args.size()));
        ASSERT_NE(job, nullptr);
        ASSERT_TRUE(waitFor(e));
        EXPECT_EQ(e.calls, 1);
        EXPECT_EQ(e.job, job);
        // Cause 1 is a normal exit. The failed exec counts as one too, since the forked child
        // itself ends with status 255.
        EXPECT_EQ(QorJobCauseOfDeath(e.status), 1);
        EXPECT_EQ(QorJobExitStatus(e.status), c.exit_status);
    }
    // The child that could not load traced why before it ended; its line
    // may come before or after the parent's own for that start.
    std::vector<std::string> want = {"Job OK", "Job OK", "Job OK", "Job OK",
                                     "QorJob: QorJobSysSpawn(): execvp() failed, trying to start " +
                                         cases[3].path +
                                         "; error message: No such file or directory"};
    std::vector<std::string> got = traces();
    // Parent and child write to the same log in no fixed order, so both lists are sorted and
    // compared by content alone.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
}

// A bare name runs the checked file in the working directory, never a
// namesake found through PATH.
TEST_F(JobTest, BareNameRunsTheFileInTheWorkingDirectory) {
    // The exit status tells which file ran: this script gives 7, the system's true would give 0.
    script("true", "exit 7");
    fs::path was = fs::current_path();
    fs::current_path(dir_);
    Ended e;
    QOR_JOB_DESCR* job = QorJobStart(onEnd, &e, "true", nullptr, 0);
    // The working directory belongs to the whole process, so it is put back before any assertion
    // can leave the test.
    fs::current_path(was);
    ASSERT_NE(job, nullptr);
    ASSERT_TRUE(waitFor(e));
    EXPECT_EQ(QorJobExitStatus(e.status), 7);
}

// The parent ignores and blocks SIGINT; the child must still die of it.
TEST_F(JobTest, KillEndsASleepingChild) {
    // An ignored signal and a blocked mask both survive fork and exec. Unless the start resets
    // them in the child, sleep would not die of SIGINT.
    struct sigaction ignore {
    }, old_action{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ignore, &old_action);
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigprocmask(SIG_BLOCK, &block, &old_mask);

    const char* args[] = {"30"};
    Ended e;
    QOR_JOB_DESCR* job = QorJobStart(onEnd, &e, "/bin/sleep", args, 1);

    // Restored right after the start and ahead of the first assertion, so that a failed start does
    // not leave SIGINT blocked for the tests that follow.
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    sigaction(SIGINT, &old_action, nullptr);
    ASSERT_NE(job, nullptr);

    // The child is still asleep, so this check must return without reporting anything.
    QorJobCheck();
    EXPECT_EQ(e.calls, 0);
    EXPECT_EQ(QorJobKill(job), 1);
    ASSERT_TRUE(waitFor(e));
    EXPECT_EQ(QorJobCauseOfDeath(e.status), 2);
    EXPECT_EQ(QorJobKillSignal(e.status), SIGINT);
    EXPECT_EQ(QorJobKill(job), 0);  // collected and gone
}

TEST_F(JobTest, ChildInheritsNoDescriptorAboveStderr) {
    int fd = open("/dev/null", O_RDONLY);  // deliberately not close-on-exec
    // The number must lie above the three standard descriptors, otherwise the script would test
    // one that the child is meant to have.
    ASSERT_GT(fd, 2);
    // The script looks at its own descriptors: exit 1 means fd was inherited, exit 2 means stderr
    // was lost, and 0 means both are as wanted.
    std::string check = "[ -e /proc/self/fd/" + std::to_string(fd) +
                        " ] && exit 1; [ -e /proc/self/fd/2 ] || exit 2; exit 0";
    std::string path = script("fds", check);
    Ended e;
    ASSERT_NE(QorJobStart(onEnd, &e, path.c_str(), nullptr, 0), nullptr);
    ASSERT_TRUE(waitFor(e));
    close(fd);
    EXPECT_EQ(e.status, 0);
}

TEST_F(JobTest, ExitEndsEveryJobAndRefusesNewOnes) {
    const char* args[] = {"30"};
    Ended a, b;
    QOR_JOB_DESCR* ja = QorJobStart(onEnd, &a, "/bin/sleep", args, 1);
    QOR_JOB_DESCR* jb = QorJobStart(onEnd, &b, "/bin/sleep", args, 1);
    ASSERT_NE(ja, nullptr);
    ASSERT_NE(jb, nullptr);
    // Copied out before the exit call, because the loop at the end needs the ids after the jobs
    // have been shut down.
    pid_t pids[] = {*ja->pid, *jb->pid};

    EXPECT_EQ(QorJobExit(), 1);
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(b.calls, 1);
    // This is the raw wait status of a process killed by SIGINT, signal 2. It is reported although
    // the child has not been collected yet.
    EXPECT_EQ(a.status, 2);
    EXPECT_EQ(b.status, 2);
    Ended c;
    EXPECT_EQ(QorJobStart(onEnd, &c, "/bin/true", nullptr, 0), nullptr);
    EXPECT_EQ(traces().back(), "Job in Exit Phase");

    // The children got SIGINT but nobody waited for them.
    for (pid_t pid : pids) {
        int status = 0;
        // Getting the pid back proves the child was still uncollected. It also clears the child
        // away, so TearDown finds none.
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
    }
}

// Clearing returns the old value and leaves null behind, which the set that follows hands back in
// turn. Neither record may be called once the job ends.
TEST_F(JobTest, ClearedCallbackIsNotCalled) {
    const char* args[] = {"30"};
    Ended e;
    QOR_JOB_DESCR* job = QorJobStart(onEnd, &e, "/bin/sleep", args, 1);
    ASSERT_NE(job, nullptr);
    void* old = nullptr;
    EXPECT_EQ(QorJobClearCallBack(job, &old), 0);
    EXPECT_EQ(old, &e);
    Ended now;
    EXPECT_EQ(QorJobSetCallBack(job, onEnd, &now, &old), 0);
    EXPECT_EQ(old, nullptr);
    EXPECT_EQ(QorJobClearCallBack(job, &old), 0);
    EXPECT_EQ(old, &now);
    // Listed until collected; each round signals it again until then.
    for (int round = 0; QorJobKill(job) == 1 && round < 1000; ++round) {
        siginfo_t info{};
        if (::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) != 0 && errno == ECHILD) break;
        QorJobCheck();
    }
    EXPECT_EQ(QorJobKill(job), 0);
    EXPECT_EQ(e.calls, 0);
    EXPECT_EQ(now.calls, 0);
}

// A collected child's id may be reused at once: inside the callback the job
// must no longer be able to signal it.
TEST_F(JobTest, CallbackCannotSignalTheReapedChild) {
    // Static, so that the lambda can use it without a capture; only a lambda without captures
    // converts to the plain function pointer the job layer takes.
    static size_t kills_seen = 0;
    auto kill_self = [](QOR_JOB_DESCR* job, void* value, int status) {
        // Comparing sizes counts just the signals sent by the call below, whatever earlier tests
        // have recorded.
        size_t before = g_killed.size();
        EXPECT_EQ(QorJobKill(job), 1);  // still listed
        kills_seen = g_killed.size() - before;
        onEnd(job, value, status);
    };
    Ended e;
    ASSERT_NE(QorJobStart(kill_self, &e, "/bin/true", nullptr, 0), nullptr);
    ASSERT_TRUE(waitFor(e));
    EXPECT_EQ(kills_seen, 0u);
}

// To kill, -1 means every process it may signal, and 0 or another negative number means a process
// group; waitpid widens in a similar way. Such a word must be stopped before the system call.
TEST(JobSys, InvalidIdsNeverReachKillOrWaitpid) {
    for (int32_t word : {-1, 0, INT32_MIN}) {
        SCOPED_TRACE(word);
        // The spies collect over the whole run, so both lists are emptied for each word.
        g_killed.clear();
        g_waited.clear();
        int status = 0;
        EXPECT_EQ(QorJobSysKill(&word), -1);
        EXPECT_EQ(*QorJobSysWaitPid(&word, &status), -1);
        EXPECT_TRUE(g_killed.empty());
        EXPECT_TRUE(g_waited.empty());
        EXPECT_EQ(QorJobPidInvalid(&word), 1);
        EXPECT_EQ(QorJobPidValid(&word), 0);
    }
    EXPECT_EQ(QorJobSysKill(nullptr), -1);
    EXPECT_TRUE(g_killed.empty());
}

// Invalidating writes -1, one of the words that the test above shows being held back from kill and
// waitpid.
TEST(JobSys, PidWordHelpers) {
    int32_t a = 5, b = 7;
    EXPECT_EQ(QorJobPidCmp(&a, &b), -1);
    EXPECT_EQ(QorJobPidCmp(&b, &a), 1);
    EXPECT_EQ(QorJobPidCmp(&a, &a), 0);
    EXPECT_EQ(QorJobPidValid(&a), 1);
    QorJobPidInvalidate(&a);
    EXPECT_EQ(a, -1);
}

// The second byte holds the exit or stop number, the low seven bits the killing signal, and 0x80
// marks a core dump: 0x0082 & 0x7F gives signal 2. A low byte of 0x7F marks a stopped child.
TEST(JobStatus, SyntheticStatuses) {
    struct Case {
        int status, cause, exited, killed, stopped, exit_status, kill_signal, stop_signal;
    } cases[] = {
        {0x0000, 1, 1, 0, 0, 0, 0, 0},           // exit 0
        {0x0700, 1, 1, 0, 0, 7, 0, 7},           // exit 7
        {0x0002, 2, 0, 1, 0, 0, 2, 0},           // SIGINT
        {0x0082, 2, 0, 1, 0, 0, 2, 0},           // SIGINT with core
        {0x137F, 3, 0, 0, 1, 0x13, 0x7F, 0x13},  // stopped by signal 19
        {0xFFFF, 0, 0, 0, 0, 0xFF, 0x7F, 0xFF},  // continued: none of these
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.status);
        EXPECT_EQ(QorJobCauseOfDeath(c.status), c.cause);
        EXPECT_EQ(QorJobIsExited(c.status), c.exited);
        EXPECT_EQ(QorJobIsKilled(c.status), c.killed);
        EXPECT_EQ(QorJobIsStopped(c.status), c.stopped);
        // The three extractors cut out their bits without looking at the cause: 0x0700 gives 7 as
        // exit status and as stop signal alike. Callers must ask for the cause first.
        EXPECT_EQ(QorJobExitStatus(c.status), c.exit_status);
        EXPECT_EQ(QorJobKillSignal(c.status), c.kill_signal);
        EXPECT_EQ(QorJobStopSignal(c.status), c.stop_signal);
    }
}

}  // namespace
