// File manifests ("VVFS"): a prefix tree of paths whose leaves give a file's e-key, sizes, e-spec
// and patch records; and the text form of manifest paths ('/' and ':' separators, '#' hex sections).
#pragma once

#include <oc/allocator.h>
#include <oc/refcount.h>
#include <oc/string.h>
#include <oc/vector.h>
#include <vesk/file_info.h>
#include <vesk/key.h>

#include <cstdint>

enum veskFileManifestScanFlag : uint32_t {
    veskFileManifestScanDescend = 1,
    veskFileManifestScanFiles = 2,
    veskFileManifestScanFolders = 4,
    veskFileManifestScanMarkManifests = 8,
};

struct veskFileManifestScanEntry {
    const char* path;  // owned by the scanner, valid until the next ScanNext or EndScan
    uint8_t isFolder;
    uint8_t isManifest;
    veskFileInfo info;  // all zero for folders
};

class veskFileManifestReader;
class veskFileManifestCache;

struct veskFileManifestScanner {
    struct Frame {
        uint32_t cursor;
        uint32_t end;
        uint32_t pathLength;
    };
    veskFileManifestScanner();
    veskFileManifestCache* cache = nullptr;
    ocRefCountPtr<veskFileManifestReader> reader;
    uint32_t flags = 0;
    ocVector<Frame> frames;
    ocString path;
};

class veskFileManifestReader : public ocRefCount {
public:
    struct FileEntry {
        uint8_t type;
        uint32_t spanSize;
        uint32_t containerOffset;
    };
    using ContainerFileCallback = bool (*)(void* context, const veskFileInfo& info);

    static constexpr uint32_t kMinimumHeaderSize = 38;
    static constexpr uint32_t kHeaderSizeWithESpecs = 46;
    static constexpr uint32_t kFlagContentKeys = 1;
    static constexpr uint32_t kFlagESpecs = 2;
    static constexpr uint32_t kFlagPatchRecords = 4;
    static constexpr uint32_t kFlagFoldCase = 8;

    // One block holding a reader and size bytes behind it for the manifest; null when it cannot be
    // had (also for a size of 0, which gets one byte).
    static ocRefCountPtr<veskFileManifestReader> Allocate(uint32_t size, unsigned char*& data);
    void FreeObject() const override;

    bool Initialize(const void* data, uint32_t size);

    // Leaves path after the matched name (on ':' or at the end), so that a caller can go on in the
    // next manifest.
    bool GetFileInfo(const char*& path, veskFileInfo& info) const;
    bool GetFileInfo(int64_t fileTableOffset, veskFileInfo& info) const;
    void ForEachContainerFile(ContainerFileCallback callback, void* context) const;
    bool OwnsPatchId(const void* id) const;
    uint32_t GetFilePatchRecords(veskFileBsDiffPatchRecord* records, uint32_t capacity, const void* patchId) const;

    veskFileManifestScanner* StartScan(const char* path, uint32_t flags) const;
    static bool ScanNext(veskFileManifestScanner* scanner, veskFileManifestScanEntry& entry);
    static void EndScan(veskFileManifestScanner* scanner);

    uint8_t GetEKeySize() const { return m_eKeySize; }
    uint8_t GetPatchKeySize() const { return m_patchKeySize; }
    uint32_t GetFlags() const { return m_flags; }
    uint32_t GetDataSize() const { return m_dataSize; }
    const unsigned char* GetData() const { return m_data; }

private:
    veskFileManifestReader() = default;
    ~veskFileManifestReader() override = default;

    int64_t FindPathNode(const char*& path) const;
    // End of the node at pos, or -1 when it does not fit before bound.
    int64_t SkipNode(uint32_t pos, uint32_t bound) const;
    uint32_t MatchComponent(const char*& path, bool& hex, const unsigned char* fragment, uint32_t length) const;
    bool ReadFileEntry(uint32_t offset, FileEntry& entry) const;
    // Size of the container entry at offset, 0 when it does not fit in its table.
    uint32_t ContainerEntrySize(uint32_t offset) const;
    bool ReadContainerEntry(uint32_t offset, veskFileInfo& info) const;

    const unsigned char* m_data = nullptr;
    uint32_t m_dataSize = 0;
    uint8_t m_version = 0;
    uint8_t m_eKeySize = 0;
    uint8_t m_patchKeySize = 0;
    uint8_t m_containerOffsetWidth = 0;
    uint8_t m_especIndexWidth = 0;
    uint16_t m_maxDepth = 0;
    uint32_t m_flags = 0;
    uint32_t m_pathTableOffset = 0, m_pathTableSize = 0;
    uint32_t m_fileTableOffset = 0, m_fileTableSize = 0;
    uint32_t m_containerTableOffset = 0, m_containerTableSize = 0;
    uint32_t m_especTableOffset = 0, m_especTableSize = 0;
};

// ---- the text form of paths ----

struct veskDecodedPathComponent {
    unsigned char bytes[254];
    uint8_t length;
    char separator;  // '/', ':' or 0 for the last component
};

struct veskDecodedPath {
    explicit veskDecodedPath(ocMemoryAllocator& allocator);
    ocMemoryAllocator* allocator;
    ocVector<veskDecodedPathComponent> components;
};

bool veskPathIsSeparator(char c);
bool veskPathValidate(const char* path, bool allowColon);
uint8_t veskPathDecodeComponent(unsigned char* buffer, uint32_t capacity, const char* start, const char* end,
                                bool foldCase);
// Capacity 0: writes nothing and returns the size the text needs with its NUL. Otherwise writes
// at most capacity - 1 characters and a NUL, and returns the text length.
uint32_t veskPathEncodeComponent(char* text, uint32_t capacity, const unsigned char* start, const unsigned char* end);
void veskPathDecode(const char* path, veskDecodedPath& decoded, bool foldCase);
int veskDecodedPathComponentCompare(const veskDecodedPathComponent& a, const veskDecodedPathComponent& b);
bool operator==(const veskDecodedPathComponent& a, const veskDecodedPathComponent& b);
bool operator!=(const veskDecodedPathComponent& a, const veskDecodedPathComponent& b);
bool operator<(const veskDecodedPathComponent& a, const veskDecodedPathComponent& b);
bool operator==(const veskDecodedPath& a, const veskDecodedPath& b);
bool operator!=(const veskDecodedPath& a, const veskDecodedPath& b);
bool operator<(const veskDecodedPath& a, const veskDecodedPath& b);
