/*
 * Backs the storage tests with temporary folders, python3 runs and forked children that talk to
 * the parent in lines over two pipes. Fork makes both pipes before the child starts, and each side
 * then closes the ends it does not use. Child holds the parent's ends together with the process:
 * Send and Receive work on the pipes, while Wait and moving away set the descriptors and the pid
 * to -1, so that nothing is closed or signalled twice.
 */
#include "qelt_fixtures.h"

#include <gtest/gtest.h>
#include <oc/md5.h>
#include <oc/tochars.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace qeltest {

// An unset or empty TMPDIR falls back to /tmp. When mkdtemp fails the path stays empty, and the
// destructor then removes nothing.
TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qelt-test-XXXXXX";
    char* made = mkdtemp(tmpl.data());
    if (made) m_path = made;
}

TempDir::~TempDir() {
    if (!m_path.empty()) {
        const std::string cmd = "rm -rf '" + m_path + "'";
        (void)!std::system(cmd.c_str());
    }
}

bool RunPythonIn(const char* sourceDir, const std::string& script, const std::string& args, std::string& output,
                 const std::string& input) {
    output.clear();
    std::string inputFile;
    std::string cmd = std::string("/usr/bin/python3 ") + sourceDir + "/tools/qelt_storage/" + script + " " + args;
    if (!input.empty()) {
        char name[] = "/tmp/qelt-py-input-XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0) return false;
        (void)!write(fd, input.data(), input.size());
        close(fd);
        inputFile = name;
        cmd += " < " + inputFile;
    }
    // popen gives one direction, here the output, so any input comes from a file, unlinked once
    // pclose has seen the script end.
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return false;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
    const int status = pclose(p);
    if (!inputFile.empty()) unlink(inputFile.c_str());
    return status == 0;
}

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // Text after the last line feed is still a line, and blank lines inside the text stay: a,
        // two line feeds and b give three lines.
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string Md5Hex(const void* data, size_t n) {
    ocMD5 md5;
    md5.Data(data, n);
    ocHash128 h;
    md5.Done(h);
    char hex[33];
    ocToHexString(hex, sizeof hex, h.bytes, 16);
    return hex;
}

unsigned FileMode(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return ~0u;
    return st.st_mode & 07777;
}

}  // namespace qeltest

#include <csignal>
#include <sys/wait.h>

namespace qeltest {

bool WriteLine(int fd, const std::string& line) {
    const std::string text = line + "\n";
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

std::string ReadLine(int fd) {
    std::string line;
    char c;
    // Reading byte by byte leaves what follows the line feed in the pipe for the next call.
    while (read(fd, &c, 1) == 1) {
        if (c == '\n') return line;
        line += c;
    }
    return line;
}

bool Child::Send(const std::string& line) const {
    return WriteLine(toChild, line);
}

std::string Child::Receive() const {
    return ReadLine(fromChild);
}

Child::Child(Child&& other) noexcept
    : pid(other.pid), toChild(other.toChild), fromChild(other.fromChild), m_process(std::move(other.m_process)) {
    other.pid = other.toChild = other.fromChild = -1;
}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        ClosePipes();
        m_process = std::move(other.m_process);
        pid = other.pid;
        toChild = other.toChild;
        fromChild = other.fromChild;
        other.pid = other.toChild = other.fromChild = -1;
    }
    return *this;
}

Child::~Child() {
    // Closing first gives a child that waits for input its end of file.
    ClosePipes();
    m_process.Stop();
}

void Child::ClosePipes() {
    if (toChild >= 0) close(toChild);
    if (fromChild >= 0) close(fromChild);
    toChild = fromChild = -1;
}

int Child::Wait() {
    const int status = m_process.Owned() ? m_process.Wait() : -1;
    pid = -1;
    ClosePipes();
    return status;
}

void Child::Kill(int signal) {
    // With 0 or -1, kill would signal a whole group or every process it may.
    if (pid > 0) kill(pid, signal);
}

Child Fork(const std::function<int(int, int)>& body) {
    int down[2], up[2];
    Child c;
    if (pipe(down) != 0) return c;
    if (pipe(up) != 0) {
        close(down[0]);
        close(down[1]);
        return c;
    }
    const bool started = c.m_process.Fork([&] {
        // A child holding its own write end of down would wait for an end of file that cannot
        // come.
        close(down[1]);
        close(up[0]);
        return body(down[0], up[1]);
    });
    close(down[0]);
    close(up[1]);
    if (!started) {
        close(down[1]);
        close(up[0]);
        return c;
    }
    c.pid = c.m_process.Pid();
    c.toChild = down[1];
    c.fromChild = up[0];
    return c;
}

}  // namespace qeltest
