// The streaming file layer: its ready flag, its process-wide holders, and the local side of
// streamed files (locality bitfields, partial files, the chunk buffer pool, inode numbers and the
// download statistics). The layer's handlers and manifests are not part of this library yet.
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
// The streaming layer's table; used only for its identity until that layer exists.
extern const Functions s_streamstack;
}  // namespace Stacked
}  // namespace System_File
