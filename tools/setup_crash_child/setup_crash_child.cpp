// The setup program's crash-reporter set-up in a program of its own: sets the reporter up with the
// folder of its first argument, prints the reporter it kept (a line, empty when none), and with
// "crash" as second argument crashes.
#include <cstdio>
#include <cstring>

#include "Bootstrapper/CrashReporter.h"
#include "CrashHandler/CrashHandler.h"

int* volatile g_null = nullptr;

int main(int argc, char** argv) {
    Bootstrapper::UpdateErrorReporterPath(argc > 1 ? argv[1] : "", "");
    std::printf("%s\n", Exception::CrashHandler::Get()->GetErrorReporterPath().c_str());
    std::fflush(stdout);
    if (argc > 2 && std::strcmp(argv[2], "crash") == 0) *g_null = 1;
    return 0;
}
