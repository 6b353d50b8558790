// The sample world of tools/sample_world/ for tests: built into a folder, served by nginx on
// loopback ports for as long as the object lives, with the program's settings aimed at it.
#pragma once

#include <test_support/process.h>

#include <cstdint>
#include <string>
#include <vector>

namespace sampleworld {

struct World {
    std::string dir;
    std::string domain;    // "versions.localhost:<port>"
    std::string linkHost;  // "127.0.0.1:<port>"
    std::string ca;        // the CA's certificate
    std::string accessLog;
    uint16_t versionsPort = 0, cdnPort = 0, configPort = 0, linkPort = 0;
    test_support::Process serve;
    int input = -1;

    // The CA is kept in the build tree, made once.
    bool Build(const std::string& folder, const std::string& products = "bts,agent",
               const std::vector<std::string>& options = {});
    // serve with extra options (such as "--limit-rate", "50k").
    bool Serve(const std::vector<std::string>& options = {});
    void Stop();
    ~World() { Stop(); }

    // Points the version service's settings and the transport's trust at this world. Call with
    // XDG_CONFIG_HOME set to a folder of the test's own.
    void AimSettings() const;
    // The access log's lines that hold text (all of them for an empty text), once it holds every
    // request answered so far.
    std::vector<std::string> Requests(const std::string& text = "") const;
    // A product's lists as the version service serves them.
    void WriteService(const std::string& product, const std::string& versions, const std::string& cdns) const;
};

}  // namespace sampleworld
