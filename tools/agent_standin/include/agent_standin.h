// Starts tools/agent_standin/agent_standin.py as a child owned by the handle (killed and reaped on
// every exit path) and reads back what it logged.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace agent_standin {

inline std::string MakeTempDir(const char* stem) {
    std::string pattern = std::string("/tmp/") + stem + "_XXXXXX";
    std::vector<char> d(pattern.begin(), pattern.end());
    d.push_back('\0');
    return mkdtemp(d.data()) ? std::string(d.data()) : std::string();
}

struct Options {
    std::string scenario;             // JSON text of the scenario; empty for none
    std::vector<std::string> extra;   // more arguments of the script (--no-http, --no-pipe port)
    std::vector<std::string> prefix;  // runs the script under these (another user's, say)
    bool worldWritable = false;       // the folder open to a peer run as another user
};

class StandIn {
public:
    explicit StandIn(const Options& options = {}) {
        for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
            unsetenv(name);
        m_dir = MakeTempDir("agst");
        if (m_dir.empty()) return;
        if (options.worldWritable) chmod(m_dir.c_str(), 0777);
        m_bundle = m_dir + "/Agent.app";
        m_log = m_dir + "/log.jsonl";
        std::vector<std::string> args = options.prefix;
        // Under another user the caller's own python3 (a shim in its home, say) and the checkout may be
        // out of reach: the script runs from a copy in the stand-in's folder.
        const std::string python =
            options.prefix.empty() || access("/usr/bin/python3", X_OK) != 0 ? "python3" : "/usr/bin/python3";
        std::string script = AGENT_STANDIN_SCRIPT;
        if (!options.prefix.empty()) {
            if (!options.worldWritable) chmod(m_dir.c_str(), 0755);
            script = m_dir + "/agent_standin.py";
            std::ofstream(script) << std::ifstream(AGENT_STANDIN_SCRIPT).rdbuf();
            chmod(script.c_str(), 0644);
        }
        args.insert(args.end(), {python, "-B", script, "--bundle", m_bundle, "--log", m_log});
        if (!options.scenario.empty()) {
            const std::string path = m_dir + "/scenario.json";
            std::ofstream(path) << options.scenario;
            chmod(path.c_str(), 0644);
            args.insert(args.end(), {"--scenario", path});
        }
        args.insert(args.end(), options.extra.begin(), options.extra.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int fds[2];
        if (pipe(fds) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        if (posix_spawnp(&m_pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        // The port comes once everything listens; a slow machine gets a generous deadline.
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (m_pid > 0 && std::chrono::steady_clock::now() < deadline) {
            pollfd p = {fds[0], POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char c;
            if (read(fds[0], &c, 1) != 1 || c == '\n') break;
            line += c;
        }
        close(fds[0]);
        m_port = std::atoi(line.c_str());
    }
    ~StandIn() {
        Kill();
        if (!m_dir.empty()) std::system(("rm -rf '" + m_dir + "'").c_str());
    }
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    void Kill() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

    bool Running() const { return m_port > 0; }
    int Port() const { return m_port; }
    const std::string& Dir() const { return m_dir; }
    const std::string& Bundle() const { return m_bundle; }
    std::string PortPipe() const { return m_bundle + "." + std::to_string(m_port) + ".pipe"; }
    std::string PlainPipe() const { return m_bundle + ".pipe"; }

    // The logged events of one kind ("request", "closed"), in order.
    std::vector<nlohmann::json> Events(const std::string& kind) const {
        std::vector<nlohmann::json> out;
        std::ifstream in(m_log);
        std::string line;
        while (std::getline(in, line)) {
            nlohmann::json e = nlohmann::json::parse(line, nullptr, false);
            if (e.is_object() && e.value("event", "") == kind) out.push_back(std::move(e));
        }
        return out;
    }
    // Waits (up to 60 s) until count events of the kind were logged.
    std::vector<nlohmann::json> WaitForEvents(const std::string& kind, size_t count) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            auto e = Events(kind);
            if (e.size() >= count || std::chrono::steady_clock::now() > deadline) return e;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // The token the stand-in expects, from its GET "/agent" reply (fetched by the caller).
    std::string Token() const { return m_token; }
    void SetToken(std::string token) { m_token = std::move(token); }

private:
    pid_t m_pid = -1;
    int m_port = 0;
    std::string m_dir, m_bundle, m_log, m_token;
};

}  // namespace agent_standin
