/*
 * Opens and closes the stores behind the loose files and hands each call to the one that the
 * storage type selects. Initialize sets up the folders, the e-header store and the residency
 * container, and goes on with less when a store cannot be opened, so later calls go by m_type and
 * by whether m_headerStore is null. Queued e-header writes meet in one list under m_headerMutex,
 * which a single thread at a time empties into the store in batches. Terminate waits for that
 * writer before it frees anything, and also clears the file set built from the manifests.
 */
#include "loose_file/loose_file_storage.h"
#include "common/log.h"
#include "container/dynamic_container.h"
#include "container/residency_container.h"
#include "loose_file/install_path.h"
#include "loose_file/open_ahead.h"

#include <oc/directory.h>
#include <oc/path.h>
#include <oc/thread.h>

#include <unistd.h>

namespace {
constexpr size_t kPathSize = 1024;
}

// Success does not mean that both stores are open: either may be missing, with just a warning. It
// fails for a missing aio or a folder that cannot be opened, and what was set up by then is
// released by the next Terminate.
veskResult veskLooseFileStorage::Initialize(const veskLooseFileServices& services, const char* product,
                                            const char* installSourceDir, const char* installDir, uint8_t openMode,
                                            veskLooseFileStorageType type, veskLooseFileDeleteCallback deleteCallback,
                                            void* deleteContext) {
    // Comes first because it clears m_services and the folders, which are filled in below. It also
    // lets an open storage be initialized again.
    Terminate();
    if (services.aio == nullptr) {
        VESK_LOG_ERROR("Failed to initialize container. Aio must be initialized first.");
        return veskInvalidParameter;
    }
    m_services = services;
    m_openMode = openMode;
    m_installSourceDir = installSourceDir;
    m_installDir = installDir;
    if (installDir != nullptr && (m_installFolder = veskInstallFolderCreate(installDir)) == nullptr)
        return veskInvalidParameter;
    if (installSourceDir != nullptr) {
        // Equal paths share one folder object, so Terminate compares the two pointers before it
        // destroys them.
        const bool same = installDir != nullptr && std::strcmp(installSourceDir, installDir) == 0;
        m_installSourceFolder = same ? m_installFolder : veskInstallFolderCreate(installSourceDir);
        if (m_installSourceFolder == nullptr) return veskInvalidParameter;
    }
    m_deleteCallback = deleteCallback;
    m_deleteContext = deleteContext;
    m_type = type;
    // The header store is optional: without it the header writes report success and do nothing,
    // and the reads report veskNotFound.
    if (OpenHeaderStore() != veskSuccess) VESK_LOG_WARNING("Continuing without header cache.");
    // Stands before the residency step so that a changed type goes through it too. A hard link
    // request without a product thus ends as containerless, by way of residency.
    if (m_type == veskLooseFileStorageHardLink) {
        // Hard links are not supported on this platform's stores: residency instead.
        VESK_LOG_WARNING("Hard link container is not supported. Falling back to a residency container.");
        m_type = veskLooseFileStorageResidency;
    }
    if (m_type == veskLooseFileStorageResidency) {
        if (product == nullptr || product[0] == 0) {
            VESK_LOG_WARNING("No product provided, continuing without residency container.");
            m_type = veskLooseFileStorageContainerless;
        } else if (OpenResidency(product) != veskSuccess) {
            VESK_LOG_WARNING("Continuing without residency container for product: %s.", product);
            // From here on m_type alone tells the other methods that there is no m_residency to
            // call.
            m_type = veskLooseFileStorageContainerless;
        }
    }
    RemoveLegacyResidency();
    return veskSuccess;
}

// An older layout kept residency in a folder of its own; nothing reads it any more.
void veskLooseFileStorage::RemoveLegacyResidency() {
    char dir[kPathSize];
    ocConcatPath(dir, sizeof dir, m_services.storagePath, "residency");
    if (!ocDirectoryExists(dir)) return;
    // The contents go first and the folder after them. If either step fails, what is left is tried
    // again at the next Initialize, and the storage opens regardless.
    ocResult r = ocRemoveDirectoryContents(dir, g_veskTemporaryMemoryAllocator);
    if (r != ocResult::Success) {
        VESK_LOG_ERROR("Failed to delete old residency contents. Error(%u)", r.Value());
        return;
    }
    r = ocRemoveDirectory(dir);
    if (r != ocResult::Success) VESK_LOG_ERROR("Failed to delete old residency directory. Error(%u)", r.Value());
}

