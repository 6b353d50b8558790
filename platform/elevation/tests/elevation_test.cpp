#include "platform/elevation.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

namespace {

// What the program started elevated sees of its environment, as an ordinary user (nobody) whose
// PATH holds a pkexec that clears the environment as the real one does.
std::string ElevatedEnvironment(const std::vector<std::pair<const char*, const char*>>& vars, const std::string& bin) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe";
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(60);
        close(fds[0]);
        if (getuid() == 0 && (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)) _exit(2);
        clearenv();
        setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
        setenv("SECRET_TOKEN", "must-not-pass", 1);
        for (const auto& [name, value] : vars) setenv(name, value, 1);
        platform::elevation::Child child;
        if (platform::elevation::Execute("/usr/bin/env", {}, true, child) != platform::elevation::Outcome::Started)
            _exit(3);
        char buffer[4096];
        ssize_t n;
        while ((n = read(child.output, buffer, sizeof buffer)) > 0)
            (void)!write(fds[1], buffer, static_cast<size_t>(n));
        waitpid(child.pid, nullptr, 0);
        _exit(0);
    }
    close(fds[1]);
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return out;
}

std::set<std::string> Lines(const std::string& text) {
    std::set<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.insert(line);
    return out;
}

TEST(PkexecBackend, TheChildSeesExactlyThePassedVariables) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run as nobody";
    char pattern[] = "/tmp/fake_pkexec_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string bin = pattern;
    chmod(bin.c_str(), 0755);
    {
        std::ofstream f(bin + "/pkexec");
        f << "#!/bin/sh\nexec /usr/bin/env -i \"$@\"\n";
    }
    chmod((bin + "/pkexec").c_str(), 0755);
    EXPECT_EQ(Lines(ElevatedEnvironment({{"DISPLAY", ":1"}, {"HOME", "/home/u"}, {"XDG_DATA_HOME", "/d"},
                                         {"WAYLAND_DISPLAY", "wayland-0"}},
                                        bin)),
              (std::set<std::string>{"DISPLAY=:1", "WAYLAND_DISPLAY=wayland-0", "XDG_DATA_HOME=/d", "HOME=/home/u"}));
    EXPECT_EQ(Lines(ElevatedEnvironment({{"HOME", "relative/home"}, {"XDG_CONFIG_HOME", "/c\nEVIL=1"},
                                         {"XAUTHORITY", "/x a/auth"}},
                                        bin)),
              (std::set<std::string>{"XAUTHORITY=/x a/auth"}));
    EXPECT_EQ(ElevatedEnvironment({}, bin), "");
    std::system(("rm -rf '" + bin + "'").c_str());
}

}  // namespace
