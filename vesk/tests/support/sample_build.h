// An instance over a dynamic container that downloads the sample build (sample_build_model.h) from
// CDN peers on loopback (nginx, the fault server) by host name.
#pragma once

#include <vesk/file_info.h>
#include <vesk/instance_params.h>
#include <vesk/key.h>
#include "async_state/async_state.h"
#include "instance/instance.h"

#include <memory>
#include <string>
#include <vector>

#include <support/sample_build_model.h>

namespace samplebuild {

// An instance that downloads tpr/product from one CDN URL per host name at the port, with no
// container of its own. The constructor fills params; the caller adds its own and calls Connect.
struct CdnClient {
    aioInstance* aio = nullptr;
    std::unique_ptr<veskInstance> instance;
    veskInstanceParams params{};
    std::vector<std::string> urls;
    std::vector<const char*> hosts;

    CdnClient(const std::string& storage, uint16_t port, const std::string& cdnConfig,
              const std::vector<std::string>& hostNames);
    ~CdnClient();
    void Connect();
    // Starts T write-locked, lets start run on it and collects its result.
    template <class T, class F>
    veskResult Run(F&& start, uint32_t* bytes = nullptr) {
        veskAsyncOp op;
        {
            auto state = instance->async->template Start<T>(nullptr, nullptr);
            op = state->m_op;
            start(*state.Get());
        }
        return veskAsyncOpGetResult(instance.get(), op, bytes);
    }
};

// A CdnClient over a dynamic container in storage, its host names resolved by names.
struct Engine : CdnClient {
    Engine(const std::string& storage, uint16_t port, const std::string& cdnConfig, Hosts& names,
           const std::vector<std::string>& hostNames = {"cdn.test"}, veskProxyDownloadCallback proxy = nullptr,
           void* proxyContext = nullptr, veskProxyCancelCallback proxyCancel = nullptr,
           uint32_t maxDownloads = 32, const char* keyStoreKeyName = nullptr);
    veskResult Indexes();
    uint32_t PenalisedNodes();
};

}  // namespace samplebuild
