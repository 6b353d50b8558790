// The loose files of one build update: where their residency is kept, the handles that write them
// and the store of their encoding headers.
#pragma once

#include <vesk/loose_file.h>

#include <cstdint>

// Holds the residency record of one set of loose files, plus a separate store for their encoding
// headers. Initialize ties the storage to an instance and one of the three kinds below and comes
// before the file and header calls. File calls name their target by storage key, while the header
// calls take a plain veskKey. The destructor runs Terminate.
enum veskLooseFileStorageType : uint32_t {
    veskLooseFileStorageContainerless = 0,
    veskLooseFileStorageHardLink = 1,
    veskLooseFileStorageResidency = 2,
};

class veskLooseFileStorage {
public:
    veskLooseFileStorage() = default;
    // Terminate therefore also runs on an object that was never initialized, and again after an
    // explicit call, so it has to cope with null members and with being repeated.
    ~veskLooseFileStorage() { Terminate(); }
    // A copy would hold the same container pointers and run Terminate on them a second time.
    veskLooseFileStorage(const veskLooseFileStorage&) = delete;
    veskLooseFileStorage& operator=(const veskLooseFileStorage&) = delete;

    // openMode: veskDynamicContainerOpenMode (1: read-only, no folders made).
    veskResult Initialize(veskInstance* instance, const char* product, const char* installSourceDir,
                          const char* installDir, uint8_t openMode, veskLooseFileStorageType type,
                          veskLooseFileDeleteCallback deleteCallback, void* deleteContext);
    void Terminate();

    veskLooseFileStorageType GetType() const { return m_type; }
    veskInstance* GetInstance() const { return m_instance; }
    const char* GetInstallDir() const { return m_installDir; }

    veskResult OpenFile(veskLooseFileHandle& handle, const veskLooseFile* file, uint32_t flags);
    bool IsFileReserved(const veskLooseFileStorageKey& key);
    veskResult ReserveFile(const veskLooseFileStorageKey& key, uint64_t size, bool resident);
    bool IsFileResident(const veskLooseFileStorageKey& key);
    veskResult UpdateResidency(const veskLooseFileStorageKey& key, const veskSpan& span, bool resident);
    veskResult RemoveFile(const veskLooseFileStorageKey& key);
    // The count of spans in the range; at most capacity of them are written.
    uint32_t GetResidentFileSpans(const veskLooseFileStorageKey& key, veskSpan* spans, uint32_t capacity,
                                  const veskSpan& range);
    // The returned count can exceed capacity, so limit it before walking the array: with five
    // spans and capacity 3, the result is 5 and three entries are written.
    uint32_t GetNonResidentFileSpans(const veskLooseFileStorageKey& key, veskSpan* spans, uint32_t capacity,
                                     const veskSpan& range);
    // Null until a residency container has been opened; test it before use.
    veskResidencyContainer* GetResidencyContainer() const { return m_residency; }

    veskResult ReserveEHeader(const veskKey& key, uint32_t size);
    veskResult ReserveAndWriteEHeader(const veskKey& key, const void* data, uint32_t size);
    veskResult WriteEHeader(const veskKey& key, const void* data, uint32_t size);
    veskResult GetEHeaderSize(const veskKey& key, uint32_t& size);
    veskResult ReadEHeader(const veskKey& key, void* buffer, uint32_t size);
    veskResult RemoveEHeader(const veskKey& key);
    bool IsEHeaderResident(const veskKey& key);
    veskDynamicContainer* GetEHeaderStore() const { return m_headerStore; }

private:
    veskResult OpenHeaderStore();
    veskResult OpenResidency(const char* product);
    // Takes the arguments of the two public span queries, with resident choosing which kind of
    // span is reported.
    uint32_t Spans(const veskLooseFileStorageKey& key, veskSpan* spans, uint32_t capacity, const veskSpan& range,
                   bool resident);

    veskInstance* m_instance = nullptr;
    // Plain pointers free nothing by themselves, so whatever this object owns through them must be
    // released in Terminate.
    const char* m_installSourceDir = nullptr;
    const char* m_installDir = nullptr;
    uint8_t m_openMode = 0;
    veskDynamicContainer* m_headerStore = nullptr;
    veskLooseFileStorageType m_type = veskLooseFileStorageContainerless;
    veskResidencyContainer* m_residency = nullptr;
    veskHardLinkContainer* m_hardLinks = nullptr;
    veskLooseFileDeleteCallback m_deleteCallback = nullptr;
    void* m_deleteContext = nullptr;
};
