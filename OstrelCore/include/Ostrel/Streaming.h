// What the file API and start-up use of the streaming file layer: its ready flag, its process-wide
// holders and the partial-file records whose lock files and sparse conversion the file API handles.
// The layer itself (its handlers, manifests and storage) is not part of this library yet.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "Ostrel/File.h"
#include "Ostrel/Lock.h"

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

private:
    Manifest* m_manifest = nullptr;
};

namespace StreamingX {
struct Statistics {
    struct Record {
        int64_t bytesRead;
        int64_t bytesDownloaded;
        int64_t requests;
        int64_t failures;
        uint32_t startTime;  // Ostrel::Time::Milliseconds at load
    };
    Statistics();
    ~Statistics();
    Record record;

    static Statistics ms_stats;
};
}  // namespace StreamingX

}  // namespace Streaming

extern Streaming::ScopedManifest s_ManifestInfo;

namespace Storage {

// Container map of the streaming storage, keyed by container number.
using BlockMapContainer = std::map<int64_t, void*>;
extern BlockMapContainer s_listmap;

struct Range {
    int64_t offset;
    int64_t length;
    int32_t count;
};

class PartialFileBase {
public:
    virtual ~PartialFileBase() = default;
    // Fills range with the next run of missing chunks from start within length; true when there is
    // none.
    virtual bool GetNextUnavailableRange(int64_t start, int64_t length, Range& range) = 0;

    struct Locking {
        Ostrel::File::StreamRecord* file = nullptr;
        std::string path;
        // Closes the lock file and deletes its path; the file pointer stays as it was, so the owner
        // calls this once.
        void CloseAndDelete();
    };
};

class PartialFile : public PartialFileBase {
public:
    // Marks the missing ranges of the data file sparse, where the volume supports it.
    void ConvertToSparseAndZeroFill();

    int64_t m_dataSize = 0;
    int32_t m_chunkSize = 0;
    Ostrel::File::StreamRecord* m_dataFile = nullptr;
};

}  // namespace Storage
}  // namespace Ostrel

namespace System_File {
namespace Stacked {
// The streaming layer's table; used only for its identity until that layer exists.
extern const Functions s_streamstack;
}  // namespace Stacked
}  // namespace System_File
