/*
 * Keeps the library's process-wide state in one s_globals object and maps 64-bit archive handles
 * to records through a 256-slot table inside it. Add claims a slot, packs slot, sequence and
 * priority into a handle, and opens the slot with a count of 1. GetArchivePtr turns a handle back
 * into a record, and ArchivePtr wraps that lookup so that the reference, and the archive's lock if
 * requested, are given back at the end of the scope. The settings functions write into the same
 * object, and both shutdown routes end by destroying it.
 */
#include <atomic>
#include <cstdarg>
#include <cstring>

#include "Ostrel/ErrorStack.h"
#include "Ostrel/File.h"
#include "Ostrel/Process.h"
#include "Ostrel/SVAGlobals.h"
#include "Ostrel/String.h"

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
    // Add takes a slot whose refCount is 0 as free, so clearing the table makes all its slots
    // available.
    std::memset(&archiveTable, 0, sizeof archiveTable);
    directAccessFlags = 0;
    std::memset(basePath, 0, sizeof basePath);
    // A directory that does not fit is left out rather than cut, which would name another folder.
    char directory[4096] = {};
    // Strictly less than the buffer size leaves room for the terminator, which the memcpy copies
    // too. If the lookup fails, basePath stays an empty string.
    if (Ostrel::Process::GetProcessDirectory(directory, sizeof directory) &&
        std::strlen(directory) < sizeof basePath) {
        std::memcpy(basePath, directory, std::strlen(directory) + 1);
    }
    std::memset(logFilePath, 0, sizeof logFilePath);
    md5Mode = 0;
    additionalAttributesDisabled = false;
    rawReadDisabled = false;
    repairOnDemandDisabled = false;
}

Globals::~Globals() = default;

Globals& GetGlobals() {
    return s_globals.Get();
}

System_SFile::ArchiveTable& GetArchiveTable() { return s_globals.Get().archiveTable; }
System_SFile::StrovaGlobals& GetStrovaGlobals() { return s_globals.Get(); }
Ostrel::Lock::Mutex& GetStrovaGlobalsLock() { return s_globals.Get().lock.mutex; }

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

namespace {
// One value for the whole process, not one per thread: an error reported on one thread replaces
// what another thread would read next.
int32_t s_lastfileerror = 0;
}

namespace System_SFile {

int32_t s_subpriority = 0;

// Bits 0-7 hold the slot, bits 8-47 the sequence and bits 48-63 the priority: slot 3, sequence 5,
// priority 2 gives 0x0002000000000503. The mask keeps a negative, sign-extended sequence out of
// the priority bits. A priority above 0xFFFF yields 0, which GetArchivePtr rejects as no handle.
uint64_t MakeHandle(uint32_t slot, int32_t sequence, uint32_t priority) {
    if (priority > 0xFFFF) return 0;
    const uint64_t seq = (static_cast<uint64_t>(static_cast<int64_t>(sequence)) << 8) & 0x0000FFFFFFFFFF00ull;
    return (uint64_t(priority) << 48) | seq | (slot & 0xFF);
}

namespace {
// refCount and closed share one aligned 64-bit word, written in one store.
void StoreRefAndClosed(ArchiveSlot& slot, int32_t refCount, int32_t closed) {
    uint64_t word;
    const int32_t pair[2] = {refCount, closed};
    std::memcpy(&word, pair, sizeof word);
    __atomic_store(reinterpret_cast<uint64_t*>(static_cast<void*>(&slot.refCount)), &word, __ATOMIC_SEQ_CST);
}
}  // namespace

// Tries up to 256 cursor positions and fails if none could be claimed. The cursor keeps growing
// and its low byte picks the slot, so cursor 259 means slot 3. While refCount is k_slotBusy the
// slot belongs to this thread, so record and handle must be written before the last store opens
// it.
bool ArchiveTable::Add(ARCHIVEREC* record, uint32_t* slotIndex) {
    for (int attempt = 0; attempt < 256; ++attempt) {
        const uint32_t cursor = ++nextSlot;  // unlocked on purpose: the CAS below settles races
        ArchiveSlot& slot = slots[cursor & 0xFF];
        std::atomic_ref<int32_t> ref(slot.refCount);
        int32_t expected = 0;
        if (ref.load() != 0 || !ref.compare_exchange_strong(expected, k_slotBusy)) continue;
        slot.record = record;
        const uint64_t handle = MakeHandle(cursor & 0xFF, record->sequence, record->priority);
        std::atomic_ref<uint64_t>(slot.handle).store(handle);
        record->handle = handle;
        // refCount 1 and closed 0 in one store.
        StoreRefAndClosed(slot, 1, 0);
        if (slotIndex) *slotIndex = cursor & 0xFF;
        return true;
    }
    return false;
}

// Looks at the low byte alone, so an old handle lands on whatever the slot holds now. The caller
// has to compare the stored handle with its own.
ArchiveSlot& ArchiveTable::Get(uint64_t handle, uint32_t* slotIndex) {
    if (slotIndex) *slotIndex = handle & 0xFF;
    return slots[handle & 0xFF];
}

void ReportError(int32_t code, bool setLastError, const char* format, ...) {
    if (setLastError) s_lastfileerror = code;
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    Ostrel::String::VFormat(text, sizeof text, format, arguments);
    va_end(arguments);
    Ostrel::File::AddToLastErrorStack(code, text, 4);
}

// Without addReference the pointer lasts no longer than a reference held elsewhere. With it, the
// caller owes one RemoveInternalArchiveRef. A failed lookup records error 6 and returns null,
// while handle 0 returns null without recording anything.
ARCHIVEREC* GetArchivePtr(uint64_t handle, bool addReference) {
    if (!handle) return nullptr;
    ArchiveSlot& slot = System_SVAGlobals::GetArchiveTable().Get(handle, nullptr);
    std::atomic_ref<uint64_t> slotHandle(slot.handle);
    if (slotHandle.load() == handle) {
        if (!addReference) {
            if (ARCHIVEREC* r = slot.record) return r;
        } else {
            const int32_t now = std::atomic_ref<int32_t>(slot.refCount).fetch_add(1) + 1;
            if (now >= 0) {
                // The slot may have been given to another archive between the first comparison and
                // the increment. If so, the count was added to the new occupant and is taken back
                // through that record.
                if (slotHandle.load() == handle) {
                    if (slot.record) return slot.record;
                } else if (ARCHIVEREC* r = slot.record) {
                    r->RemoveInternalArchiveRef();
                }
            } else if (s_threadIsFinalizingArchive.Get() != 0) {
                return slot.record;
            }
        }
    }
    ReportError(6, true, "GetArchivePtr - SFILE_ERROR_INVALID_HANDLE");
    return nullptr;
}

bool ReleaseArchivePtr(ARCHIVEREC* record) { return record ? record->RemoveInternalArchiveRef() : false; }

ArchivePtr::ArchivePtr(uint64_t handle, bool lock) : m_record(GetArchivePtr(handle, true)), m_locked(false) {
    if (m_record && lock) {
        Ostrel::Lock::MutexEnter(m_record->lock);
        m_locked = true;
    }
}

ArchivePtr::~ArchivePtr() {
    if (!m_record) return;
    // The mutex lives inside the record, so it has to be left before the reference that keeps the
    // record alive is dropped.
    if (m_locked) Ostrel::Lock::MutexLeave(m_record->lock);
    m_locked = false;
    m_record->RemoveInternalArchiveRef();
}

}  // namespace System_SFile

