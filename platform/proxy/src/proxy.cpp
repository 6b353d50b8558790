#include "platform/proxy.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <proxy.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

extern char** environ;

namespace platform::proxy {

namespace {

void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// One look-up handed to the worker; shared so that a caller that stopped waiting leaves it safely.
struct Job {
    std::string url;
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::atomic<bool> ready{false};  // finished, readable without the mutex
    bool ok = false;
    std::vector<std::string> answers;
};

// libproxy may block without end (a script that never returns): its calls run on a worker that a
// caller can walk away from. An abandoned worker ends after its current job; the next look-up starts
// a new one with a factory of its own.
struct Worker {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::shared_ptr<Job>> jobs;
    bool abandoned = false;
    std::atomic<bool> pending{false};  // jobs is not empty

    static void Run(std::shared_ptr<Worker> self) {
        pxProxyFactory* factory = px_proxy_factory_new();
        for (;;) {
            std::shared_ptr<Job> job;
            // Uploads come in bursts: stay awake a little after each answer, so that the next
            // look-up of a burst is not held up by waking this thread.
            const auto spinEnd = std::chrono::steady_clock::now() + std::chrono::microseconds(500);
            while (!self->pending.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < spinEnd)
                cpuRelax();
            {
                std::unique_lock<std::mutex> lock(self->mutex);
                self->wake.wait(lock, [&] { return self->abandoned || !self->jobs.empty(); });
                if (self->jobs.empty()) break;
                job = self->jobs.front();
                self->jobs.pop_front();
                self->pending.store(!self->jobs.empty(), std::memory_order_release);
            }
            std::vector<std::string> answers;
            bool ok = false;
            if (factory) {
                char** list = px_proxy_factory_get_proxies(factory, job->url.c_str());
                if (list) {
                    ok = true;
                    for (char** p = list; *p; ++p) answers.emplace_back(*p);
                    px_proxy_factory_free_proxies(list);
                }
            }
            std::lock_guard<std::mutex> lock(job->mutex);
            job->ok = ok;
            job->answers = std::move(answers);
            job->finished = true;
            job->ready.store(true, std::memory_order_release);
            job->done.notify_all();
        }
        if (factory) px_proxy_factory_free(factory);
    }
};

std::mutex& workerLock() {
    static std::mutex* m = new std::mutex;
    return *m;
}
// Never destroyed: a worker may outlive static destruction.
std::shared_ptr<Worker>* g_worker = new std::shared_ptr<Worker>;

bool readAll(int fd, std::chrono::steady_clock::time_point deadline, std::string& out) {
    char buffer[4096];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return true;
        out.append(buffer, static_cast<size_t>(n));
    }
}

}  // namespace

Entry ParseProxyURL(const std::string& text) {
    Entry e;
    if (startsWith(text, "direct://")) {
        e.type = Type::None;
        return e;
    }
    if (startsWith(text, "pac+")) {
        e.type = Type::AutoConfigurationURL;
        e.autoConfigurationURL = text.substr(4);
        return e;
    }
    const size_t sep = text.find("://");
    if (sep == std::string::npos) return e;
    const std::string scheme = text.substr(0, sep);
    if (scheme == "http")
        e.type = Type::HTTP;
    else if (scheme == "https")
        e.type = Type::HTTPS;
    else if (startsWith(scheme, "socks"))
        e.type = Type::SOCKS;
    else if (scheme == "ftp")
        e.type = Type::FTP;
    else
        return e;
    std::string authority = text.substr(sep + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) authority = authority.substr(at + 1);
    std::string portText;
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos) {
            e.type = Type::Other;
            return e;
        }
        e.host = authority.substr(0, close + 1);
        if (close + 1 < authority.size() && authority[close + 1] == ':') portText = authority.substr(close + 2);
    } else {
        const size_t colon = authority.find(':');
        e.host = authority.substr(0, colon);
        if (colon != std::string::npos) portText = authority.substr(colon + 1);
    }
    if (!portText.empty() && portText.size() <= 5 && portText.find_first_not_of("0123456789") == std::string::npos) {
        const int port = std::atoi(portText.c_str());
        if (port > 0 && port <= 65535) e.port = port;
    }
    return e;
}

