#include "platform/elevation.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>

extern char** environ;

namespace platform::elevation {

namespace {

class PkexecBackend : public Backend {
public:
    Outcome Execute(const std::string& program, const std::vector<std::string>& arguments, bool captureOutput,
                    Child& child) override {
        // pkexec wants an absolute program path.
        std::string absolute = program;
        if (char* resolved = realpath(program.c_str(), nullptr)) {
            absolute = resolved;
            free(resolved);
        }
        std::vector<std::string> argv;
        // Already root: nothing to ask for. pkexec clears the environment, so the variables the
        // elevated copy needs go along explicitly, through env and without a shell.
        if (geteuid() != 0) {
            argv.push_back("pkexec");
            argv.push_back("/usr/bin/env");
            for (const std::string& v : PassedEnvironment()) argv.push_back(v);
        }
        argv.push_back(absolute);
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return Spawn(argv, captureOutput, child) ? Outcome::Started : Outcome::Failed;
    }
};

PkexecBackend s_pkexec;
std::atomic<Backend*> s_backend{nullptr};

}  // namespace

std::vector<std::string> PassedEnvironment(std::vector<std::string>* leftOut) {
    static const char* const k_names[] = {"DISPLAY",         "WAYLAND_DISPLAY", "XAUTHORITY",     "XDG_RUNTIME_DIR",
                                          "XDG_CONFIG_HOME", "XDG_DATA_HOME",   "XDG_CACHE_HOME", "XDG_STATE_HOME",
                                          "HOME"};
    std::vector<std::string> out;
    for (const char* name : k_names) {
        const char* value = std::getenv(name);
        if (!value) continue;
        const std::string text = value;
        const bool display = text.empty() || name[0] == 'D' || name[0] == 'W';
        // A line break could smuggle another variable; a folder must be absolute.
        if (text.find_first_of("\n\r") != std::string::npos || (!display && text[0] != '/')) {
            if (leftOut) leftOut->push_back(name);
            std::fprintf(stderr, "elevation: %s is left out of the elevated environment\n", name);
            continue;
        }
        out.push_back(std::string(name) + "=" + text);
    }
    return out;
}

Backend& Current() {
    Backend* b = s_backend.load();
    return b ? *b : s_pkexec;
}

Backend* Install(Backend* backend) {
    Backend* previous = s_backend.exchange(backend);
    return previous ? previous : &s_pkexec;
}

bool Spawn(const std::vector<std::string>& argv, bool captureOutput, Child& child) {
    if (argv.empty()) return false;
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    int pipeFds[2] = {-1, -1};
    if (captureOutput && pipe2(pipeFds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (captureOutput) {
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (captureOutput) close(pipeFds[1]);
    if (rc != 0) {
        if (captureOutput) close(pipeFds[0]);
        return false;
    }
    child.pid = pid;
    child.output = captureOutput ? pipeFds[0] : -1;
    return true;
}

}  // namespace platform::elevation
