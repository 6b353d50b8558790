// A container that keeps every file in memory: its bytes and a residency bitmap of one bit per
// byte (the first byte is the most significant bit of the first bitmap byte). Nothing reaches the
// disk; every operation completes on the caller's thread. One caller at a time.
#pragma once

#include <oc/hashmap.h>
#include <vesk/memory.h>
#include "container/container.h"

#include <cstdint>

struct veskMemoryContainerKeyHash {
    uint32_t operator()(const veskKey& key) const;
};

class veskMemoryContainer : public veskContainer {
public:
    struct File {
        File() = default;
        File(File&& other) noexcept;
        File& operator=(File&& other) noexcept;
        File(const File&) = delete;
        File& operator=(const File&) = delete;
        ~File() { Free(); }
        void Free();

        uint32_t size = 0;
        unsigned char* data = nullptr;       // size bytes, then the bitmap; null for size 0
        unsigned char* residency = nullptr;  // data + size
    };

    veskMemoryContainer();
    ~veskMemoryContainer() override;

    uint32_t GetFileCount() const { return m_files.Size(); }

    veskContainerType GetType() override { return veskContainerTypeMemory; }
    void Terminate() override;
    uint32_t GetEKeyHashDataLength() override { return 16; }
    bool SupportsWrites() const override { return true; }
    bool IsFileResident(const veskKey& key) override;
    bool IsFileSpanResident(const veskKey& key, const veskSpan& span) override;
    uint32_t GetResidentFileSpans(const veskKey& key, veskSpan* spans, uint32_t capacity,
                                  const veskSpan& range) override;
    uint32_t GetNonResidentFileSpans(const veskKey& key, veskSpan* spans, uint32_t capacity,
                                     const veskSpan& range) override;
    veskResult GetFileAddress(const veskKey& key, veskFileAddress& address) override;
    veskResult GetFileSize(const veskKey& key, uint32_t& size) override;
    veskResult GetFilesContainerState(const veskKey* keys, uint32_t count, veskFileMetaData* files) override;
    veskResult ReadFile(const veskKey& key, void* buffer, uint64_t offset, uint32_t size) override;
    veskResult ReadFileAsync(const veskKey& key, void* buffer, uint64_t offset, uint32_t size,
                             veskContainerAsyncState* state, bool& wouldBlock, bool direct) override;
    veskResult ReadFileAsyncEnd(veskResult result, const veskKey&, uint64_t, uint64_t) override { return result; }
    veskResult WriteFile(const veskKey& key, const void* data, uint64_t offset, uint32_t size) override;
    veskResult WriteFileAsync(const veskKey& key, const void* data, uint64_t offset, uint32_t size,
                              veskContainerAsyncState* state) override;
    veskResult WriteFileAsyncEnd(veskResult result, const veskKey&) override { return result; }
    veskResult WriteContingentSpan(const veskKey& key, const void* data, uint64_t offset, uint32_t size) override {
        return WriteFile(key, data, offset, size);
    }
    veskResult MarkContingentSpanReady(const veskKey&, uint64_t, uint32_t) override { return veskSuccess; }
    veskResult WriteFileHandle(qelDynamicWriteHandle&, const void*, uint64_t, uint32_t) override {
        return veskNotSupported;
    }
    veskResult CompleteFileHandle(qelDynamicWriteHandle&, uint64_t, uint32_t) override { return veskNotSupported; }
    veskResult ReserveFile(const veskKey& key, uint32_t size) override;
    veskResult ReserveFiles(uint32_t, ReserveNextFunc, ReservedFunc, void*) override { return veskNotSupported; }
    veskResult ReserveAndWriteFile(const veskKey& key, const void* data, uint32_t size) override;
    veskResult RemoveFile(const veskKey& key) override;
    veskResult RemoveFiles(const veskKey* keys, uint32_t count) override;
    veskResult RemoveFileSpan(const veskKey& key, uint64_t offset, uint32_t size) override;
    veskResult MarkChunkResident(uint64_t) override { return veskNotSupported; }
    bool IsChunkResident(uint64_t) override { return false; }
    veskResult OptimizeMetadata() override { return veskNotSupported; }
    veskResult ScanContainerFiles(VisitFunc, void*) override { return veskNotSupported; }

private:
    File* Find(const veskKey& key) const;
    // Makes the key's file size bytes long and wholly non-resident unless it already is that long.
    File& Reserve(const veskKey& key, uint32_t size);
    uint32_t Runs(const veskKey& key, veskSpan* spans, uint32_t capacity, const veskSpan& range, bool resident);

    ocHashMap<veskKey, File, veskMemoryContainerKeyHash> m_files;
};

// Runs of bits of one kind in an MSB-first bitmap, for the memory container and its benchmark:
// the first position at or after from, before end, whose bit equals set; end when there is none.
uint64_t veskBitmapFind(const unsigned char* bitmap, uint64_t from, uint64_t end, bool set);
