// Loose files: the plain, decoded files of a build in the installation folder, the handles that
// write them (in place or through a hidden temporary file) and the file utilities they share.
#pragma once

#include <aio/aio.h>
#include <oc/string.h>
#include <oc/vector.h>
#include <vesk/file_info.h>
#include <vesk/key.h>
#include <vesk/memory.h>
#include <vesk/result.h>
#include "container/loose_file_key.h"

#include <cstddef>
#include <cstdint>

struct veskInstance;
class veskResidencyContainer;
class veskHardLinkContainer;
class veskDynamicContainer;
struct veskEncodingHeader;
class veskInstallFolder;

// The host's way to delete a file; true when it is gone.
using veskLooseFileDeleteCallback = bool (*)(void* context, veskInstance* instance, const char* path);

// What the update does with a loose file; the values are the ones reported to the host.
enum class veskLooseFileAction : uint8_t {
    kNothing = 0,        // complete
    kResume = 1,         // part of it is present
    kExtract = 2,        // the container holds its encoded data
    kInstallSource = 3,  // copied from the install source folder, then verified
    kVerify = 4,         // the present file is hashed
    kPatch = 5,          // made from the base build's content
    kDownload = 6,
};

// One target loose file of a build update.
struct veskLooseFile {
    veskLooseFile() = default;

    veskFileInfo file{};
    veskLooseFileStorageKey storageKey{};
    uint32_t firstPatchValue = 0;
    const char* path = nullptr;  // relative to the installation folder
    uint8_t baseRelation = 0;    // 1 not in the base, 0 same content, 2 other content
    uint8_t looseFileType = 0;
    veskLooseFileAction action = veskLooseFileAction::kDownload;
    uint8_t replaceable = 0;
    uint32_t patchKind = 0;
    veskFileInfo patchFile{};
    veskFileInfo baseFile{};
    veskLooseFileStorageKey baseStorageKey{};
    uint32_t secondPatchValue = 0;
    uint8_t baseSource = 0;  // 0 installed file, 1 install source folder, 2 container
    // 1: bytes an earlier run wrote are kept on its record alone, unread; the file is checked
    // before it counts as installed.
    uint8_t keptUnchecked = 0;
};

// An encoding header handed to the storage to store without waiting: done runs once it is
// stored, on this thread or another. The request, its key and its data stay valid until then.
struct veskEHeaderWrite {
    const veskKey* key = nullptr;
    const void* data = nullptr;
    uint32_t size = 0;
    void (*done)(void* context, veskResult result) = nullptr;
    void* context = nullptr;
    // The storage's own.
    veskResult result = veskSuccess;
    bool stored = false;
    veskEHeaderWrite* next = nullptr;
};

enum veskLooseFileHandleFlags : uint32_t {
    veskLooseFileHandleNone = 0,
    veskLooseFileHandleTemporary = 1,
    veskLooseFileHandleTruncate = 2,
    // The residency handle records nothing while writing: the writer records the file once it is
    // known to be right.
    veskLooseFileHandleUnrecorded = 4,
};

class veskLooseFileHandleBase {
public:
    virtual ~veskLooseFileHandleBase() = default;
    virtual veskResult Write(const void* data, unsigned long long offset, unsigned size) = 0;
    // Room for the next size bytes at the offset inside the handle's own write buffer, so that the
    // caller makes them there instead of copying them in (null: use Write). CommitSpace writes
    // them, as Write would; room left uncommitted is not written.
    virtual unsigned char* WriteSpace(unsigned long long, unsigned) { return nullptr; }
    virtual veskResult CommitSpace(unsigned) { return veskInvalidParameter; }
    virtual veskResult Finalize(veskInstance* instance, veskLooseFileDeleteCallback deleteCallback,
                                void* context) = 0;
    virtual veskResult Cleanup() = 0;
    // Waits for the writes still running; the first failure of any write.
    virtual veskResult Flush() { return veskSuccess; }
    // Calls done once every write issued so far has ended, at once when none runs, and maybe on
    // another thread; Flush then gives their result without waiting. Nothing is written after it.
    virtual void FlushAsync(void (*done)(void* context), void* context) { done(context); }
};

struct veskLooseWriteTracker;

// Contiguous writes are combined into larger ones, and writes run while the next data is prepared
// (a full combined buffer goes to the write as it is, and the handle takes a fresh one):
// a write's result, and the residency it records, come once it is collected (when too many are
// running, on Flush, Finalize or close). A failure is answered by the next Write and by Flush.
class veskLooseFileContainerlessHandle : public veskLooseFileHandleBase {
public:
    veskLooseFileContainerlessHandle() = default;
    ~veskLooseFileContainerlessHandle() override;
    veskLooseFileContainerlessHandle(veskLooseFileContainerlessHandle&& other) noexcept;