using System_SVAGlobals::GetStrovaGlobals;

void SFileDisableRepairOnDemand(bool disable) {
    System_SVAGlobals::GetStrovaGlobalsLock();
    GetStrovaGlobals().repairOnDemandDisabled = disable;
}

bool SFileEnableRawRead(bool enable) {
    Ostrel::Lock::Mutex& m = System_SVAGlobals::GetStrovaGlobalsLock();
    Ostrel::Lock::MutexEnter(m);
    // The field is stored inverted, so its initial false means raw reads are enabled.
    GetStrovaGlobals().rawReadDisabled = !enable;
    Ostrel::Lock::MutexLeave(m);
    return true;
}

bool SFileEnableLoadAdditionalAttributes(bool enable) {
    Ostrel::Lock::Mutex& m = System_SVAGlobals::GetStrovaGlobalsLock();
    Ostrel::Lock::MutexEnter(m);
    GetStrovaGlobals().additionalAttributesDisabled = !enable;
    Ostrel::Lock::MutexLeave(m);
    return true;
}

bool SFileEnableDirectAccess(uint32_t flags) {
    Ostrel::Lock::Mutex& m = System_SVAGlobals::GetStrovaGlobalsLock();
    Ostrel::Lock::MutexEnter(m);
    GetStrovaGlobals().directAccessFlags = flags;
    Ostrel::Lock::MutexLeave(m);
    return true;
}

bool SFileEnableArchive(uint64_t handle, bool enable) {
    System_SFile::ArchivePtr archive(handle);
    if (!archive) return false;
    Ostrel::Lock::MutexEnter(archive->lock);
    // Calls nest: two disables raise the count to 2, and it takes two enables to bring it back to
    // 0.
    archive->disableCount += enable ? -1 : 1;
    Ostrel::Lock::MutexLeave(archive->lock);
    return true;
}

int32_t SFileGetLastError() { return __atomic_load_n(&s_lastfileerror, __ATOMIC_RELAXED); }
void SFileSetLastError(int32_t code) { __atomic_store_n(&s_lastfileerror, code, __ATOMIC_RELAXED); }

void SFileShutdown() {
    System_SVAGlobals::s_globals.Destroy();
    // The zlib codec's per-thread arena is freed by the codec when it is built; nothing is held yet.
}
