// Runs a program as a child with an environment of its own, capturing what it prints.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (closeStdout)
        posix_spawn_file_actions_addclose(&fa, 1);
    else
        posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc == 0) {
        const auto end = std::chrono::steady_clock::now() + watchdog;
        int status = 0;
        for (;;) {
            const pid_t w = waitpid(pid, &status, WNOHANG);
            if (w == pid) {
                r.finished = true;
                r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() > end) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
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
