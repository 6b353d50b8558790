// Handles on the streaming tests' peers: nginx serving a folder on a free loopback port, the python3
// fault server, and the fixture writer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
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

extern char** environ;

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
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    pid_t pid = -1;
    posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    if (pid > 0) waitpid(pid, nullptr, 0);
    return out;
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
    std::vector<std::string> args = {"python3", STREAMING_CDN_SCRIPT, "partial", "--out", dir, "--base", base, "--ext", ext};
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
    ~Process() { Stop(); }
    void Stop() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

protected:
    pid_t m_pid = -1;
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
        const char* argv[] = {"nginx", "-p", prefix.c_str(), "-c", conf.c_str(), nullptr};
        if (posix_spawnp(&m_pid, "/usr/sbin/nginx", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
            m_pid = -1;
            return false;
        }
        for (int i = 0; i < 500; ++i) {
            if (m_pid <= 0 || waitpid(m_pid, nullptr, WNOHANG) != 0) {
                m_pid = -1;  // exited (or reaped): its bind failed
                return false;
            }
            if (access(pidFile.c_str(), F_OK) == 0 && Accepts(m_port)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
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
        std::vector<std::string> args = {"python3", STREAMING_FAULT_SERVER_SCRIPT, "--dir", dir, "--log", m_log};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int fds[2];
        if (pipe(fds) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        posix_spawnp(&m_pid, "python3", &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        std::string line;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
        close(fds[0]);
        m_port = std::atoi(line.c_str());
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
