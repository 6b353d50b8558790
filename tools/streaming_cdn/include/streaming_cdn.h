// Handles on the streaming tests' peers: nginx serving a folder on a free loopback port, the python3
// fault server, and the fixture writer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support/process.h"

namespace streaming_cdn {

inline void ClearProxyEnvironment() {
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
        unsetenv(name);
}

inline int FreePort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

inline bool Accepts(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

inline std::string MakeTempDir(const char* stem) {
    std::string pattern = std::string("/tmp/") + stem + "_XXXXXX";
    std::vector<char> d(pattern.begin(), pattern.end());
    d.push_back('\0');
    return mkdtemp(d.data()) ? std::string(d.data()) : std::string();
}

// Runs a program with arguments (no shell) and returns its standard output.
inline std::string Run(std::vector<std::string> args) {
    return test_support::Capture(args);
}

// Frames source with D-byte blocks and cuts it into parts of split size P under dir/name.N.
inline int Frame(const std::string& source, const std::string& dir, const std::string& name, int d, int p) {
    return std::atoi(Run({"python3", STREAMING_CDN_SCRIPT, "frame", "--md5size", std::to_string(d), "--splitsize",
                          std::to_string(p), "--out", dir, source, name})
                         .c_str());
}

// Copies source to dir/base-<md5><ext> (or a wrong MD5) and returns the file name.
inline std::string Partial(const std::string& source, const std::string& dir, const std::string& base,
                           const std::string& ext = ".txt", bool wrong = false) {
    std::vector<std::string> args = {"python3", STREAMING_CDN_SCRIPT, "partial", "--out", dir, "--base", base, "--ext",
                                     ext};
    if (wrong) args.push_back("--wrong");
    args.push_back(source);
    std::string name = Run(args);
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    return name;
}

class Process {
public:
    Process() = default;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    void Stop() { m_process.Stop(); }

protected:
    test_support::Process m_process;
};

// nginx serving root on a free loopback port (ranges as nginx gives them).
class Nginx : public Process {
public:
    explicit Nginx(const std::string& root) {
        ClearProxyEnvironment();
        m_dir = MakeTempDir("streaming_nginx");
        std::system(("mkdir -p '" + m_dir + "/logs'").c_str());
        // A free port can be taken by another test between the probe and nginx's bind: nginx then
        // exits, and another port is tried.
        for (int attempt = 0; attempt < 8 && !Start(root); ++attempt) Stop();
    }
    ~Nginx() {
        Stop();
        if (!m_dir.empty()) std::system(("rm -rf '" + m_dir + "'").c_str());
    }
    std::string Url(const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }

private:
    // True once nginx, still running, has written its pid file (after binding) and accepts.
    bool Start(const std::string& root) {
        m_port = FreePort();
        const std::string conf = m_dir + "/nginx.conf", prefix = m_dir + "/", pidFile = m_dir + "/nginx.pid";
        unlink(pidFile.c_str());
        std::ofstream(conf)
            << "daemon off;\nmaster_process off;\nerror_log " << m_dir << "/logs/error.log;\npid " << pidFile
            << ";\nevents { worker_connections 256; }\nhttp {\n access_log off;\n"
            << " client_body_temp_path " << m_dir << "/body;\n proxy_temp_path " << m_dir << "/proxy;\n"
            << " fastcgi_temp_path " << m_dir << "/fcgi;\n uwsgi_temp_path " << m_dir << "/uwsgi;\n"
            << " scgi_temp_path " << m_dir << "/scgi;\n"
            << " server { listen 127.0.0.1:" << m_port << "; root " << root << "; }\n}\n";
        if (!m_process.Spawn({"/usr/sbin/nginx", "-p", prefix, "-c", conf})) return false;
        bool up = false;
        test_support::WaitUntil([&] {
            if (!m_process.Running()) return true;  // exited: its bind failed
            up = access(pidFile.c_str(), F_OK) == 0 && Accepts(m_port);
            return up;
        });
        return up;
    }

    std::string m_dir;
    int m_port = 0;
};

// tools/streaming_cdn/fault_server.py over dir.
class FaultServer : public Process {
public:
    explicit FaultServer(const std::string& dir) {
        ClearProxyEnvironment();
        m_work = MakeTempDir("streaming_fault");
        m_log = m_work + "/requests.log";
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        test_support::SpawnOptions options;
        options.stdoutFd = fds[1];
        m_process.Spawn({"python3", STREAMING_FAULT_SERVER_SCRIPT, "--dir", dir, "--log", m_log}, options);
        close(fds[1]);
        m_port = std::atoi(test_support::ReadLine(fds[0]).c_str());
        close(fds[0]);
    }
    ~FaultServer() {
        Stop();
        if (!m_work.empty()) std::system(("rm -rf '" + m_work + "'").c_str());
    }
    std::string Url(const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }
    // One line per request: "<method> <target> | <header>: <value> | ...".
    std::vector<std::string> Requests() const {
        std::vector<std::string> lines;
        std::ifstream in(m_log);
        std::string line;
        while (std::getline(in, line)) lines.push_back(line);
        return lines;
    }

private:
    std::string m_work, m_log;
    int m_port = 0;
};

}  // namespace streaming_cdn