    // made: a descriptor of the file made new and empty under its name ahead of this open (-1:
    // none); the handle takes it.
    veskResult Open(aioInstance* aio, const veskInstallFolder* folder, const veskLooseFile* file, uint32_t flags,
                    int made = -1);
    veskResult Write(const void* data, unsigned long long offset, unsigned size) override;
    unsigned char* WriteSpace(unsigned long long offset, unsigned size) override;
    veskResult CommitSpace(unsigned size) override;
    veskResult Finalize(veskInstance* instance, veskLooseFileDeleteCallback deleteCallback, void* context) override;
    veskResult Cleanup() override;
    veskResult Flush() override;
    void FlushAsync(void (*done)(void* context), void* context) override;
    bool IsTemporary() const { return !m_temporaryName.Empty(); }

protected:
    static constexpr uint32_t kMaxWritesInFlight = 16;
    static constexpr uint32_t kCombinedWrite = 524288;
    // Up to this size a write costs less than handing it to an I/O thread and back.
    static constexpr uint32_t kWriteHere = 65536;
    // The writes of a file up to this size are recorded when it is flushed (or their slots are
    // needed); a larger file's as they end.
    static constexpr uint64_t kRecordedAtFlush = 2ull * kCombinedWrite;
    struct PendingWrite {
        aioAsyncOp op;
        unsigned long long offset;
        unsigned size;
    };
    // Collects the oldest writes until at most keep run.
    veskResult Collect(uint32_t keep);
    // buffer: a combined buffer that the write takes and frees when it ends (null: data is copied).
    veskResult Submit(const void* data, unsigned long long offset, unsigned size, unsigned char* buffer = nullptr);
    // A small write made on this thread; it is recorded when collected, as the others are.
    veskResult WriteHere(const void* data, unsigned long long offset, unsigned size, unsigned char* buffer);
    veskResult SubmitCombined();
    // The name below the folder that the writes go to.
    const char* WrittenName() const { return IsTemporary() ? m_temporaryName.CStr() : m_file->path; }
    // The spans of the writes collected together, in the order they were issued.
    virtual veskResult OnWritten(const veskSpan64*, uint32_t) { return veskSuccess; }

    aioInstance* m_aio = nullptr;
    const veskInstallFolder* m_folder = nullptr;
    const veskLooseFile* m_file = nullptr;
    ocString m_temporaryName{g_veskTemporaryMemoryAllocator};
    bool m_pending = false;
    aioFile m_open{};
    PendingWrite m_writes[kMaxWritesInFlight]{};
    uint32_t m_writeCount = 0;
    veskResult m_writeFailure = veskSuccess;
    veskLooseWriteTracker* m_tracker = nullptr;  // the writes whose completion has not run
    unsigned char* m_combined = nullptr;         // kCombinedWrite bytes once needed
    uint32_t m_combinedSize = 0;
    unsigned long long m_combinedOffset = 0;
};

class veskLooseFileResidencyHandle final : public veskLooseFileContainerlessHandle {
public:
    veskLooseFileResidencyHandle() = default;
    ~veskLooseFileResidencyHandle() override { Flush(); }
    veskLooseFileResidencyHandle(veskLooseFileResidencyHandle&& other) noexcept = default;

    veskResult Open(aioInstance* aio, const veskInstallFolder* folder, const veskLooseFile* file,
                    veskResidencyContainer* container, uint32_t flags, int made = -1);
    veskResult Write(const void* data, unsigned long long offset, unsigned size) override;
    unsigned char* WriteSpace(unsigned long long offset, unsigned size) override;
    veskResult Finalize(veskInstance* instance, veskLooseFileDeleteCallback deleteCallback, void* context) override;

private:
    veskResult OnWritten(const veskSpan64* spans, uint32_t count) override;

    veskResidencyContainer* m_container = nullptr;
    bool m_record = true;
    // A file written in place is reserved with the record of its first written bytes, in one change.
    bool m_reserved = true;
};

class veskLooseFileHardlinkHandle final : public veskLooseFileHandleBase {
public:
    veskResult Open(const veskInstallFolder* folder, const veskLooseFile* file, veskHardLinkContainer* container,
                    uint32_t flags);
    veskResult Write(const void* data, unsigned long long offset, unsigned size) override;
    veskResult Finalize(veskInstance* instance, veskLooseFileDeleteCallback deleteCallback, void* context) override;
    veskResult Cleanup() override;

private:
    const veskInstallFolder* m_folder = nullptr;
    const veskLooseFile* m_file = nullptr;
    veskHardLinkContainer* m_container = nullptr;
};

