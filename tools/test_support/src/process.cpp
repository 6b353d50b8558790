/*
 * Starts child processes, follows them to their exit and ends them, and builds the output-reading
 * helpers on top. Spawn and Fork prepare descriptors in the parent, fork, and let SetUpChild
 * arrange the child before it runs its program or function. A positive m_pid means an unreaped
 * child is owned; SeeExit and Stop are where it is given up, apart from moves. Running, Signal and
 * Wait learn of an exit through SeeExit, while Stop kills and reaps directly. RunThisProgram and
 * Capture hold a local Process, so their child cannot outlive the call.
 */
#include "test_support/process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace test_support {

namespace {

// Everything the child needs is made before fork: between fork and exec it only makes system calls.
struct Prepared {
    std::vector<int> fds = {-1, -1, -1};  // what becomes 0, 1, 2
    // Only files opened here from a path; descriptors passed in by the caller stay the caller's to
    // close.
    std::vector<int> opened;              // ours to close
    bool ok = true;

    explicit Prepared(const SpawnOptions& o) {
        Take(0, o.stdinFd, o.stdinPath, O_RDONLY);
        Take(1, o.stdoutFd, o.stdoutPath, O_WRONLY | O_CREAT | O_TRUNC);
        Take(2, o.stderrFd, o.stderrPath, O_WRONLY | O_CREAT | O_TRUNC);
    }
    ~Prepared() {
        for (int fd : opened) close(fd);
    }
    void Take(int target, int fd, const std::string& path, int flags) {
        // A given descriptor wins over a path. With neither, the entry stays -1 and the child
        // keeps the inherited stream.
        if (fd >= 0) {
            fds[target] = fd;
        } else if (!path.empty()) {
            // Close-on-exec drops the original descriptor at exec; the copy dup2 makes on 0, 1 or
            // 2 does not carry the flag.
            const int f = open(path.c_str(), flags | O_CLOEXEC, 0644);
            if (f < 0) ok = false;
            fds[target] = f;
            opened.push_back(f);
        }
    }
};

// In the child, after fork: only async-signal-safe calls.
void SetUpChild(const SpawnOptions& o, pid_t parent, const Prepared& p) {
    if (o.ownGroup) setpgid(0, 0);
    if (o.endWithParent) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have gone before the signal was armed.
        if (getppid() != parent) _exit(127);
    }
    if (o.fileMask >= 0) umask(static_cast<mode_t>(o.fileMask));
    if (o.closeStdout) close(1);
    for (int target = 0; target < 3; ++target) {
        if (target == 1 && o.closeStdout) continue;
        const int fd = p.fds[target];
        if (fd < 0) continue;
        // dup2 onto the same number does nothing and would leave close-on-exec set, so the stream
        // would vanish at exec; the flag is cleared by hand instead.
        if (fd == target) {
            const int flags = fcntl(fd, F_GETFD);
            if (flags >= 0) fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
        } else if (dup2(fd, target) < 0) {
            _exit(127);
        }
    }
    // A test process may block or ignore signals (the crash tests do); its peers start plain.
    sigset_t none;
    // The blocked mask survives exec, and so does an ignored SIGPIPE.
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
}

// The search runs in the parent because execve does not look in PATH. An empty entry means the
// current directory: "/a::/b" tries /a, then ".", then /b. It uses the test's own PATH, not one
// given in the options. With no match the bare name goes on to execve.
std::string FindProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string full = end > start ? dirs.substr(start, end - start) : std::string(".");
        full.append(1, '/').append(name);
        if (access(full.c_str(), X_OK) == 0) return full;
        start = end + 1;
    }
    return name;
}

std::vector<std::string> Environment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        // Names are compared up to "=", so an inherited "A=1" is dropped when extra holds "A=2",
        // and the child does not see two entries for it.
        for (const std::string& x : extra) replaced = replaced || x.substr(0, x.find('=')) == name;
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

}  // namespace

Process::Process(Process&& other) noexcept
    : m_pid(other.m_pid),
      m_started(other.m_started),
      m_ownGroup(other.m_ownGroup),
      m_hold(other.m_hold),
      m_exited(other.m_exited),
      m_status(other.m_status) {
    // The source no longer owns the child, so its destructor does not kill it. Its Pid and Status
    // still answer as before.
    other.m_pid = -1;
    other.m_exited = false;
}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        // The child owned so far must be ended first, or overwriting m_pid would lose it unreaped.
        Stop();
        m_pid = other.m_pid;
        m_started = other.m_started;
        m_ownGroup = other.m_ownGroup;
        m_hold = other.m_hold;
        m_exited = other.m_exited;
        m_status = other.m_status;
        other.m_pid = -1;
        other.m_exited = false;
    }
    return *this;
}

bool Process::Spawn(const std::vector<std::string>& args, const SpawnOptions& options) {
    // An earlier child is ended even when the new start then fails.
    Stop();
    if (args.empty()) return false;
    const std::string program = FindProgram(options.program.empty() ? args[0] : options.program);
    std::vector<std::string> envText = options.envOnly ? options.env : Environment(options.env);
    std::vector<char*> argv, envp;
    // The pointers refer to the strings in args and envText, which must stay unchanged until the
    // fork.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (std::string& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    Prepared prepared(options);
    if (!prepared.ok) return false;
    // Taken before the fork, so the child can compare it with getppid and notice a parent that has
    // already gone.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        SetUpChild(options, parent, prepared);
        execve(program.c_str(), argv.data(), envp.data());
        // Reached only when execve failed. The parent has no other sign of it: Spawn still returns
        // true, and status 127 shows on waiting.
        _exit(127);
    }
    // Both sides set the group, so that a Stop right after the start already reaches it.
    if (options.ownGroup) setpgid(pid, pid);
    m_pid = m_started = pid;
    m_ownGroup = options.ownGroup;
    m_hold = options.holdUntilStop;
    m_exited = false;
    m_status = -1;
    return true;
}