veskResult veskLooseFileStorage::OpenHeaderStore() {
    char dir[kPathSize];
    ocConcatPath(dir, sizeof dir, m_services.storagePath, "ecache");
    // In mode 1 no folder is created, so the store has to make do with what is there.
    if (m_openMode != 1) {
        const ocResult r = ocCreateDirectory(dir, true);
        // A failed create is accepted if the folder exists, as when something else made it in the
        // meantime.
        if (r != ocResult::Success && !ocDirectoryExists(dir)) {
            VESK_LOG_ERROR("Failed to create e-header storage directory. Error (%u)", r.Value());
            return veskUnknownFailure;
        }
    }
    auto* store = new veskDynamicContainer(m_services.containerServices, *m_services.metrics);
    veskDynamicContainerParams p{};
    p.openMode = m_openMode;
    p.lru = false;
    p.lruTarget = ~0ull;
    p.storageDirectory = dir;
    p.aio = m_services.aio;
    p.maxOpenArchives = 200;
    p.cachedBufferCount = 16;
    p.cachedBufferSize = 0;
    p.freeSpaceReclamation = false;
    const veskResult r = store->Initialize(p);
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to create e-header qelt. Error (%u): %s", unsigned(r), veskResultToString(r));
        delete store;
        return r;
    }
    // Set only once the store has opened, so a non-null m_headerStore is one that can be used. The
    // other methods test nothing more than that.
    m_headerStore = store;
    return veskSuccess;
}

// Follows the same steps as OpenHeaderStore, but in a folder named after the product: residency is
// kept per product, while the header store under one storage path is shared.
veskResult veskLooseFileStorage::OpenResidency(const char* product) {
    char dir[kPathSize];
    // The product names a folder: it must stay one.
    if (ocConcatPathChecked(dir, sizeof dir, m_services.storagePath, product) != ocResult::Success)
        return veskInvalidParameter;
    if (m_openMode != 1) {
        const ocResult r = ocCreateDirectory(dir, true);
        if (r != ocResult::Success && !ocDirectoryExists(dir)) {
            VESK_LOG_ERROR("Failed to create residency storage directory. Error (%u)", r.Value());
            return veskUnknownFailure;
        }
    }
    auto* c = new veskResidencyContainer(*m_services.metrics);
    const veskResult r = c->Initialize(veskResidencyContainerParams{m_openMode, dir, m_services.aio});
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to create residency container. Error (%u): %s", unsigned(r), veskResultToString(r));
        delete c;
        return r;
    }
    m_residency = c;
    return veskSuccess;
}

// Has the signature of a thread function, since Terminate runs it on a second thread when it can
// and calls it directly otherwise.
void* veskLooseFileStorage::CloseHeaderStore(void* store) {
    auto* headers = static_cast<veskDynamicContainer*>(store);
    headers->Terminate();
    delete headers;
    return nullptr;
}

