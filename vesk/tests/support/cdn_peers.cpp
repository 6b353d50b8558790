#include "cdn_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace cdnpeers {

uint16_t FreePort() {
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

bool AwaitListening(const std::string& address, uint16_t port, int deadlineMs) {
    for (int waited = 0; waited <= deadlineMs; waited += 20) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
        bool up = connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        close(s);
        if (up) return true;
        usleep(20000);
    }
    return false;
}

bool Nginx::Start(const std::string& folder, std::vector<std::string> addresses, uint16_t atPort) {
    dir = folder;
    port = atPort != 0 ? atPort : FreePort();
    std::ofstream conf(dir + "/nginx.conf");
    conf << "daemon off; master_process off; pid " << dir << "/nginx.pid; error_log " << dir << "/error.log;\n"
         << "events { worker_connections 256; }\n"
         << "http { log_format t '$server_addr \"$request\" \"$http_range\" \"$http_cache_control\" $status "
            "$body_bytes_sent $connection';\n"
         << "  access_log " << dir << "/access.log t;\n"
         << "  client_body_temp_path " << dir << "/b; proxy_temp_path " << dir << "/p; fastcgi_temp_path " << dir
         << "/f; uwsgi_temp_path " << dir << "/u; scgi_temp_path " << dir << "/s;\n"
         << "  server {";
    for (const std::string& a : addresses) conf << " listen " << a << ":" << port << ";";
    conf << " root " << dir << "/root; }\n}\n";
    conf.close();
    pid = fork();
    if (pid == 0) {
        // Gone with the test process, even when it crashes.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        execl("/usr/sbin/nginx", "nginx", "-p", dir.c_str(), "-c", (dir + "/nginx.conf").c_str(), nullptr);
        _exit(127);
    }
    for (const std::string& a : addresses)
        if (!AwaitListening(a, port, 4000)) return false;
    return true;
}

std::vector<std::string> Nginx::Log(size_t expected) const {
    std::vector<std::string> lines;
    for (int i = 0; i < 500; ++i) {
        lines.clear();
        std::ifstream in(dir + "/access.log");
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        if (lines.size() >= expected) break;
        usleep(10000);
    }
    return lines;
}

void Nginx::Stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

bool FaultServer::StartFrom(const char* sourceDir, const std::string& address, uint16_t port,
                            const std::string& root, const std::string& fault) {
    const std::string script = std::string(sourceDir) + "/tools/fault_server/fault_server.py";
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(fds[0], 0);
        close(fds[1]);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execlp("python3", "python3", script.c_str(), address.c_str(),
               std::to_string(port).c_str(), root.c_str(), fault.c_str(), nullptr);
        _exit(127);
    }
    close(fds[0]);
    input = fds[1];
    return AwaitListening(address, port, 6000);
}

void FaultServer::Stop() {
    if (input >= 0) close(input);
    input = -1;
    if (pid <= 0) return;
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        usleep(20000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

}  // namespace cdnpeers
