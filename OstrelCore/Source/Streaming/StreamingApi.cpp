// The public streaming functions: switching streaming on and off, locality questions, fetches through
// the request queue, the switches, and registering partial files found on disk.
#include <strings.h>

#include <cstring>
#include <string>

#include "Ostrel/File.h"
#include "Ostrel/Manifest.h"
#include "Ostrel/PartialFile.h"
#include "Ostrel/SFile.h"
#include "Ostrel/StorageUnit.h"
#include "Ostrel/Streaming.h"
#include "StreamingInternal.h"

namespace Ostrel {
namespace Streaming {

// Switches streaming on and off, answers locality questions and starts fetches. Questions about a
// range take a short-lived StorageUnitHandle, which holds the file's unit while its backing store
// is asked. Fetches wrap the range in a Request and hand it to g_DefaultQueue, so they fail while
// no queue is set. InitializeStreaming loads the manifest, then sets the queue, and raises
// s_streamingReady last; ShutdownStreaming takes the queue away first and the manifest after it.
bool s_StreamingFlush = true;
IQueue* g_DefaultQueue = nullptr;

namespace {

using Ostrel::Storage::StorageUnitHandle;

void PushNotice(const char* text, int32_t category) {
    Ostrel::Storage::PushError(0, text, category);
}

// Changes the working directory while the manifest is read and changes it back afterwards.
class ScopedWorkingDirectory {
public:
    ScopedWorkingDirectory() { m_saved = Ostrel::File::GetWorkingDirectory(m_directory, sizeof m_directory); }
    ~ScopedWorkingDirectory() {
        // The working directory belongs to the whole process, so it is put back only if it was
        // saved and a change succeeded.
        if (m_saved && m_changed && !Ostrel::File::SetWorkingDirectory(m_directory))
            PushNotice("InitializeStreaming - Failed to restore working directory", 1);
    }
    ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
    ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;

    bool SetDirectory(const char* path) {
        const bool ok = Ostrel::File::SetWorkingDirectory(path);
        // Stays set when a later change fails, or the destructor would not undo the earlier one.
        m_changed = m_changed || ok;
        return ok;
    }

