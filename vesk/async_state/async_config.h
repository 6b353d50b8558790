// Loading one configuration file of a build by its key: from the storage directory's "config"
// folder, else downloaded from the CDN, checked against its MD5 key, parsed and stored.
#pragma once

#include <aio/aio.h>
#include <oc/string.h>
#include <oc/vector.h>
#include "async_state/async_state.h"
#include "async_state/async_stored_copy.h"

#include <cstdint>

struct veskBuildConfig;
struct veskCdnConfig;
struct veskPatchConfig;
struct veskKeyringConfig;

// A configuration is a few kilobytes; a stored or downloaded one larger than this is not one.
constexpr uint32_t kVeskConfigMaxFileSize = 16u << 20;

// Bits of the read flags the configuration load looks at.
enum : uint32_t { veskConfigReadLocalOnly = 0x10 };

class veskAsyncConfigInitializeState : public veskAsyncStoredCopyState {
public:
    enum Kind : uint32_t { KindBuild = 0, KindCdn = 1, KindPatch = 2, KindKeyring = 3 };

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
    void OnDone(veskResult result) override;
    void OnCancel() override;

    const char* Path() const { return m_path.CStr(); }

private:
    void NonStaticSharedStart(Kind kind, void* target, const char* storageDirectory, const veskKey& key,
                              bool store, uint32_t readFlags);
    void SetTarget(Kind kind, void* target);
    veskResult StartLoad(bool& wentAsync) override;
    veskResult StartWrite(bool& wentAsync) override;
    void OnDownloaded(veskResult result) override;
    void OnStored(aioResult result) override;
    static void OnReadComplete(void* context, aioInstance* aio, aioAsyncOp op);
    bool InitializeConfigFromBuffer();
    void ResetTarget();

    Kind m_kind = KindBuild;
    void* m_target = nullptr;
    ocString m_path;
    bool m_store = true;
    bool m_downloadAllowed = true;
    bool m_static = false;  // read from a caller's path
    uint32_t m_retriesLeft = 3;
    bool m_dataError = false;
};
