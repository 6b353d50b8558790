// Running a program with administrator rights, behind one replaceable back end.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform::elevation {

enum class Outcome {
    Started,  // the program runs (with pkexec: the prompt, if any, is pkexec's own)
    Denied,   // the user refused or cancelled the authorisation
    Failed,   // nothing could be started
};

struct Child {
    pid_t pid = -1;
    int output = -1;  // read end of the child's standard output, when it was asked for
};

class Backend {
public:
    virtual ~Backend() = default;
    // Runs program with arguments (without the program itself). With captureOutput the child's
    // standard output is a pipe whose read end goes to child.output; otherwise it is /dev/null.
    virtual Outcome Execute(const std::string& program, const std::vector<std::string>& arguments,
                            bool captureOutput, Child& child) = 0;
};

// "NAME=value" of those of DISPLAY, WAYLAND_DISPLAY, XAUTHORITY, XDG_RUNTIME_DIR, XDG_CONFIG_HOME,
// XDG_DATA_HOME, XDG_CACHE_HOME, XDG_STATE_HOME and HOME that are set: what the pkexec back end
// hands the elevated program (pkexec clears the environment). A value with a line break, or a
// folder that is not absolute, is left out (named in leftOut, reported on standard error).
std::vector<std::string> PassedEnvironment(std::vector<std::string>* leftOut = nullptr);

// The back end in use: the pkexec one unless another is installed. Install returns the previous
// one; null restores the default.
Backend& Current();
Backend* Install(Backend* backend);

inline Outcome Execute(const std::string& program, const std::vector<std::string>& arguments,
                       bool captureOutput, Child& child) {
    return Current().Execute(program, arguments, captureOutput, child);
}

// Starts argv[0] (looked up on PATH when it has no slash) with argv, without a shell; the building
// block of back ends. False when it could not be started.
bool Spawn(const std::vector<std::string>& argv, bool captureOutput, Child& child);

}  // namespace platform::elevation
