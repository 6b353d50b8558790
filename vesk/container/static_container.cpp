/*
 * Opens a static storage from the caller's parameters and answers key lookups, residency questions
 * and reads against it, turning storage results into vesk results. Initialize has to succeed
 * first, because the lookups and reads hand m_storage on without checking it. Residency is set per
 * chunk and then seen by file queries, since a key's address names its chunk. Synchronous and
 * asynchronous reads meet in one per-thread flag, which decides whether an asynchronous completion
 * runs at once or is deferred.
 */
#include "container/static_container.h"
#include <vesk/file_metadata.h>
#include <vesk/memory.h>
#include "common/log.h"

#include <cstring>

namespace {
// Nonzero while this thread is inside ReadFile's storage call. Being thread-local, it defers only
// completions delivered on the reading thread; those on other threads still run directly.
thread_local uint8_t t_issuingSyncRead = 0;

// Views the key in place without a copy, so veskKey and qelKey128 must keep matching size and
// layout.
inline const qelKey128& Q(const veskKey& key) {
    return *reinterpret_cast<const qelKey128*>(&key);
}

inline bool IsZero(const veskKey& k) {
    for (unsigned char b : k.bytes)
        if (b != 0) return false;
    return true;
}

// Chunk, archive and offset fields of 8, 8 and 40 bits, multiplier 1.
const qelStaticKeyBitLayout kDefaultLayout = qelStaticOpenConfig::DefaultKeyLayout;
}  // namespace

veskStaticContainer::~veskStaticContainer() {
    Terminate();
}

void veskStaticContainer::Terminate() {
    if (m_storage != nullptr) (void)qelStaticClose(m_storage);
}

// With layoutCount 0 the caller's selectorBits and layouts are ignored and one default layout with
// zero selector bits is used.
veskResult veskStaticContainer::Initialize(const veskStaticContainerParams& params) {
    qelStaticOpenConfig config;
    config.openArchiveCacheCapacity = params.maxOpenArchives;
    if (params.layoutCount == 0) {
        config.selectorBits = 0;
        config.layouts = &kDefaultLayout;
        config.layoutCount = 1;
    } else {
        config.selectorBits = params.selectorBits;
        config.layouts = params.layouts;
        config.layoutCount = params.layoutCount;
    }
    config.directory = params.storageDirectory;
    config.pathFunc = params.archivePath;
    config.pathUserData = params.archivePathContext;
    config.allocator = &g_veskPersistentMemoryAllocator;
    config.alignedCachedBufferCount = params.cachedBufferCount;
    // A size of 0 becomes 65536, while 4096, say, is passed on unchanged.
    config.alignedCachedBufferSize = params.cachedBufferSize != 0 ? params.cachedBufferSize : 65536;
    config.aio = params.aio;
    config.pipeline = nullptr;
    config.useOsCache = params.useOsCache;
    config.accessorFlag = true;
    const qelResult r = qelStaticOpen(m_storage, qelStaticOpenRead, config);
    // Chunk 0 is marked resident as part of opening, so it needs no MarkChunkResident call from
    // the owner.
    if (r == qelResult::Success) {
        (void)qelStaticMarkChunkResident(m_storage, 0);
        return veskSuccess;
    }
    VESK_LOG_ERROR("Failed to open static container at '%s'. Error (%u): %s",
                   params.storageDirectory ? params.storageDirectory : "", unsigned(r), qelResultToString(r));
    return veskTranslateQelResult(r);
}

bool veskStaticContainer::IsFileResident(const veskKey& key) {
    return qelStaticIsFileResident(m_storage, Q(key)) == qelResult::Success;
}

// Any lookup failure becomes veskNotFound and leaves address untouched. Success says where the key
// points, not that its chunk is resident.
veskResult veskStaticContainer::GetFileAddress(const veskKey& key, veskFileAddress& address) {
    qelStaticKeyAddress a{};
    if (qelStaticGetKeyAddress(m_storage, Q(key), a) != qelResult::Success) return veskNotFound;
    address = {a.layoutIndex, a.chunk, a.archive, a.offset, a.archiveUid};
    return veskSuccess;
}

