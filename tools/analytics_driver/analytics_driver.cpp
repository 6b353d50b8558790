// analytics_driver perform <url> <method> <maxRedirects> <attempts> [body]
//     one exchange; prints "<result> <status>" on standard error
// analytics_driver detect <url> <bound ms>
//     proxy discovery; prints "1 <host:port>" or "0" on standard output
// analytics_driver send <receiver url> <command>...
//     the setup program's senders with fresh module state; every upload goes to the receiver, the
//     URL each sink asked for is printed as "URL <url>". Commands, fields split at ":":
//       client:<id>  start:<generate>:<locale>:<region>:<session>:<igr>:<setup>:<product>
//       update:<igr>:<setup>:<step>:<uid>:<locale>  stop  install:<step>:<retail>:<beta>
//       self:<build>  error:<category>:<text>:<info>  state:<name>  runonstartup:<checked>
//       flood:<threads>:<events each>
// analytics_driver twice
//     makes a second Analytics while one is live; log lines go to standard error
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plx/analytics/Analytics.h"
#include "plx/analytics/BootstrapperAnalytics.h"
#include "plx/analytics/Http.h"
#include "plx/analytics/SinkTelemetry.h"
#include "prl/log/Sink.h"
#include "telemetry_client_run_on_startup.pb.h"

namespace http = plx::analytics::http;
namespace BA = Bootstrapper::Analytics;

namespace {

// Hands out requests to the receiver in place of the sink's endpoint, which it records.
class RedirectingProcessor : public plx::analytics::RequestProcessor {
public:
    explicit RedirectingProcessor(std::string target) : m_target(std::move(target)) {}
    void Post(const std::function<void()>& task) override { m_inner.Post(task); }
    // The type passes through unchanged and only the address is replaced. The lock keeps printing
    // and flushing together when several threads ask at once, and the flush lets a reader on a
    // pipe see the line immediately.
    std::shared_ptr<http::Request> CreateRequest(const std::string& url, http::RequestType type) override {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            printf("URL %s\n", url.c_str());
            fflush(stdout);
        }
        // The lock is already released here, so a slow creation doesn't hold up other callers.
        return m_inner.CreateRequest(m_target, type);
    }

private:
    std::string m_target;
    std::mutex m_lock;
    // Declared last and so destroyed first: tasks that finish during its destruction can still use
    // the target and the lock above.
    plx::analytics::AnalyticsEventProcessor m_inner;
};

// Empty fields are kept, so "a::b" gives "a", "" and "b". Empty text gives one empty part, which
// means the result always has a first element. A field can't contain a colon, as there is no
// escape for it.
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t colon = text.find(':', start);
        // For the last field colon is npos, and the huge count that results is cut by substr to
        // the rest of the text.
        parts.push_back(text.substr(start, colon - start));
        if (colon == std::string::npos) return parts;
        start = colon + 1;
    }
}

// Anything other than exactly "1" is false, including a field that was left out.
bool flag(const std::string& s) { return s == "1"; }

// Runs one command whose first field picks the sender. An unknown name matches no branch and has
// no effect.
void runCommand(const std::vector<std::string>& c) {
    const std::string& op = c[0];
    // Makes trailing fields optional: a missing one reads as empty text, which flag turns into
    // false and atoi into 0. "start:1:en" thus leaves the region, session and product empty and
    // the last two flags false.
    auto at = [&](size_t i) { return i < c.size() ? c[i] : std::string(); };
    if (op == "client") {
        BA::SetAnalyticsGaClientId(at(1));
        // Prints the id read back from the module, not the argument, so the caller sees what later
        // events will use.
        printf("CLIENT %s\n", BA::GetAnalyticsGaClientId().c_str());
    } else if (op == "start") {
        BA::SendAnalyticsSessionStart(flag(at(1)), at(2), at(3), at(4), flag(at(5)), flag(at(6)), at(7));
    } else if (op == "update") {
        BA::SendAnalyticsSessionUpdate(flag(at(1)), flag(at(2)), at(3), at(4), at(5));
    } else if (op == "stop") {
        BA::SendAnalyticsSessionStop();
    } else if (op == "install") {
        BA::SendAnalyticsInstallReport(at(1), "unused", atoi(at(2).c_str()), atoi(at(3).c_str()));
    } else if (op == "self") {
        BA::SendAnalyticsSelfUpdate(atoi(at(1).c_str()));
    } else if (op == "error") {
        // The category is given as the enumerator's number and cast without a range check.
        BA::SendAnalyticsError(static_cast<BA::GAEventCategory>(atoi(at(1).c_str())), at(2), at(3));
    } else if (op == "state") {
        BA::UpdateBootstrapperState(at(1));
    } else if (op == "runonstartup") {
        Ostrel::Telemetry::App::Bootstrapper::ClientRunOnStartup event;
        event.set_checked_value(flag(at(1)));
        event.set_default_checked_value(true);
        // Uses the id the module holds at this moment, so a client command has to come earlier to
        // choose it.
        event.set_client_id(BA::GetAnalyticsGaClientId());
        plx::analytics::SinkTelemetry sink;
        sink.SetMessage(event);
        sink.Dispatch();
    } else if (op == "flood") {
        // "flood:4:100" makes 400 reports from 4 threads. Each carries its thread number and
        // index, so the receiver can tell them apart and spot a lost or repeated one.
        const int threads = atoi(at(1).c_str()), each = atoi(at(2).c_str());
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([t, each] {
                for (int i = 0; i < each; ++i)
                    BA::SendAnalyticsInstallReport("flood-" + std::to_string(t), "", t, i);
            });
        // All reports have been sent off before the next command runs or the Analytics object goes
        // away.
        for (auto& w : workers) w.join();
    }
}

