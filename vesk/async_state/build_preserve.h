// Preserving one build in a preservation set: what the build needs of the stored files (its
// configurations, CDN indexes, selected container files and artifacts, files its download manifest
// does not list, patch sources and patches, installed files), marked by kind.
#pragma once

#include <oc/hashmap.h>
#include <oc/objectpool.h>
#include <oc/string.h>
#include <oc/vector.h>
#include <vesk/config.h>
#include <vesk/file_manifest.h>
#include <vesk/key.h>
#include "async_state/async_state.h"
#include "encoding_table/encoding_table.h"
#include "maintenance/preservation_set.h"
#include "patch/patch_index.h"

#include <cstdint>

struct veskInstallManifestEntry;
class veskDownloadManifestBinaryReader;
class veskInstallManifestBinaryReader;

// The values are single bits, to be joined with a bitwise or: file data with CDN indexes is 0x01 |
// 0x10 = 0x11. A new flag needs the next unused bit, 0x80, or it would switch on an existing
// choice as well.
enum veskBuildPreserveFlag : uint32_t {
    veskBuildPreserveFileData = 0x01,
    veskBuildPreservePatchBaseData = 0x02,
    veskBuildPreserveDarkData = 0x04,
    veskBuildPreserveAllowDownload = 0x08,
    veskBuildPreserveCdnIndices = 0x10,
    veskBuildPreserveBasePatchArtifacts = 0x20,
    veskBuildPreservePatchBaseAsData = 0x40,  // implies 0x02
};

// The texts and the host list are plain pointers that belong to the caller. The state has string
// members of its own for them, because the operation goes on after the starting call has returned.
struct veskBuildPreserveParams {
    veskKey buildConfigKey;  // required
    const char* tagQuery;    // null: the empty query
    uint32_t flags;          // veskBuildPreserveFlag
    veskAsyncCallback callback;
    void* callbackContext;
    veskKey additionalConfigKey;
    // For example, flags 0x11 contain bit 0x10, so this key must be given; flags 0x01 do not, and
    // it may stay empty.
    veskKey cdnConfigKey;  // required with veskBuildPreserveCdnIndices
    const char* cdnPath;
    const char* const* cdnHosts;
    uint32_t cdnHostCount;
    const char* keyStoreKeyName;
};

using veskAsyncBuildPreserveOp = veskAsyncOp;

// Works through its stages by way of ExecuteStage, which reports through wentAsync whether the
// stage left work running. Config and artifact reads each have one stage that starts them and one
// that waits, so the preserving stage comes after every read stage.
class veskAsyncBuildPreservationFilterState : public veskAsyncStagedState {
public:
    // The values give the order of the work and start at 3, as those of the size estimate do. A
    // read stage is followed directly by its wait stage (5 then 6, 7 then 8), so a stage put in
    // between means renumbering the later ones.
    enum : uint32_t {
        StageInitializeBuild = 3,
        StageCdnIndexes = 4,
        StageConfigReads = 5,
        StageConfigWait = 6,
        StageArtifactReads = 7,
        StageArtifactWait = 8,
        StagePreserve = 9,
    };

    veskAsyncBuildPreservationFilterState(veskInstance* instance, veskAsyncOp op, veskAsyncCallback callback,
                                          void* context);
    ~veskAsyncBuildPreservationFilterState() override;

    void StartPreserveBuild(veskBuildPreservationSet* set, const veskBuildPreserveParams& params);

