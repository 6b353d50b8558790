// Error handlers of stored files: the stand-alone repair handler that records bad sectors, the
// repair-on-demand handler that marks damaged ranges of a streamed archive remote and reads them
// again, the repair log and the process-wide repair report callbacks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Ostrel/Strova.h"

namespace Ostrel::Strova {

class SvaStandaloneRepairErrorHandler : public SvaErrorHandler {
public:
    bool HandleDecompressSectorError(uint32_t sector) override;
    bool GetBadSectorList(std::vector<uint32_t>& out) override;

    std::vector<uint32_t> badSectors;
};

class SvaRepairOnDemandErrorHandler : public SvaErrorHandler {
public:
    bool HandleInitSectorTableError(SvaHandleRecord* record, void* buffer, int64_t position, uint32_t length) override;
    bool HandleMD5BlockError(SvaHandleRecord* record, void* data, int64_t listPosition, uint32_t block,
                             int32_t chunkSize, uint32_t amount, void* md5) override;
    bool HandleNonStreamableFileError(SvaHandleRecord* record, void* buffer, int64_t position,
                                      uint32_t length) override;
};

constexpr uint32_t k_errorHandlerRoom = static_cast<uint32_t>(
    ((sizeof(SvaStandaloneRepairErrorHandler) > sizeof(SvaRepairOnDemandErrorHandler)
          ? sizeof(SvaStandaloneRepairErrorHandler)
          : sizeof(SvaRepairOnDemandErrorHandler)) +
     15) &
    ~size_t(15));

// Pushes "'<operation>' error handler disabled for '<file>'." (104).
void gDefaultErrorHandler(SvaHandleRecord* record, const char* operation);
bool MarkOffsetRemote(SvaHandleRecord* record, int64_t position, uint32_t length);
bool RepairCacheFile(SvaHandleRecord* record, void* buffer, int64_t position, uint32_t length);
std::string GetNameWithArchive(const SvaHandleRecord* record);
std::string GetNameWithArchive(const HSFILERecord& file);

}  // namespace Ostrel::Strova

namespace Ostrel::Repair {

using StartCallback = void (*)(const char* name, int64_t position, uint32_t length);
using FailCallback = void (*)(const char* name, int64_t position, uint32_t length, const char* reason);
using SuccessCallback = void (*)(const char* name, int64_t position, uint32_t length);

void SetRepairReportCallbacks(StartCallback start, FailCallback fail, SuccessCallback success);
void LogDetectedError(const char* name, int64_t position, uint32_t length);
void LogFail(const char* name, int64_t position, uint32_t length, const char* reason);
void LogSuccess(const char* name, int64_t position, uint32_t length);
// One line to "Logs/repair-on-demand.log".
void LogRepair(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace Ostrel::Repair
