#include "Ostrel/FileSystem.h"

#include <time.h>

#include <atomic>
#include <new>

#include "Ostrel/Memory.h"
#include "Ostrel/Time.h"

namespace Ostrel {
namespace File {

FileSystem* FileSystem::CreateFromTemplate(const Functions& source) {
    FileSystem* layer = new FileSystem();
    layer->functions = source;
    layer->source = &source;
    layer->refCount = 0;
    return layer;
}

namespace {

void Retain(FileSystem* layer) {
    if (layer) Ostrel::Lock::Atomic::Increment(&layer->refCount);
}

// Deleting a layer destroys its `next`, which releases the layer below in turn.
void ReleaseLayer(FileSystem* layer) {
    if (layer && Ostrel::Lock::Atomic::Decrement(&layer->refCount) <= 0) delete layer;
}

}  // namespace

FileSystemPtr::FileSystemPtr(FileSystem* layer) : m_layer(layer) {
    Retain(m_layer);
}

FileSystemPtr::FileSystemPtr(const FileSystemPtr& other) : m_layer(other.m_layer) {
    Retain(m_layer);
}

FileSystemPtr::~FileSystemPtr() {
    ReleaseLayer(m_layer);
}

FileSystemPtr& FileSystemPtr::operator=(const FileSystemPtr& other) {
    return *this = other.m_layer;
}

FileSystemPtr& FileSystemPtr::operator=(FileSystemPtr&& other) noexcept {
    if (this != &other) {
        FileSystem* old = m_layer;
        m_layer = other.m_layer;
        other.m_layer = nullptr;
        ReleaseLayer(old);
    }
    return *this;
}

FileSystemPtr& FileSystemPtr::operator=(FileSystem* layer) {
    if (layer == m_layer) return *this;
    Retain(layer);
    FileSystem* old = m_layer;
    m_layer = layer;
    ReleaseLayer(old);
    return *this;
}

PreallocParms::PreallocParms()
    : size(0), state(1), progress(nullptr), userData(nullptr), chunkSize(1000000), flag(0) {}

}  // namespace File
}  // namespace Ostrel