class StderrSink : public prl::log::Sink {
public:
    // Writes the bare message without level, time or source, so the output holds no text that
    // varies for those reasons.
    void Commit(const prl::log::Entry& entry) override { fprintf(stderr, "%s\n", entry.message.c_str()); }
};

int twice() {
    // Static because it is never unregistered here: the log registry still holds its address after
    // the function returns.
    static StderrSink sink;
    prl::log::RegisterSink(&sink);
    plx::analytics::SinkRegistry registry;
    plx::analytics::Analytics first(nullptr, &registry, {});
    // Constructed while the first is still in scope, which is the situation under test. The sink
    // has to be registered before this point to catch what is logged.
    plx::analytics::Analytics second(nullptr, &registry, {});
    return 0;
}

int send(int argc, char** argv) {
    // Created before the Analytics object, which gets only a raw pointer to it, and so must
    // outlive that object.
    auto processor = std::make_unique<RedirectingProcessor>(argv[2]);
    plx::analytics::SinkRegistry registry;
    plx::analytics::SinkConfiguration configuration;
    configuration.enabled = plx::analytics::GetAnalyticsEnabled();
    {
        plx::analytics::Analytics analytics(processor.get(), &registry, configuration);
        // Commands run in the order given within one process, so each sees the module state left
        // by those before it.
        for (int i = 3; i < argc; ++i) runCommand(split(argv[i]));
    }
    // Analytics is already gone at this point, so nothing new can be posted through it while the
    // processor finishes its remaining work.
    processor.reset();  // every upload has been made
    return 0;
}

}  // namespace

// A mode is taken only when its name matches and enough arguments follow. Otherwise control falls
// through to the usage text and exit code 2.
int main(int argc, char** argv) {
    if (argc >= 6 && !strcmp(argv[1], "perform")) {
        // Kept in a named variable because the call below receives only a pointer to its bytes.
        // Without the argument the body has length 0.
        const std::string body = argc > 6 ? argv[6] : "";
        const auto r = http::PerformHTTPRequest(argv[2], nullptr, argv[3], {}, "", atoi(argv[4]), atoi(argv[5]),
                                                reinterpret_cast<const unsigned char*>(body.data()),
                                                static_cast<unsigned int>(body.size()));
        // The exit code is 0 even when the exchange failed, so a caller must read the printed
        // result.
        fprintf(stderr, "%d %u\n", r.first, r.second);
        return 0;
    }
    if (argc >= 4 && !strcmp(argv[1], "detect")) {
        std::vector<std::string> proxies;
        // The last argument limits the discovery to the given number of milliseconds.
        const bool found = http::DetectProxyForURL(argv[2], proxies, std::chrono::milliseconds(atoi(argv[3])));
        // Only the first proxy is printed. A successful search with an empty list prints "1 " with
        // nothing after it, which stays distinct from "0".
        if (found)
            printf("1 %s\n", proxies.empty() ? "" : proxies[0].c_str());
        else
            printf("0\n");
        fflush(stdout);
        return 0;
    }
    if (argc >= 3 && !strcmp(argv[1], "send")) return send(argc, argv);
    if (argc >= 2 && !strcmp(argv[1], "twice")) return twice();
    fprintf(stderr, "usage: analytics_driver perform|detect|send ...\n");
    return 2;
}
