// A sample build of tools/cdn_tree served by nginx on loopback, and one content-transfer instance
// over a storage folder that downloads from it (CDN indexes loaded, a dynamic container).
#pragma once

#include <aio/aio.h>
#include "async_state/async_state.h"
#include "instance/instance.h"

#include <support/cdn_peers.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace samplecdn {

veskKey KeyOf(const std::string& hex);
std::string ReadAll(const std::string& path);
void WriteAll(const std::string& path, const std::string& bytes);
std::string TriePath(const std::string& hex);

struct Cdn {
    std::string dir;      // the build's folder: root/, model.txt, storage/
    std::string storage;  // dir/storage
    std::string cdnConfig;
    std::vector<std::vector<std::string>> model;  // model.txt, split on blanks
    cdnpeers::Nginx nginx;
    aioInstance* aio = nullptr;
    std::unique_ptr<veskInstance> instance;

    // write_cdn_tree.py build with these extra arguments, nginx, the instance. False on any failure.
    bool StartFrom(const char* sourceDir, const std::string& extra);
#ifdef PARLON_SOURCE_DIR
    bool Start(const std::string& extra) { return StartFrom(PARLON_SOURCE_DIR, extra); }
#endif
    ~Cdn();

    // The object of an e-key as the CDN serves it (loose data file).
    std::string ObjectPath(const std::string& eKeyHex) const;
    std::vector<std::vector<std::string>> Facts(const std::string& what) const;
    // Requests nginx logged whose line holds part, once at least atLeast of them are there (a bounded
    // wait).
    size_t Requests(const std::string& part, size_t atLeast = 0) const;
    std::vector<std::string> RequestLines(const std::string& part, size_t atLeast = 0) const;

    template <class T, class F>
    veskResult Run(F start) {
        veskAsyncOp op;
        {
            auto state = instance->async->Start<T>(nullptr, nullptr);
            op = state->m_op;
            start(*state.Get());
        }
        return veskAsyncOpGetResult(instance.get(), op, nullptr);
    }

private:
    std::string m_url;
    const char* m_hosts[1] = {};
};

}  // namespace samplecdn
