// Files stored as patches: the metadata layer that reads a patch file's header and moves the file
// onto the delta stack, and the delta layer that serves the patched file, applying the chain of
// patches from the deepest source up, each step checked by MD5. Also the per-file signatures that
// the checksum layer verifies.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "Ostrel/Digest.h"
#include "Ostrel/Patch.h"
#include "Ostrel/Strova.h"

namespace Ostrel::Strova {
using PatchCompleteCallback = void (*)(const void* data, uint64_t size, HSFILERecord* file,
                                       const Ostrel::Util::Digest<16>& patchedMD5);
}

namespace System_Strova {

struct DeltaData {
    using ApplyFunction = bool (*)(const void* patch, uint32_t patchSize, void* destination, uint32_t destinationSize,
                                   const void* source, uint32_t sourceSize, uint32_t flags);

    DeltaData() = default;
    ~DeltaData();
    DeltaData(const DeltaData&) = delete;
    DeltaData& operator=(const DeltaData&) = delete;

    uint32_t m_deltaSize = 0;
    uint64_t patchedSize = 0;
    uint8_t writeStarted = 0;
    uint8_t* applied = nullptr;
    uint64_t appliedSize = 0;
    SvaHandleRecord* record = nullptr;
    HSFILERecord* source = nullptr;
    int64_t dataPosition = -1;
    uint32_t ptchSourceSize = 0;
    uint32_t ptchPatchedSize = 0;
    uint8_t sourceMD5[16] = {};
    uint8_t patchedMD5[16] = {};
    uint8_t patchMD5[16] = {};
    bool md5sFound = false;
    uint64_t reserved = 0;  // bytes taken at the archive's end for a new patch file
    uint64_t written = 0;   // end of the patch data written so far

    // The layer arguments are this file's delta layer: reads pass to the layers below it.
    bool InitMd5s(Svasystem* layer);
    bool OpenSrcFile();
    bool InitSrcFile();
    bool ReadInit(Svasystem* layer, bool initialiseChain);
    bool Read(Svasystem* layer, SvaParams* params);
    bool ReadFromBuffer(void* destination, int64_t position, int32_t count);
    bool PatchIntoAppliedBuffer(Svasystem* layer);
    bool PatchIntoBuffer(Svasystem* layer, void* destination);
    // beforeApply, when given, runs once the patch data is read and checked and must be true for the
    // patch to be applied (the source's own check may still be running then).
    bool PatchLevel(Svasystem* layer, void* output, const void* input, uint64_t inputSize,
                    const std::function<bool()>& beforeApply = {});
    bool ReadSource(void* buffer, uint64_t length);
    // The rest of ReadSource after a failed read or check: report, repair, read and check again.
    bool RepairSource(void* buffer, uint64_t length);
    bool VerifyMd5(const void* data, uint64_t length, int which) const;
    void AddPatchesToApply(std::vector<DeltaData*>& list);
    bool NeedToReallocSectorTable(uint32_t sectorSize) const;
    bool AdjustHandleBlockEntry();
    void UpdateOffset();
    // Writing: the leading chunks of the first write give the sizes and MD5s, then space is reserved.
    bool ProcessPatchHeader(const void* bytes, int32_t count);
    bool WriteInit(int32_t count);
    // At close: the header in front of the written patch data and the entry of a patch file.
    bool FinishWrite();

    static ApplyFunction ApplyPatch;
    static Ostrel::Strova::PatchCompleteCallback s_onPatchCompletion;
};

inline DeltaData* GetDeltaData(SvaHandleRecord* record) { return static_cast<DeltaData*>(record->deltaData); }

// Reads the patch metadata header of a file on the metadata stack and reopens it on the delta stack;
// true at once when the header was already consumed.
bool ReadAndInitializeMetadata(SvaHandleRecord* record);
bool InitializeDeltaData(SvaHandleRecord* record, const SvaDeltaMetadata* header);
bool ReleaseDeltaData(SvaHandleRecord* record);
// The delta layer of a record's stack, or null when it has none.
Svasystem* FindDeltaLayer(Svasystem* stack);
// The record of a patch file's open source; null for a file that is no patch or whose source is not open.
SvaHandleRecord* DeltaSourceRecord(SvaHandleRecord* record);

}  // namespace System_Strova

namespace Ostrel::Strova {
void SetPatchCompleteCallback(PatchCompleteCallback callback);
// The source and patched MD5s of an open patch file; false for a file that is no patch.
bool GetPatchChainInfo(HSFILERecord* file, Ostrel::Util::Digest<16>* sourceMD5, Ostrel::Util::Digest<16>* patchedMD5);
// Attaches the MD5 a file must have to the file the name finds across the open archives, and marks
// its entry for a check on its first full read.
bool SetFileSignature(const char* name, const Ostrel::Util::Digest<16>& md5);
// Whether the file the name finds still awaits that check.
bool IsFileSignatureChecked(const char* name);
}  // namespace Ostrel::Strova
