// The legacy archive library's process-wide state, constructed once on first use.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <new>

#include "Ostrel/DistributedTask.h"
#include "Ostrel/Lock.h"
#include "Ostrel/Module.h"
#include "Ostrel/SFile.h"
#include "Ostrel/Thread.h"

namespace Ostrel::Lock {

// A value built by the first caller that claims it; the others sleep until it is ready. Zero at
// program load, so it works before static constructors have run.
template <class T>
struct ConstructOnce {
    uint8_t constructed;
    int32_t claims;
    alignas(T) unsigned char storage[sizeof(T)];

    T& Get() {
        if (__atomic_load_n(&constructed, __ATOMIC_ACQUIRE) != 1) {
            if (__atomic_add_fetch(&claims, 1, __ATOMIC_ACQ_REL) == 1) {
                new (storage) T();
                __atomic_store_n(&constructed, 1, __ATOMIC_RELEASE);
            } else {
                while (__atomic_load_n(&constructed, __ATOMIC_ACQUIRE) != 1) usleep(1000);
            }
        }
        return *reinterpret_cast<T*>(storage);
    }

    bool IsConstructed() const { return __atomic_load_n(&constructed, __ATOMIC_ACQUIRE) == 1; }

    void Destroy() {
        if (__atomic_load_n(&constructed, __ATOMIC_ACQUIRE) != 1) return;
        reinterpret_cast<T*>(storage)->~T();
        __atomic_store_n(&constructed, 0, __ATOMIC_RELEASE);
        __atomic_store_n(&claims, 0, __ATOMIC_RELEASE);
    }
};

}  // namespace Ostrel::Lock

namespace System_SVAGlobals {

constexpr int k_pathChars = 260;

struct ArchiveTableHolder {
    System_SFile::ArchiveTable archiveTable;
};

// The archive table, then the settings, the mutex and the task pool.
struct Globals : ArchiveTableHolder, System_SFile::StrovaGlobals {
    Globals();
    ~Globals();
    Globals(const Globals&) = delete;
    Globals& operator=(const Globals&) = delete;

    // Destroyed after the task pool, which goes first.
    struct RecursiveMutex {
        RecursiveMutex();
        ~RecursiveMutex();
        Ostrel::Lock::Mutex mutex;
    };

    RecursiveMutex lock;
    Ostrel::DistributedTaskPool taskPool;
};

extern Ostrel::Lock::ConstructOnce<Globals> s_globals;

Globals& GetGlobals();

// The legacy archive library's module use of "Ostrel::Strova"; its shutdown destroys the globals.
class RegisterGlobalStorage : public Ostrel::Using::ScopedUse {
public:
    RegisterGlobalStorage();
    static void Shutdown();
};
extern RegisterGlobalStorage s_registerGlobals;
Ostrel::DistributedTaskPool& GetDistributedTaskPool();

}  // namespace System_SVAGlobals

namespace System_SFile {
// Non-zero while the thread finalises an archive.
extern Ostrel::Thread::LocalObject<unsigned int> s_threadIsFinalizingArchive;
}  // namespace System_SFile

void SetMaximumDistributedTasks(uint32_t count);
