// Storage units and their tracker: reads of streamed files from the partial file and the servers, the
// write queue of fetched chunks and "Streaming Storage Thread", which empties it.
#include "Ostrel/StorageUnit.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "Ostrel/Manifest.h"
#include "Ostrel/String.h"
#include "Ostrel/StreamingStatistics.h"
#include "StreamingInternal.h"

namespace Ostrel {
namespace Storage {

namespace {
constexpr int64_t k_threadPassBytes = 1048576;
constexpr int64_t k_flushStepBytes = 10485760;

void PushFetchError(const char* what, int64_t offset, int64_t amount) {
    PushError(104, String::QuickFormat<1024>(what, "FetchData", static_cast<long long>(offset),
                                             static_cast<long long>(amount)),
              4);
}
}  // namespace

// The tracker.

StorageTracker::StorageTracker() {
    Ostrel::Lock::EventCreate(m_event);
    Ostrel::Lock::MutexCreate(m_mutex);
    m_pool = new StorageSystem;
}

StorageTracker::~StorageTracker() {
    Shutdown();
    // Queued chunks wait in the pool, which goes with the tracker: they are written first. The
    // units are held meanwhile, since requests finished by the writes may drop their last holds.
    Ostrel::Lock::MutexEnter(m_mutex);
    std::vector<StorageUnit*> units;
    for (auto& [inode, unit] : m_units) {
        unit->Acquire();
        units.push_back(unit);
    }
    Ostrel::Lock::MutexLeave(m_mutex);
    for (StorageUnit* unit : units) {
        unit->WriteQueuedChunks();
    }
    for (StorageUnit* unit : units) unit->Release();
    // Units still held elsewhere outlive the tracker: they no longer report to it.
    Ostrel::Lock::MutexEnter(m_mutex);
    std::vector<StorageUnit*> idle;
    for (auto& [inode, unit] : m_units) {
        if (__atomic_load_n(&unit->m_refCount, __ATOMIC_SEQ_CST) == 0) idle.push_back(unit);
        else unit->m_tracker = nullptr;
    }
    m_units.clear();
    Ostrel::Lock::MutexLeave(m_mutex);
    for (StorageUnit* unit : idle) {
        unit->m_tracker = nullptr;
        delete unit;
    }
    delete m_pool;
    Ostrel::Lock::EventDestroy(m_event);
    Ostrel::Lock::MutexDestroy(m_mutex);
}

bool StorageTracker::Initialize() {
    Ostrel::Lock::MutexEnter(m_mutex);
    if (!m_thread && !m_shuttingDown)
        Ostrel::Thread::Create(&StorageTracker::StorageThread, this, m_thread, "Streaming Storage Thread", 0, 0);
    const bool running = m_thread != nullptr;
    Ostrel::Lock::MutexLeave(m_mutex);
    return running;
}

void StorageTracker::Signal() {
    Ostrel::Lock::EventSet(m_event);
    if (!m_thread) Initialize();
}

void StorageTracker::Shutdown() {
    Ostrel::Lock::MutexEnter(m_mutex);
    m_shuttingDown = true;
    Ostrel::Thread::ThreadRecord* thread = m_thread;
    m_thread = nullptr;
    Ostrel::Lock::MutexLeave(m_mutex);
    // The thread takes the mutex for each pass, so it is waited for outside it.
    Ostrel::Lock::EventSet(m_event);
    if (thread) {
        Ostrel::Thread::WaitForever(thread);
        Ostrel::Thread::Close(thread);
    }
    if (!mapDestroyed) {
        std::lock_guard<std::mutex> hold(ListMapMutex());
        s_listmap.clear();
    }
}

StorageUnit* StorageTracker::operator[](int32_t inode) {
    Ostrel::Lock::MutexEnter(m_mutex);
    StorageUnit*& unit = m_units[inode];
    if (!unit) unit = new StorageUnit(this);
    StorageUnit* out = unit;
    Ostrel::Lock::MutexLeave(m_mutex);
    return out;
}

StorageUnit* StorageTracker::Find(int32_t inode) {
    Ostrel::Lock::MutexEnter(m_mutex);
    auto it = m_units.find(inode);
    StorageUnit* unit = it == m_units.end() ? nullptr : it->second;
    Ostrel::Lock::MutexLeave(m_mutex);
    return unit;
}

void StorageTracker::erase(StorageUnit* unit) {
    Ostrel::Lock::MutexEnter(m_mutex);
    for (auto it = m_units.begin(); it != m_units.end(); ++it) {
        if (it->second == unit) {
            m_units.erase(it);
            break;
        }
    }
    Ostrel::Lock::MutexLeave(m_mutex);
}

void StorageTracker::GetTotalIsLocalAmount(int64_t& local, int64_t& total) {
    Ostrel::Lock::MutexEnter(m_mutex);
    for (auto& [inode, unit] : m_units) {
        if (!unit->m_backingStore) continue;
        total += unit->m_size;
        local += unit->m_backingStore->GetTotalLocalSize();
    }
    Ostrel::Lock::MutexLeave(m_mutex);
}

uint32_t StorageTracker::StorageThread(void* argument) {
    auto* self = static_cast<StorageTracker*>(argument);
    for (;;) {
        Ostrel::Lock::MutexEnter(self->m_mutex);
        const bool stop = self->m_shuttingDown;
        Ostrel::Lock::MutexLeave(self->m_mutex);
        if (stop) return 0;
        Ostrel::Lock::EventWaitForever(self->m_event);
        for (;;) {
            Ostrel::Lock::MutexEnter(self->m_mutex);
            if (self->m_shuttingDown) {
                Ostrel::Lock::MutexLeave(self->m_mutex);
                return 0;
            }
            StorageUnit* found = nullptr;
            for (auto& [inode, unit] : self->m_units) {
                if (unit->HasQueuedWrites()) {
                    found = unit;
                    break;
                }
            }
            if (found) {
                // A request finished by the pass may drop the unit's last other reference.
                found->Acquire();
                found->ProcessCacheEntries(k_threadPassBytes);
                found->Release();
            }
            Ostrel::Lock::MutexLeave(self->m_mutex);
            if (!found) break;
        }
    }
}

// Sources.

bool HttpSource::Read(void* buffer, int64_t offset, int64_t size) {
    if (!buffer || size < 0 || size > INT32_MAX) return false;
    Ostrel::Streaming::ManifestInfo* manifest = Ostrel::Streaming::ManifestInfo::Get();
    manifest->AddRef();
    Ostrel::Streaming::Manifests::TransportInfo info;
    info.url = manifest->GetRemotePath(m_inode);
    if (Ostrel::Streaming::Manifests::FileItem* item = manifest->GetFileItem(m_inode)) {
        info.remotePath = item->GetRemotePath();
        info.transport = item->m_transport;
    }
    info.SetServerList(manifest->m_serverList);
    info.retryLimit = manifest->GetServerItemMaxRetry(info.url.c_str(), m_inode);
    bool ok = false;
    if (!Ostrel::Streaming::s_disableNetworkReads) {
        const char* url = info.url.c_str();
        if (strncasecmp(url, "file://", 7) == 0)
            ok = Ostrel::Streaming::Transport::ReadFile(info, buffer, m_size, offset, static_cast<int32_t>(size));
        else if (strncasecmp(url, "http://", 7) == 0)
            ok = Ostrel::Streaming::Transport::ReadHttp(info, buffer, m_size, offset, static_cast<int32_t>(size));
    }
    if (!ok) manifest->DeactivateServer(info.url.c_str(), m_inode);
    manifest->Release();
    return ok;
}

// Steps of a read.

void FetchChunk::Determine(int64_t from, int64_t remaining, const RangeInfo& missing) {
    offset = from;
    if (from < missing.offset) {
        kind = k_local;
        amount = std::min(missing.offset - from, remaining);
        return;
    }
    if (from == missing.offset && missing.size == 0) {
        kind = k_local;
        amount = remaining;
        return;
    }
    amount = std::min(missing.offset - from + missing.size, remaining);
    if (amount < chunkSize || from % chunkSize) {
        kind = k_unaligned;
        amount = std::min(chunkSize - from % chunkSize, amount);
    } else {
        kind = k_aligned;
        amount = amount / chunkSize * chunkSize;
    }
}

// The unit.

StorageUnit::StorageUnit(StorageTracker* tracker) : m_chunkSize(s_Chunk_Size), m_tracker(tracker) {
    Ostrel::Lock::MutexCreate(m_mutex);
}

StorageUnit::~StorageUnit() {
    // The last holder may go before the storage thread came to the unit (a close without a flush,
    // or the thread's own hold at the end of a pass): the fetched chunks still go to the partial file.
    // Commands of requests cannot be left here: each request holds the unit.
    WriteQueuedChunks();
    delete m_backingStore;
    delete m_cacheSource;
    delete m_httpSource;
    Ostrel::Lock::MutexDestroy(m_mutex);
}

StorageSystem* StorageUnit::Pool() {
    // Pool buffers are made for one chunk size; a file of another size bypasses them.
    if (!m_tracker || m_chunkSize != s_Chunk_Size || !m_tracker->Pool() || !m_tracker->Pool()->m_memory) return nullptr;
    if (m_backingStore && m_backingStore->GetChunkSize() != m_chunkSize) return nullptr;
    return m_tracker->Pool();
}

void StorageUnit::Acquire() {
    Ostrel::Lock::Atomic::Increment(&m_refCount);
}

void StorageUnit::Release() {
    // The last drop and the removal from the map happen under the tracker's mutex, so that nobody
    // can take a new reference from the map in between.
    // Drops that cannot be the last take no lock: they happen while a unit's queue is written (under
    // the unit's mutex), and the tracker's mutex must not be taken after that one.
    for (;;) {
        int32_t count = __atomic_load_n(&m_refCount, __ATOMIC_SEQ_CST);
        if (count <= 1) break;
        if (Ostrel::Lock::Atomic::CompareAndSwap(count, count - 1, &m_refCount)) return;
    }
    StorageTracker* tracker = m_tracker;
    if (!tracker) {
        if (Ostrel::Lock::Atomic::Decrement(&m_refCount) == 0) delete this;
        return;
    }
    Ostrel::Lock::MutexEnter(tracker->Mutex());
    const bool last = Ostrel::Lock::Atomic::Decrement(&m_refCount) == 0;
    if (last) tracker->erase(this);
    Ostrel::Lock::MutexLeave(tracker->Mutex());
    if (last) delete this;
}

void StorageUnit::SetBackingStore(PartialFileBase* store, int64_t size) {
    m_size = size;
    if (store == m_backingStore) return;
    Ostrel::Lock::MutexEnter(m_mutex);
    PartialFileBase* old = m_backingStore;
    m_backingStore = store;
    if (store && store->GetChunkSize() > 0) m_chunkSize = store->GetChunkSize();
    Ostrel::Lock::MutexLeave(m_mutex);
    delete old;
}

void StorageUnit::SetCacheSource() {
    delete m_cacheSource;
    m_cacheSource = new CacheSource;
}

void StorageUnit::SetHttpSource(int32_t inode, int64_t size) {
    delete m_httpSource;
    m_httpSource = new HttpSource(inode, size);
}

bool StorageUnit::ValidateVersion(int32_t version) {
    return m_backingStore && m_backingStore->IsVersionMatch(version);
}

bool StorageUnit::ValidateBackingStore(const char* name, int64_t size, int32_t version) {
    return m_backingStore && m_backingStore->IsMatch(name, size, version);
}

bool StorageUnit::Read(void* buffer, int64_t offset, int64_t size) {
    return m_backingStore && m_backingStore->Read(buffer, offset, size);
}

bool StorageUnit::WriteToDisk(const void* buffer, int64_t offset, int64_t size) {
    return m_backingStore && m_backingStore->Write(buffer, offset, size);
}

bool StorageUnit::Store(const void* buffer, int64_t offset, int64_t size) {
    if (!m_backingStore->Write(buffer, offset, size)) return false;
    // The close flushes the stream to the disk: started now, the disk writes while later chunks
    // are fetched.
    m_backingStore->QueueWriteBack(offset, size);
    return true;
}

bool StorageUnit::IsLocal(int64_t offset, int64_t size) {
    return m_backingStore && m_backingStore->IsAvailable(offset, size);
}

int64_t StorageUnit::AmountLocal(int64_t offset, int64_t size) {
    return m_backingStore ? m_backingStore->AmountAvailable(offset, size) : 0;
}

bool StorageUnit::InvalidateData(int64_t offset, int64_t size) {
    return m_backingStore && m_backingStore->Invalidate(offset, size);
}

bool CheckFileIsLocal(StorageUnit* unit) {
    return unit && unit->IsLocal(0, unit->m_size);
}

void StorageUnit::NextMissing(int64_t offset, int64_t size, RangeInfo& range) {
    // The file's lock keeps the storage thread from setting a bit between the two looks. Another
    // process can still set one in the shared bitfield: when the first missing chunk turns present
    // before its run is measured, the run would be empty at a missing offset and the whole rest read
    // as local, so the looks start again. Bits only go up meanwhile, so this ends.
    std::lock_guard<std::recursive_mutex> hold(m_backingStore->m_mutex);
    for (;;) {
        range = RangeInfo{};
        range.offset = offset;
        range.size = size;
        // The cache source never holds anything, so it leaves the range as the backing store found it.
        const bool found = m_backingStore->FindFirstUnavailable(range);
        m_backingStore->FindLastUnavailable(range);
        if (!found || range.size != 0) break;
    }
    m_backingStore->AdjustRange(range);
}

bool StorageUnit::FindNextUnavailableRange(int64_t offset, int64_t size, RangeInfo& range) {
    if (!m_backingStore) {
        range = RangeInfo{};
        return false;
    }
    NextMissing(offset, size, range);
    range.reachesEnd = range.offset + range.size >= offset + size ? 1 : 0;
    return range.reachesEnd != 0;
}

bool StorageUnit::FetchData(int64_t offset, int64_t& size, void* buffer) {
    if (!buffer || offset < 0 || size < 0 || offset >= m_size) return false;
    if (size > m_size - offset) size = m_size - offset;
    if (!m_backingStore) return m_httpSource && m_httpSource->Read(buffer, offset, size);
    auto* out = static_cast<uint8_t*>(buffer);
    int64_t at = offset;
    int64_t rest = size;
    RangeInfo missing{};
    bool haveRun = false;
    bool lookedAgain = false;
    while (rest > 0) {
        if (!haveRun || at >= missing.offset + missing.size) {
            NextMissing(at, rest, missing);
            haveRun = true;
        }
        FetchChunk step(m_chunkSize);
        step.Determine(at, rest, missing);
        if (step.amount <= 0) return false;
        switch (step.kind) {
            case FetchChunk::k_local:
                if (!m_backingStore->Read(out, at, step.amount)) {
                    // Bits cleared since they were looked at (an invalidation) are fetched: look once more.
                    if (!lookedAgain) {
                        lookedAgain = true;
                        haveRun = false;
                        continue;
                    }
                    PushFetchError("%s - fail to fetch local data: offset %lld amount %lld", at, step.amount);
                    return false;
                }
                break;
            case FetchChunk::k_unaligned:
                if (!FetchUnalignedData(out, at, step.amount)) {
                    PushFetchError("%s - fail to fetch remote unaligned data: offset %lld amount %lld", at,
                                   step.amount);
                    return false;
                }
                break;
            default:
                if (!FetchAlignedData(out, at, step.amount)) {
                    PushFetchError("%s - fail to fetch remote aligned data: offset %lld amount %lld", at, step.amount);
                    return false;
                }
                break;
        }
        out += step.amount;
        at += step.amount;
        rest -= step.amount;
        lookedAgain = false;
    }
    return true;
}

bool StorageUnit::FetchUnalignedData(void* buffer, int64_t offset, int64_t amount) {
    if (!m_httpSource || !m_backingStore) return false;
    RangeInfo chunk{};
    chunk.offset = offset;
    chunk.size = amount;
    m_backingStore->AdjustRange(chunk);
    if (offset < chunk.offset || offset + amount > chunk.offset + chunk.size) return false;
    StorageSystem* pool = Pool();
    const StorageSystem::BufferHandle handle = pool ? pool->AllocateLargestAvailableChunk(1) : 0;
    if (StorageSystem::Count(handle) == 0) {
        // No pool, or every buffer is waiting for the storage thread: a buffer of its own, written
        // here, so that a busy pool never fails a read.
        std::vector<uint8_t> whole(static_cast<size_t>(chunk.size));
        if (!m_httpSource->Read(whole.data(), chunk.offset, chunk.size)) return false;
        std::memcpy(buffer, whole.data() + (offset - chunk.offset), static_cast<size_t>(amount));
        Ostrel::Streaming::StreamingX::Statistics::AddDownloadedAmount(chunk.size);
        Store(whole.data(), chunk.offset, chunk.size);
        return true;
    }
    uint8_t* data = pool->GetBufferPtr(handle);
    const bool ok = m_httpSource->Read(data, chunk.offset, chunk.size);
    if (ok) {
        std::memcpy(buffer, data + (offset - chunk.offset), static_cast<size_t>(amount));
        Write(nullptr, handle, chunk.offset, chunk.size);
    }
    pool->ReleaseChunks(handle);
    return ok;
}

bool StorageUnit::FetchAlignedData(void* buffer, int64_t offset, int64_t amount) {
    if (!m_httpSource || !m_backingStore) return false;
    if (!m_httpSource->Read(buffer, offset, amount)) return false;
    const int64_t n = (amount + m_chunkSize - 1) / m_chunkSize;
    StorageSystem* pool = Pool();
    const StorageSystem::BufferHandle handle =
        pool && n < StorageSystem::k_bufferCount ? pool->AllocateChunks(static_cast<int32_t>(n)) : 0;
    if (pool && StorageSystem::Count(handle) == n) {
        std::memcpy(pool->GetBufferPtr(handle), buffer, static_cast<size_t>(amount));
        QueueWrite(nullptr, offset, amount, handle);
        pool->ReleaseChunks(handle);
    } else {
        Store(buffer, offset, amount);
    }
    return true;
}

bool StorageUnit::FetchUnavailable(RangeInfo& range, void* buffer) {
    return m_httpSource && m_httpSource->Read(buffer, range.offset, range.size);
}

bool StorageUnit::GetBufferHandle(RangeInfo& range, StorageSystem::BufferHandle& handle, bool largest) {
    handle = 0;
    StorageSystem* pool = Pool();
    if (!pool || range.count <= 0) return false;
    const int32_t want = std::min(range.count, StorageSystem::k_maxRun);
    handle = largest ? pool->AllocateLargestAvailableChunk(want) : pool->AllocateChunks(range.count);
    const int32_t got = StorageSystem::Count(handle);
    if (got == 0) return false;
    if (got < range.count) {
        range.count = got;
        range.size = int64_t(got) * m_chunkSize;
        range.reachesEnd = 0;
    }
    return true;
}

bool StorageUnit::FetchUnavailable(RangeInfo& range, StorageSystem::BufferHandle& handle) {
    if (!m_httpSource || !GetBufferHandle(range, handle, true)) return false;
    StorageSystem* pool = Pool();
    if (m_httpSource->Read(pool->GetBufferPtr(handle), range.offset, range.size)) return true;
    pool->ReleaseChunks(handle);
    handle = 0;
    return false;
}

int32_t StorageUnit::FetchDeferData(Ostrel::Streaming::Request& request) {
    if (!m_backingStore || request.m_offset < 0 || request.m_length < 0 ||
        request.m_offset + request.m_length > m_size)
        return 2;
    RangeInfo run{};
    FindNextUnavailableRange(request.m_offset, request.m_length, run);
    if (run.size == 0) return run.reachesEnd ? 0 : 1;
    if (!Pool()) {
        // No pool buffers of this chunk size: the run is fetched and written here.
        const int64_t most = int64_t(StorageSystem::k_maxRun) * m_chunkSize;
        if (run.size > most) {
            run.size = most;
            run.reachesEnd = 0;
        }
        std::vector<uint8_t> data(static_cast<size_t>(run.size));
        if (!FetchUnavailable(run, data.data())) return 2;
        Ostrel::Streaming::StreamingX::Statistics::AddDownloadedAmount(run.size);
        if (!Store(data.data(), run.offset, run.size)) return 2;
        return run.reachesEnd ? 0 : 1;
    }
    StorageSystem::BufferHandle handle = 0;
    if (!FetchUnavailable(run, handle)) return 2;
    Write(&request, handle, run.offset, run.size);
    Pool()->ReleaseChunks(handle);
    return run.reachesEnd ? 0 : 1;
}

bool StorageUnit::Write(Ostrel::Streaming::Request* request, StorageSystem::BufferHandle handle, int64_t offset,
                        int64_t size) {
    Ostrel::Streaming::StreamingX::Statistics::AddDownloadedAmount(size);
    return QueueWrite(request, offset, size, handle);
}

bool StorageUnit::QueueWrite(Ostrel::Streaming::Request* request, int64_t offset, int64_t size,
                             StorageSystem::BufferHandle handle) {
    if (request) request->AcquireWrite();
    StorageSystem* pool = Pool();
    const int64_t n = (size + s_Chunk_Size - 1) / s_Chunk_Size;
    StorageSystem::BufferHandle held = 0;
    if (n != 0 && pool) held = pool->AllocateSubChunks(handle, 0, size);
    if (n != 0 && StorageSystem::Count(held) != n) {
        // The buffers cannot take another hold: write now rather than queue a command without data.
        const bool ok = pool && m_backingStore && Store(pool->GetBufferPtr(handle), offset, size);
        if (request) request->ReleaseWrite(!ok);
        return true;
    }
    Ostrel::Lock::MutexEnter(m_mutex);
    m_queue.push_back(STORAGE_CMD{request, held, offset, static_cast<int32_t>(size)});
    Ostrel::Lock::MutexLeave(m_mutex);
    if (m_tracker) m_tracker->Signal();
    return true;
}

bool StorageUnit::HasQueuedWrites() {
    Ostrel::Lock::MutexEnter(m_mutex);
    const bool any = !m_queue.empty();
    Ostrel::Lock::MutexLeave(m_mutex);
    return any;
}

bool StorageUnit::ProcessCacheEntries(int64_t limit) {
    Ostrel::Lock::MutexEnter(m_mutex);
    if (m_queue.empty() || limit < 0) {
        const bool empty = m_queue.empty();
        Ostrel::Lock::MutexLeave(m_mutex);
        return empty;
    }
    int64_t done = 0;
    while (done <= limit && !m_queue.empty()) {
        const STORAGE_CMD command = m_queue.front();
        m_queue.pop_front();
        StorageSystem* pool = Pool();
        bool ok = false;
        if (m_backingStore && pool) ok = Store(pool->GetBufferPtr(command.handle), command.offset, command.size);
        if (pool) pool->ReleaseChunks(command.handle);
        if (command.request) command.request->ReleaseWrite(!ok);
        done += command.size;
    }
    const bool empty = m_queue.empty();
    Ostrel::Lock::MutexLeave(m_mutex);
    return empty;
}

void StorageUnit::WriteQueuedChunks() {
    while (!ProcessCacheEntries(k_flushStepBytes)) {
    }
}

bool StorageUnit::Flush() {
    Ostrel::Lock::MutexEnter(m_mutex);
    WriteQueuedChunks();
    const bool ok = !m_backingStore || m_backingStore->Flush();
    Ostrel::Lock::MutexLeave(m_mutex);
    return ok;
}

// Handles.

StorageUnitHandle::StorageUnitHandle(Ostrel::File::StreamRecord* stream) {
    if (StreamingLink* link = LinkOf(stream)) Assign(link->unit);
}

StorageUnitHandle::StorageUnitHandle(const char* name, bool existingOnly) {
    Set(name, existingOnly);
}

StorageUnitHandle::StorageUnitHandle(const StorageUnitHandle& other) {
    Assign(other.m_unit);
}

StorageUnitHandle& StorageUnitHandle::operator=(const StorageUnitHandle& other) {
    if (this != &other) Assign(other.m_unit);
    return *this;
}

StorageUnitHandle::~StorageUnitHandle() {
    Release();
}

void StorageUnitHandle::Assign(StorageUnit* unit) {
    if (unit) unit->Acquire();
    StorageUnit* old = m_unit;
    m_unit = unit;
    if (old) old->Release();
}

void StorageUnitHandle::Release() {
    StorageUnit* old = m_unit;
    m_unit = nullptr;
    if (old) old->Release();
}

StorageUnit* StorageUnitHandle::Locate(const char* name, bool existingOnly) {
    Ostrel::Streaming::ManifestInfo* manifest = Ostrel::Streaming::ManifestInfo::Get();
    const int32_t inode = manifest->m_inodeTracker.GetInode(name);
    return existingOnly ? manifest->m_storageTracker.Find(inode) : manifest->m_storageTracker[inode];
}

void StorageUnitHandle::Set(const char* name, bool existingOnly) {
    Ostrel::Streaming::ManifestInfo* manifest = Ostrel::Streaming::ManifestInfo::Get();
    manifest->AddRef();
    // Found and acquired under the tracker's mutex, so that a last release elsewhere cannot free it
    // in between.
    Ostrel::Lock::MutexEnter(manifest->m_storageTracker.Mutex());
    Assign(Locate(name, existingOnly));
    Ostrel::Lock::MutexLeave(manifest->m_storageTracker.Mutex());
    manifest->Release();
}

bool HasStorageInfo(Ostrel::File::StreamRecord* stream) {
    StreamingLink* link = LinkOf(stream);
    return link && link->unit;
}

}  // namespace Storage
}  // namespace Ostrel
