// A child process with pipes to its standard input and output, for tests that need a real peer.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "test_support/process.h"

// Owned by the shared guard: killed and reaped on every way out of the test.
struct TestChild {
    pid_t pid = -1;
    int toChild = -1;
    int fromChild = -1;
    test_support::Process process;

    // Runs argv[0] (searched in PATH) with the arguments.
    bool Start(const std::vector<std::string>& argv);
    // One line without its newline; false at end of file or after the time-out in seconds.
    bool ReadLine(std::string& line, int timeoutSeconds = 60);
    bool WriteLine(const std::string& line);
    // Closes the pipes and waits (killed past the tests' deadline); returns the exit status, or -1.
    int Wait();
    ~TestChild();
};

// Runs a command through /bin/sh and returns its standard output.
std::string RunCommand(const std::string& command, int* status = nullptr);

// A fresh folder below the build's temporary area, removed with its contents on destruction.
struct TestDir {
    std::string path;
    TestDir();
    ~TestDir();
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};
