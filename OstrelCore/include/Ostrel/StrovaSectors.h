// The bottom of a stored file's I/O stack: the plain reader of files stored as they are, and the
// sectored reader that deciphers, checks and decompresses sectors through the sector offset table.
#pragma once

#include <cstdint>

#include "Ostrel/Lock.h"
#include "Ostrel/Strova.h"

namespace System_Strova {

class StrovaReadHandler : public IOHandler {
public:
    StrovaReadHandler(SvaHandleRecord* record, SvaHandleRecord* archiveFile, int64_t baseOffset);
    bool ReadData(void* buffer, int64_t offset, int32_t* count) override;
    bool WriteData(const void* data, int64_t offset, int32_t count) override;
    int32_t TrimRead(int32_t count, const System_SFile::BLOCKENTRY& block, int64_t position) override;
    virtual bool PerformRead(void* buffer, int64_t offset, int32_t* count);

protected:
    // Whether the archive's own file is served by the streaming layer.
    bool ArchiveIsStreamed() const;
};

class SectorReadHandler : public StrovaReadHandler {
public:
    // tableBuffer: room for n + 2 entries reserved after the handle record, or null to allocate the
    // table on the first read.
    SectorReadHandler(SvaHandleRecord* record, SvaHandleRecord* archiveFile, int64_t baseOffset,
                      uint32_t* tableBuffer);
    ~SectorReadHandler() override;
    SectorReadHandler(const SectorReadHandler&) = delete;
    SectorReadHandler& operator=(const SectorReadHandler&) = delete;

    bool ReadData(void* buffer, int64_t offset, int32_t* count) override;
    bool InitializeAndRead(void* buffer, int64_t offset, int32_t* count) override;
    bool GetPhysicalAddressSpan(int64_t* start, int32_t* length, bool checkLocality) override;
    int32_t TrimRead(int32_t count, const System_SFile::BLOCKENTRY& block, int64_t position) override;

    bool InitializeTables(bool checkLocality);
    bool InitializeSectorTable();
    bool ValidateSectorTable();
    bool InitializeChecksumTable();
    bool ReadAndDecompressData(uint8_t* destination, uint32_t offset, uint32_t length);
    bool ProcessSectors(uint8_t* source, uint8_t* destination);
    bool UnalignedRead(uint8_t* destination, uint32_t offset, uint32_t length);
    bool IsAlignedRead(uint32_t offset, uint32_t length) const;
    uint32_t GetUncompressedSectorSize(uint32_t sector) const;
    bool TransformSector(uint8_t* source, uint8_t* destination, uint32_t stored, uint32_t expected, uint32_t sector);

    uint32_t sectorSize = 0;
    uint32_t fileKey = 0;
    uint32_t sectorCount = 0;
    uint32_t* sectorTable = nullptr;
    uint32_t* checksumTable = nullptr;
    uint32_t firstSector = 0;
    uint32_t lastSector = 0;
    bool enciphered = false;
    bool imploded = false;

private:
    void CheckOneUnit();
    void ReportEntry(const char* format, const char* operation, uint32_t a, uint32_t b, uint32_t c, int32_t code);

    uint32_t m_oneUnit[3] = {};
    bool m_ownsTable = false;
    bool m_unitRefused = false;
    bool m_unitChecked = true;
    bool m_initialised = false;
    uint8_t* m_cache = nullptr;
    int64_t m_cachedSector = -1;
    uint8_t* m_scratch = nullptr;
    Ostrel::Lock::Mutex m_mutex;
};

// The room the strova layer reserves for the largest handler.
// (room for the writers' state too).
constexpr uint32_t k_handlerRoom = static_cast<uint32_t>((sizeof(SectorReadHandler) + 96 + 15) & ~size_t(15));

}  // namespace System_Strova