bool Process::Fork(const std::function<int()>& body, const SpawnOptions& options) {
    Stop();
    Prepared prepared(options);
    if (!prepared.ok) return false;
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        SetUpChild(options, parent, prepared);
        // _exit runs no exit handlers and flushes no stdio buffers, so body must flush what it
        // prints.
        _exit(body());
    }
    if (options.ownGroup) setpgid(pid, pid);
    m_pid = m_started = pid;
    m_ownGroup = options.ownGroup;
    m_hold = options.holdUntilStop;
    m_exited = false;
    m_status = -1;
    return true;
}

namespace {

// Rebuilds the waitpid encoding from waitid's fields: exit code 3 gives 3 << 8 = 768, signal 9
// gives 9, and signal 11 with a core dump gives 11 | 128 = 139.
int StatusOf(const siginfo_t& info) {
    switch (info.si_code) {
        case CLD_EXITED: return (info.si_status & 0xff) << 8;
        case CLD_DUMPED: return (info.si_status & 0x7f) | 0x80;
        default: return info.si_status & 0x7f;
    }
}

}  // namespace

// True once the child has exited: reaped, or seen and held (holdUntilStop).
bool Process::SeeExit(bool block) {
    // Having no child counts as exited, which makes Running false on an empty object.
    if (m_pid <= 0 || m_exited) return true;
    siginfo_t info{};
    // WNOWAIT reports the exit but leaves the child a zombie, which keeps its pid reserved until
    // Stop reaps it.
    const int flags = WEXITED | (m_hold ? WNOWAIT : 0) | (block ? 0 : WNOHANG);
    int r;
    do {
        r = waitid(P_PID, static_cast<id_t>(m_pid), &info, flags);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        // ECHILD: reaped elsewhere; nothing is left to own.
        m_pid = -1;
        m_status = -1;
        return true;
    }
    // With WNOHANG a child still running also gives success; the zeroed si_pid is what tells the
    // two apart.
    if (info.si_pid == 0) return false;
    m_status = StatusOf(info);
    // A held child keeps m_pid so that Stop can still reach its group. Otherwise it is reaped
    // already, and a later Stop does nothing.
    if (m_hold) m_exited = true;
    else m_pid = -1;
    return true;
}

bool Process::Running() {
    return !SeeExit(false);
}

int Process::Signal(int signal) {
    // Running is asked first so that a child that has exited, held or reaped, gives ESRCH; kill on
    // a held zombie would succeed.
    if (m_pid <= 0 || !Running()) {
        errno = ESRCH;
        return -1;
    }
    return kill(m_pid, signal);
}

int Process::Wait(std::chrono::milliseconds deadline) {
    if (m_pid <= 0 || m_exited) return m_status;
    if (!WaitUntil([&] { return SeeExit(false); }, deadline)) return Stop();
    return m_status;
}

int Process::Stop() {
    if (m_pid <= 0) return m_status;
    // Until the reap below the pid and the group are still ours, whether the child runs or not.
    if (m_ownGroup) kill(-m_pid, SIGKILL);
    // Also needed when the child has no group of its own, as the group kill is then skipped.
    if (!m_exited) kill(m_pid, SIGKILL);
    int status = 0;
    pid_t r;
    do {
        r = waitpid(m_pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    // For a held child the status SeeExit recorded is kept.
    if (!m_exited) m_status = r == m_pid ? status : -1;
    m_pid = -1;
    m_exited = false;
    return m_status;
}

int RunThisProgram(const std::string& filter, const SpawnOptions& options) {
    Process child;
    // The slash keeps FindProgram from searching PATH, and the link still names this test's binary
    // when the child executes it.
    if (!child.Spawn({"/proc/self/exe", "--gtest_filter=" + filter}, options)) return -1;
    return child.Wait();
}

std::string ReadLine(int fd, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    std::string line;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0) return line;
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return line;
        char c;
        // One byte at a time, so nothing after the line feed is taken from the descriptor and a
        // later reader still finds it.
        const ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n') return line;
        line += c;
    }
}

std::string Capture(const std::vector<std::string>& argv, int* status, const SpawnOptions& options) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        if (status) *status = -1;
        return {};
    }
    SpawnOptions o = options;
    // Replaces any stdoutFd the caller set in options.
    o.stdoutFd = fds[1];
    Process p;
    const bool started = p.Spawn(argv, o);
    // While the parent held this write end, read would never report end of file.
    close(fds[1]);
    std::string out;
    if (started) {
        // A child that never ends is killed at the deadline, which closes the pipe.
        const auto end = std::chrono::steady_clock::now() + WaitDeadline();
        char buf[4096];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                p.Stop();
                break;
            }
            fd_set set;
            FD_ZERO(&set);
            FD_SET(fds[0], &set);
            // 2500 ms left becomes 2 s and 500000 µs.
            timeval tv{static_cast<time_t>(left.count() / 1000), static_cast<suseconds_t>(left.count() % 1000 * 1000)};
            const int ready = select(fds[0] + 1, &set, nullptr, nullptr, &tv);
            if (ready < 0 && errno == EINTR) continue;
            // A timeout goes round again, where the time left is found used up and the child is
            // stopped.
            if (ready <= 0) continue;
            const ssize_t n = read(fds[0], buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            // End of file comes once every holder of the write end has closed it, including
            // processes the child started.
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
    }
    close(fds[0]);
    // After a Stop this just returns the stored status. A child that closed its output but still
    // runs gets a fresh deadline here.
    const int s = started ? p.Wait() : -1;
    if (status) *status = s;
    return out;
}

}  // namespace test_support
