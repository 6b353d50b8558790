// The patch index: bsdiff, block-diff and re-encode patch records of the files of a build, keyed by
// the target file's key (first 9 bytes), decoded once from the whole little-endian index.
#pragma once

#include <oc/hashmap.h>
#include <oc/murmur.h>
#include <oc/vector.h>
#include <vesk/bytebuffer.h>
#include <vesk/file_info.h>
#include <vesk/key.h>
#include <vesk/key_hash.h>
#include <vesk/result.h>

#include <cstdint>
#include <cstring>

class veskMetrics;

struct veskFileBlockDiffPatchRecord {
    veskKey baseKey;
    const char* baseESpec;  // left null by the patch index
    uint32_t baseSize;
    veskKey patchKey;
    uint32_t patchDecodedSize;
    uint32_t patchEncodedSize;
    const char* patchESpec;
    uint32_t targetSize;
    uint8_t keySize;
};

struct veskFileReEncodePatchRecord {
    veskKey sourceKey;
    uint32_t sourceSize;
    uint32_t extraSize1;
    uint32_t extraSize2;
    const char* espec;
};

struct veskPatchIndexDataBlock {
    uint32_t blockId;
    uint32_t blockSize;
};

// What the index uses of its surroundings, all optional: whether a file is stored whole, which
// filters the binary-diff and block-diff records, and the metrics that count unknown blocks.
struct veskPatchIndexServices {
    bool (*isFileResident)(void* context, const veskKey& eKey);
    void* residencyContext;
    veskMetrics* metrics;
};

struct veskPatchIndexParams {
    veskPatchIndexServices services;
    const void* data;
    uint32_t size;
    uint8_t filter;
};


class veskPatchIndexBinaryReader : private veskBufferReader {
public:
    veskPatchIndexBinaryReader();
    ~veskPatchIndexBinaryReader();
    veskPatchIndexBinaryReader(const veskPatchIndexBinaryReader&) = delete;
    veskPatchIndexBinaryReader& operator=(const veskPatchIndexBinaryReader&) = delete;

    // 0, or 8 for a defect; then the reader is left empty.
    veskResult Initialize(const veskPatchIndexParams& params);
    void Cleanup();

    const veskFileBsDiffPatchRecord* FindBSDiffRecord(const veskKey& targetKey) const;
    const veskFileBlockDiffPatchRecord* FindBlockDiffRecord(const veskKey& targetKey) const;
    const veskFileReEncodePatchRecord* FindReEncodeRecord(const veskKey& targetKey) const;
    bool ShouldFilterBlockDiffPatch(const veskKey& targetKey, const veskFileBlockDiffPatchRecord& record) const;
    static void SortBlocksByReadPriority(ocVector<veskPatchIndexDataBlock>& descriptors);

    uint32_t GetBSDiffRecordCount() const { return m_bsDiff.Size(); }
    uint32_t GetBlockDiffRecordCount() const { return m_blockDiff.Size(); }
    uint32_t GetReEncodeRecordCount() const { return m_reEncode.Size(); }
    uint8_t GetBSDiffKeySize() const { return m_bsDiffKeySize; }
    uint8_t GetBlockDiffKeySize() const { return m_blockDiffKeySize; }
    uint8_t GetReEncodeKeySize() const { return m_reEncodeKeySize; }
    const veskKey& GetExtraHeaderKey() const { return m_extraKey; }

private:
    struct Block {
        uint32_t offset;  // from the header size
        uint32_t size;
    };
    using BsDiffMap = ocHashMap<veskKey, veskFileBsDiffPatchRecord, veskKey9Hash, veskKey9Equal>;
    using BlockDiffMap = ocHashMap<veskKey, veskFileBlockDiffPatchRecord, veskKey9Hash, veskKey9Equal>;
    using ReEncodeMap = ocHashMap<veskKey, veskFileReEncodePatchRecord, veskKey9Hash, veskKey9Equal>;

    veskResult ReadBlock(uint32_t id, const unsigned char* block, uint32_t size);
    veskResult ReadBsDiff(uint32_t version, const unsigned char* block, uint32_t size);
    veskResult ReadReEncode(uint32_t version, const unsigned char* block, uint32_t size);
    veskResult ReadBlockDiff(uint32_t id, uint32_t version, const unsigned char* block, uint32_t size);
    void ReportUnknownBlock(uint32_t id, bool error) const;
    bool IsResident(const veskKey& key) const;
    bool CanFilter() const;

    veskPatchIndexServices m_services{};
    bool m_filter = true;
    uint32_t m_headerSize = 0;
    uint32_t m_headerWord1 = 0;
    uint32_t m_headerWord2 = 0;
    veskKey m_extraKey{};
    ocVector<char> m_extraText;
    ocVector<char> m_especs;  // the id 1 table, as a NUL-terminated copy
    ocVector<veskPatchIndexDataBlock> m_descriptors;
    ocHashMap<uint32_t, Block> m_blockOffsets;
    uint8_t m_blockDiffKeySize = 0;
    bool m_blockDiffKeySet = false;
    ocVector<char> m_blockDiffESpecsV1;
    ocVector<char> m_blockDiffESpecs;
    BlockDiffMap m_blockDiff;
    uint8_t m_bsDiffKeySize = 0;
    BsDiffMap m_bsDiff;
    uint8_t m_reEncodeKeySize = 0;
    ReEncodeMap m_reEncode;
};
