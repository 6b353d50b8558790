// Runs tools/ostrel_debug_child from a folder of its own, for the diagnostics tests.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_support/process.h"

inline std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A copy of the child program in dir/bin: the executable's folder stands for its bundle, so the
// program's folder, where "Errors" goes, is dir.
class ChildFolder {
public:
    ChildFolder() {
        char dir[] = "/tmp/ostrel_assert_XXXXXX";
        if (mkdtemp(dir)) m_dir = dir;
        mkdir((m_dir + "/bin").c_str(), 0755);
        m_program = m_dir + "/bin/ostrel_debug_child";
        const std::string source = std::string(PARLON_BINARY_DIR) + "/tools/ostrel_debug_child/ostrel_debug_child";
        m_ready = std::system(("cp " + source + " " + m_program).c_str()) == 0;
    }
    ~ChildFolder() { std::system(("rm -rf " + m_dir).c_str()); }
    bool Ready() const { return m_ready; }
    const std::string& Dir() const { return m_dir; }
    const std::string& Program() const { return m_program; }

    // Runs the child; returns its wait status and its standard error.
    int Run(const char* mode, std::string& errors, const char* argument = nullptr, pid_t* child = nullptr) const {
        const std::string errorsPath = m_dir + "/stderr.txt";
        test_support::SpawnOptions options;
        options.stderrPath = errorsPath;
        options.fileMask = 022;
        std::vector<std::string> argv = {m_program, mode};
        if (argument) argv.push_back(argument);
        test_support::Process process;
        int status = -1;
        if (process.Spawn(argv, options)) {
            if (child) *child = process.Pid();
            status = process.Wait();
        }
        errors = ReadWholeFile(errorsPath);
        return status;
    }

private:
    std::string m_dir, m_program;
    bool m_ready = false;
};

