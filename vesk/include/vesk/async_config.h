// Loading one configuration file of a build by its key: from the storage directory's "config"
// folder, else downloaded from the CDN, checked against its MD5 key, parsed and stored.
#pragma once

#include <aio/aio.h>
#include <oc/string.h>
#include <oc/vector.h>
#include <vesk/async_state.h>
#include <vesk/config.h>

#include <cstdint>

// A configuration is a few kilobytes; a stored or downloaded one larger than this is not one.
constexpr uint32_t kVeskConfigMaxFileSize = 16u << 20;

// Bits of the read flags the configuration load looks at.
enum : uint32_t { veskConfigReadLocalOnly = 0x10 };

class veskAsyncConfigInitializeState : public veskAsyncStagedState {
public:
    enum Kind : uint32_t { KindBuild = 0, KindCdn = 1, KindPatch = 2, KindKeyring = 3 };
    enum : uint32_t {
        StageRead = 3,
        StageReadRunning = 4,
        StageDownload = 5,
        StageDownloadRunning = 6,
        StageWrite = 7,
        StageWriteRunning = 8,
    };

    veskAsyncConfigInitializeState(veskInstance* instance, veskAsyncOp op, veskAsyncCallback callback,
                                   void* context);
    ~veskAsyncConfigInitializeState() override = default;

    // Each resets the target and starts; the caller holds the write lock.
    void Start(const char* storageDirectory, const veskKey& key, veskBuildConfig* target, bool store,
               uint32_t readFlags);
    void Start(const char* storageDirectory, const veskKey& key, veskCdnConfig* target, bool store,
               uint32_t readFlags);
    void Start(const char* storageDirectory, const veskKey& key, veskPatchConfig* target, bool store,
               uint32_t readFlags);
    void Start(const char* storageDirectory, const veskKey& key, veskKeyringConfig* target, bool store,
               uint32_t readFlags);
    // A build configuration from a path (relative to the directory), never downloaded or stored.
    void StartStaticBuildConfig(const char* storageDirectory, const char* path, const veskKey& key,
                                veskBuildConfig* target);

    void FreeObject() const override { veskAsyncFreeTemporary(this); }
    uint32_t GetStateType() const override { return veskAsyncStateTypeConfigInitialize; }
    veskResult ExecuteStage(uint32_t stage, bool& wentAsync) override;
    void OnDone(veskResult result) override;
    void OnCancel() override;

    const char* Path() const { return m_path.CStr(); }

private:
    void NonStaticSharedStart(const char* storageDirectory, const veskKey& key, bool store, uint32_t readFlags);
    veskResult StartRead(bool& wentAsync);
    veskResult StartDownload();
    veskResult StartWrite(bool& wentAsync);
    static void OnReadComplete(void* context, aioInstance* aio, aioAsyncOp op);
    static void OnWriteComplete(void* context, aioInstance* aio, aioAsyncOp op);
    static bool OnDownloadContent(void* context, uint32_t node, void* data, uint32_t size, uint32_t offset);
    static void OnDownloadComplete(void* context, veskInstance* instance, veskAsyncOp child);
    bool InitializeConfigFromBuffer();
    void ResetTarget();
    void RemoveTemporary();

    Kind m_kind = KindBuild;
    void* m_target = nullptr;
    ocString m_path;
    ocString m_tempPath;
    veskKey m_key{};
    bool m_store = true;
    bool m_downloadAllowed = true;
    bool m_static = false;  // read from a caller's path
    aioFile m_file;
    ocVector<unsigned char> m_buffer;
    aioAsyncOp m_pendingFileOp = 0;
    uint32_t m_retriesLeft = 3;
    veskAsyncOp m_downloadChild{0};
    bool m_dataError = false;
    bool m_tooLarge = false;  // the download in flight ran past the ceiling
    uint32_t m_nodeId = 0xFFFFFFFFu;
};
