// Named threads shared by reference count, a registry of the live ones, and thread-local slots and
// objects whose values are destroyed when their thread ends.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <new>
#include <vector>

#include "Ostrel/Module.h"

namespace Ostrel {
namespace Thread {

using EntryFunction = uint32_t (*)(void* argument);

// Shared between the creator and the thread; allocated with exactly the room its name needs.
struct ThreadRecord {
    pthread_t native;  // valid while hasNative is set
    uint64_t affinity;
    void* argument;
    EntryFunction entry;
    int32_t state;  // 0 suspended, 1 running, -1 ended or killed
    int32_t refCount;
    uint32_t exitCode;
    void* worker;  // the pool worker that runs or owns this record, if any
    int64_t lastPing;
    int64_t watchdogThreshold;
    uint8_t hasNative;
    uint8_t joined;  // joined or detached: the last release must not detach again
    char name[1];
};

using DestructorFunction = void (*)(void* value);

// Zero (not ready) until first allocated, so a static slot needs no constructor to run first.
struct TLSSlot {
    pthread_key_t key;
    DestructorFunction destructor;
    bool ready;
};

bool Create(EntryFunction entry, void* argument, ThreadRecord*& record, const char* name, int32_t flags,
            int32_t stackSize);
// Runs detached: the thread frees its own record.
bool Create(EntryFunction entry, void* argument, const char* name);
bool WaitForever(ThreadRecord* record);
bool Close(ThreadRecord* record);
bool Exists(ThreadRecord* record);
bool Resume(ThreadRecord* record);
bool Kill(ThreadRecord* record);
ThreadRecord* CurrentThread();
ThreadRecord* CurrentPhysicalThread();
bool IsMainThread();
const char* GetDebugName(ThreadRecord* record);
void EnumerateThreads(void (*callback)(ThreadRecord* record, void* userData), void* userData);
void SetDefaultStackSize(int32_t bytes);
// Priorities and affinities are not applied on this platform.
bool SetPriority(ThreadRecord* record, int priority);
bool SetAffinity(ThreadRecord* record, uint64_t affinity);
bool GetAffinity(ThreadRecord* record, uint64_t& affinity);

bool AllocateLocalStorage(TLSSlot& slot);
void FreeLocalStorage(TLSSlot& slot);
void* GetLocalStorage(TLSSlot& slot);
void SetLocalStorage(TLSSlot& slot, void* value);
bool TLSSlotIsAllocated(const TLSSlot& slot);
void* RegisterLocalStorage(TLSSlot& slot, void* (*create)(void* argument), void* argument,
                           DestructorFunction destructor);
bool UnregisterLocalStorage(TLSSlot& slot);

}  // namespace Thread
}  // namespace Ostrel

namespace System_Thread {

using Ostrel::Thread::DestructorFunction;
using Ostrel::Thread::EntryFunction;
using Ostrel::Thread::ThreadRecord;
using Ostrel::Thread::TLSSlot;

constexpr int k_maxSlots = 128;

void InitThreadSystem();
void ShutdownThreadSystem();
bool AllocateTLSSlot(TLSSlot& slot, DestructorFunction destructor);
bool AllocateLocalStorage(TLSSlot& slot, DestructorFunction destructor);
void RunTLSDestructors();
void RunExternalTLSDestructors();
void AddToRegistry(ThreadRecord* record);
void RemoveFromRegistry(ThreadRecord* record);
void GetThreads(std::vector<ThreadRecord*>* threads);
void* ThreadStarter(void* record);
ThreadRecord* NewThread(EntryFunction entry, void* argument, const char* name);
bool StartThread(ThreadRecord* record, int32_t flags, int32_t stackSize);
ThreadRecord* NewMainThread();
void FreeThread(ThreadRecord* record);
void CloseThread(ThreadRecord* record);

bool InternalWait(ThreadRecord* record);
bool InternalKill(ThreadRecord* record);
bool InternalResume(ThreadRecord* record);
bool InternalSetPriority(ThreadRecord* record, int priority);
bool InternalGetPriority(ThreadRecord* record, int& priority);
bool InternalSetAffinity(ThreadRecord* record, uint64_t affinity);
bool InternalGetAffinity(ThreadRecord* record, uint64_t& affinity);
bool InternalAllocateLocalStorage(TLSSlot& slot, DestructorFunction destructor);
void InternalFreeLocalStorage(TLSSlot& slot);
void* InternalGetLocalStorage(TLSSlot& slot);
void InternalSetLocalStorage(TLSSlot& slot, void* value);
bool InternalUnregisterLocalStorage(TLSSlot& slot, void* value);
void AddToSlotList(TLSSlot* slot);
void RemoveFromSlotList(TLSSlot* slot);
bool TLSSlotIsAllocated(const TLSSlot& slot);

// For tests and diagnostics: the number of slots in the slot list and one of them.
int SlotListCount();
TLSSlot* SlotListEntry(int index);

extern int32_t s_DefaultStackSize;

// Registers "Ostrel::Thread" with the module registry and sets the thread system up.
class UsingThread : public Ostrel::Using::ScopedUse {
public:
    UsingThread();
};
extern UsingThread s_usingThread;

// The use that destroys the main thread's thread-local objects when the modules shut down.
class RegisterMainThreadTLSDestructors : public Ostrel::Using::ScopedUse {
public:
    RegisterMainThreadTLSDestructors();
};
extern RegisterMainThreadTLSDestructors s_registerMainThreadTLSDestructors;

}  // namespace System_Thread

namespace Ostrel {
namespace Thread {

// One T per thread, default-constructed on the thread's first access and destroyed when it ends.
template <class T>
class LocalObject {
public:
    constexpr LocalObject() : m_slot{} {}
    LocalObject(const LocalObject&) = delete;
    LocalObject& operator=(const LocalObject&) = delete;

    T& Get() {
        if (!m_slot.ready && !System_Thread::AllocateTLSSlot(m_slot, &Delete)) throw std::bad_alloc();
        T* value = static_cast<T*>(System_Thread::InternalGetLocalStorage(m_slot));
        if (!value) {
            value = new T();
            System_Thread::InternalSetLocalStorage(m_slot, value);
        }
        return *value;
    }
    operator T&() { return Get(); }
    T* operator->() { return &Get(); }
    T& operator*() { return Get(); }
    LocalObject& operator=(const T& value) {
        Get() = value;
        return *this;
    }

    static void Delete(void* value) { delete static_cast<T*>(value); }

    TLSSlot& Slot() { return m_slot; }

private:
    TLSSlot m_slot;
};

}  // namespace Thread
}  // namespace Ostrel