// Can be called on a storage that was never opened or is already closed, as the destructor and
// Initialize do. Nothing else may use the storage meanwhile, apart from the header writer that is
// waited for.
void veskLooseFileStorage::Terminate() {
    {
        // A posted writer task still reads the storage.
        std::unique_lock<std::mutex> hold(m_headerMutex);
        // Both flags count: a posted task may not have started yet, and a caller may be writing
        // without any task. Whoever runs the posted tasks must still be running them, or this wait
        // does not end.
        m_headerStored.wait(hold, [this] { return !m_headerTaskPosted && !m_headerWriting; });
    }
    // The header store and the residency container close side by side: each close waits for the
    // device a few times, and under a large install's write-out one after the other costs most of a
    // second.
    ocThread closer{};
    // A second thread is worth it only if there are two things to close. If it cannot be created,
    // apart is false and the header store closes here first.
    const bool apart = m_headerStore != nullptr && m_residency != nullptr &&
                       ocCreateThread(closer, &CloseHeaderStore, m_headerStore, 0) == ocResult::Success;
    if (!apart && m_headerStore != nullptr) CloseHeaderStore(m_headerStore);
    delete m_residency;
    // Joined before the pointers are cleared and the services reset, so that the header store is
    // gone by then.
    if (apart) ocJoinThread(closer);
    delete m_hardLinks;
    m_headerStore = nullptr;
    m_residency = nullptr;
    m_hardLinks = nullptr;
    FreeManifests();
    // The files go back to the pool before the list that names them is cleared.
    for (veskLooseFile* f : m_looseFiles) m_pool.Delete(f);
    m_looseFiles.Clear();
    m_baseMatched.Clear();
    m_filterResults.Clear();
    m_identifyList.Clear();
    m_obsoletePaths.Clear();
    m_obsoleteKeys.Clear();
    m_duplicates.~ocHashMap();
    new (&m_duplicates) decltype(m_duplicates)(g_veskTemporaryMemoryAllocator);
    m_targetKeys.~ocHashSet();
    new (&m_targetKeys) decltype(m_targetKeys)(g_veskTemporaryMemoryAllocator);
    m_totalSize = 0;
    m_hasBase = false;
    m_duplicatesNeedWork = false;
    m_targetFiles = m_targetOnly = m_both = m_baseOnly = 0;
    // Possible only now, after the header writer and both stores that were given these services
    // have finished.
    m_services = veskLooseFileServices{};
    if (m_installSourceFolder != m_installFolder) veskInstallFolderDestroy(m_installSourceFolder);
    veskInstallFolderDestroy(m_installFolder);
    m_installSourceFolder = m_installFolder = nullptr;
}

veskResult veskLooseFileStorage::OpenFile(veskLooseFileHandle& handle, const veskLooseFile* file, uint32_t flags) {
    veskLooseFileOpenAhead* ahead = m_openAhead.load(std::memory_order_acquire);
    // Zero or more is a descriptor that was opened ahead for this file, and -1 means there is
    // none. It is handed on to the handle; in the default case no handle takes it, so it is closed
    // there.
    const int made = ahead != nullptr ? ahead->Take(file) : -1;
    switch (m_type) {
    case veskLooseFileStorageContainerless:
        return handle.OpenContainerlessHandle(m_services.aio, m_installFolder, file, flags, made);
    case veskLooseFileStorageResidency:
        return handle.OpenResidencyHandle(m_services.aio, m_installFolder, file, m_residency, flags, made);
    default:
        if (made >= 0) close(made);
        return veskNotSupported;
    }
}

// False for containerless storage even after ReserveFile has reported success, since nothing is
// recorded there.
bool veskLooseFileStorage::IsFileReserved(const veskLooseFileStorageKey& key) {
    return m_type == veskLooseFileStorageResidency && m_residency->IsFileReserved(key);
}

// Containerless storage has no records to keep, so this and the other changes of residency succeed
// without doing anything. Types other than these two are refused.
veskResult veskLooseFileStorage::ReserveFile(const veskLooseFileStorageKey& key, uint64_t size, bool resident) {
    if (m_type == veskLooseFileStorageContainerless) return veskSuccess;
    if (m_type != veskLooseFileStorageResidency) return veskNotSupported;
    return m_residency->ReserveFile(key, size, resident);
}

bool veskLooseFileStorage::IsFileResident(const veskLooseFileStorageKey& key) {
    return m_type == veskLooseFileStorageResidency && m_residency->IsFileResident(key);
}

veskResult veskLooseFileStorage::UpdateResidency(const veskLooseFileStorageKey& key, const veskSpan& span,
                                                 bool resident) {
    if (m_type == veskLooseFileStorageContainerless) return veskSuccess;
    if (m_type != veskLooseFileStorageResidency) return veskNotSupported;
    return m_residency->UpdateResidency(key, veskSpan64{span.offset, span.size}, resident);
}

veskResult veskLooseFileStorage::RemoveFile(const veskLooseFileStorageKey& key) {
    if (m_type == veskLooseFileStorageContainerless) return veskSuccess;
    if (m_type != veskLooseFileStorageResidency) return veskNotSupported;
    return m_residency->RemoveFile(key);
}

