/*
 * Runs real child processes and temporary folders for tests. Start wires two pipes to the child's
 * standard input and output, ReadLine and WriteLine exchange lines over them, and Wait closes both
 * before it reaps the child.
 */
#include "support/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

bool TestChild::Start(const std::vector<std::string>& argv) {
    int in[2], out[2];
    // Close-on-exec keeps the parent's pipe ends out of the child, which would otherwise hold its
    // own input open and never see its end.
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return false;
    }
    test_support::SpawnOptions options;
    options.stdinFd = in[0];
    options.stdoutFd = out[1];
    const bool started = process.Spawn(argv, options);
    // The parent drops the child's ends, so that reading reports end of file once the child is
    // gone.
    close(in[0]);
    close(out[1]);
    toChild = in[1];
    fromChild = out[0];
    pid = started ? process.Pid() : -1;
    return started;
}

bool TestChild::ReadLine(std::string& line, int timeoutSeconds) {
    line.clear();
    for (;;) {
        pollfd p{fromChild, POLLIN, 0};
        // The time-out applies to the wait for each single byte.
        if (poll(&p, 1, timeoutSeconds * 1000) <= 0) return false;
        char c;
        const ssize_t n = read(fromChild, &c, 1);
        if (n <= 0) return false;
        if (c == '\n') return true;
        line += c;
    }
}

bool TestChild::WriteLine(const std::string& line) {
    const std::string s = line + "\n";
    return write(toChild, s.data(), s.size()) == ssize_t(s.size());
}

int TestChild::Wait() {
    // Closing first lets a child that reads to end of input finish.
    if (toChild >= 0) close(toChild);
    if (fromChild >= 0) close(fromChild);
    toChild = fromChild = -1;
    if (pid < 0) return -1;
    const int status = process.Wait();
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TestChild::~TestChild() {
    if (toChild >= 0) close(toChild);
    if (fromChild >= 0) close(fromChild);
    process.Stop();
}

std::string RunCommand(const std::string& command, int* status) {
    std::string out;
    FILE* f = popen(command.c_str(), "r");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    const int st = pclose(f);
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

TestDir::TestDir() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/oc-test-XXXXXX";
    // mkdtemp overwrites the X characters in place, so it needs a writable, terminated copy. If it
    // fails, path stays empty and the destructor removes nothing.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (mkdtemp(buf.data())) path = buf.data();
}

TestDir::~TestDir() {
    if (!path.empty()) RunCommand("rm -rf '" + path + "'");
}
