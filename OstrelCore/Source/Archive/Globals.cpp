#include <cstring>

#include "Ostrel/Process.h"
#include "Ostrel/SVAGlobals.h"

namespace System_SVAGlobals {

// Zero at program load: usable before and after static construction.
Ostrel::Lock::ConstructOnce<Globals> s_globals;

Globals::RecursiveMutex::RecursiveMutex() {
    Ostrel::Lock::MutexCreate(mutex);
}

Globals::RecursiveMutex::~RecursiveMutex() {
    Ostrel::Lock::MutexDestroy(mutex);
}

Globals::Globals() {
    std::memset(basePath, 0, sizeof basePath);
    // A directory that does not fit is left out rather than cut, which would name another folder.
    char directory[4096] = {};
    if (Ostrel::Process::GetProcessDirectory(directory, sizeof directory) &&
        std::strlen(directory) < sizeof basePath) {
        std::memcpy(basePath, directory, std::strlen(directory) + 1);
    }
}

Globals::~Globals() = default;

Globals& GetGlobals() {
    return s_globals.Get();
}

Ostrel::DistributedTaskPool& GetDistributedTaskPool() {
    return s_globals.Get().taskPool;
}

RegisterGlobalStorage::RegisterGlobalStorage() : ScopedUse("Ostrel::Strova") {
    Ostrel::Using::Register("Ostrel::Strova", Shutdown);
    Ostrel::Using::DependsOn("Ostrel::Strova", "Ostrel::Memory");
    Ostrel::Using::DependsOn("Ostrel::Strova", "Ostrel::File");
    Ostrel::Using::DependsOn("Ostrel::Strova", "Ostrel::ThreadLocalStorage");
    Ostrel::Using::DependsOn("Ostrel::Strova", "System_Strova::IOStackManager");
    Ostrel::Using::DependsOn("Ostrel::ThreadLocalStorage", "Ostrel::Memory");
}

void RegisterGlobalStorage::Shutdown() {
    s_globals.Destroy();
}

}  // namespace System_SVAGlobals

void SetMaximumDistributedTasks(uint32_t count) {
    System_SVAGlobals::GetDistributedTaskPool().SetMaximum(count);
}