veskResult veskLooseFileStorage::ReserveEHeader(const veskKey& key, uint32_t size) {
    return m_headerStore ? m_headerStore->ReserveFile(key, size) : veskSuccess;
}
// The caller holds m_headerMutex. The request is linked in and not copied, so it and the key and
// data it points to must stay valid until it is stored or its done is called. New requests go to
// the front: A, B, C are queued as C, B, A.
void veskLooseFileStorage::EnqueueEHeader(veskEHeaderWrite& write) {
    write.result = veskSuccess;
    write.stored = false;
    write.next = m_headerQueue;
    m_headerQueue = &write;
}

// Under the header lock, which it gives up while the store writes.
void veskLooseFileStorage::WriteEHeaders(std::unique_lock<std::mutex>& hold) {
    // Entered with the lock held and no other writer at work, and left with the lock held again.
    // While the flag is set, other threads just queue their requests, and the loop goes on until
    // it finds the queue empty.
    m_headerWriting = true;
    while (m_headerQueue != nullptr) {
        // With the whole queue taken over, the batch belongs to this thread alone and can be
        // written without the lock.
        veskEHeaderWrite* batch = m_headerQueue;
        m_headerQueue = nullptr;
        hold.unlock();
        static constexpr uint32_t kChunk = 64;
        for (veskEHeaderWrite* at = batch; at != nullptr;) {
            veskEHeaderWrite* items[kChunk];
            veskKey keys[kChunk];
            const void* sources[kChunk];
            uint32_t sizes[kChunk];
            veskResult results[kChunk];
            uint32_t n = 0;
            // Moves at along as it fills the arrays, so the next chunk starts where this one
            // stopped. 150 requests go out as 64, 64 and 22.
            for (; at != nullptr && n < kChunk; at = at->next, ++n) {
                items[n] = at;
                keys[n] = *at->key;
                sources[n] = at->data;
                sizes[n] = at->size;
            }
            m_headerStore->ReserveAndWriteFiles(n, keys, sources, sizes, results);
            for (uint32_t i = 0; i < n; ++i) items[i]->result = results[i];
        }
        // A request that nobody waits for may be gone once its done ran: the batch is split first.
        veskEHeaderWrite* waited = nullptr;
        veskEHeaderWrite* called = nullptr;
        for (veskEHeaderWrite* q = batch; q != nullptr;) {
            veskEHeaderWrite* next = q->next;
            // Requests with a done are called back, the others have a thread waiting. Putting each
            // at the front turns the order round once more, so the callbacks of a batch run in the
            // order in which they were queued.
            veskEHeaderWrite*& list = q->done != nullptr ? called : waited;
            q->next = list;
            list = q;
            q = next;
        }
        for (veskEHeaderWrite* q = called; q != nullptr;) {
            // Read before the call, because done may free the request. The lock is not held here,
            // so done may queue another header, which this loop then writes. It must not wait for
            // one through ReserveAndWriteEHeader, as this thread is the writer it would wait for.
            veskEHeaderWrite* next = q->next;
            q->done(q->context, q->result);
            q = next;
        }
        hold.lock();
        if (waited != nullptr) {
            // Set under the lock, because a waiter's request lives on its stack and is gone once
            // it sees stored. It cannot look before the lock is released, so reading q->next here
            // still works.
            for (veskEHeaderWrite* q = waited; q != nullptr; q = q->next) q->stored = true;
            m_headerStored.notify_all();
        }
    }
    m_headerWriting = false;
    // Terminate waits for the cleared flag, so it has to be woken even if the last batch had no
    // waiters.
    m_headerStored.notify_all();
}

veskResult veskLooseFileStorage::ReserveAndWriteEHeader(const veskKey& key, const void* data, uint32_t size) {
    if (m_headerStore == nullptr) return veskSuccess;
    // Has no done, which marks it as a request that a thread waits for.
    veskEHeaderWrite mine{&key, data, size, nullptr, nullptr};
    std::unique_lock<std::mutex> hold(m_headerMutex);
    // The caller leaves only once its header was stored.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
    EnqueueEHeader(mine);
#pragma GCC diagnostic pop
    // The first caller becomes the writer and the others wait. If B and C arrive while A writes, A
    // stores both in its next round, so A may return later than its own header needed.
    while (!mine.stored) {
        if (!m_headerWriting)
            WriteEHeaders(hold);
        else
            m_headerStored.wait(hold);
    }
    return mine.result;
}