// Holds one handle of any type in place.
class veskLooseFileHandle {
public:
    enum Type : uint8_t { kContainerless = 0, kHardLink = 1, kResidency = 2 };

    veskLooseFileHandle() = default;
    ~veskLooseFileHandle() { Close(); }
    veskLooseFileHandle(const veskLooseFileHandle&) = delete;
    veskLooseFileHandle& operator=(const veskLooseFileHandle&) = delete;
    veskLooseFileHandle(veskLooseFileHandle&& other) noexcept { MoveFrom(other); }
    veskLooseFileHandle& operator=(veskLooseFileHandle&& other) noexcept {
        if (this != &other) {
            Close();
            MoveFrom(other);
        }
        return *this;
    }

    void Close();
    void Initialize(Type type);
    // made: as veskLooseFileContainerlessHandle::Open's; taken (closed when the open fails).
    veskResult OpenContainerlessHandle(aioInstance* aio, const veskInstallFolder* folder, const veskLooseFile* file,
                                       uint32_t flags, int made = -1);
    veskResult OpenResidencyHandle(aioInstance* aio, const veskInstallFolder* folder, const veskLooseFile* file,
                                   veskResidencyContainer* container, uint32_t flags, int made = -1);
    veskResult OpenHardlinkHandle(const veskInstallFolder* folder, const veskLooseFile* file,
                                  veskHardLinkContainer* container, uint32_t flags);
    veskLooseFileHandleBase* Get() const { return m_active; }
    Type GetType() const { return m_type; }

private:
    void MoveFrom(veskLooseFileHandle& other);

    static constexpr size_t kSize = sizeof(veskLooseFileResidencyHandle) > sizeof(veskLooseFileHardlinkHandle)
                                        ? sizeof(veskLooseFileResidencyHandle)
                                        : sizeof(veskLooseFileHardlinkHandle);
    alignas(16) unsigned char m_storage[kSize];
    veskLooseFileHandleBase* m_active = nullptr;
    Type m_type = kResidency;
};

// Relative paths compare and hash ignoring ASCII case.
bool veskRelPathCmp(const char* a, const char* b);
uint32_t veskRelPathHash(const char* path);

// The path is relative to the installation folder and reached as install_path.h says. A folder there
// is a conflict (veskPathConflict): it is the user's, never deleted.
veskResult veskLooseFileRemove(const veskInstallFolder& folder, const char* relative, veskInstance* instance,
                               veskLooseFileDeleteCallback callback, void* context);
// veskNotFound for a missing file and for a link.
veskResult veskLooseFileGetSize64(const veskInstallFolder& folder, const char* relative, unsigned long long& size);
bool veskLooseFileHasTempFilePattern(const char* path);
// Writes ".<name>.0.<pid>.temp" beside the path's folder part; returns the name's length (the buffer
// holds the empty text when it does not fit).
size_t veskLooseFileGenerateTempName(char* out, size_t size, const char* relativePath);
veskResult veskLooseFilePrepareTemporary(const char* const* paths, unsigned count, ocVector<ocString>& names);
veskResult veskLooseFileFinalizeTemporary(const veskInstallFolder& folder, const char* const* relativePaths,
                                          const ocString* temporaryNames, unsigned count, veskInstance* instance,
                                          veskLooseFileDeleteCallback callback, void* context);
// Removes temporary names in the installation folder's tree, walked as install_path.h says (a
// folder not there has none).
veskResult veskLooseFilesRemoveTemporary(const veskInstallFolder& folder);
veskLooseFileStorageKey veskLooseFileGenerateResidencyKey(const veskKey& contentKey, const char* relativePath);
veskResult veskLooseFileCreateEmpty(const veskInstallFolder& folder, const char* relative);
// The same three for a caller with the folder's text alone: each opens the folder for the one call.
veskResult veskLooseFileFinalizeTemporary(const char* installDir, const char* const* relativePaths,
                                          const ocString* temporaryNames, unsigned count, veskInstance* instance,
                                          veskLooseFileDeleteCallback callback, void* context);
veskResult veskLooseFilesRemoveTemporary(const char* dir);
veskResult veskLooseFileCreateEmpty(const char* installDir, const char* relative);
// The resident spans of {0, size}, sorted by offset; returns their count.
uint32_t veskLooseFileGetResidentFileSpans(veskResidencyContainer* container, const veskLooseFileStorageKey& key,
                                           unsigned long long size, ocEmbeddedVector<veskSpan64, 8>& spans);
bool veskSparseFileToggle(aioInstance* aio, aioFile& file, bool on);
veskResult veskTryReadLooseFileEHeader(veskDynamicContainer* headerStore, const veskKey& encodingKey,
                                       veskEncodingHeader*& header);
