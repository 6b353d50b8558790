// Command lines: NUL-separated arguments parse into the setup options, restart and launch lists
// without failing; the single-string form is one argument beginning with "--elevated --".
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Bootstrapper/AppCommandLine.h"
#include "Bootstrapper/InstallerCommandLine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> entries;
    std::string current;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            entries.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    entries.push_back(current);
    std::vector<std::string> args;
    Bootstrapper::CommandLine::BuildArgumentList(entries, args);
    Bootstrapper::InstallerCommandLine line;
    line.ParseArguments(args);
    Bootstrapper::InstallerCommandLine::Restart restart;
    restart.elevate = true;
    (void)line.RestartArguments(restart);
    Bootstrapper::AppCommandLine::Launch launch;
    launch.passThrough = line.GetPassThroughArguments();
    launch.metadata = entries.front();
    (void)Bootstrapper::AppCommandLine::InstallLaunchArguments(launch);
    return 0;
}