    bool SetDirectoryToFileDir(const char* path) {
        // A null or HTTP path names no local directory: the working directory stays, and this is
        // no failure.
        if (!path || strncasecmp(path, k_UNC_HTTP, std::strlen(k_UNC_HTTP)) == 0) return true;
        char absolute[1024];
        if (!Ostrel::File::MakeAbsolutePath(path, absolute, sizeof absolute, false)) return false;
        std::string directory = absolute;
        const size_t cut = directory.find_last_of("/\\");
        // The separator is kept, so "/data/x.man" gives "/data/" and "/x.man" gives "/" rather
        // than an empty name.
        directory = cut == std::string::npos ? std::string() : directory.substr(0, cut + 1);
        if (directory.size() > 1023) directory.resize(1023);
        return SetDirectory(directory.c_str());
    }

private:
    bool m_saved = false;
    bool m_changed = false;
    char m_directory[1024] = {};
};

// Lives as long as the process: streaming shut down at exit (by the module shutdown) still finds it.
BasicQueue& DefaultQueue() {
    static BasicQueue* queue = new BasicQueue;
    return *queue;
}

// The unit must not be null; both callers test that, and the zero length, first. Without a backing
// store nothing is local.
int32_t UnitLocality(Ostrel::Storage::StorageUnit* unit, long long offset, long long length) {
    if (!unit->m_backingStore) return 0;
    return unit->m_backingStore->IsAvailable(offset, length) ? 1 : 0;
}

}  // namespace

bool InitializeStreaming(const char* manifestPath, const char* localRoot, IQueue* queue, const char* cachePath) {
    // A second call succeeds without looking at its arguments: the first manifest and queue stay.
    if (s_streamingReady) return true;
    ScopedWorkingDirectory directory;
    bool moved = false;
    char root[1024];
    // Made absolute before the directory changes, since a relative root would afterwards be
    // resolved from the wrong place. The buffer is used only when this is true.
    const bool rootIsDirectory = localRoot && Ostrel::File::MakeAbsolutePath(localRoot, root, sizeof root, false) &&
                                 Ostrel::File::Exists(root) == 2;
    if (rootIsDirectory) moved = directory.SetDirectory(root);
    // The manifest's own directory is the fallback when the root is no directory or cannot be
    // entered.
    if (!moved && !directory.SetDirectoryToFileDir(manifestPath)) {
        PushNotice("InitializeStreaming - Failed to change working directory", 1);
        return false;
    }
    // Relative names of the manifest are later joined to the root from any working directory.
    if (!ManifestInfo::Initialize(manifestPath, rootIsDirectory ? root : localRoot, cachePath)) {
        PushNotice("InitializeStreaming - Could not load manifest", 20);
        return false;
    }
    // Comes after the manifest load, so a failed start leaves g_DefaultQueue as it was.
    if (!queue) {
        DefaultQueue().Initialize(false);
        queue = &DefaultQueue();
    }
    g_DefaultQueue = queue;
    ManifestInfo::Get()->m_serverList->Sort();
    // Undone by PopStreaming in ShutdownStreaming; the ready test at the top keeps a repeated call
    // from pushing twice.
    System_File::Stacked::PushStreaming();
    SFileEnableRawRead(false);
    Transport::ResetDownloadRateAndStreamedBytes();
    // Raised last, so each failure return above leaves streaming marked as off.
    s_streamingReady = 1;
    return true;
}

void ShutdownStreaming() {
    if (!s_streamingReady) return;
    if (IQueue* queue = g_DefaultQueue) {
        // Cleared before the queue shuts down, so that fetches started meanwhile find no queue and
        // fail instead of adding to it.
        g_DefaultQueue = nullptr;
        queue->Shutdown();
    }
    s_streamingReady = 0;
    ManifestInfo* manifest = ManifestInfo::Get();
    // This hold keeps the manifest alive past the Reset until PopStreaming has run.
    manifest->AddRef();
    s_ManifestInfo.Reset(nullptr);
    System_File::Stacked::PopStreaming();
    manifest->Release();
}

// Sets up the queue alone: no manifest is loaded and s_streamingReady keeps its value.
bool InitBasicQueue() {
    const bool ok = DefaultQueue().Initialize(false);
    g_DefaultQueue = &DefaultQueue();
    return ok;
}

bool IsManifestCachedVersion() {
    return ManifestInfo::Get()->m_cachedVersion;
}

void CancelRemoteManifestRead() {
    if (auto& callback = ManifestInfo::Get()->m_httpCallback) callback->SetCancel(true);
}

// Questions about files.

bool IsStreamedFile(const char* path) {
    // The flag is tested before the manifest is asked, so with streaming off no file counts as
    // streamed.
    if (!path || !s_streamingReady) return false;
    return ManifestInfo::Get()->GetFileItem(path) != nullptr;
}

bool IsStreamedFile(Ostrel::File::StreamRecord* stream) {
    return Ostrel::Storage::HasStorageInfo(stream);
}

bool GetStreamedFileSize(const char* path, long long* size) {
    // Zeroed first, so a false return never leaves the caller's old value behind.
    if (size) *size = 0;
    if (!path || !s_streamingReady) return false;
    Manifests::FileItem* item = ManifestInfo::Get()->GetFileItem(path);
    if (!item) return false;
    if (size) *size = item->m_size;
    return true;
}

bool ExistOnDisk(const char* path) {
    return path && Ostrel::File::Exists(Ostrel::File::GetFilesystem<true>(), path) != 0;
}

bool IsReadOnly(Ostrel::File::StreamRecord* stream) {
    StorageUnitHandle unit(stream);
    return !unit || !unit->m_backingStore;
}

// Locality.

int IsLocal(const char* path, long long offset, long long length) {
    if (!s_streamingReady) return 1;
    if (!path) return -1;
    // Looks only for a unit that is already tracked, so the question creates none; a path without
    // one is reported as local.
    StorageUnitHandle unit(path, true);
    if (!unit || length == 0) return 1;
    return UnitLocality(unit.Get(), offset, length);
}

int IsLocal(Ostrel::File::StreamRecord* stream, long long offset, long long length) {
    if (!s_streamingReady) return 1;
    StorageUnitHandle unit(stream);
    if (!unit || length == 0) return 1;
    return UnitLocality(unit.Get(), offset, length);
}

long long GetIsLocalAmount(Ostrel::File::StreamRecord* stream) {
    StorageUnitHandle unit(stream);
    // -1 means that the stream is not streamed, which differs from 0, a streamed file with nothing
    // local. Callers that add amounts up must test for it.
    if (!unit) return -1;
    return unit->AmountLocal(0, unit->m_size);
}

long long GetIsLocalAmount(const char* path, long long offset, long long length) {
    if (!path) return length;
    // Unlike IsLocal, this creates the unit if there is none; the amount is 0 while it has no
    // backing store.
    StorageUnitHandle unit(path, false);
    return unit ? unit->AmountLocal(offset, length) : 0;
}

long long GetIsLocalAmount(Ostrel::File::StreamRecord* stream, long long offset, long long length) {
    StorageUnitHandle unit(stream);
    if (!unit) return -1;
    return unit->AmountLocal(offset, length);
}

bool MakeRemote(const char* path, long long offset, long long length) {
    if (!path) return false;
    StorageUnitHandle unit(path, false);
    // A later read finds the range missing and fetches it again. False without a backing store.
    return unit && unit->InvalidateData(offset, length);
}

bool MakeRemote(Ostrel::File::StreamRecord* stream, long long offset, long long length) {
    StorageUnitHandle unit(stream);
    return unit && unit->InvalidateData(offset, length);
}

// Fetching.

bool MakeLocal(Ostrel::File::StreamRecord* stream, long long offset, long long length, CompletionCallback* callback,
               void* userData) {
    // Held for the whole call, so m_result can still be written below even if the request has
    // already finished on another thread.
    if (callback) callback->Acquire();
    IQueue* queue = g_DefaultQueue;
    if (!queue) {
        if (callback) {
            callback->m_result = false;
            callback->Release();
        }
        return false;
    }
    bool result = false;
    {
        // The inner block lets go of the request and the unit before the callback's own hold is
        // dropped.
        StorageUnitHandle unit(stream);
        ScopedRequest request(Request::RequestFactory(unit, offset, length));
        request->SetCompletionCallback(callback);
        request->m_userData = userData;
        switch (request->Status()) {
            case Request::k_local:
                queue->FileIsLocal(*request);
                result = true;
                break;
            case Request::k_pending:
                queue->AddToQueue(*request);
                result = true;
                break;
            default:
                queue->FileFailed(*request);
                // Without a unit there is nothing to fetch, so the call succeeds although the
                // queue is told of a failure.
                result = !unit;
                break;
        }
    }
    if (callback) {
        if (!result) callback->m_result = false;
        callback->Release();
    }
    return result;
}

bool MakeLocalBlocking(Ostrel::File::StreamRecord* stream, long long offset, long long length, MakeLocalParams* params,
                       void* userData) {
    IQueue* queue = g_DefaultQueue;
    if (!queue) return false;
    StorageUnitHandle unit(stream);
    ScopedRequest request(Request::RequestFactory(unit, offset, length));
    request->m_userData = userData;
    const int32_t status = request->Status();
    if (status == Request::k_local) {
        queue->FileIsLocal(*request);
        return true;
    }
    if (status != Request::k_pending) {
        queue->FileFailed(*request);
        if (params) params->result = 0;
        return true;
    }
    queue->AddToQueue(*request);
    bool settled = false;
    // Waits at most four times 3600000 ms, four hours in all. A signal that leaves the request
    // unsettled uses up one of the four rounds.
    for (int i = 0; i < 4 && !settled; ++i) {
        const bool signalled = Ostrel::Lock::EventWait(3600000, request->m_event) != nullptr;
        const int32_t now = request->Status();
        // A request that the queue gave up on is failed for good.
        settled = (signalled && now == Request::k_local) || now == Request::k_cancelled ||
                  now == Request::k_writeFailed || now == Request::k_failed;
    }
    if (!settled) request->Cancel();
    // Read again after the Cancel, since the request may have become local after the last look in
    // the loop.
    const int32_t final = request->Status();
    // Here 0 means local, 1 stands for statuses 2 and 3, and 2 for the rest. A cancelled request
    // also returns true below, so only this value tells it from a local one.
    if (params) params->result = final == Request::k_local ? 0 : (final == 2 || final == 3) ? 1 : 2;
    return final == Request::k_local || final == Request::k_cancelled;
}

void PauseStreaming() {
    // Without a queue the call does nothing, and it is not remembered for a queue set later.
    if (g_DefaultQueue) g_DefaultQueue->Pause();
}

void ResumeStreaming() {
    if (g_DefaultQueue) g_DefaultQueue->Resume();
}

void FlushQueue() {
    if (g_DefaultQueue) g_DefaultQueue->Flush();
}

// Switches.

void SetStreamingFlushMode(bool flush) {
    s_StreamingFlush = flush;
}

bool GetStreamingFlushMode() {
    return s_StreamingFlush;
}

void DisableNetworkReads() {
    s_disableNetworkReads = true;
}

void EnableNetworkReads() {
    s_disableNetworkReads = false;
}

void SetTransportCookie(char* name, char* value) {
    Transport::SetCookie(name, value);
}

void SetTransportBlockDownload(bool block) {
    Transport::SetBlockDownload(block);
}

void SetTransportHTTPTimeOut(int milliseconds) {
    Transport::SetFileTransportHTTPTimeOut(milliseconds);
}

int GetTransportDownloadRate() {
    return Transport::GetDownloadRate();
}

int GetTransportStreamedBytes() {
    return Transport::GetStreamedBytes();
}

void SetStorageChunkSize(int size) {
    // A unit takes s_Chunk_Size when it is made and its backing store's size once it has one. If
    // the two differ, it works without pool buffers.
    Ostrel::Storage::SetChunkSize(size);
}

int GetStorageChunkSize() {
    return Ostrel::Storage::GetChunkSize();
}

// Registration.

bool RegisterLocalPart(const char* path, int* chunkSize, long long* size, int* dataVersion) {
    if (!path) return false;
    Ostrel::File::StreamRecord* stream = nullptr;
    // The second mode is tried only when the first open fails.
    if (!Ostrel::File::Open(path, 0x1005, stream) && !Ostrel::File::Open(path, 0x100F, stream)) return false;
    Ostrel::Storage::PART_FILE_MASTER_HEADER trailer{};
    const int64_t length = Ostrel::Storage::StreamSize(stream);
    // The header is the last thing in the file. The length is tested before the read, as a shorter
    // file would give a negative offset, and a zero chunk size is refused because offsets are
    // divided by it.
    const bool ok = Ostrel::Storage::g_bitfieldFactory && length >= int64_t(sizeof trailer) &&
                    Ostrel::File::Read(stream, &trailer, length - int64_t(sizeof trailer),
                                       static_cast<int32_t>(sizeof trailer), 0) &&
                    trailer.magic == Ostrel::Storage::k_partMagic &&
                    trailer.version == Ostrel::Storage::k_partFormatVersion && trailer.chunkSize != 0;
    // Closed before the result is looked at, so a refused file does not keep its stream open.
    Ostrel::File::Close(stream);
    if (!ok) return false;
    // Written only for an accepted file; on failure the caller's values stay untouched.
    if (chunkSize) *chunkSize = trailer.chunkSize;
    if (size) *size = trailer.size;
    if (dataVersion) *dataVersion = trailer.dataVersion;
    Manifests::FileItem item(path);
    item.m_name = path;
    item.m_path = "old-version1-base";
    item.m_localPath =
        Ostrel::Storage::NormalisedPath(System_File::GetLocalPath(System_File::CoreString(path)).c_str());
    if (item.m_localPath.size() > 1023) item.m_localPath.resize(1023);
    item.m_transportId = path;
    // Size and version come from the header, so the item describes the data found on disk.
    item.m_size = trailer.size;
    item.m_enabled = true;
    item.m_fileVersion = trailer.dataVersion;
    item.m_priority = -1;
    // From here on GetFileItem finds the path, so IsStreamedFile says yes once streaming is ready.
    ManifestInfo::Get()->SetFileItem(path, item);
    return true;
}

}  // namespace Streaming
}  // namespace Ostrel
