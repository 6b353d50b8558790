/*
 * Runs telemetry tasks on one worker thread and gives loggers the sinks and settings they send
 * with. AnalyticsManager builds the registries, the processor and an Analytics object, which
 * publishes itself in g_Analytics. A Logger looks that pointer up when a sink is added and again
 * when it is destroyed, which is when its sinks are dispatched to the processor. With no live
 * instance at that point the sinks are dropped and nothing is sent.
 */
#include "plx/analytics/Analytics.h"

#include <strings.h>

#include <cstdlib>

#include "platform/preferences.h"
#include "plx/analytics/Log.h"

namespace plx::analytics {

using prl::log::Level;

std::atomic<Analytics*> g_Analytics{nullptr};

std::ostream& operator<<(std::ostream& stream, const ApplicationInfo& info) {
    return stream << "{session_id:" << info.session_id << ", prl_account_id:" << info.prl_account_id
                  << ", rngseed:" << info.rngseed << ", version:" << info.version << ", locale:" << info.locale
                  << ", region:" << info.region << ", igr_mode:" << (info.igr_mode ? 1 : 0)
                  << ", screen_width:" << info.screen_width << ", screen_height:" << info.screen_height << "}";
}

// Telemetry is on when the preference cannot be read. Once a value is there, "true" and "yes" in
// any letter case and "1" keep it on, and other text, an empty string included, turns it off.
bool GetAnalyticsEnabled() {
    std::string value;
    if (!platform::preferences::ReadString(PLX_PRODUCT_DOMAIN, "AnalyticsEnabled", value)) return true;
    const char* v = value.c_str();
    return !strcasecmp(v, "true") || !strcasecmp(v, "yes") || value == "1";
}

// ---- the processor ----

AnalyticsEventProcessor::AnalyticsEventProcessor() {
    // Set before the thread exists: a worker that started first could read false, find the queue
    // empty and leave at once.
    m_running.store(true);
    if (!Ostrel::Thread::Create(AnalyticsThreadProc, this, m_thread, "Analytics", 0, 0)) m_thread = nullptr;
}

AnalyticsEventProcessor::~AnalyticsEventProcessor() {
    if (m_thread) {
        // The flag must change before the event is set. In the other order the worker could wake,
        // still read true and go back to waiting, and the wait for the thread below would not end.
        m_running.exchange(false);
        Ostrel::Lock::EventSet(m_queue.GetEvent());
        Ostrel::Thread::WaitForever(m_thread);
        Ostrel::Thread::Close(m_thread);
        m_thread = nullptr;
    }
    // Tasks never run (the worker could not start) go with the queue.
}

void AnalyticsEventProcessor::Post(const std::function<void()>& task) { m_queue.Push(task); }

std::shared_ptr<http::Request> AnalyticsEventProcessor::CreateRequest(const std::string& url, http::RequestType type) {
    return std::make_shared<http::AnalyticsRequest>(url, type);
}

uint32_t AnalyticsEventProcessor::AnalyticsThreadProc(void* argument) {
    static_cast<AnalyticsEventProcessor*>(argument)->AnalyticsThread();
    return 0;
}

void AnalyticsEventProcessor::AnalyticsThread() {
    for (;;) {
        // Read before the queue is looked at, and acted on only when the queue is empty, so tasks
        // queued before the stop still run. With two tasks waiting when the flag drops, two passes
        // run them and the third finds nothing and leaves.
        const bool running = m_running.load();
        bool empty;
        {
            Ostrel::Util::QueueLock lock(m_queue.GetMutex());
            empty = m_queue.Size() == 0;
        }
        if (empty) {
            if (!running) break;
            Ostrel::Lock::EventWaitForever(m_queue.GetEvent());
            continue;
        }
        // Declared inside the loop so that whatever the task captured is released at the end of
        // the pass and not held while the worker waits.
        std::function<void()> task;
        bool got;
        {
            Ostrel::Util::QueueLock lock(m_queue.GetMutex());
            got = m_queue.PopNoLock(task);
        }
        // Called with no lock held: a task may post again.
        if (got && task) task();
    }
}

// ---- Analytics, Logger, manager ----

Analytics::Analytics(RequestProcessor* processor, SinkRegistry* registry, const SinkConfiguration& configuration)
    : m_processor(processor), m_registry(registry), m_configuration(configuration) {
    // The exchange succeeds only while the pointer is null, so of two instances built at the same
    // time exactly one is published and the other ends the program.
    Analytics* expected = nullptr;
    if (!g_Analytics.compare_exchange_strong(expected, this)) {
        prl::log::Logger(logAnalyticsSinkSource, Level::Fatal) << "An Analytics instance already exists";
        std::abort();
    }
}

Analytics::~Analytics() {
    Analytics* self = this;
    g_Analytics.compare_exchange_strong(self, nullptr);
}

// The live instance's settings replace those the sink came with. Without an instance the sink is
// still added and keeps its own.
void Logger::AddSink(const std::shared_ptr<Sink>& sink) {
    if (Analytics* a = g_Analytics.load()) sink->SetConfiguration(a->GetConfiguration());
    m_sinks.push_back(sink);
}

Logger& operator<<(Logger& logger, const SinkType& kind) {
    Analytics* a = g_Analytics.load();
    if (!a) return logger;
    const SinkRegistry::Factory* factory = a->GetSinkRegistry() ? a->GetSinkRegistry()->Find(kind.name) : nullptr;
    if (factory && *factory) {
        std::shared_ptr<Sink> sink = (*factory)();
        if (sink) {
            sink->SetConfiguration(a->GetConfiguration());
            logger.AddSink(sink);
        }
    } else {
        PRL_LOG(logAnalyticsSinkSource, Level::Error)
            << "Unable to set sink type on logger, sink type unknown. type=" << kind.name;
    }
    return logger;
}

// Sending happens here, so an event goes out when its logger leaves scope. A logger without sinks
// logs a warning, while one with sinks but no live Analytics drops them silently.
Logger::~Logger() {
    if (m_sinks.empty()) {
        PRL_LOG(logAnalyticsSinkSource, Level::Warning) << "No sinks available for dispatch";
    } else if (Analytics* a = g_Analytics.load()) {
        for (const auto& sink : m_sinks) sink->Dispatch(a->GetRequestProcessor());
    }
    m_sinks.clear();
}

AnalyticsManager::AnalyticsManager() {
    SinkConfiguration configuration;
    configuration.enabled = GetAnalyticsEnabled();
    configuration.log_responses = false;
    m_registry = std::make_unique<SinkRegistry>();
    m_sharedRegistry = std::make_shared<SinkRegistry>();
    m_processor = std::make_unique<AnalyticsEventProcessor>();
    // Comes last because it receives bare pointers to the processor and the registry, and because
    // publishing it lets loggers on other threads use both.
    m_analytics = std::make_unique<Analytics>(m_processor.get(), m_registry.get(), configuration);
}

AnalyticsManager::~AnalyticsManager() {
    // Unpublished first, so loggers that look it up from now on find no instance. The processor's
    // destructor then finishes the queued tasks and joins its thread, and the registries go after
    // that.
    m_analytics.reset();
    m_processor.reset();
    m_sharedRegistry.reset();
    m_registry.reset();
}

}  // namespace plx::analytics
