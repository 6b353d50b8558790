// The streaming file layer: switching streaming on and off, locality questions and fetches of byte
// ranges of streamed files, the switches of the layer, and the local side of streamed files (locality
// bitfields, partial files, the chunk buffer pool, inode numbers and the download statistics).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "Ostrel/File.h"
#include "Ostrel/InodeTracker.h"
#include "Ostrel/Locality.h"
#include "Ostrel/Lock.h"
#include "Ostrel/PartialFile.h"
#include "Ostrel/StorageSystem.h"
#include "Ostrel/StreamingStatistics.h"

namespace Ostrel {
namespace Streaming {

extern uint8_t s_streamingReady;
// When set, the streaming layer flushes every stream before closing it.
extern bool s_StreamingFlush;

class IQueue;
class CompletionCallback;
struct MakeLocalParams;

// The request queue in use; null while streaming is off.
extern IQueue* g_DefaultQueue;

// Loads the manifest, installs the queue (the default one when none is given) and pushes the
// streaming layer. All four may be null.
bool InitializeStreaming(const char* manifestPath, const char* localRoot, IQueue* queue, const char* cachePath);
void ShutdownStreaming();
bool InitBasicQueue();
bool IsManifestCachedVersion();
void CancelRemoteManifestRead();

bool IsStreamedFile(const char* path);
bool IsStreamedFile(Ostrel::File::StreamRecord* stream);
bool GetStreamedFileSize(const char* path, long long* size);
bool ExistOnDisk(const char* path);
bool IsReadOnly(Ostrel::File::StreamRecord* stream);

// 1 local, 0 not local, -1 no path.
int IsLocal(const char* path, long long offset, long long length);
int IsLocal(Ostrel::File::StreamRecord* stream, long long offset, long long length);
long long GetIsLocalAmount(Ostrel::File::StreamRecord* stream);
long long GetIsLocalAmount(const char* path, long long offset, long long length);
long long GetIsLocalAmount(Ostrel::File::StreamRecord* stream, long long offset, long long length);
bool MakeRemote(const char* path, long long offset, long long length);
bool MakeRemote(Ostrel::File::StreamRecord* stream, long long offset, long long length);
bool MakeLocal(Ostrel::File::StreamRecord* stream, long long offset, long long length, CompletionCallback* callback,
               void* userData);
bool MakeLocalBlocking(Ostrel::File::StreamRecord* stream, long long offset, long long length, MakeLocalParams* params,
                       void* userData);

void PauseStreaming();
void ResumeStreaming();
void FlushQueue();

void SetStreamingFlushMode(bool flush);
bool GetStreamingFlushMode();
void DisableNetworkReads();
void EnableNetworkReads();
void SetTransportCookie(char* name, char* value);
void SetTransportBlockDownload(bool block);
void SetTransportHTTPTimeOut(int milliseconds);
int GetTransportDownloadRate();
int GetTransportStreamedBytes();
void SetStorageChunkSize(int size);
int GetStorageChunkSize();

// Makes a partial file on disk known to the manifest as a streamed file.
bool RegisterLocalPart(const char* path, int* chunkSize, long long* size, int* dataVersion);

// A reference-counted manifest; the holder below owns one reference.
class Manifest : public Ostrel::Lock::RefCounted {};

// Holds the current manifest; dropping the holder drops its reference.
class ScopedManifest {
public:
    ScopedManifest() = default;
    explicit ScopedManifest(Manifest* manifest);
    ~ScopedManifest();
    ScopedManifest(const ScopedManifest&) = delete;
    ScopedManifest& operator=(const ScopedManifest&) = delete;
    Manifest* Get() const { return m_manifest; }
    // Takes over the reference the caller holds on manifest and drops the one held before.
    void Reset(Manifest* manifest) {
        Manifest* old = m_manifest;
        m_manifest = manifest;
        if (old) old->Release();
    }

private:
    Manifest* m_manifest = nullptr;
};

}  // namespace Streaming

extern Streaming::ScopedManifest s_ManifestInfo;

}  // namespace Ostrel

namespace System_File {
namespace Stacked {
// The streaming layer's table.
extern const Functions s_streamstack;
// When set, positional writes to streamed files are accepted; with the second set as well they only
// mark their range present.
extern bool g_callerGuaranteesStreamingWriteHasProperData;
extern bool g_streamingWritesUpdateLocalityOnly;

void PushStreaming();
// Removes the layer only when it is the top one; true when it did.
bool PopStreaming();
// Switches streaming off and closes the streamed records that are still open.
void StreamingShutdown();
}  // namespace Stacked
}  // namespace System_File
