#include <qelt/archive_file.h>
#include <qelt/log.h>

#include <algorithm>
#include <cstring>
#include <tuple>

namespace qel {

namespace {

struct Call {
    qelAccessorCallback callback;
    void* context;
    qelAsyncOp token;
};

// Table keys leave out the completed-synchronously bit, so that either form of a token finds its entry.
qelAsyncOp Normal(qelAsyncOp token) {
    return token & ~(uint64_t(1) << 63);
}

bool Failed(aioResult r) {
    return r != aioResultSuccess && r != aioResultTruncatedRead;
}

}  // namespace

ArchiveFileAccessor::ArchiveFileAccessor(ocMemoryAllocator& allocator, uint32_t count, uint32_t size, bool useOsCache,
                                         aioInstance* instance, aioPipeline*, bool,
                                         qelTruncatedReadCallback truncatedRead, void* truncatedReadContext)
    : m_allocator(allocator),
      m_useOsCache(useOsCache),
      m_instance(instance),
      m_truncatedRead(truncatedRead),
      m_truncatedReadContext(truncatedReadContext) {
    ocCreateSemaphore(m_drain, 0);
    if (count != 0 && size != 0) m_pages = new CachePageManager(allocator, count, size);
    if (!m_instance) {
        aioInstanceDesc desc;
        desc.useOsCache = useOsCache;
        desc.allocator = &allocator;
        aioResult r;
        m_instance = aioInstanceCreate(desc, &r);
        m_ownsInstance = m_instance != nullptr;
    } else if (aioInstanceUsesOsCache(m_instance) != useOsCache) {
        // The instance decides for every transfer; a caller who set the two apart would not see why.
        QEL_LOG_WARNING("The container's useOsCache is %s but its aio instance was made with useOsCache %s: "
                        "file data follows the aio instance.",
                        useOsCache ? "true" : "false", useOsCache ? "false" : "true");
    }
}

ArchiveFileAccessor::~ArchiveFileAccessor() {
    if (m_pages) {
        for (CachedPage& page : m_pages->m_pages) {
            std::unique_lock<std::mutex> hold(m_pages->m_mutex);
            while (page.inFlight) {
                if (page.op && m_instance && !aioAsyncOpIsComplete(m_instance, page.op))
                    aioAsyncOpCancel(m_instance, page.op);
                hold.unlock();
                ocWaitForSyncEvent(page.done);
                hold.lock();
            }
        }
    }
    if (m_ownsInstance) aioInstanceDestroy(m_instance);
    for (auto& [token, r] : m_pending) FreeRequest(r);
    m_pending.clear();
    for (Request* r : m_pool) {
        r->~Request();
        m_allocator.Free(r);
    }
    delete m_pages;
    ocDestroySemaphore(m_drain);
}

ArchiveFileAccessor::Request* ArchiveFileAccessor::NewRequest(Kind kind) {
    Request* r = nullptr;
    {
        std::lock_guard<std::mutex> hold(m_poolMutex);
        if (!m_pool.empty()) {
            r = m_pool.back();
            m_pool.pop_back();
        }
    }
    if (!r) {
        void* memory = m_allocator.Alloc(sizeof(Request), alignof(Request));
        if (!memory) _ocOutOfMemory(sizeof(Request));
        r = new (memory) Request();
    }
    *r = Request();
    r->kind = kind;
    return r;
}

void ArchiveFileAccessor::FreeRequest(Request* r) {
    r->file.Reset();
    std::lock_guard<std::mutex> hold(m_poolMutex);
    m_pool.push_back(r);
}

void ArchiveFileAccessor::RemoveLocked(qelAsyncOp token) {
    auto it = m_pending.find(Normal(token));
    if (it == m_pending.end()) return;
    Request* r = it->second;
    if (r->op) m_directOps.erase(r->op);
    m_pending.erase(it);
    FreeRequest(r);
    if (m_pending.empty() && m_drainWaiting) ocSignalSemaphore(m_drain);
}

size_t ArchiveFileAccessor::PendingCount() {
    std::shared_lock<std::shared_mutex> hold(m_pendingLock);
    return m_pending.size();
}

bool ArchiveFileAccessor::IsPageCacheEnabled() {
    if (!m_pages) return false;
    std::lock_guard<std::mutex> hold(m_pages->m_mutex);
    return !m_pages->m_disabled;
}

bool ArchiveFileAccessor::Split(uint64_t offset, uint32_t size, uint8_t* destination, Chunk& head, Chunk& tail,
                                uint64_t& middleOffset, uint8_t*& middle, uint32_t& middleLength) const {
    const uint64_t p = m_pages->m_pageSize;
    head = Chunk{};
    tail = Chunk{};
    const uint64_t headLength = std::min<uint64_t>(size, (p - offset % p) % p);
    if (headLength) {
        head.used = true;
        head.destination = destination;
        head.pageOffset = offset - offset % p;
        head.inPage = uint32_t(offset % p);
        head.length = uint32_t(headLength);
    }
    const uint64_t rest = size - headLength;
    middleOffset = offset + headLength;
    middle = destination + headLength;
    middleLength = uint32_t(rest - rest % p);
    if (rest % p) {
        tail.used = true;
        tail.destination = middle + middleLength;
        tail.pageOffset = middleOffset + middleLength;
        tail.inPage = 0;
        tail.length = uint32_t(rest % p);
    }
    return true;
}

// Under the manager's mutex: a page holding the chunk (valid with enough bytes, or in flight) or null,
// and the page to reuse otherwise (the longest unused one not in flight).
CachedPage* ArchiveFileAccessor::FindPage(uint64_t archive, const Chunk& chunk, CachedPage* exclude,
                                          CachedPage*& candidate, CachedPage* exclude2) {
    candidate = nullptr;
    const auto& index = m_pages->m_index;
    for (size_t i = m_pages->IndexHome(archive, chunk.pageOffset); index[i].page; i = (i + 1) & (index.size() - 1)) {
        const auto& slot = index[i];
        if (slot.archive != archive || slot.offset != chunk.pageOffset || uintptr_t(slot.page) == 1) continue;
        CachedPage& page = *slot.page;
        if (page.archive != archive || page.pageOffset != chunk.pageOffset) continue;
        if (!page.stale && page.valid && (page.inFlight || page.validBytes >= chunk.inPage + chunk.length))
            return &page;
    }
    for (uint32_t n = m_pages->m_idleHead; n != CachePageManager::kNoPage; n = m_pages->m_idleNext[n]) {
        CachedPage* page = &m_pages->m_pages[n];
        if (page == exclude || page == exclude2) continue;
        candidate = page;
        break;
    }
    return nullptr;
}

void ArchiveFileAccessor::IdleRemove(CachedPage& page) {
    if (!page.idle) return;
    CachePageManager& m = *m_pages;
    const uint32_t n = m.Number(page), prev = m.m_idlePrev[n], next = m.m_idleNext[n];
    (prev != m.kNoPage ? m.m_idleNext[prev] : m.m_idleHead) = next;
    (next != m.kNoPage ? m.m_idlePrev[next] : m.m_idleTail) = prev;
    m.m_idlePrev[n] = m.m_idleNext[n] = m.kNoPage;
    page.idle = false;
}

void ArchiveFileAccessor::IdleInsert(CachedPage& page) {
    if (page.idle) return;
    CachePageManager& m = *m_pages;
    const uint32_t n = m.Number(page);
    uint32_t after = m.m_idleTail;
    while (after != m.kNoPage && m.m_pages[after].stamp > page.stamp) after = m.m_idlePrev[after];
    const uint32_t next = after != m.kNoPage ? m.m_idleNext[after] : m.m_idleHead;
    m.m_idlePrev[n] = after;
    m.m_idleNext[n] = next;
    (next != m.kNoPage ? m.m_idlePrev[next] : m.m_idleTail) = n;
    (after != m.kNoPage ? m.m_idleNext[after] : m.m_idleHead) = n;
    page.idle = true;
}

void ArchiveFileAccessor::Stamp(CachedPage& page) {
    const bool wasIdle = page.idle;
    IdleRemove(page);
    page.stamp = ++m_pages->m_useCounter;
    if (wasIdle) IdleInsert(page);
}

void ArchiveFileAccessor::Index(CachedPage& page) {
    if (page.indexed) return;
    m_pages->IndexInsert(page);  // may rebuild from the indexed pages, so before marking this one
    page.indexed = true;
}

void ArchiveFileAccessor::Unindex(CachedPage& page) {
    if (!page.indexed) return;
    m_pages->IndexErase(page);
    page.indexed = false;
}

void ArchiveFileAccessor::Empty(CachedPage& page) {
    Unindex(page);
    page.validBytes = 0;
    page.valid = page.stale = false;
    page.archive = page.pageOffset = 0;
}

void ArchiveFileAccessor::CopyFromPage(const CachedPage& page, Chunk& chunk) {
    const uint32_t have = page.validBytes > chunk.inPage ? page.validBytes - chunk.inPage : 0;
    chunk.delivered = std::min(have, chunk.length);
    std::memcpy(chunk.destination, page.buffer + chunk.inPage, chunk.delivered);
    std::memset(chunk.destination + chunk.delivered, 0, chunk.length - chunk.delivered);
    chunk.page = nullptr;
}

void ArchiveFileAccessor::Claim(CachedPage& page, uint64_t archive, uint64_t pageOffset) {
    Unindex(page);
    IdleRemove(page);
    page.inFlight = true;
    page.archive = archive;
    page.pageOffset = pageOffset;
    page.validBytes = 0;
    page.valid = true;
    page.stale = false;
    page.op = 0;
    Stamp(page);
    Index(page);
    ocResetSyncEvent(page.done);
}

void ArchiveFileAccessor::ProcessCachedPageCompletion(CachedPage& page, uint32_t bytes, aioResult result) {
    std::vector<Call> calls;
    {
        std::lock_guard<std::mutex> manager(m_pages->m_mutex);
        std::shared_lock<std::shared_mutex> pending(m_pendingLock);
        const uint32_t delivered = Failed(result) ? 0 : bytes;
        for (qelAsyncOp token : page.waiters) {
            auto it = m_pending.find(Normal(token));
            if (it == m_pending.end()) continue;
            Request& r = *it->second;
            for (Chunk* c : {&r.head, &r.tail}) {
                if (c->page != &page) continue;
                const uint32_t have = delivered > c->inPage ? delivered - c->inPage : 0;
                c->delivered = std::min(have, c->length);
                std::memcpy(c->destination, page.buffer + c->inPage, c->delivered);
                std::memset(c->destination + c->delivered, 0, c->length - c->delivered);
                c->page = nullptr;
                c->result = Failed(result) ? result : aioResultSuccess;
            }
            if (r.callback && !r.head.page && !r.tail.page && r.directDone)
                calls.push_back({r.callback, r.context, r.token});
        }
        page.validBytes = delivered;
        page.waiters.clear();
        page.inFlight = false;
        page.op = 0;
        IdleInsert(page);
        if (Failed(result) || page.stale) Empty(page);
        ocSetSyncEvent(page.done);
        ++m_pages->m_freeGeneration;
    }
    m_pages->m_freePage.notify_all();
    for (const Call& c : calls) c.callback(c.context, m_container, c.token);
}

void ArchiveFileAccessor::DropPagesLocked(uint64_t archive, uint64_t start, uint64_t end, bool all) {
    const uint64_t p = m_pages->m_pageSize;
    auto drop = [&](CachedPage& page) {
        if (!page.valid) return;
        if (page.inFlight) {
            page.stale = true;  // the readers get the bytes; the page is not kept
            Unindex(page);
        } else {
            Empty(page);
        }
    };
    const uint64_t first = start - start % p;
    if (all || end <= first || (end - first) / p > m_pages->m_pages.size()) {
        for (CachedPage& page : m_pages->m_pages)
            if (all || (page.archive == archive && page.pageOffset < end && start < page.pageOffset + p)) drop(page);
        return;
    }
    std::vector<CachedPage*> hit;
    const auto& index = m_pages->m_index;
    for (uint64_t offset = first; offset < end; offset += p) {
        for (size_t i = m_pages->IndexHome(archive, offset); index[i].page; i = (i + 1) & (index.size() - 1))
            if (index[i].archive == archive && index[i].offset == offset && uintptr_t(index[i].page) != 1 &&
                index[i].page->archive == archive && index[i].page->pageOffset == offset)
                hit.push_back(index[i].page);
    }
    for (CachedPage* page : hit) drop(*page);
}

void ArchiveFileAccessor::InvalidateRange(ArchiveFile& file, uint64_t offset, uint64_t size) {
    if (!m_pages) return;
    std::lock_guard<std::mutex> hold(m_pages->m_mutex);
    DropPagesLocked(file.Key().archive, offset, offset + size, false);
}

void ArchiveFileAccessor::InvalidateCachePages() {
    if (!m_pages) return;
    std::lock_guard<std::mutex> hold(m_pages->m_mutex);
    DropPagesLocked(0, 0, 0, true);
}

void ArchiveFileAccessor::DisableCachePages() {
    if (!m_pages) return;
    std::lock_guard<std::mutex> hold(m_pages->m_mutex);
    DropPagesLocked(0, 0, 0, true);
    m_pages->m_disabled = true;
}

void ArchiveFileAccessor::EnableCachePages() {
    if (!m_pages) return;
    std::lock_guard<std::mutex> hold(m_pages->m_mutex);
    m_pages->m_disabled = false;
}

// Synchronous reads.

// The page read procedure for one chunk.
int ArchiveFileAccessor::ReadChunkSync(ArchiveFile& file, Chunk& chunk) {
    const uint64_t archive = file.Key().archive;
    const uint32_t p = m_pages->m_pageSize;
    std::unique_lock<std::mutex> hold(m_pages->m_mutex);
    for (;;) {
        if (m_pages->m_disabled) return 2;
        CachedPage* candidate = nullptr;
        CachedPage* page = FindPage(archive, chunk, nullptr, candidate);
        if (page) {
            Stamp(*page);
            if (!page->inFlight) {
                CopyFromPage(*page, chunk);
                chunk.result = aioResultSuccess;
                return 0;
            }
        }
        if (!page && !candidate) {
            if (m_useOsCache) return 2;
            const uint64_t generation = m_pages->m_freeGeneration;
            m_pages->m_freePage.wait(hold, [&] { return m_pages->m_freeGeneration != generation; });
            continue;
        }
        const bool claim = page == nullptr;
        if (claim) page = candidate;
        Request* r = NewRequest(Kind::Read);
        r->token = qelNextToken(qelAsyncOpRead);
        r->head = chunk;
        r->head.page = page;
        {
            std::unique_lock<std::shared_mutex> pending(m_pendingLock);
            m_pending[Normal(r->token)] = r;
        }
        page->waiters.insert(r->token);
        if (claim) {
            Claim(*page, archive, chunk.pageOffset);
            hold.unlock();
            uint32_t read = 0;
            const ocResult res = ocReadFileAt(file.SyncFile(), page->buffer, p, chunk.pageOffset, read);
            if (res != ocResult::Success) {
                char text[256];
                ocToString(text, sizeof text, res);
                QEL_LOG_ERROR("Failed to read archive %llu. Error (%u): %s", (unsigned long long)archive, res.Value(),
                              text);
            }
            ProcessCachedPageCompletion(*page, read,
                                        res == ocResult::Success ? aioResultSuccess : aioResultUnknownFailure);
            hold.lock();
        } else {
            while (r->head.page) {
                hold.unlock();
                ocWaitForSyncEvent(page->done);
                hold.lock();
            }
        }
        chunk.delivered = r->head.delivered;
        chunk.result = r->head.result;
        hold.unlock();
        {
            std::unique_lock<std::shared_mutex> pending(m_pendingLock);
            RemoveLocked(r->token);
        }
        return Failed(chunk.result) ? 1 : 0;
    }
}

qelResult ArchiveFileAccessor::FileRead(ArchiveFile& file, uint64_t offset, uint32_t size, void* buffer,
                                        uint32_t& bytes) {
    bytes = 0;
    uint8_t* destination = static_cast<uint8_t*>(buffer);
    const uint32_t p = m_pages ? m_pages->m_pageSize : 0;
    if (m_pages && (offset % p || size % p) && IsPageCacheEnabled()) {
        Chunk head, tail;
        uint64_t middleOffset;
        uint8_t* middle;
        uint32_t middleLength;
        Split(offset, size, destination, head, tail, middleOffset, middle, middleLength);
        bool usable = true, failed = false;
        for (Chunk* c : {&head, &tail}) {
            if (!c->used || !usable) continue;
            const int r = ReadChunkSync(file, *c);
            if (r == 2) usable = false;
            else if (r == 1) failed = true;
        }
        if (usable) {
            uint32_t middleRead = 0;
            if (middleLength) {
                if (!m_useOsCache && (reinterpret_cast<uintptr_t>(middle) % p) != 0) {
                    for (uint32_t at = 0; at < middleLength && !failed; at += p) {
                        Chunk c;
                        c.used = true;
                        c.destination = middle + at;
                        c.pageOffset = middleOffset + at;
                        c.length = p;
                        const int r = ReadChunkSync(file, c);
                        if (r == 2) {
                            // No page now: the rest of the middle in one read.
                            uint32_t n = 0;
                            if (ocReadFileAt(file.SyncFile(), middle + at, middleLength - at, middleOffset + at, n) !=
                                ocResult::Success)
                                failed = true;
                            middleRead += n;
                            break;
                        }
                        if (r == 1) failed = true;
                        middleRead += c.delivered;
                        if (c.delivered < p) break;
                    }
                } else {
                    const ocResult r = ocReadFileAt(file.SyncFile(), middle, middleLength, middleOffset, middleRead);
                    if (r != ocResult::Success) {
                        char text[256];
                        ocToString(text, sizeof text, r);
                        QEL_LOG_ERROR("Failed to read archive %llu. Error (%u): %s",
                                      (unsigned long long)file.Key().archive, r.Value(), text);
                        failed = true;
                    }
                }
            }
            bytes = head.delivered;
            if (head.delivered == head.length) {
                bytes += middleRead;
                if (middleRead == middleLength) bytes += tail.delivered;
            }
            return failed ? qelResult::IOError : qelResult::Success;
        }
    }
    const ocResult r = ocReadFileAt(file.SyncFile(), destination, size, offset, bytes);
    if (r != ocResult::Success) {
        char text[256];
        ocToString(text, sizeof text, r);
        QEL_LOG_ERROR("Failed to read %u bytes from container archive at offset %llu. Error (%u): %s", size,
                      (unsigned long long)offset, r.Value(), text);
        return qelResult::IOError;
    }
    return qelResult::Success;
}

// Asynchronous reads.

qelResult ArchiveFileAccessor::FileReadAsync(ArchiveFile& file, uint64_t offset, uint32_t size, void* buffer,
                                             qelAsyncOp token, qelAsyncOp& outToken, qelAccessorCallback callback,
                                             void* context, uint32_t flags) {
    return TrackedFileReadAsync(nullptr, qelAccessorUntrackedSpan, file, offset, size, buffer, token, outToken,
                                callback, context, flags);
}

qelResult ArchiveFileAccessor::TrackedFileReadAsync(const qelKey128* key, const qelFileSpanT<unsigned int>& span,
                                                    ArchiveFile& file, uint64_t offset, uint32_t size, void* buffer,
                                                    qelAsyncOp token, qelAsyncOp& outToken,
                                                    qelAccessorCallback callback, void* context, uint32_t flags) {
    outToken = 0;
    if (!m_instance) return qelResult::InvalidParam;
    if (token == 0) token = qelNextToken(qelAsyncOpRead);
    uint8_t* destination = static_cast<uint8_t*>(buffer);
    const uint64_t archive = file.Key().archive;
    const uint32_t p = m_pages ? m_pages->m_pageSize : 0;
    auto fill = [&](Request* r) {
        r->token = token;
        r->file = ArchiveFilePtr(&file);
        r->callback = callback;
        r->context = context;
        if (key) r->key = *key;
        r->span = span;
    };

    if (m_pages && !(flags & qelReadAsyncBypassCache) && (offset % p || size % p)) {
        Chunk head, tail;
        uint64_t middleOffset;
        uint8_t* middle;
        uint32_t middleLength;
        Split(offset, size, destination, head, tail, middleOffset, middle, middleLength);
        std::unique_lock<std::mutex> manager(m_pages->m_mutex);
        for (;;) {
            if (m_pages->m_disabled) break;
            // Plan both chunks before touching anything: a read that finds no page for one keeps none.
            CachedPage* pages[2] = {nullptr, nullptr};
            bool claims[2] = {false, false};
            bool missing = false;
            Chunk* chunks[2] = {&head, &tail};
            // Matches first, so that neither chunk reuses the page that holds the other one.
            for (int i = 0; i < 2; ++i) {
                CachedPage* candidate = nullptr;
                if (chunks[i]->used) pages[i] = FindPage(archive, *chunks[i], nullptr, candidate);
            }
            for (int i = 0; i < 2; ++i) {
                if (!chunks[i]->used || pages[i]) continue;
                CachedPage* candidate = nullptr;
                FindPage(archive, *chunks[i], pages[0], candidate, pages[1]);
                if (candidate) {
                    pages[i] = candidate;
                    claims[i] = true;
                } else {
                    missing = true;
                }
            }
            if (missing) {
                if (flags & qelReadAsyncNoWait) return qelResult::WouldBlock;
                const uint64_t generation = m_pages->m_freeGeneration;
                m_pages->m_freePage.wait(manager, [&] { return m_pages->m_freeGeneration != generation; });
                continue;
            }
            std::vector<CachedPage*> failedPages;
            std::unique_lock<std::shared_mutex> pending(m_pendingLock);
            Request* r = NewRequest(Kind::Read);
            fill(r);
            bool waiting = false;
            for (int i = 0; i < 2; ++i) {
                Chunk& c = *chunks[i];
                if (!c.used) continue;
                CachedPage& page = *pages[i];
                Stamp(page);
                if (!claims[i] && !page.inFlight) {
                    CopyFromPage(page, c);
                    continue;
                }
                c.page = &page;
                page.waiters.insert(token);
                waiting = true;
                if (!claims[i]) continue;
                Claim(page, archive, c.pageOffset);
                const aioAsyncOp op = aioFileReadAsync(m_instance, file.AsyncFile(), page.buffer, c.pageOffset, p,
                                                       &ArchiveFileAccessor::AsyncCachedPageRequestCompleted, this);
                if (op == 0) {
                    failedPages.push_back(&page);
                } else {
                    page.op = op;
                    m_pageOps[op] = &page;
                }
            }
            r->head = head;
            r->tail = tail;
            if (middleLength) {
                r->directDone = false;
                r->directOffset = middleOffset;
                r->directDestination = middle;
                r->directLength = middleLength;
                r->op = aioFileReadAsync(m_instance, file.AsyncFile(), middle, middleOffset, middleLength,
                                         callback ? &ArchiveFileAccessor::AsyncReadCompleted : nullptr, this);
                if (r->op == 0) {
                    for (CachedPage* page : pages)
                        if (page) page->waiters.erase(token);
                    FreeRequest(r);
                    pending.unlock();
                    manager.unlock();
                    for (CachedPage* page : failedPages) ProcessCachedPageCompletion(*page, 0, aioResultUnknownFailure);
                    return qelResult::IOError;
                }
                m_directOps[r->op] = token;
            }
            if (!waiting && !middleLength) {
                FreeRequest(r);
                return qelResult::Success;  // served from the pages: no token, no callback
            }
            m_pending[Normal(token)] = r;
            outToken = token;
            pending.unlock();
            manager.unlock();
            for (CachedPage* page : failedPages) ProcessCachedPageCompletion(*page, 0, aioResultUnknownFailure);
            return qelResult::Success;
        }
    }

    std::unique_lock<std::shared_mutex> pending(m_pendingLock);
    Request* r = NewRequest(Kind::Read);
    fill(r);
    r->directDone = false;
    r->directOffset = offset;
    r->directDestination = destination;
    r->directLength = size;
    r->op = aioFileReadAsync(m_instance, file.AsyncFile(), destination, offset, size,
                             callback ? &ArchiveFileAccessor::AsyncReadCompleted : nullptr, this);
    if (r->op == 0) {
        FreeRequest(r);
        return qelResult::IOError;
    }
    m_directOps[r->op] = token;
    m_pending[Normal(token)] = r;
    outToken = token;
    return qelResult::Success;
}

void ArchiveFileAccessor::AsyncReadCompleted(void* context, aioInstance*, aioAsyncOp op) {
    auto* self = static_cast<ArchiveFileAccessor*>(context);
    Call call{nullptr, nullptr, 0};
    {
        std::unique_lock<std::shared_mutex> pending(self->m_pendingLock);
        auto t = self->m_directOps.find(op);
        if (t == self->m_directOps.end()) return;
        auto it = self->m_pending.find(Normal(t->second));
        if (it == self->m_pending.end()) return;
        Request& r = *it->second;
        r.directDone = true;
        if (r.callback && !r.head.page && !r.tail.page) call = {r.callback, r.context, r.token};
    }
    self->m_directDone.notify_all();
    if (call.callback) call.callback(call.context, self->m_container, call.token);
}

void ArchiveFileAccessor::AsyncCachedPageRequestCompleted(void* context, aioInstance* instance, aioAsyncOp op) {
    auto* self = static_cast<ArchiveFileAccessor*>(context);
    CachedPage* page = nullptr;
    {
        std::lock_guard<std::mutex> manager(self->m_pages->m_mutex);
        auto it = self->m_pageOps.find(op);
        if (it == self->m_pageOps.end()) return;
        page = it->second;
        self->m_pageOps.erase(it);
    }
    uint32_t bytes = 0;
    aioResult r = aioAsyncOpGetResult(instance, op, bytes);
    if (r == aioResultTruncatedRead) r = aioResultSuccess;
    self->ProcessCachedPageCompletion(*page, bytes, r);
}

// Writes.

qelResult ArchiveFileAccessor::FileWriteAsync(ArchiveFile& file, uint64_t offset, uint32_t size, const void* source,
                                              qelAsyncOp token, qelAccessorCallback callback, void* context) {
    if (!m_instance) return qelResult::InvalidParam;
    if (token == 0) token = qelNextToken(qelAsyncOpWrite);
    std::unique_lock<std::shared_mutex> pending(m_pendingLock);
    Request* r = NewRequest(Kind::Write);
    r->token = token;
    r->file = ArchiveFilePtr(&file);
    r->callback = callback;
    r->context = context;
    r->offset = offset;
    r->size = size;
    r->directDone = false;
    // Every writer through the storage keeps its source until the write completes (a write queued
    // behind an eviction is submitted later from the same pointer), so aio need not copy it.
    r->op = aioFileWriteAsyncInPlace(m_instance, file.AsyncFile(), source, offset, size,
                                     &ArchiveFileAccessor::AsyncWriteCompleted, this);
    if (r->op == 0) {
        FreeRequest(r);
        return qelResult::IOError;
    }
    m_directOps[r->op] = token;
    m_pending[Normal(token)] = r;
    return qelResult::Success;
}

void ArchiveFileAccessor::AsyncWriteCompleted(void* context, aioInstance*, aioAsyncOp op) {
    auto* self = static_cast<ArchiveFileAccessor*>(context);
    Call call{nullptr, nullptr, 0};
    uint64_t archive = 0, offset = 0, size = 0;
    {
        std::unique_lock<std::shared_mutex> pending(self->m_pendingLock);
        auto t = self->m_directOps.find(op);
        if (t == self->m_directOps.end()) return;
        auto it = self->m_pending.find(Normal(t->second));
        if (it == self->m_pending.end()) return;
        Request& r = *it->second;
        archive = r.file->Key().archive;
        offset = r.offset;
        size = r.size;
        call = {r.callback, r.context, r.token};
        r.directDone = true;
    }
    self->m_directDone.notify_all();
    if (self->m_pages) {
        std::lock_guard<std::mutex> manager(self->m_pages->m_mutex);
        self->DropPagesLocked(archive, offset, offset + size, false);
    }
    if (call.callback) call.callback(call.context, self->m_container, call.token);
}

// Results.

bool ArchiveFileAccessor::AsyncOpIsComplete(qelAsyncOp token) {
    std::unique_lock<std::mutex> manager;
    if (m_pages) manager = std::unique_lock<std::mutex>(m_pages->m_mutex);
    std::shared_lock<std::shared_mutex> pending(m_pendingLock);
    auto it = m_pending.find(Normal(token));
    if (it == m_pending.end()) return true;
    const Request& r = *it->second;
    switch (r.kind) {
        case Kind::Synchronous: return true;
        case Kind::Write: return r.op == 0 || aioAsyncOpIsComplete(m_instance, r.op);
        case Kind::Read:
            return !r.head.page && !r.tail.page && (r.op == 0 || aioAsyncOpIsComplete(m_instance, r.op));
    }
    return true;
}

qelResult ArchiveFileAccessor::AsyncOpGetResult(qelAsyncOp token, uint32_t& bytes, bool& found) {
    bytes = 0;
    Request* r = nullptr;
    {
        std::shared_lock<std::shared_mutex> pending(m_pendingLock);
        auto it = m_pending.find(Normal(token));
        if (it != m_pending.end()) r = it->second;
    }
    found = r != nullptr;
    if (!r) return qelResult::InvalidParam;
    qelResult result = qelResult::Success;
    bool truncated = false;
    if (r->kind == Kind::Synchronous) {
        result = r->result;
        bytes = r->bytes;
    } else if (r->kind == Kind::Write) {
        uint32_t b = 0;
        const aioResult a = aioAsyncOpGetResult(m_instance, r->op, b);
        bytes = b;
        result = a == aioResultTruncatedRead ? qelResult::Success : qelResultFromAioResult(a);
        // The completion function may not have run yet: once the result is taken, no page may
        // still show the bytes from before the write.
        if (m_pages) {
            std::lock_guard<std::mutex> manager(m_pages->m_mutex);
            DropPagesLocked(r->file->Key().archive, r->offset, r->offset + r->size, false);
        }
    } else {
        if (m_pages) {
            std::unique_lock<std::mutex> manager(m_pages->m_mutex);
            for (Chunk* c : {&r->head, &r->tail}) {
                while (c->page) {
                    CachedPage* page = c->page;
                    manager.unlock();
                    ocWaitForSyncEvent(page->done);
                    manager.lock();
                }
            }
        }
        uint32_t direct = 0;
        bool canceled = false;
        if (r->op) {
            const aioResult a = aioAsyncOpGetResult(m_instance, r->op, direct);
            if (Failed(a)) {
                result = qelResultFromAioResult(a);
                canceled = result == qelResult::Canceled;
            }
        }
        const bool headDone = !r->head.used || r->head.delivered == r->head.length;
        const bool directDone = direct == r->directLength;
        if (!canceled) {
            if (r->head.result == aioResultCancelled || r->tail.result == aioResultCancelled)
                result = qelResult::Canceled;
            else if (r->head.used && Failed(r->head.result))
                result = qelResult::IOError;
            else if (r->tail.used && Failed(r->tail.result) && headDone && directDone)
                result = qelResult::IOError;
        }
        bytes = r->head.used ? r->head.delivered : 0;
        if (headDone) {
            bytes += direct;
            if (directDone && r->tail.used) bytes += r->tail.delivered;
        }
        truncated = m_truncatedRead && !(r->span == qelAccessorUntrackedSpan) && bytes < r->span.size;
        if (truncated) m_truncatedRead(m_truncatedReadContext, r->key, r->span, bytes);
    }
    std::unique_lock<std::shared_mutex> pending(m_pendingLock);
    // The engine hands out its result before it calls our completion function. Removing the entry
    // before that function has taken the callback would lose the callback.
    if (r->kind != Kind::Synchronous && r->callback && r->op)
        m_directDone.wait(pending, [r] { return r->directDone; });
    RemoveLocked(token);
    return result;
}

qelResult ArchiveFileAccessor::AsyncOpCancel(qelAsyncOp token) {
    if (!m_instance) return qelResult::InvalidParam;
    std::unique_lock<std::mutex> manager;
    if (m_pages) manager = std::unique_lock<std::mutex>(m_pages->m_mutex);
    std::shared_lock<std::shared_mutex> pending(m_pendingLock);
    auto it = m_pending.find(Normal(token));
    if (it == m_pending.end()) return qelResult::InvalidParam;
    const Request& r = *it->second;
    for (const Chunk* c : {&r.head, &r.tail})
        if (c->page && c->page->waiters.size() == 1 && c->page->op) aioAsyncOpCancel(m_instance, c->page->op);
    if (r.op) aioAsyncOpCancel(m_instance, r.op);
    return qelResult::Success;
}

// Operations that completed without going asynchronous.

void ArchiveFileAccessor::AddSynchronousCompletedReadOperationToPending(qelAsyncOp token, qelResult result,
                                                                        uint32_t bytes, qelAccessorCallback callback,
                                                                        void* context) {
    std::unique_lock<std::shared_mutex> pending(m_pendingLock);
    Request* r = NewRequest(Kind::Synchronous);
    r->token = qelTokenSetIsSynchronousResult(token);
    r->result = result;
    r->bytes = bytes;
    r->callback = callback;
    r->context = context;
    m_pending[Normal(r->token)] = r;
}

void ArchiveFileAccessor::AddSynchronousCompletedWriteOperationToPending(qelAsyncOp token, qelResult result,
                                                                         uint32_t bytes, qelAccessorCallback callback,
                                                                         void* context) {
    AddSynchronousCompletedReadOperationToPending(token, result, bytes, callback, context);
}

void ArchiveFileAccessor::CallSynchronousCompletionHandlers() {
    for (;;) {
        Call call{nullptr, nullptr, 0};
        {
            std::unique_lock<std::shared_mutex> pending(m_pendingLock);
            for (auto& [token, r] : m_pending) {
                if (r->kind != Kind::Synchronous || r->handlerRan || !r->callback) continue;
                r->handlerRan = true;
                call = {r->callback, r->context, r->token};
                break;
            }
        }
        if (!call.callback) return;
        call.callback(call.context, m_container, call.token);
    }
}

void ArchiveFileAccessor::DrainAndWait() {
    {
        std::unique_lock<std::shared_mutex> pending(m_pendingLock);
        if (m_pending.empty()) return;
        m_drainWaiting = true;
    }
    ocWaitForSemaphore(m_drain);
    std::unique_lock<std::shared_mutex> pending(m_pendingLock);
    m_drainWaiting = false;
}

}  // namespace qel