bool CopyProxiesForURL(const std::string& url, std::chrono::milliseconds bound, std::vector<Entry>& proxies,
                       std::string& error) {
    proxies.clear();
    auto job = std::make_shared<Job>();
    job->url = url;
    std::shared_ptr<Worker> worker;
    {
        std::lock_guard<std::mutex> lock(workerLock());
        if (!*g_worker) {
            auto fresh = std::make_shared<Worker>();
            try {
                std::thread(Worker::Run, fresh).detach();
            } catch (const std::system_error&) {
                error = "cannot start the proxy look-up thread";
                return false;
            }
            *g_worker = fresh;
        }
        worker = *g_worker;
        std::lock_guard<std::mutex> wl(worker->mutex);
        worker->jobs.push_back(job);
        worker->pending.store(true, std::memory_order_release);
        worker->wake.notify_one();
    }
    // Most answers come back within microseconds (no script to run): a short spin spares the
    // caller a sleep and a wake-up.
    const auto spinEnd = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
    while (!job->ready.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < spinEnd) cpuRelax();
    std::unique_lock<std::mutex> lock(job->mutex);
    if (!job->done.wait_for(lock, bound, [&] { return job->finished; })) {
        lock.unlock();
        std::lock_guard<std::mutex> gl(workerLock());
        if (*g_worker == worker) g_worker->reset();
        std::lock_guard<std::mutex> wl(worker->mutex);
        worker->abandoned = true;
        worker->wake.notify_one();
        error = "proxy look-up did not finish in time";
        return false;
    }
    if (!job->ok) {
        error = "the system gave no proxy answer";
        return false;
    }
    for (const std::string& a : job->answers) proxies.push_back(ParseProxyURL(a));
    return true;
}

namespace {

enum class RunResult { Answered, Failed, TimedOut, NotStarted };

// One run of libproxy's "proxy" program on the script; text gets what it printed.
RunResult runScript(const std::string& scriptURL, const std::string& targetURL,
                    std::chrono::steady_clock::time_point deadline, std::string& text, bool& crashed) {
    crashed = false;
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return RunResult::NotStarted;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return RunResult::NotStarted;
    }
    std::vector<std::string> env = {"http_proxy=pac+" + scriptURL, "https_proxy=pac+" + scriptURL,
                                    "ftp_proxy=pac+" + scriptURL};
    if (const char* path = getenv("PATH")) env.push_back(std::string("PATH=") + path);
    if (const char* home = getenv("HOME")) env.push_back(std::string("HOME=") + home);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Line-buffered, so that the answer is out before the program's own exit, which its script
    // engine sometimes does not survive.
    char a0[] = "stdbuf", a1[] = "-oL", a2[] = "proxy";
    char* argv[] = {a0, a1, a2, nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "stdbuf", &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        return RunResult::NotStarted;
    }
    const std::string line = targetURL + "\n";
    // A pipe holds far more than one URL; the child reads it when it is ready. A child that is
    // already gone must not end this process with SIGPIPE.
    sigset_t pipeSet, oldSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);
    if (write(in[1], line.data(), line.size()) < 0 && errno == EPIPE) {
        const timespec zero{0, 0};
        sigtimedwait(&pipeSet, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);
    close(in[1]);

    text.clear();
    const bool ended = readAll(out[0], deadline, text);
    close(out[0]);
    if (!ended) kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!ended) return RunResult::TimedOut;
    crashed = WIFSIGNALED(status);
    // A whole answer line counts even when the program died after writing it.
    if (!text.empty() && text.back() == '\n') return RunResult::Answered;
    return RunResult::Failed;
}

}  // namespace

bool ExecuteAutoConfigurationURL(const std::string& scriptURL, const std::string& targetURL,
                                 std::chrono::milliseconds bound, AutoConfigurationCallback callback, void* client) {
    if (scriptURL.empty() || targetURL.find('\n') != std::string::npos) return false;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::string text;
    bool crashed = false;
    RunResult r = runScript(scriptURL, targetURL, deadline, text, crashed);
    if (r == RunResult::Failed && crashed) r = runScript(scriptURL, targetURL, deadline, text, crashed);
    if (r == RunResult::NotStarted || r == RunResult::TimedOut) return false;

    std::vector<Entry> proxies;
    std::istringstream words(text);
    std::string word;
    while (words >> word) proxies.push_back(ParseProxyURL(word));
    if (r != RunResult::Answered || proxies.empty()) {
        const std::string error = "the auto-configuration script gave no answer";
        callback(client, nullptr, &error);
    } else {
        callback(client, &proxies, nullptr);
    }
    return true;
}

}  // namespace platform::proxy
