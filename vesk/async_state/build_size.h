// The build size estimate: how many bytes the files a tag query selects take, and how many of them
// are already present (stored in the container, or loose in an install directory).
#pragma once

#include <oc/hashmap.h>
#include <oc/string.h>
#include <vesk/build_size_params.h>
#include <vesk/key.h>
#include <vesk/key_hash.h>
#include <vesk/result.h>
#include "async_state/async_state.h"

#include <cstdint>

struct veskInstance;
struct veskInstallManifestEntry;
class veskInstallFolder;

class veskAsyncBuildGetSizeState : public veskAsyncStagedState {
public:
    enum : uint32_t { StageStartReads = 3, StageReading = 4, StageCalculate = 5 };

    veskAsyncBuildGetSizeState(veskInstance* instance, veskAsyncOp op, veskAsyncCallback callback, void* context);
    ~veskAsyncBuildGetSizeState() override;

    // The caller holds the write lock; the result comes through the operation.
    void Start(const veskBuildSizeParams& params);

    void FreeObject() const override { veskAsyncFreeTemporary(this); }
    uint32_t GetStateType() const override { return veskAsyncStateTypeBuildGetSize; }
    void OnCancel() override;
    veskResult ExecuteStage(uint32_t stage, bool& wentAsync) override;
    void OnDone(veskResult result) override;

private:
    struct Read {
        veskAsyncBuildGetSizeState* owner;
        unsigned char* buffer;
        uint32_t size;
        veskAsyncOp op;
    };
    veskResult StartReads();
    veskResult StartRead(Read& read, const struct veskFileInfo& file);
    static void OnReadComplete(void* context, veskInstance* instance, veskAsyncOp op);
    veskResult CalculateSize();
    veskResult IterateInstallManifest();
    veskResult IterateSizeManifest();
    veskResult IterateDownloadManifest();
    static bool OnInstallManifestEntry(void* context, const veskInstallManifestEntry& entry);
    void OnDownloadManifestEntry(const veskKey& eKey, uint64_t size);

    ocString m_tagQuery;
    ocString m_installDirectory;
    veskInstallFolder* m_installFolder = nullptr;  // opened once, for every name's look
    bool m_looseFiles = true;
    uint32_t m_mode = 0;
    veskBuildSizeInfo* m_sizeInfo = nullptr;
    veskBuildSizeIsResidentCallback m_isResident = nullptr;
    void* m_userData = nullptr;
    uint32_t m_pathRoom = 0;  // characters a relative path may have
    Read m_manifest{};
    uint64_t m_containerTotal = 0;
    uint64_t m_containerPresent = 0;
    Read m_install{};
    uint8_t m_installKeySize = 16;
    ocHashSet<veskKey> m_looseKeys;
    uint64_t m_looseTotal = 0;
    uint64_t m_loosePresent = 0;
    veskResult m_failure = veskSuccess;
};

// Starts the estimate for the instance's build; 0 (and a log line) for a null or uninitialised
// instance or a record without sizeInfo.
veskAsyncOp veskBuildGetSizeAsync(veskInstance* instance, const veskBuildSizeParams& params,
                                  veskAsyncCallback callback, void* context);
