// A scratch directory per test and small helpers for files on disk and child processes.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Ostrel/ErrorStack.h"
#include "Ostrel/File.h"

namespace filetest {

class ScratchDir : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/ostrel-file-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_root = pattern;
    }
    void TearDown() override {
        const std::string command = "chmod -R u+rwx '" + m_root + "' 2>/dev/null; rm -rf '" + m_root + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }

    std::string Path(const std::string& name) const { return m_root + "/" + name; }

    static void WriteText(const std::string& path, const std::string& text) {
        std::ofstream out(path, std::ios::binary);
        out << text;
    }

    static std::string ReadText(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    static int Run(const std::string& command) {
        const int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string m_root;
};

// What the shell command writes to its standard output.
inline std::string CommandOutput(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    pclose(p);
    return out;
}

// The message of the newest record of the calling thread's file error chain.
inline std::string LastErrorText() {
    System_File::FileError* error = System_File::GetFileError();
    return error->stack && error->stack->message ? error->stack->message : "";
}

// Runs fn in a forked child and returns its exit status (fn's result), or -1 when it did not exit.
template <class Fn>
int InChild(Fn fn) {
    const pid_t pid = fork();
    if (pid == 0) _exit(fn());
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A preallocation progress callback that records each call and asks to stop after stopAfter calls.
struct Progress {
    std::vector<int64_t> calls;
    int stopAfter = -1;
};

inline bool RecordProgress(int64_t done, void* user) {
    auto* progress = static_cast<Progress*>(user);
    progress->calls.push_back(done);
    return progress->stopAfter < 0 || static_cast<int>(progress->calls.size()) < progress->stopAfter;
}

}  // namespace filetest
