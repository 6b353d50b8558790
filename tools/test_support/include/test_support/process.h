// The one owner of every process a test starts. A Process kills its child's whole process group and
// reaps it on every way out of the scope that holds it (returns, failed ASSERTs, exceptions), and by
// default the child is also ended by the kernel when the test process dies without unwinding
// (PR_SET_PDEATHSIG, set before exec). Start processes from the thread that will outlive them:
// the parent-death signal follows the starting thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "test_support/wait.h"

namespace test_support {

struct SpawnOptions {
    // The program to run, when argv[0] is to be something else.
    std::string program;
    // Files for the standard streams; empty keeps the test's own. Opened for writing (truncated) or,
    // for standard input, reading.
    std::string stdinPath;
    std::string stdoutPath;
    std::string stderrPath;
    // Descriptors that become the child's standard streams; -1 keeps the path or the test's own.
    int stdinFd = -1;
    int stdoutFd = -1;
    int stderrFd = -1;
    // The child starts with standard output closed.
    bool closeStdout = false;
    // NAME=value entries added to (or replacing those of) the test's environment.
    std::vector<std::string> env;
    // env is the child's whole environment.
    bool envOnly = false;
    // The child's file mode creation mask; -1 keeps the test's.
    int fileMask = -1;
    // The kernel ends the child when the test process goes.
    bool endWithParent = true;
    // The child leads a process group of its own, so that Stop ends what it started too.
    bool ownGroup = true;
    // An exit seen by Wait or Running leaves the child unreaped until Stop (or the destructor): its
    // pid, and so its group, stay reserved, and Stop still ends what it left running in the group.
    // Off, an exit is reaped at once, as code that checks whether a pid lives expects.
    bool holdUntilStop = false;
};

class Process {
public:
    Process() = default;
    ~Process() { Stop(); }
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Runs argv[0] (looked up in PATH when it has no slash) with the arguments, no shell. False when
    // it could not be started (a missing program shows as exit status 127 instead).
    bool Spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});
    // Forks; the child runs body and leaves with _exit(its result), never returning into the test.
    bool Fork(const std::function<int()>& body, const SpawnOptions& options = {});

    // The last child's pid, also once it is reaped.
    pid_t Pid() const { return m_started; }
    // Started and not yet reaped.
    bool Owned() const { return m_pid > 0; }
    // Started and not yet exited (an exit seen here is kept as the status).
    bool Running();
    // kill(2) on the child; -1 (ESRCH) once it has exited.
    int Signal(int signal);

    // Waits for the child to end by itself and gives its status as waitpid does. Past the deadline
    // the child is killed and reaped, and the status says so (signalled, SIGKILL).
    int Wait(std::chrono::milliseconds deadline = WaitDeadline());
    // The status of the last reaped child; -1 before.
    int Status() const { return m_status; }

    // Kills the process group (what the child started included) and the child with SIGKILL and
    // reaps the child; a no-op when there is none. Gives the status.
    int Stop();

private:
    bool SeeExit(bool block);

    pid_t m_pid = -1;      // not yet reaped
    pid_t m_started = -1;  // the last one started
    bool m_ownGroup = false;
    bool m_hold = false;
    bool m_exited = false;  // seen to exit, held unreaped
    int m_status = -1;
};

// Runs the tests of this program that filter names (--gtest_filter) in a fresh process, to their end
// (bounded by the wait deadline); gives the waitpid status.
int RunThisProgram(const std::string& filter, const SpawnOptions& options = {});

// One line from a descriptor (without its line feed), such as the port a peer prints once it
// listens; what came before the end of file or the deadline when no line feed came.
std::string ReadLine(int fd, std::chrono::milliseconds deadline = WaitDeadline());

// Runs a program to its end (bounded by the wait deadline) and gives what it wrote to standard
// output; status, when given, receives its waitpid status.
std::string Capture(const std::vector<std::string>& argv, int* status = nullptr, const SpawnOptions& options = {});

}  // namespace test_support
