// The read-only container over the storage library's static containers: prebuilt archives whose
// file locations follow from the bits of each key, with residency kept per chunk.
#pragma once

#include <qelt/static_container.h>
#include "container/container.h"

#include <cstdint>

// No field has a default, so the caller must set each one or value-initialize the struct.
struct veskStaticContainerParams {
    const char* storageDirectory;
    // Read only when layoutCount is not 0, as is layouts.
    uint8_t selectorBits;
    const qelStaticKeyBitLayout* layouts;
    uint32_t layoutCount;  // 0: the default layout
    uint32_t maxOpenArchives;
    uint32_t cachedBufferCount;
    uint32_t cachedBufferSize;  // 0: 65536
    bool useOsCache;
    aioInstance* aio;
    qelStaticPathFunc archivePath;
    void* archivePathContext;
};

// Writing, reserving and removing are refused with veskNotSupported, leaving chunk residency as
// the one thing callers can change after Initialize. The refusals are immediate and touch neither
// the storage nor the arguments.
class veskStaticContainer final : public veskContainer {
public:
    explicit veskStaticContainer(const veskContainerServices& services) : veskContainer(services) {}
    ~veskStaticContainer() override;

    veskResult Initialize(const veskStaticContainerParams& params);
    qelStaticContainer* Storage() const { return m_storage; }

    veskContainerType GetType() override { return veskContainerTypeStatic; }
    void Terminate() override;
    uint32_t GetEKeyHashDataLength() override { return 9; }
    bool SupportsWrites() const override { return false; }
    bool IsFileResident(const veskKey& key) override;
    // The span is ignored because residency is kept per chunk: 10 bytes of a file get the same
    // answer as the whole file.
    bool IsFileSpanResident(const veskKey& key, const veskSpan&) override { return IsFileResident(key); }
    // The 0 here and in the next method means that spans are not tracked, not that nothing is
    // resident or nothing is missing. The spans array is left unwritten; ask IsFileResident
    // instead.
    uint32_t GetResidentFileSpans(const veskKey&, veskSpan*, uint32_t, const veskSpan&) override { return 0; }
    uint32_t GetNonResidentFileSpans(const veskKey&, veskSpan*, uint32_t, const veskSpan&) override { return 0; }
    veskResult GetFileAddress(const veskKey& key, veskFileAddress& address) override;
    // Size is still set to 0, so a caller that overlooks the result does not read an uninitialized
    // value.
    veskResult GetFileSize(const veskKey&, uint32_t& size) override {
        size = 0;
        return veskNotSupported;
    }
    veskResult GetFilesContainerState(const veskKey* keys, uint32_t count, veskFileMetaData* files) override;
    veskResult ReadFile(const veskKey& key, void* buffer, uint64_t offset, uint32_t size) override;
    veskResult ReadFileAsync(const veskKey& key, void* buffer, uint64_t offset, uint32_t size,
                             veskContainerAsyncState* state, bool& wouldBlock, bool direct) override;
    // Hands the result straight back, as this container keeps no per-read state to settle once a
    // read has ended.
    veskResult ReadFileAsyncEnd(veskResult result, const veskKey&, uint64_t, uint64_t) override { return result; }
    veskResult WriteFile(const veskKey&, const void*, uint64_t, uint32_t) override { return veskNotSupported; }
    // The state's completion is never called, so a caller must take the refusal from the return
    // value and not wait.
    veskResult WriteFileAsync(const veskKey&, const void*, uint64_t, uint32_t, veskContainerAsyncState*) override {
        return veskNotSupported;
    }
    veskResult WriteFileAsyncEnd(veskResult result, const veskKey&) override { return result; }
    veskResult WriteContingentSpan(const veskKey&, const void*, uint64_t, uint32_t) override {
        return veskNotSupported;
    }
    veskResult MarkContingentSpanReady(const veskKey&, uint64_t, uint32_t) override { return veskNotSupported; }
    veskResult WriteFileHandle(qelDynamicWriteHandle&, const void*, uint64_t, uint32_t) override {
        return veskNotSupported;
    }
    veskResult CompleteFileHandle(qelDynamicWriteHandle&, uint64_t, uint32_t) override { return veskNotSupported; }
    veskResult ReserveFile(const veskKey&, uint32_t) override { return veskNotSupported; }
    // Neither callback is invoked.
    veskResult ReserveFiles(uint32_t, ReserveNextFunc, ReservedFunc, void*) override { return veskNotSupported; }
    veskResult ReserveAndWriteFile(const veskKey&, const void*, uint32_t) override { return veskNotSupported; }
    veskResult RemoveFile(const veskKey&) override { return veskNotSupported; }
    veskResult RemoveFiles(const veskKey*, uint32_t) override { return veskNotSupported; }
    veskResult RemoveFileSpan(const veskKey&, uint64_t, uint32_t) override { return veskNotSupported; }
    // Affects every file whose address lies in the chunk, since IsFileResident and
    // GetFilesContainerState have no finer record.
    veskResult MarkChunkResident(uint64_t chunk) override;
    bool IsChunkResident(uint64_t chunk) override;
    veskResult OptimizeMetadata() override { return veskNotSupported; }
    // The visitor is never called, so keys have to come from elsewhere.
    veskResult ScanContainerFiles(VisitFunc, void*) override { return veskNotSupported; }

private:
    // Static so that it can be passed to the storage as a plain function pointer; the read's state
    // travels in context.
    static void OnReadComplete(void* context, void* storage, qelAsyncOp token);

    // Null until Initialize opens it, which lets Terminate and the destructor run on a container
    // that was never opened.
    qelStaticContainer* m_storage = nullptr;
};
