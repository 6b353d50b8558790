// Starts tools/http_receiver/receiver.py on a free loopback port and reads back what it recorded.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_support/process.h"

namespace http_receiver {

// One request as rebuilt from the receiver's log. The connection number is the one its log lines
// carry, so requests sent over one kept-alive connection share it.
struct Request {
    int connection = 0;
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // Compares names without regard to case and returns one entry per matching header, in logged
    // order; empty when the header is absent.
    std::vector<std::string> Values(const std::string& name) const {
        std::vector<std::string> out;
        for (const auto& h : headers)
            if (strcasecmp(h.first.c_str(), name.c_str()) == 0) out.push_back(h.second);
        return out;
    }
};

// Owns the script's process and a temporary folder. The log file in that folder is the only
// channel for results: each query reads it afresh, so an answer is a snapshot that may grow by the
// next call.
class Receiver {
public:
    // extra: more arguments of the script (--status, --cert/--key, --dir).
    explicit Receiver(std::vector<std::string> extra = {}) {
        // Requests to the receiver must not leave through a proxy of the caller's environment.
        for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
            unsetenv(name);
        // A writable array, because mkdtemp replaces the X characters in place.
        char dir[] = "/tmp/http_receiver_XXXXXX";
        // Leaves the port at 0 and the folder name empty, which the destructor checks before
        // removing anything.
        if (!mkdtemp(dir)) return;
        m_dir = dir;
        m_log = m_dir + "/log";
        std::vector<std::string> args = {"python3", HTTP_RECEIVER_SCRIPT, "--log", m_log};
        args.insert(args.end(), extra.begin(), extra.end());
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        test_support::SpawnOptions options;
        options.stdoutFd = fds[1];
        m_process.Spawn(args, options);
        // Must come before the read: while this process holds a write end, a script that exits
        // without printing would never give end of file.
        close(fds[1]);
        // The script's first output line is its port; text that is not a number gives 0.
        m_port = atoi(test_support::ReadLine(fds[0]).c_str());
        close(fds[0]);
    }
    ~Receiver() {
        // Stopped first, so that the script is not still logging into the folder being removed.
        m_process.Stop();
        if (!m_dir.empty()) std::system(("rm -rf '" + m_dir + "'").c_str());
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    int Port() const { return m_port; }
    const std::string& Dir() const { return m_dir; }
    std::string Url(const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }

    int Connections() const {
        int n = 0;
        for (const std::string& line : Lines())
            if (line.rfind("CONN ", 0) == 0) ++n;
        return n;
    }

    // Whole requests so far, in arrival order.
    std::vector<Request> Requests() const {
        // Unfinished requests by connection number, since lines of several connections can
        // interleave.
        std::map<int, Request> open;
        std::vector<Request> done;
        for (const std::string& line : Lines()) {
            std::istringstream in(line);
            std::string kind;
            int n = 0;
            in >> kind >> n;
            std::string rest;
            std::getline(in, rest);
            if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
            if (kind == "REQ") {
                Request r;
                r.connection = n;
                const size_t sp = rest.find(' ');
                // "GET /a b" splits at the first space into "GET" and "/a b"; without a space the
                // whole text is the method.
                r.method = rest.substr(0, sp);
                r.target = sp == std::string::npos ? "" : rest.substr(sp + 1);
                open[n] = r;
            } else if (kind == "HDR") {
                const size_t colon = rest.find(": ");
                open[n].headers.emplace_back(rest.substr(0, colon),
                                             colon == std::string::npos ? "" : rest.substr(colon + 2));
            } else if (kind == "BODY") {
                std::string bytes;
                // Two hex digits make one byte, so "4869" becomes "Hi"; an odd last digit is
                // ignored.
                for (size_t i = 0; i + 1 < rest.size(); i += 2)
                    bytes += static_cast<char>(std::stoi(rest.substr(i, 2), nullptr, 16));
                open[n].body = bytes;
            } else if (kind == "END") {
                // Only an END line publishes a request, so callers never see one half received.
                done.push_back(open[n]);
                open.erase(n);
            }
        }
        return done;
    }

    // Waits (up to the tests' deadline) until count whole requests have arrived.
    std::vector<Request> WaitForRequests(size_t count) const {
        // After a timeout this holds whatever arrived, so callers must check the size before
        // indexing.
        std::vector<Request> r;
        test_support::WaitUntil([&] {
            r = Requests();
            return r.size() >= count;
        });
        return r;
    }

private:
    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        std::ifstream in(m_log);
        std::string line;
        while (std::getline(in, line)) lines.push_back(line);
        return lines;
    }

    test_support::Process m_process;
    int m_port = 0;
    std::string m_dir, m_log;
};

}  // namespace http_receiver
