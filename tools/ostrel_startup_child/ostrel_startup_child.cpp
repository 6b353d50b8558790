// ostrel_startup_child <log folder>: main only names the folder. A module of its own, depending on
// the log and thread systems, writes at its shutdown whether both still serve it.
#include <cstdio>

#include "Ostrel/Log.h"
#include "Ostrel/Module.h"
#include "Ostrel/Thread.h"

namespace {

char s_folder[1024];

void ProbeShutdown() {
    Ostrel::Log::SetPref(0, Ostrel::Log::LogDir, s_folder);
    Ostrel::Log::SetPref(0, Ostrel::Log::NoTimestamp, 1);
    Ostrel::Log::Printf(0, "probe.log", "probe shut down; main thread record %s\n",
                        Ostrel::Thread::CurrentThread() ? "present" : "gone");
}

struct Probe : Ostrel::Using::ScopedUse {
    Probe() : ScopedUse("Probe") {
        Ostrel::Using::Register("Probe", ProbeShutdown);
        Ostrel::Using::DependsOn("Probe", "Ostrel::Log");
        Ostrel::Using::DependsOn("Probe", "Ostrel::Thread");
    }
};

Probe s_probe;

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) std::snprintf(s_folder, sizeof s_folder, "%s/", argv[1]);
    return 0;
}