    // The state goes back through the temporary-memory release, so it has to be allocated to
    // match; a plain new would not pair with it.
    void FreeObject() const override { veskAsyncFreeTemporary(this); }
    uint32_t GetStateType() const override { return veskAsyncStateTypeBuildPreservationFilter; }
    void OnCancel() override;
    veskResult ExecuteStage(uint32_t stage, bool& wentAsync) override;
    void OnDone(veskResult result) override;

private:
    // One artifact read. prepare runs before the read (gets the buffer), take after its success
    // (moves the buffer into the state), release frees a buffer still held.
    struct ReadContext;
    using ReadCallback = void (*)(ReadContext& read);
    struct ReadContext {
        // The prepare, take and release functions are static and receive only the read, so this is
        // their way back to the state's members.
        veskAsyncBuildPreservationFilterState* owner = nullptr;
        veskAsyncOp op{};
        veskFileInfo info{};
        // Null while no buffer is held. A take function that moves the buffer into the state must
        // leave null here, or release would free memory the state now owns.
        unsigned char* buffer = nullptr;
        ReadCallback prepare = nullptr;
        ReadCallback take = nullptr;
        ReadCallback release = nullptr;
        uint32_t flags = 0;
        uint8_t cdnLookupType = 0;
    };
    struct FileManifestData {
        ocRefCountPtr<veskFileManifestReader> reader;
        uint32_t decodedSize = 0;
        veskKey encodingKey{};
    };

    bool ValidateAddBuildParams(const veskBuildPreserveParams& params);
    veskResult StartInitializeBuild(bool& wentAsync);
    static void OnCdnIndicesInitialized(void* context, veskInstance* instance, veskAsyncOp op);
    veskResult StartConfigReads(bool& wentAsync);
    static void OnBuildConfigReadComplete(void* context, veskInstance* instance, veskAsyncOp op);
    static void OnCdnConfigReadComplete(void* context, veskInstance* instance, veskAsyncOp op);
    void OnConfigReadComplete();
    veskResult StartArtifactReads(bool& wentAsync);
    // The three functions form a set: release has to give the buffer back in the way prepare
    // obtained it, so a scratch prepare must not be joined with the persistent release.
    ReadContext* AddRead(const veskFileInfo& info, ReadCallback prepare, ReadCallback take, ReadCallback release,
                         uint32_t flags);
    static void PrepareScratchBuffer(ReadContext& read);
    static void PreparePatchManifestBuffer(ReadContext& read);
    static void PrepareFileManifestBuffer(ReadContext& read);
    static void TakeDownloadManifest(ReadContext& read);
    static void TakeInstallManifest(ReadContext& read);
    static void TakePatchManifest(ReadContext& read);
    static void TakeFileManifest(ReadContext& read);
    static void ReleaseScratchBuffer(ReadContext& read);
    static void ReleasePersistentBuffer(ReadContext& read);
    static void ReleaseFileManifestBuffer(ReadContext& read);
    static void OnArtifactReadComplete(void* context, veskInstance* instance, veskAsyncOp op);
    static void OnPatchIndexReadComplete(void* context, veskInstance* instance, veskAsyncOp op);
    static void OnETableReadComplete(void* context, veskInstance* instance, veskAsyncOp op);
    void CompleteArtifactReads();
    void FreeReadContexts();
    veskResult StartPreserveData();
    // The caller owns both readers. haveInstall tells whether the install reader was set up, so
    // look at it before using that reader.
    veskResult InitializeArtifacts(veskDownloadManifestBinaryReader& download, veskInstallManifestBinaryReader& install,
                                   bool& haveInstall);
    void PreserveCdnIndexData();
    void PreserveBasePatchArtifacts();
    veskResult CollectAndPreserveLooseFiles(veskInstallManifestBinaryReader& install);
    static bool OnInstallEntry(void* context, const veskInstallManifestEntry& entry);
    veskResult CollectContainerFiles(veskDownloadManifestBinaryReader& download, ocVector<veskKey>& keys);
    // The vectors run side by side: listed[i] speaks of keys[i]. With three keys there must be
    // three flags, and sorting or removing from one alone would attach flags to the wrong files.
    void PreserveFileData(const ocVector<veskKey>& keys, const ocVector<bool>& listed);
    veskResult PreserveDarkData(veskDownloadManifestBinaryReader& download);
    veskResult PreservePatchBaseData(const ocVector<veskKey>& keys, const ocVector<bool>& listed);
    void Finish();
    // A completion for a child that preserves a build without a container; no stage starts one.
    static void OnContainerlessPreserveComplete(void* context, veskInstance* instance, veskAsyncOp op);
    void Fail(veskResult r);
    // Flags 0x02 alone mark patch sources with the patch base type; with 0x40 set the same files
    // are marked as ordinary data.
    veskBuildPreservationEntryType PatchBaseType() const {
        return m_patchBaseAsData ? veskBuildPreservationEntryTypeData : veskBuildPreservationEntryTypePatchBase;
    }

