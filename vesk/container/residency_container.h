// The two stores in which loose-file storage records which byte ranges of its loose files are
// written: the residency store (an index of keys, sizes and resident spans, no data; the files
// live in the installation folder) and the hard-link store (files kept in a trie-directory
// container, the installation folder holding hard links to them). Both take loose-file storage
// keys and 64-bit sizes; an all-zero key is refused without asking the storage.
#pragma once

#include <oc/file.h>
#include <oc/string.h>
#include <oc/vector.h>
#include <qelt/residency_container.h>
#include <qelt/trie_directory.h>
#include <vesk/key.h>
#include <vesk/result.h>
#include "container/loose_file_key.h"
#include "statsd/metrics.h"

#include <cstdint>

struct veskResidencyContainerParams {
    uint8_t openMode;  // veskDynamicContainerOpenMode
    const char* storageDirectory;
    aioInstance* aio;  // null: the index's write-backs run on the updating thread
};

struct veskHardLinkContainerParams {
    uint8_t openMode;  // veskDynamicContainerOpenMode
    const char* storageDirectory;
    aioInstance* aio;
};

class veskResidencyContainer {
public:
    explicit veskResidencyContainer(veskMetrics& metrics);
    virtual ~veskResidencyContainer();
    veskResidencyContainer(const veskResidencyContainer&) = delete;
    veskResidencyContainer& operator=(const veskResidencyContainer&) = delete;

    veskResult Initialize(const veskResidencyContainerParams& params);
    void Terminate();
    qelResidencyContainer* Storage() const { return m_storage; }

    bool IsFileReserved(const veskLooseFileStorageKey& key);
    veskResult ReserveFile(const veskLooseFileStorageKey& key, uint64_t size, bool markResident);
    // Reserves the file when it is not and records the span as resident, in one change of the index.
    veskResult ReserveFileSpanResident(const veskLooseFileStorageKey& key, uint64_t size, const veskSpan64& span);
    // The same for several spans, all in one change of the index.
    veskResult ReserveFileSpansResident(const veskLooseFileStorageKey& key, uint64_t size, const veskSpan64* spans,
                                        uint32_t count);
    qelResult ReallocFile(const veskLooseFileStorageKey& key, uint64_t size);
    veskResult RemoveFile(const veskLooseFileStorageKey& key);
    bool IsFileResident(const veskLooseFileStorageKey& key);
    bool IsFileSpanResident(const veskLooseFileStorageKey& key, const veskSpan64& span);
    veskResult UpdateResidency(const veskLooseFileStorageKey& key, const veskSpan64& span, bool resident);
    // Marks several spans of a reserved file resident in one change of the index.
    veskResult MarkSpansResident(const veskLooseFileStorageKey& key, const veskSpan64* spans, uint32_t count);
    uint32_t GetResidentFileSpans(const veskLooseFileStorageKey& key, veskSpan64* spans, uint32_t capacity,
                                  const veskSpan64& range);
    uint32_t GetNonResidentFileSpans(const veskLooseFileStorageKey& key, veskSpan64* spans, uint32_t capacity,
                                     const veskSpan64& range);
    veskResult CollectAllKeys(ocVector<veskLooseFileStorageKey>& keys);

private:
    uint32_t Spans(const veskLooseFileStorageKey& key, veskSpan64* spans, uint32_t capacity, const veskSpan64& range,
                   bool resident);

    veskMetrics* m_metrics;
    ocString m_directory;
    qelResidencyContainer* m_storage = nullptr;
    bool m_readOnly = false;
};

class veskHardLinkContainer {
public:
    using VisitFunc = void (*)(void* context, const veskLooseFileStorageKey& key, uint64_t size);

    explicit veskHardLinkContainer(veskMetrics& metrics);
    virtual ~veskHardLinkContainer();
    veskHardLinkContainer(const veskHardLinkContainer&) = delete;
    veskHardLinkContainer& operator=(const veskHardLinkContainer&) = delete;

    veskResult Initialize(const veskHardLinkContainerParams& params);
    void Terminate();
    qelTrieDirectoryContainer* Storage() const { return m_storage; }

    bool IsFileResident(const veskLooseFileStorageKey& key);
    bool IsFileSpanResident(const veskLooseFileStorageKey& key, const veskSpan& span);
    bool IsFileReserved(const veskLooseFileStorageKey& key);
    veskResult UpdateResidency(const veskLooseFileStorageKey& key, const veskSpan& span, bool resident);
    veskResult ReserveFile(const veskLooseFileStorageKey& key, uint64_t size);
    qelResult ReallocFile(const veskLooseFileStorageKey& key, uint64_t size);
    veskResult RemoveFile(const veskLooseFileStorageKey& key);
    veskResult RemoveFiles(const veskLooseFileStorageKey* keys, uint32_t count);
    uint32_t GetResidentFileSpans(const veskLooseFileStorageKey& key, veskSpan* spans, uint32_t capacity,
                                  const veskSpan& range);
    uint32_t GetNonResidentFileSpans(const veskLooseFileStorageKey& key, veskSpan* spans, uint32_t capacity,
                                     const veskSpan& range);
    veskResult ReadFile(const veskLooseFileStorageKey& key, void* buffer, uint64_t offset, uint32_t size);
    veskResult WriteFile(const veskLooseFileStorageKey& key, const void* data, uint64_t offset, uint32_t size);
    static veskResult AreHardLinksSupported(const char* storageDirectory, const char* installDirectory);
    veskResult CreateHardLink(const char* path, const veskLooseFileStorageKey& key);
    bool HardLinkExists(const veskLooseFileStorageKey& key, const char* path);
    veskResult HardLinksExist(const veskLooseFileStorageKey& key, const char* directory, const char** paths,
                              bool* flags, uint32_t count);
    veskResult ScanContainerFiles(VisitFunc visit, void* context);
    veskResult OpenFileForRepair(const veskLooseFileStorageKey& key, ocFile& file);
    veskResult CompactionAsync(const qelTrieDirCompactConfig& config);
    void CompactionCancel();
    veskResult GetCompactionResult();

private:
    uint32_t Spans(const veskLooseFileStorageKey& key, veskSpan* spans, uint32_t capacity, const veskSpan& range,
                   bool resident);

    veskMetrics* m_metrics;
    ocString m_directory;
    qelTrieDirectoryContainer* m_storage = nullptr;
    bool m_readOnly = false;
};
