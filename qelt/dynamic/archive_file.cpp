#include <qelt/archive_file.h>
#include <qelt/log.h>
#include <qelt/storage_file.h>

#include <oc/hashmap.h>
#include <oc/murmur.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qel {

size_t ArchiveKeyHash::operator()(const ArchiveKey& key) const {
    const uint64_t h1 = ocHash<uint64_t>()(key.archive);
    const uint64_t h2 = ocHash<uint64_t>()(uint64_t(key.mode));
    return size_t(h1 ^ (h2 + 0x9E3779B9u + (h1 << 6) + (h1 >> 2)));
}

ArchiveFile::~ArchiveFile() {
    ocCloseFile(m_file);
    aioFileClose(m_aioFile);
}

void ArchiveFile::FreeObject() const {
    ocMemoryAllocator& allocator = m_allocator;
    ArchiveFile* self = const_cast<ArchiveFile*>(this);
    self->~ArchiveFile();
    allocator.Free(self);
}

// The archive-file cache.

ArchiveFileCache::ArchiveFileCache(ocMemoryAllocator& allocator, uint32_t capacity)
    : m_allocator(allocator), m_capacity(capacity == 0 ? 1 : capacity) {}

ArchiveFileCache::~ArchiveFileCache() {
    Clear();
}

ArchiveFilePtr ArchiveFileCache::GetArchive(uint64_t archive, ArchiveAccessMode mode) {
    auto it = m_map.find(ArchiveKey{archive, mode});
    if (it == m_map.end()) return nullptr;
    m_recency.splice(m_recency.begin(), m_recency, it->second.position);
    return it->second.file;
}

ArchiveFilePtr ArchiveFileCache::AddArchive(uint64_t archive, const char* path, ocFileOpenMode openMode,
                                            ArchiveAccessMode mode, aioInstance* instance, aioPipeline*,
                                            qelResult& result) {
    result = qelResult::Success;
    if (mode == ArchiveAccessAsync && !instance) {
        QEL_LOG_ERROR("Cannot open an async archive '%s' without an async instance", path);
        result = qelResult::InvalidParam;
        return nullptr;
    }
    const ArchiveKey key{archive, mode};
    if (auto existing = m_map.find(key); existing != m_map.end()) {
        m_recency.splice(m_recency.begin(), m_recency, existing->second.position);
        return existing->second.file;
    }
    if (m_map.size() >= m_capacity && !m_recency.empty()) {
        m_map.erase(m_recency.back());
        m_recency.pop_back();
    }
    void* memory = m_allocator.Alloc(sizeof(ArchiveFile), alignof(ArchiveFile));
    if (!memory) _ocOutOfMemory(sizeof(ArchiveFile));
    ArchiveFilePtr file(new (memory) ArchiveFile(m_allocator, key));
    const bool creates = openMode != ocFileRead && openMode != ocFileReadWrite;
    if (mode == ArchiveAccessAsync) {
        const aioFileOpenMode aioMode = openMode > 5 ? aioFileOpenRead : aioFileOpenMode(openMode);
        if (creates) qelCreateStorageFileIfMissing(path);
        if (aioFileOpen(instance, file->AsyncFile(), path, aioMode) != aioResultSuccess) {
            QEL_LOG_ERROR("Error opening container archive file '%s'", path);
            result = qelResult::IOError;
            return nullptr;
        }
    } else {
        const ocResult r = qelOpenStorageFile(file->SyncFile(), path, openMode,
                                              mode == ArchiveAccessNoOsCache ? ocFileOpenNoCache : ocFileOpenNoFlags);
        if (r != ocResult::Success) {
            QEL_LOG_ERROR("Error opening container archive file '%s' (Error: %u)", path, r.Value());
            result = r == ocPosixResult(ENOENT) ? qelResult::NotReserved : qelResult::IOError;
            return nullptr;
        }
    }
    file->SetWritable(openMode != ocFileRead);
    m_recency.push_front(key);
    m_map[key] = Entry{file, m_recency.begin()};
    return file;
}

void ArchiveFileCache::Close(uint64_t archive) {
    for (ArchiveAccessMode mode : {ArchiveAccessOsCache, ArchiveAccessNoOsCache, ArchiveAccessAsync}) {
        auto it = m_map.find(ArchiveKey{archive, mode});
        if (it == m_map.end()) continue;
        m_recency.erase(it->second.position);
        m_map.erase(it);
    }
}

void ArchiveFileCache::Remove(uint64_t archive, ArchiveAccessMode mode) {
    auto it = m_map.find(ArchiveKey{archive, mode});
    if (it == m_map.end()) return;
    m_recency.erase(it->second.position);
    m_map.erase(it);
}

void ArchiveFileCache::Clear() {
    m_map.clear();
    m_recency.clear();
}

// The page manager.

namespace {
CachedPage* const kTombstone = reinterpret_cast<CachedPage*>(uintptr_t(1));
}

size_t CachePageManager::IndexHome(uint64_t archive, uint64_t offset) const {
    return size_t(_ocFmix64(archive * 0x9E3779B97F4A7C15ull ^ offset)) & (m_index.size() - 1);
}

void CachePageManager::IndexInsert(CachedPage& page) {
    if ((m_indexUsed + 1) * 4 > m_index.size() * 3) IndexRebuild();
    size_t i = IndexHome(page.archive, page.pageOffset);
    while (m_index[i].page && m_index[i].page != kTombstone) i = (i + 1) & (m_index.size() - 1);
    if (!m_index[i].page) ++m_indexUsed;
    m_index[i] = {page.archive, page.pageOffset, &page};
}

void CachePageManager::IndexErase(CachedPage& page) {
    size_t i = IndexHome(page.archive, page.pageOffset);
    while (m_index[i].page) {
        if (m_index[i].page == &page) {
            m_index[i].page = kTombstone;
            return;
        }
        i = (i + 1) & (m_index.size() - 1);
    }
}

void CachePageManager::IndexRebuild() {
    for (IndexSlot& slot : m_index) slot.page = nullptr;
    m_indexUsed = 0;
    for (CachedPage& page : m_pages) {
        if (!page.indexed) continue;
        size_t i = IndexHome(page.archive, page.pageOffset);
        while (m_index[i].page) i = (i + 1) & (m_index.size() - 1);
        m_index[i] = {page.archive, page.pageOffset, &page};
        ++m_indexUsed;
    }
}

CachePageManager::CachePageManager(ocMemoryAllocator& allocator, uint32_t count, uint32_t pageSize)
    : m_allocator(allocator), m_pageSize(pageSize), m_pages(count) {
    size_t slots = 16;
    while (slots < size_t(count) * 2) slots *= 2;
    m_index.assign(slots, IndexSlot{0, 0, nullptr});
    for (CachedPage& p : m_pages) {
        p.buffer = static_cast<uint8_t*>(m_allocator.Alloc(pageSize, 4096));
        if (!p.buffer) _ocOutOfMemory(pageSize);
        ocCreateSyncEvent(p.done, true, false);
        p.idle = true;
    }
    // Never-used pages come first, in array order.
    m_idlePrev.resize(count);
    m_idleNext.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        m_idlePrev[i] = i == 0 ? kNoPage : i - 1;
        m_idleNext[i] = i + 1 == count ? kNoPage : i + 1;
    }
    if (count) {
        m_idleHead = 0;
        m_idleTail = count - 1;
    }
}

CachePageManager::~CachePageManager() {
    for (CachedPage& p : m_pages) {
        m_allocator.Free(p.buffer);
        ocDestroySyncEvent(p.done);
    }
}

}  // namespace qel