// Bad keys do not fail the batch; the flag tells the cases apart. For a zero key, a key in a
// resident chunk and a key in a missing chunk, the states are absent, resident and absent, and
// only the last two entries gain kContainerStateFilled. The flag is only ever added here, so one
// already set on input stays set.
veskResult veskStaticContainer::GetFilesContainerState(const veskKey* keys, uint32_t count, veskFileMetaData* files) {
    for (uint32_t i = 0; i < count; ++i) {
        veskFileMetaData& entry = files[i];
        entry.containerState = veskFileContainerStateAbsent;
        entry.address = {};
        if (IsZero(keys[i])) continue;
        qelStaticKeyAddress a{};
        if (qelStaticGetKeyAddress(m_storage, Q(keys[i]), a) != qelResult::Success) {
            VESK_LOG_WARNING("Invalid key %s detected during container state lookup.", veskKeyText(keys[i]).text);
            continue;
        }
        entry.flags |= veskFileMetaData::kContainerStateFilled;
        entry.containerState = qelStaticIsChunkResident(m_storage, a.chunk) ? veskFileContainerStateResident
                                                                            : veskFileContainerStateAbsent;
        entry.address = {a.layoutIndex, a.chunk, a.archive, a.offset, a.archiveUid};
    }
    return veskSuccess;
}

veskResult veskStaticContainer::ReadFile(const veskKey& key, void* buffer, uint64_t offset, uint32_t size) {
    uint32_t bytesRead = 0;
    t_issuingSyncRead = 1;
    const qelResult r = qelStaticReadFile(m_storage, Q(key), qelFileSpan{offset, size}, buffer, bytesRead);
    t_issuingSyncRead = 0;
    if (r != qelResult::Success) {
        // A missing chunk is an expected answer, so it is returned without an error in the log.
        if (r != qelResult::NotResident)
            VESK_LOG_ERROR("Failed to read file span from static container using key %s. Error (%u): %s",
                           veskKeyText(key).text, unsigned(r), qelResultToString(r));
        return veskTranslateQelResult(r);
    }
    // A short read counts as failure even though the storage reported success: 1000 bytes for a
    // request of 4096 gives veskUnknownFailure.
    if (bytesRead < size) {
        VESK_LOG_ERROR("Failed to read file span from static container using key %s. Requested %u bytes at offset "
                       "%llu but only got %u.",
                       veskKeyText(key).text, size, static_cast<unsigned long long>(offset), bytesRead);
        return veskUnknownFailure;
    }
    return veskSuccess;
}

void veskStaticContainer::OnReadComplete(void* context, void* storage, qelAsyncOp token) {
    auto* state = static_cast<veskContainerAsyncState*>(context);
    uint32_t bytes = 0;
    const veskResult r =
        veskTranslateQelResult(qelStaticAsyncOpGetResult(static_cast<qelStaticContainer*>(storage), token, bytes));
    // Running the completion now would enter the caller's code in the middle of this thread's
    // synchronous read, so the container takes it over with the result and byte count already
    // fetched.
    if (t_issuingSyncRead)
        state->container->DeferAsyncReadComplete(state, r, bytes);
    else
        state->completion(state, r, bytes);
}

veskResult veskStaticContainer::ReadFileAsync(const veskKey& key, void* buffer, uint64_t offset, uint32_t size,
                                              veskContainerAsyncState* state, bool& wouldBlock, bool direct) {
    // Done before the read is issued, because OnReadComplete uses state->container and may run as
    // soon as the storage has the request.
    SetContainer(state);
    wouldBlock = false;
    qelAsyncOp token = 0;
    const qelResult r = qelStaticReadFileAsync(m_storage, Q(key), qelFileSpan{offset, size}, buffer, token,
                                               &OnReadComplete, state, direct ? 3u : 1u);
    // Success with a zero token means no operation is pending, so the completion is called here
    // with the full size, before this method returns. On failure or WouldBlock nothing is
    // completed here and the caller acts on the return value.
    if (r == qelResult::Success && token == 0) state->completion(state, veskSuccess, size);
    if (r == qelResult::WouldBlock) wouldBlock = true;
    return veskTranslateQelResult(r);
}

veskResult veskStaticContainer::MarkChunkResident(uint64_t chunk) {
    return veskTranslateQelResult(qelStaticMarkChunkResident(m_storage, chunk));
}

bool veskStaticContainer::IsChunkResident(uint64_t chunk) {
    return qelStaticIsChunkResident(m_storage, chunk);
}
