// Parses its own command line into the setup program's options and prints what a restart would
// write, one argument a line, then the pass-through arguments after a line "--pass--".
#include <cstdio>

#include "Bootstrapper/InstallerCommandLine.h"

int main() {
    Bootstrapper::InstallerCommandLine::ParseCommandLineArgs();
    std::vector<std::string> out;
    Bootstrapper::InstallerCommandLine::Get().FormatArguments(out);
    for (const std::string& a : out) std::printf("%s\n", a.c_str());
    std::printf("--pass--\n");
    for (const std::string& a : Bootstrapper::InstallerCommandLine::Get().GetPassThroughArguments())
        std::printf("%s\n", a.c_str());
    return 0;
}
