/*
 * Runs a Python script that builds a folder of test data, then serves it from a child process.
 * Build sets the dir that Serve and WriteService work in. Serve reads one JSON line from the
 * child's standard output for the domain, ports and log path, which AimSettings and Requests then
 * rely on. Stop closes the child's input before waiting for it.
 */
#include "support/sample_world.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "Agent/Transport.h"
#include "platform/preferences.h"
#include "test_support/server_log.h"

namespace sampleworld {

namespace {
const std::string kScript = PARLON_SOURCE_DIR "/tools/sample_world/sample_world.py";
}

bool World::Build(const std::string& folder, const std::string& products,
                  const std::vector<std::string>& options) {
    dir = folder;
    std::vector<std::string> argv = {
        "/usr/bin/python3", kScript, "build", dir, "--ca", PARLON_BINARY_DIR "/sample_world_ca",
        "--products",       products};
    argv.insert(argv.end(), options.begin(), options.end());
    // Starts as a failure, so a run that reports no status is not taken for success.
    int status = -1;
    test_support::Capture(argv, &status);
    return status == 0;
}

bool World::Serve(const std::vector<std::string>& options) {
    int in[2], out[2];
    // Close-on-exec keeps in[1] out of the executed child: if it held that end itself, closing
    // input in Stop would bring no end of file.
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    test_support::SpawnOptions spawn;
    spawn.stdinFd = in[0];
    spawn.stdoutFd = out[1];
    std::vector<std::string> argv = {"/usr/bin/python3", kScript, "serve", dir};
    argv.insert(argv.end(), options.begin(), options.end());
    const bool started = serve.Spawn(argv, spawn);
    // The child's ends must be closed here before the read: with out[1] still open, a child that
    // died silently would give no end of file.
    close(in[0]);
    close(out[1]);
    input = in[1];
    const std::string line = started ? test_support::ReadLine(out[0]) : std::string();
    close(out[0]);
    // With exceptions off, an empty or malformed line yields a discarded value, which is no
    // object, so Serve returns false.
    const nlohmann::json facts = nlohmann::json::parse(line, nullptr, false);
    if (!facts.is_object()) return false;
    domain = facts.value("domain", "");
    linkHost = facts.value("link_host", "");
    ca = facts.value("ca", "");
    accessLog = facts.value("access_log", "");
    const nlohmann::json& ports = facts["ports"];
    versionsPort = ports.value("versions", 0);
    cdnPort = ports.value("cdn", 0);
    configPort = ports.value("config", 0);
    linkPort = ports.value("link", 0);
    return !domain.empty();
}

void World::Stop() {
    if (input >= 0) close(input);
    // Makes a second call, such as the destructor's after an explicit Stop, skip a descriptor
    // number that may since be reused.
    input = -1;
    if (serve.Owned()) serve.Wait(std::chrono::seconds(20));
    serve.Stop();
}

void World::AimSettings() const {
    platform::preferences::WriteString(PLX_PRODUCT_DOMAIN, "VersionServiceDomain", domain);
    platform::preferences::WriteString(PLX_PRODUCT_DOMAIN, "VersionServiceRegionalAddress",
                                       "https://cn-" + domain);
    platform::preferences::WriteString(PLX_PRODUCT_DOMAIN, "LinkServiceHost", linkHost);
    // Changes a copy of the current settings, so that the fields other than caFile keep their
    // values.
    Transport::Settings trust = Transport::GetSettings();
    trust.caFile = ca;
    Transport::SetSettings(trust);
}

std::vector<std::string> World::Requests(const std::string& text) const {
    // nginx logs a request after its last byte has gone: first every one answered so far.
    if (serve.Owned() && linkPort != 0) test_support::SettleServerLog("127.0.0.1", linkPort, accessLog);
    std::vector<std::string> lines;
    std::ifstream in(accessLog);
    for (std::string line; std::getline(in, line);)
        if ((text.empty() || line.find(text) != std::string::npos) && !test_support::IsLogMarker(line))
            lines.push_back(line);
    return lines;
}

void World::WriteService(const std::string& product, const std::string& versions,
                         const std::string& cdns) const {
    const std::string folder = dir + "/service/" + product;
    std::filesystem::create_directories(folder);
    // Each temporary stream closes at the end of its statement, so both lists are written out
    // before the return.
    std::ofstream(folder + "/versions", std::ios::trunc) << versions;
    std::ofstream(folder + "/cdns", std::ios::trunc) << cdns;
}

}  // namespace sampleworld
