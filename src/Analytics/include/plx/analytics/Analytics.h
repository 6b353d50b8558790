// The telemetry runtime: the process-wide Analytics object, the request processor whose "Analytics"
// thread performs every upload in posting order, sinks and the manager that owns them all.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "Ostrel/Containers.h"
#include "Ostrel/Thread.h"
#include "plx/analytics/Http.h"

namespace plx::analytics {

struct SinkConfiguration {
    bool enabled = true;
    bool log_responses = false;
};

// What a sink gets to send its data: it can make requests and queue work without knowing which
// thread runs it.
class RequestProcessor {
public:
    virtual void Post(const std::function<void()>& task) = 0;
    virtual std::shared_ptr<http::Request> CreateRequest(const std::string& url, http::RequestType type) = 0;
    virtual ~RequestProcessor() {}
};

class AnalyticsEventProcessor : public RequestProcessor {
public:
    AnalyticsEventProcessor();
    // Runs every task still queued before it returns.
    ~AnalyticsEventProcessor() override;
    AnalyticsEventProcessor(const AnalyticsEventProcessor&) = delete;
    AnalyticsEventProcessor& operator=(const AnalyticsEventProcessor&) = delete;

    // task must not be empty.
    void Post(const std::function<void()>& task) override;
    // Shared ownership lets a queued task keep the request alive after the code that made it has
    // let go.
    std::shared_ptr<http::Request> CreateRequest(const std::string& url, http::RequestType type) override;

private:
    // A static function has no object of its own, so whatever the thread needs must come in
    // through argument.
    static uint32_t AnalyticsThreadProc(void* argument);
    void AnalyticsThread();

    Ostrel::Util::BlockingQueue<std::function<void()>> m_queue;
    Ostrel::Thread::ThreadRecord* m_thread = nullptr;
    // Atomic, so threads can read and write it without a lock.
    std::atomic<bool> m_running{false};
};

struct ApplicationInfo {
    bool igr_mode = false;
    int32_t screen_width = 0;
    int32_t screen_height = 0;
    // Starts at 2^32 - 1 and not at 0 like the numbers around it, so a test for 0 does not find an
    // unset id.
    uint64_t session_id = 4294967295u;
    uint64_t prl_account_id = 0;
    uint64_t rngseed = 0;
    std::string version;
    std::string locale;
    std::string region;
    std::string client_id;
    std::string user_uuid;
};

std::ostream& operator<<(std::ostream& stream, const ApplicationInfo& info);

template <class T>
struct Field {
    std::string name;
    // The braces give plain types a defined start: false for bool, 0 for numbers.
    T value{};
};

struct Tuple {
    int32_t first = 0;
    std::string second;
    int32_t third = 0;
    std::string fourth;
};

struct FieldTupleList {
    std::string name;
    std::vector<Tuple> tuples;
};

class RequestProcessor;

// A sink must take a configuration and dispatch. The other methods do nothing by default, so a
// field type that a sink does not override is dropped silently.
class Sink {
public:
    virtual ~Sink() {}
    virtual void SetConfiguration(const SinkConfiguration& configuration) = 0;
    virtual void SetSerializationProtocol(const std::string&) {}
    virtual void WriteApplicationInfo(const ApplicationInfo&) {}
    virtual void WriteFieldBool(const Field<bool>&) {}
    virtual void WriteFieldDouble(const Field<double>&) {}
    virtual void WriteFieldFloat(const Field<float>&) {}
    virtual void WriteFieldInt32(const Field<int32_t>&) {}
    virtual void WriteFieldInt64(const Field<int64_t>&) {}
    virtual void WriteFieldString(const Field<std::string>&) {}
    virtual void WriteFieldUInt32(const Field<uint32_t>&) {}
    virtual void WriteFieldUInt64(const Field<uint64_t>&) {}
    virtual void WriteFieldTupleList(const FieldTupleList&) {}
    virtual void Dispatch(RequestProcessor* processor) = 0;
};

// A type of its own, so that streaming a kind into a Logger cannot be mistaken for streaming a
// plain string.
struct SinkType {
    std::string name;
};

// Sink kinds by name; no lock of its own.
class SinkRegistry {
public:
    using Factory = std::function<std::shared_ptr<Sink>()>;

    SinkRegistry() { m_factories.max_load_factor(1.0f); }
    // Registering a name again replaces its factory.
    void Register(const std::string& name, const Factory& factory) { m_factories[name] = factory; }
    // Null for an unknown name. The pointer stays valid as long as the registry, because entries
    // are not removed and a growing unordered_map does not move them. Registering the same name
    // again changes the function behind it.
    const Factory* Find(const std::string& name) const {
        auto it = m_factories.find(name);
        return it == m_factories.end() ? nullptr : &it->second;
    }

private:
    std::unordered_map<std::string, Factory> m_factories;
};

// Holds the processor and the registry as plain pointers and does not own them, so both must
// outlive it. The configuration is its own copy.
class Analytics {
public:
    // Becomes g_Analytics; a second live instance ends the process.
    Analytics(RequestProcessor* processor, SinkRegistry* registry, const SinkConfiguration& configuration);
    ~Analytics();
    Analytics(const Analytics&) = delete;
    Analytics& operator=(const Analytics&) = delete;

    RequestProcessor* GetRequestProcessor() const { return m_processor; }
    SinkRegistry* GetSinkRegistry() const { return m_registry; }
    const SinkConfiguration& GetConfiguration() const { return m_configuration; }

private:
    RequestProcessor* m_processor;
    SinkRegistry* m_registry;
    SinkConfiguration m_configuration;
};

// Atomic access covers the pointer alone. It does not keep the object alive, so whoever loads it
// must finish before the instance ends.
extern std::atomic<Analytics*> g_Analytics;

// The user preference "AnalyticsEnabled": true when absent.
bool GetAnalyticsEnabled();

// Sinks dispatched together when the logger ends.
class Logger {
public:
    Logger() = default;
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // The logger shares ownership, so a sink lives at least until the logger is destroyed.
    void AddSink(const std::shared_ptr<Sink>& sink);
    const std::vector<std::shared_ptr<Sink>>& Sinks() const { return m_sinks; }

private:
    std::vector<std::shared_ptr<Sink>> m_sinks;
};

// Returning a Logger reference allows several kinds in one expression, as in logger << a << b.
Logger& operator<<(Logger& logger, const SinkType& kind);

class AnalyticsManager {
public:
    AnalyticsManager();
    ~AnalyticsManager();
    AnalyticsManager(const AnalyticsManager&) = delete;
    AnalyticsManager& operator=(const AnalyticsManager&) = delete;

private:
    // The order of these members matters. They are destroyed from the last to the first unless the
    // destructor resets them earlier: m_analytics goes before the processor and registry it may
    // point to, and the processor runs its remaining tasks while the registries still exist.
    std::unique_ptr<SinkRegistry> m_registry;
    std::shared_ptr<SinkRegistry> m_sharedRegistry;
    std::unique_ptr<AnalyticsEventProcessor> m_processor;
    std::unique_ptr<Analytics> m_analytics;
};

}  // namespace plx::analytics