namespace System_File {
namespace Stacked {

bool Execute(const FileSystemPtr& stack, FileParms* p) {
    if (!p || p->operation < 0 || p->operation >= k_slotCount) return false;
    // The top's reference keeps every layer below alive for the whole request.
    FileSystemPtr top = stack;
    for (FileSystem* layer = top.Get(); layer; layer = layer->next.Get()) {
        if (FileSystem::Handler handler = layer->functions.slots[p->operation]) {
            FileSystemPtr self(layer);
            return handler(self, p);
        }
    }
    return false;
}

namespace {

// Guards the default stack's cell against concurrent first use and replacement. The critical
// sections are a pointer copy each.
std::atomic_flag s_cellLock = ATOMIC_FLAG_INIT;
FileSystemPtr* s_manager = nullptr;

class CellLock {
public:
    CellLock() {
        while (s_cellLock.test_and_set(std::memory_order_acquire)) {
            timespec pause{0, 1000};
            nanosleep(&pause, nullptr);
        }
    }
    ~CellLock() { s_cellLock.clear(std::memory_order_release); }
    CellLock(const CellLock&) = delete;
    CellLock& operator=(const CellLock&) = delete;
};

FileSystemPtr& CellLocked() {
    if (!s_manager) s_manager = new FileSystemPtr(FileSystem::CreateFromTemplate(s_fileinit));
    return *s_manager;
}

bool FromLayerBelow(const FileSystemPtr& self, FileParms* p) {
    return self && self->next && Execute(self->next, p);
}

}  // namespace

FileSystemPtr& GetStack() {
    CellLock lock;
    return CellLocked();
}

FileSystemPtr GetDefault() {
    CellLock lock;
    return CellLocked();
}

void Reset() {
    FileSystemPtr* cell;
    {
        CellLock lock;
        cell = s_manager;
        s_manager = nullptr;
    }
    delete cell;
}

void Push(FileSystemPtr& stack, const Functions& source) {
    FileSystem* layer = FileSystem::CreateFromTemplate(source);
    layer->next = stack;
    stack = layer;
}

void Push(const Functions& source) {
    FileSystem* layer = FileSystem::CreateFromTemplate(source);
    CellLock lock;
    FileSystemPtr& cell = CellLocked();
    layer->next = cell;
    cell = layer;
}

bool Pop(FileSystemPtr& stack, const Functions& source) {
    if (!stack || stack->source != &source) return false;
    FileSystemPtr below = stack->next;
    stack.Swap(below);
    return true;
}

bool Pop(const Functions& source) {
    FileSystemPtr old;
    CellLock lock;
    FileSystemPtr& cell = CellLocked();
    if (!cell || cell->source != &source) return false;
    old = cell;
    cell = old->next;
    return true;
}

FileSystemPtr Find(const FileSystemPtr& stack, const Functions& source) {
    for (FileSystem* layer = stack.Get(); layer; layer = layer->next.Get()) {
        if (layer->source == &source) return FileSystemPtr(layer);
    }
    return FileSystemPtr();
}

FileSystemPtr Find(const Functions& source) {
    return Find(GetDefault(), source);
}

void Hoist(const FileSystemPtr& stack, int slot) {
    if (!stack || slot < 0 || slot >= k_slotCount) return;
    if (stack->functions.slots[slot]) return;
    FileSystem* layer = stack.Get();
    for (; layer->next; layer = layer->next.Get())
        layer->functions.slots[slot] = layer->next->functions.slots[slot];
    layer->functions.slots[slot] = nullptr;
}

void HoistAll(const FileSystemPtr& stack) {
    for (int slot = 0; slot < k_slotCount; ++slot) Hoist(stack, slot);
}

void SwitchOne(const FileSystemPtr& stack, const Functions& from, const Functions& to, int slot) {
    if (slot < 0 || slot >= k_slotCount) return;
    for (FileSystem* layer = stack.Get(); layer; layer = layer->next.Get()) {
        if (layer->functions.slots[slot] == from.slots[slot]) layer->functions.slots[slot] = to.slots[slot];
    }
}

void SwitchAll(const FileSystemPtr& stack, const Functions& from, const Functions& to) {
    for (int slot = 0; slot < k_slotCount; ++slot) SwitchOne(stack, from, to, slot);
}

void Switch(const FileSystemPtr& stack, const Functions& from, const Functions& to) {
    SwitchAll(stack, from, to);
    for (FileSystem* layer = stack.Get(); layer; layer = layer->next.Get()) {
        if (layer->source == &from) layer->source = &to;
    }
}

void Switch(const Functions& from, const Functions& to) {
    Switch(GetDefault(), from, to);
}

FileSystemPtr& CopyStack(const FileSystemPtr& from, FileSystemPtr& to) {
    if (!from) {
        to = nullptr;
        return to;
    }
    if (from->next) {
        CopyStack(from->next, to);
        Push(to, *from->source);
    } else {
        to = FileSystem::CreateFromTemplate(*from->source);
    }
    return to;
}

FileSystemPtr& SetStack(FileSystemPtr& stack) {
    FileSystemPtr previous;
    {
        CellLock lock;
        FileSystemPtr& cell = CellLocked();
        previous.Swap(cell);
        if (stack) {
            cell.Swap(stack);
        } else {
            cell = FileSystem::CreateFromTemplate(s_fileinit);
        }
    }
    stack.Swap(previous);
    return stack;
}

bool file_init(const FileSystemPtr& self, FileParms* p) {
    (void)self;
    FileSystemPtr base = FileSystem::CreateFromTemplate(s_nullstack);
    Push(base, s_basestack);
    FileSystemPtr replaced;
    {
        CellLock lock;
        FileSystemPtr& cell = CellLocked();
        // Another thread's first request may have built the base stack meanwhile: use that one.
        if (Find(cell, s_fileinit)) {
            replaced.Swap(cell);
            cell = base;
        } else {
            base = cell;
        }
    }
    return Execute(base, p);
}

// The null layer: refuses everything but Shutdown.

#define OSTREL_NULL_HANDLER(name)                 \
    bool name(const FileSystemPtr&, FileParms*) { \
        return false;                             \
    }
OSTREL_NULL_HANDLER(null_checksparsefilesupport)
OSTREL_NULL_HANDLER(null_cd)
OSTREL_NULL_HANDLER(null_close)
OSTREL_NULL_HANDLER(null_create)
OSTREL_NULL_HANDLER(null_cwd)
OSTREL_NULL_HANDLER(null_dirwalk)
OSTREL_NULL_HANDLER(null_exists)
OSTREL_NULL_HANDLER(null_flush)
OSTREL_NULL_HANDLER(null_getfileinfo)
OSTREL_NULL_HANDLER(null_getfreespace)
OSTREL_NULL_HANDLER(null_getpos)
OSTREL_NULL_HANDLER(null_getrootchars)
OSTREL_NULL_HANDLER(null_isabspath)
OSTREL_NULL_HANDLER(null_isreadonly)
OSTREL_NULL_HANDLER(null_makeabspath)
OSTREL_NULL_HANDLER(null_mkdir)
OSTREL_NULL_HANDLER(null_move)
OSTREL_NULL_HANDLER(null_copy)
OSTREL_NULL_HANDLER(null_open)
OSTREL_NULL_HANDLER(null_read)
OSTREL_NULL_HANDLER(null_readp)
OSTREL_NULL_HANDLER(null_rmdir)
OSTREL_NULL_HANDLER(null_setcachemode)
OSTREL_NULL_HANDLER(null_seteof)
OSTREL_NULL_HANDLER(null_setfileinfo)
OSTREL_NULL_HANDLER(null_setpos)
OSTREL_NULL_HANDLER(null_setsparsefile)
OSTREL_NULL_HANDLER(null_setsparserange)
OSTREL_NULL_HANDLER(null_unlink)
OSTREL_NULL_HANDLER(null_write)
OSTREL_NULL_HANDLER(null_writep)
#undef OSTREL_NULL_HANDLER

bool null_shutdown(const FileSystemPtr&, FileParms*) {
    return true;
}

// The latency layer: passes everything down, and slows reads to the configured rate.

#define OSTREL_LATENCY_HANDLER(name)                     \
    bool name(const FileSystemPtr& self, FileParms* p) { \
        return FromLayerBelow(self, p);                  \
    }
OSTREL_LATENCY_HANDLER(latency_cd)
OSTREL_LATENCY_HANDLER(latency_close)
OSTREL_LATENCY_HANDLER(latency_create)
OSTREL_LATENCY_HANDLER(latency_cwd)
OSTREL_LATENCY_HANDLER(latency_dirwalk)
OSTREL_LATENCY_HANDLER(latency_exists)
OSTREL_LATENCY_HANDLER(latency_flush)
OSTREL_LATENCY_HANDLER(latency_getfileinfo)
OSTREL_LATENCY_HANDLER(latency_getfreespace)
OSTREL_LATENCY_HANDLER(latency_getpos)
OSTREL_LATENCY_HANDLER(latency_getrootchars)
OSTREL_LATENCY_HANDLER(latency_isabspath)
OSTREL_LATENCY_HANDLER(latency_isreadonly)
OSTREL_LATENCY_HANDLER(latency_makeabspath)
OSTREL_LATENCY_HANDLER(latency_mkdir)
OSTREL_LATENCY_HANDLER(latency_move)
OSTREL_LATENCY_HANDLER(latency_copy)
OSTREL_LATENCY_HANDLER(latency_open)
OSTREL_LATENCY_HANDLER(latency_rmdir)
OSTREL_LATENCY_HANDLER(latency_setcachemode)
OSTREL_LATENCY_HANDLER(latency_seteof)
OSTREL_LATENCY_HANDLER(latency_setfileinfo)
OSTREL_LATENCY_HANDLER(latency_setpos)
OSTREL_LATENCY_HANDLER(latency_unlink)
OSTREL_LATENCY_HANDLER(latency_write)
OSTREL_LATENCY_HANDLER(latency_writep)
#undef OSTREL_LATENCY_HANDLER

bool latency_read(const FileSystemPtr& self, FileParms* p) {
    const int64_t start = Ostrel::Time::GetTimestamp();
    const bool result = FromLayerBelow(self, p);
    DoReadLatency(p->count, Ostrel::Time::GetTimestamp() - start);
    return result;
}

bool latency_readp(const FileSystemPtr& self, FileParms* p) {
    return latency_read(self, p);
}

bool latency_shutdown(const FileSystemPtr&, FileParms*) {
    return true;
}

// The read-only layer: refuses writes, lets everything else through.

bool ro_write(const FileSystemPtr&, FileParms*) {
    return false;
}

bool ro_writep(const FileSystemPtr&, FileParms*) {
    return false;
}

int32_t s_ReadAccessTimeMs = 0;
int64_t s_bytesPerSecond = 56888;
int64_t s_ReadTimeAccumulatorNs = 0;

namespace {

void SleepMs(int64_t ms) {
    while (ms > 0) {
        const int64_t piece = ms < 4000000 ? ms : 4000000;
        timespec t{static_cast<time_t>(piece / 1000), static_cast<long>((piece % 1000) * 1000000)};
        while (nanosleep(&t, &t) != 0) {
        }
        ms -= piece;
    }
}

}  // namespace

void DoReadLatency(int64_t bytes, int64_t elapsedNs) {
    if (s_ReadAccessTimeMs > 0) SleepMs(s_ReadAccessTimeMs);
    const int64_t rate = s_bytesPerSecond;
    const int64_t transfer =
        rate > 0 ? static_cast<int64_t>(static_cast<float>(bytes) / static_cast<float>(rate) * 1000000000.0f)
                 : 0;
    int64_t owed = s_ReadTimeAccumulatorNs + transfer - elapsedNs;
    s_ReadTimeAccumulatorNs = owed > -1000000000 ? owed : -1000000000;
    if (owed > 10000000) {
        const int64_t ms = s_ReadTimeAccumulatorNs / 1000000;
        s_ReadTimeAccumulatorNs -= ms * 1000000;
        SleepMs(ms);
    }
}

const Functions s_fileinit = {{
    file_init, file_init, file_init, file_init, file_init, file_init, file_init, file_init,
    file_init, file_init, file_init, file_init, file_init, file_init, file_init, file_init,
    file_init, file_init, file_init, file_init, file_init, file_init, file_init, file_init,
    file_init, file_init, file_init, file_init, file_init, file_init, file_init, file_init,
}};

const Functions s_nullstack = {{
    null_checksparsefilesupport,
    null_cd,
    null_close,
    null_create,
    null_cwd,
    null_dirwalk,
    null_exists,
    null_flush,
    null_getfileinfo,
    null_getfreespace,
    null_getpos,
    null_getrootchars,
    null_isabspath,
    null_isreadonly,
    null_makeabspath,
    null_mkdir,
    null_move,
    null_copy,
    null_open,
    null_read,
    null_readp,
    null_rmdir,
    null_setcachemode,
    null_seteof,
    null_setfileinfo,
    null_setpos,
    null_setsparsefile,
    null_setsparserange,
    null_unlink,
    null_write,
    null_writep,
    null_shutdown,
}};

const Functions s_latencystack = {{
    nullptr,
    latency_cd,
    latency_close,
    latency_create,
    latency_cwd,
    latency_dirwalk,
    latency_exists,
    latency_flush,
    latency_getfileinfo,
    latency_getfreespace,
    latency_getpos,
    latency_getrootchars,
    latency_isabspath,
    latency_isreadonly,
    latency_makeabspath,
    latency_mkdir,
    latency_move,
    latency_copy,
    latency_open,
    latency_read,
    latency_readp,
    latency_rmdir,
    latency_setcachemode,
    latency_seteof,
    latency_setfileinfo,
    latency_setpos,
    nullptr,
    nullptr,
    latency_unlink,
    latency_write,
    latency_writep,
    latency_shutdown,
}};

// The read-only table is filled by the start-up registration: every slot cleared, then the two
// write slots set.
void FillReadOnlyStack() {
    for (auto& slot : s_readonly_stack.slots) slot = nullptr;
    s_readonly_stack.slots[kWrite] = ro_write;
    s_readonly_stack.slots[kWriteP] = ro_writep;
}

Functions s_readonly_stack = {};

// The streaming layer's lock and map.

namespace {
std::atomic<LockAndMap*> s_lockAndMap{nullptr};
}

LockAndMap* LockAndMap::Get() {
    LockAndMap* record = s_lockAndMap.load(std::memory_order_acquire);
    if (record) return record;
    auto* created = new LockAndMap();
    Ostrel::Lock::MutexCreate(created->mutex);
    if (s_lockAndMap.compare_exchange_strong(record, created, std::memory_order_acq_rel)) return created;
    // Another thread made it first.
    Ostrel::Lock::MutexDestroy(created->mutex);
    delete created;
    return record;
}

void LockAndMap::Release() {
    LockAndMap* record = s_lockAndMap.exchange(nullptr, std::memory_order_acq_rel);
    if (!record) return;
    record->map.clear();
    Ostrel::Lock::MutexDestroy(record->mutex);
    delete record;
}

}  // namespace Stacked

void Shutdown() {
    Stacked::FileParms p = Stacked::MakeParms(Stacked::kShutdown);
    Stacked::Execute(Stacked::GetDefault(), &p);
    Stacked::Reset();
}

UsingFile::UsingFile(const char* name, void (*shutdown)()) : ScopedUse(name) {
    Ostrel::Using::Register(name, shutdown);
    Ostrel::Using::DependsOn(name, "Ostrel::Memory");
    Ostrel::Using::DependsOn(name, "Ostrel::ThreadLocalStorage");
}


}  // namespace System_File

namespace Ostrel {
namespace File {

template <>
FileSystemPtr GetFilesystem<false>() {
    return System_File::Stacked::GetDefault();
}

template <>
FileSystemPtr GetFilesystem<true>() {
    FileSystemPtr stack = System_File::Stacked::GetDefault();
    FileSystemPtr streaming = System_File::Stacked::Find(stack, System_File::Stacked::s_streamstack);
    if (streaming && streaming->next) return streaming->next;
    return stack;
}

}  // namespace File
}  // namespace Ostrel