// The request must stay valid until its done has run. That can happen within this call, on the
// calling thread, if there is no store or nothing to post to.
void veskLooseFileStorage::ReserveAndWriteEHeaderAsync(veskEHeaderWrite& write) {
    if (m_headerStore == nullptr) return write.done(write.context, veskSuccess);
    std::unique_lock<std::mutex> hold(m_headerMutex);
    EnqueueEHeader(write);
    // One writer or one posted task is enough, since either empties the whole queue.
    if (m_headerWriting || m_headerTaskPosted) return;
    if (m_services.containerServices.post == nullptr) return WriteEHeaders(hold);
    // Set under the lock and before posting, so that Terminate also waits for a task that has not
    // started. The lock is released before the post, because a task run on the spot would need it.
    m_headerTaskPosted = true;
    hold.unlock();
    m_services.containerServices.post(m_services.containerServices.owner, &WriteEHeadersTask, this);
}

void veskLooseFileStorage::WriteEHeadersTask(void* context) {
    auto* self = static_cast<veskLooseFileStorage*>(context);
    std::unique_lock<std::mutex> hold(self->m_headerMutex);
    // A writer at work stores what is queued before it stops.
    if (!self->m_headerWriting) self->WriteEHeaders(hold);
    // Cleared after the writing and as the last use of the storage, since Terminate may go on to
    // free it once the lock is released.
    self->m_headerTaskPosted = false;
    self->m_headerStored.notify_all();
}
// Goes straight to the store at offset 0, past the queue, and reserves nothing itself;
// ReserveEHeader is the separate step for that.
veskResult veskLooseFileStorage::WriteEHeader(const veskKey& key, const void* data, uint32_t size) {
    return m_headerStore ? m_headerStore->WriteFile(key, data, 0, size) : veskSuccess;
}
veskResult veskLooseFileStorage::GetEHeaderSize(const veskKey& key, uint32_t& size) {
    // Zero first, so the caller has a defined size when there is no store.
    size = 0;
    return m_headerStore ? m_headerStore->GetFileSize(key, size) : veskNotFound;
}
veskResult veskLooseFileStorage::ReadEHeader(const veskKey& key, void* buffer, uint32_t size) {
    return m_headerStore ? m_headerStore->ReadFile(key, buffer, 0, size) : veskNotFound;
}
veskResult veskLooseFileStorage::RemoveEHeader(const veskKey& key) {
    return m_headerStore ? m_headerStore->RemoveFile(key) : veskSuccess;
}
bool veskLooseFileStorage::IsEHeaderResident(const veskKey& key) {
    return m_headerStore != nullptr && m_headerStore->IsFileResident(key);
}

// Asks the container with 64-bit spans and hands them back as 32-bit ones. Without residency the
// count is 0 for resident and non-resident spans alike, so 0 does not say that a file is complete.
uint32_t veskLooseFileStorage::Spans(const veskLooseFileStorageKey& key, veskSpan* spans, uint32_t capacity,
                                     const veskSpan& range, bool resident) {
    if (m_type != veskLooseFileStorageResidency) return 0;
    ocVector<veskSpan64> wide(g_veskTemporaryMemoryAllocator);
    wide.Resize(capacity, ocDefaultInit);
    const veskSpan64 r{range.offset, range.size};
    const uint32_t count = resident ? m_residency->GetResidentFileSpans(key, wide.Data(), capacity, r)
                                    : m_residency->GetNonResidentFileSpans(key, wide.Data(), capacity, r);
    // Bound by both numbers, as the count is returned just as the container gave it. Should it
    // report 6 for a capacity of 4, four spans are filled in and 6 is returned, so callers must
    // limit their own loops too.
    for (uint32_t i = 0; i < count && i < capacity; ++i)
        spans[i] = veskSpan{uint32_t(wide[i].offset), uint32_t(wide[i].size)};
    return count;
}

uint32_t veskLooseFileStorage::GetResidentFileSpans(const veskLooseFileStorageKey& key, veskSpan* spans,
                                                    uint32_t capacity, const veskSpan& range) {
    return Spans(key, spans, capacity, range, true);
}

uint32_t veskLooseFileStorage::GetNonResidentFileSpans(const veskLooseFileStorageKey& key, veskSpan* spans,
                                                       uint32_t capacity, const veskSpan& range) {
    return Spans(key, spans, capacity, range, false);
}