    // A plain pointer without a reference count, so the set must stay alive for as long as the
    // state uses it.
    veskBuildPreservationSet* m_set = nullptr;
    veskKey m_buildConfigKey{}, m_cdnConfigKey{}, m_additionalConfigKey{};
    ocString m_tagQuery, m_cdnPath, m_keyStoreKeyName;
    ocVector<ocString> m_cdnHosts;
    // The names in the pointer-array form that cdnHosts has. Pointers taken from m_cdnHosts are
    // good only once that vector has stopped growing, since growth can move its strings.
    ocVector<const char*> m_cdnHostNames;
    // Kept apart from the callback and context that the constructor takes for the operation
    // itself.
    veskAsyncCallback m_userCallback = nullptr;
    void* m_userContext = nullptr;
    bool m_allowDownload = false, m_preserveFileData = false, m_preservePatchBaseData = false,
         m_preserveDarkData = false, m_preserveCdnIndices = false, m_preserveBasePatchArtifacts = false,
         m_patchBaseAsData = false;
    veskResult m_failure = veskSuccess;
    // The pool holds the reads and the vector below only their addresses, so adding a read to the
    // vector does not move those already handed out.
    ocObjectPool<ReadContext> m_readContextPool;
    ocVector<ReadContext*> m_readContexts;
    veskAsyncOp m_childOp{}, m_secondChildOp{};
    uint32_t m_pendingCount = 0;
    unsigned char* m_downloadManifestBuffer = nullptr;
    uint32_t m_downloadManifestSize = 0;
    unsigned char* m_installManifestBuffer = nullptr;
    uint32_t m_installManifestSize = 0;
    unsigned char* m_patchManifestBuffer = nullptr;
    veskPatchIndexBinaryReader m_patchIndexReader;
    // The reader above exists from construction on, so this flag, not the reader's presence, tells
    // whether an index was read.
    bool m_patchIndexRead = false;
    veskEncodingTableReader m_encodingTableReader{g_veskTemporaryMemoryAllocator};
    ocHashMap<unsigned char*, FileManifestData> m_fileManifests;
    veskBuildConfig m_buildConfig;
    veskCdnConfig m_cdnConfig;
    uint8_t m_installKeySize = 16;
    veskPreservationKeySet m_looseEKeys, m_looseCKeys, m_dataHeaderKeys, m_patchBaseHeaderKeys, m_installPatchBaseKeys;
    ocVector<veskKey> m_cdnIndexKeys, m_dataKeys, m_patchBaseKeys;
};

// Keep the returned operation together with its set: the three calls below need both.
veskAsyncBuildPreserveOp veskBuildPreserveAsync(veskBuildPreservationSet* set, const veskBuildPreserveParams& params);
bool veskBuildPreserveIsComplete(veskBuildPreservationSet* set, veskAsyncBuildPreserveOp op);
// Blocks until the operation ends. After the set is finalised, the result that finalisation
// collected, once; 3 for an operation never started or collected already.
veskResult veskBuildPreserveGetResult(veskBuildPreservationSet* set, veskAsyncBuildPreserveOp op);
void veskBuildPreserveCancel(veskBuildPreservationSet* set, veskAsyncBuildPreserveOp op);
