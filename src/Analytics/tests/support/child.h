// Runs a program as a child with an environment of its own, capturing what it prints.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support/process.h"

namespace test_child {

struct Result {
    bool finished = false;  // false: still running after the watchdog, killed
    int exitCode = -1;
    std::string out, err;
};

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// env: the whole environment of the child. closeStdout: the child starts with descriptor 1 closed.
inline Result Run(std::vector<std::string> args, std::vector<std::string> env, bool closeStdout = false,
                  std::chrono::seconds watchdog = std::chrono::seconds(90)) {
    Result r;
    char dir[] = "/tmp/analytics_child_XXXXXX";
    if (!mkdtemp(dir)) return r;
    const std::string outPath = std::string(dir) + "/out", errPath = std::string(dir) + "/err";
    test_support::SpawnOptions options;
    options.stdinPath = "/dev/null";
    options.closeStdout = closeStdout;
    if (!closeStdout) options.stdoutPath = outPath;
    options.stderrPath = errPath;
    options.env = std::move(env);
    options.envOnly = true;
    test_support::Process child;
    if (child.Spawn(args, options)) {
        r.finished = test_support::WaitUntil([&] { return !child.Running(); },
                                             std::chrono::duration_cast<std::chrono::milliseconds>(watchdog));
        const int status = child.Stop();
        if (r.finished) r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = ReadFile(outPath);
        r.err = ReadFile(errPath);
    }
    std::system(("rm -rf '" + std::string(dir) + "'").c_str());
    return r;
}

// A clean environment: PATH and a HOME of the caller's choosing, plus extra (which wins over the
// sanitizer options passed on from this process).
inline std::vector<std::string> CleanEnv(const std::string& home, std::vector<std::string> extra = {}) {
    std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + home};
    if (const char* a = getenv("ASAN_OPTIONS")) env.push_back(std::string("ASAN_OPTIONS=") + a);
    if (const char* u = getenv("UBSAN_OPTIONS")) env.push_back(std::string("UBSAN_OPTIONS=") + u);
    for (const std::string& e : extra) {
        const std::string name = e.substr(0, e.find('=') + 1);
        for (auto it = env.begin(); it != env.end();) it = it->rfind(name, 0) == 0 ? env.erase(it) : it + 1;
        env.push_back(e);
    }
    return env;
}

}  // namespace test_child
