#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "Ostrel/Hash.h"
#include "plx/analytics/BuildSettings.h"
#include "http_receiver.h"
#include "support/child.h"
#include "plx/analytics/Analytics.h"
#include "plx/analytics/BootstrapperAnalytics.h"
#include "plx/analytics/Log.h"
#include "plx/analytics/SinkTelemetry.h"
#include "prl/log/Sink.h"
#include "telemetry_envelope.pb.h"
#include "telemetry_self_patch.pb.h"

namespace pa = plx::analytics;
using http_receiver::Receiver;

namespace {

class Capture : public prl::log::Sink {
public:
    Capture() { prl::log::RegisterSink(this); }
    ~Capture() override { prl::log::UnregisterSink(this); }
    void Commit(const prl::log::Entry& e) override {
        std::lock_guard<std::mutex> lock(m_lock);
        m_lines.push_back(e.source + "|" + std::to_string(static_cast<int>(e.level)) + "|" + e.message);
    }
    bool Has(const std::string& line) {
        std::lock_guard<std::mutex> lock(m_lock);
        return std::find(m_lines.begin(), m_lines.end(), line) != m_lines.end();
    }
    size_t Count(const std::string& prefix) {
        std::lock_guard<std::mutex> lock(m_lock);
        return std::count_if(m_lines.begin(), m_lines.end(),
                             [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    }

private:
    std::mutex m_lock;
    std::vector<std::string> m_lines;
};

class ConfigHome : public ::testing::Test {
protected:
    void SetUp() override {
        char d[] = "/tmp/analytics_rt_XXXXXX";
        ASSERT_NE(mkdtemp(d), nullptr);
        dir = d;
        setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
    void Store(const std::string& text) {
        std::system(("mkdir -p '" + dir + "/" PLX_PRODUCT_DOMAIN "'").c_str());
        std::ofstream(dir + "/" PLX_PRODUCT_DOMAIN "/preferences") << text;
    }
    std::string dir;
};

std::string ThreadName() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

using Runtime = ConfigHome;

TEST_F(Runtime, PostsRunInOrderOnTheAnalyticsThread) {
    std::vector<int> order;
    std::vector<std::string> names;
    {
        pa::AnalyticsManager manager;
        ASSERT_NE(pa::g_Analytics.load(), nullptr);
        for (int i = 0; i < 50; ++i)
            pa::g_Analytics.load()->GetRequestProcessor()->Post([&, i] {
                order.push_back(i);
                names.push_back(ThreadName());
            });
    }
    EXPECT_EQ(pa::g_Analytics.load(), nullptr);
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
    for (const auto& n : names) EXPECT_EQ(n, "Analytics");
}

TEST_F(Runtime, DestructionWaitsForEveryQueuedUpload) {
    Receiver rx;
    std::atomic<bool> started{false};
    {
        pa::AnalyticsManager manager;
        pa::RequestProcessor* processor = pa::g_Analytics.load()->GetRequestProcessor();
        const char* paths[] = {"/delay/400", "/second", "/third"};
        for (int i = 0; i < 3; ++i) {
            auto request = processor->CreateRequest(rx.Url(paths[i]), pa::http::REQUEST_POST);
            request->SetPostData(reinterpret_cast<const unsigned char*>("x"), 1, "");
            processor->Post([request, i, &started] {
                if (i == 0) started = true;
                request->Perform(nullptr);
            });
        }
        while (!started) std::this_thread::yield();
    }
    const auto reqs = rx.Requests();  // no waiting: all three arrived before the destructor returned
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].target, "/delay/400");
    EXPECT_EQ(reqs[1].target, "/second");
    EXPECT_EQ(reqs[2].target, "/third");
}

TEST_F(Runtime, AnalyticsEnabledPreference) {
    struct Case {
        const char* store;  // null: no store at all
        bool enabled;
    } cases[] = {
        {nullptr, true},
        {"Other = 1\n", true},
        {"AnalyticsEnabled = false\n", false},
        {"AnalyticsEnabled = YES\n", true},
        {"AnalyticsEnabled = 1\n", true},
        {"AnalyticsEnabled = 0\n", false},
        {"AnalyticsEnabled = maybe\n", false},
    };
    for (const Case& c : cases) {
        std::system(("rm -rf '" + dir + "/" PLX_PRODUCT_DOMAIN "'").c_str());
        if (c.store) Store(c.store);
        EXPECT_EQ(pa::GetAnalyticsEnabled(), c.enabled) << (c.store ? c.store : "no store");
        pa::AnalyticsManager manager;
        EXPECT_EQ(pa::g_Analytics.load()->GetConfiguration().enabled, c.enabled);
        EXPECT_FALSE(pa::g_Analytics.load()->GetConfiguration().log_responses);
    }
}

TEST_F(Runtime, SecondAnalyticsEndsTheProcess) {
    const auto r = test_child::Run({PARLON_BINARY_DIR "/tools/analytics_driver/analytics_driver", "twice"},
                                   test_child::CleanEnv("/nonexistent"));
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 128 + SIGABRT);
    EXPECT_NE(r.err.find("An Analytics instance already exists"), std::string::npos) << r.err;
}

// Records what sinks ask for; requests go to the receiver.
class RecordingProcessor : public pa::RequestProcessor {
public:
    explicit RecordingProcessor(std::string target) : target(std::move(target)) {}
    void Post(const std::function<void()>& task) override {
        ++posts;
        inner.Post(task);
    }
    std::shared_ptr<pa::http::Request> CreateRequest(const std::string& url, pa::http::RequestType type) override {
        urls.push_back(url);
        return inner.CreateRequest(target, type);
    }
    std::string target;
    std::vector<std::string> urls;
    int posts = 0;
    pa::AnalyticsEventProcessor inner;
};

class CountingSink : public pa::Sink {
public:
    void SetConfiguration(const pa::SinkConfiguration& c) override {
        configured = true;
        enabled = c.enabled;
    }
    void Dispatch(pa::RequestProcessor* p) override { dispatchedTo = p; }
    bool configured = false, enabled = true;
    pa::RequestProcessor* dispatchedTo = nullptr;
};

TEST(AnalyticsLogger, SinksKindsAndMessages) {
    Capture capture;
    pa::SinkRegistry registry;
    auto made = std::make_shared<CountingSink>();
    registry.Register("counting", [made] { return made; });
    RecordingProcessor processor("http://127.0.0.1:9/");
    pa::SinkConfiguration off;
    off.enabled = false;
    {
        pa::Analytics analytics(&processor, &registry, off);
        { pa::Logger empty; }
        EXPECT_TRUE(capture.Has("Analytics|3|No sinks available for dispatch"));
        {
            pa::Logger logger;
            logger << pa::SinkType{"nope"};
            EXPECT_TRUE(logger.Sinks().empty());
            EXPECT_TRUE(capture.Has("Analytics|4|Unable to set sink type on logger, sink type unknown. type=nope"));
            logger << pa::SinkType{"counting"};
            EXPECT_EQ(logger.Sinks().size(), 1u);
        }
        EXPECT_TRUE(made->configured);
        EXPECT_FALSE(made->enabled);
        EXPECT_EQ(made->dispatchedTo, &processor);
    }
    // Without a runtime: no configuration, no dispatch.
    auto lone = std::make_shared<CountingSink>();
    {
        pa::Logger logger;
        logger.AddSink(lone);
    }
    EXPECT_FALSE(lone->configured);
    EXPECT_EQ(lone->dispatchedTo, nullptr);
}

TEST(AnalyticsLog, SourcesAndPrinter) {
    EXPECT_EQ(&pa::GetPrlLogSource(7), &pa::GetPrlLogSource(0));
    EXPECT_STREQ(pa::GetPrlLogSource(0).GetName(), "Analytics");
    EXPECT_STREQ(pa::logAnalyticsEventProcessorSource.GetName(), "AnalyticsEventProcessor");
    std::ostringstream s;
    s << pa::ApplicationInfo();
    EXPECT_EQ(s.str(),
              "{session_id:4294967295, prl_account_id:0, rngseed:0, version:, locale:, region:, igr_mode:0, "
              "screen_width:0, screen_height:0}");
}

Ostrel::Telemetry::App::Bootstrapper::SelfPatch Payload() {
    Ostrel::Telemetry::App::Bootstrapper::SelfPatch p;
    p.set_old_version(1);
    p.set_new_version(2);
    return p;
}

TEST(SinkTelemetry, EnvelopeFromPayloadAndFacts) {
    pa::SinkTelemetry sink;
    sink.SetMessage(Payload());
    const auto& e = sink.GetEnvelope();
    EXPECT_EQ(e.package_name(), "Ostrel.Telemetry.App.Bootstrapper");
    EXPECT_EQ(e.message_name(), "SelfPatch");
    EXPECT_EQ(e.contents(), Payload().SerializeAsString());
    EXPECT_FALSE(e.has_context());

    Capture capture;
    Receiver rx;
    RecordingProcessor processor(rx.Url());
    sink.Dispatch(&processor);
    sink.Dispatch(&processor);  // renews time and session, appends the tags again
    EXPECT_EQ(processor.posts, 2);
    ASSERT_EQ(processor.urls.size(), 2u);
    EXPECT_EQ(processor.urls[0], "https://" PLX_TELEMETRY_HOST "/data");
    const auto& host = e.context().host();
    EXPECT_EQ(host.tag_size(), 2);
    EXPECT_TRUE(host.has_id());
    EXPECT_EQ(host.id(), "");  // before session start
    EXPECT_EQ(e.context().session_id(), "4294967295");
    EXPECT_EQ(host.platform(), PLX_HOST_PLATFORM);
    EXPECT_EQ(capture.Count("Analytics|1|Analytics request sent. type=Ostrel.Telemetry.App.Bootstrapper"), 2u);
    EXPECT_EQ(rx.WaitForRequests(2).size(), 2u);
}

// A payload of any name, initialized or not, whose encoding may be too large to make.
class HandMade : public google::protobuf::MessageLite {
public:
    HandMade(std::string name, bool initialized, size_t size)
        : m_name(std::move(name)), m_initialized(initialized), m_size(size) {}
    std::string GetTypeName() const override { return m_name; }
    MessageLite* New(google::protobuf::Arena*) const override { return new HandMade(m_name, m_initialized, m_size); }
    void Clear() override {}
    bool IsInitialized() const override { return m_initialized; }
    void CheckTypeAndMergeFrom(const MessageLite&) override {}
    size_t ByteSizeLong() const override { return m_size; }
    int GetCachedSize() const override { return static_cast<int>(m_size); }
    uint8_t* _InternalSerialize(uint8_t* ptr, google::protobuf::io::EpsCopyOutputStream*) const override { return ptr; }

private:
    std::string m_name;
    bool m_initialized;
    size_t m_size;
};

TEST(SinkTelemetry, PayloadNamesAndFailures) {
    Capture capture;
    pa::SinkTelemetry sink;
    sink.SetMessage(Payload());
    sink.SetMessage(HandMade("Undotted", false, 0));  // not initialized: the envelope stays
    EXPECT_EQ(sink.GetEnvelope().message_name(), "SelfPatch");
    sink.SetMessage(HandMade("Undotted", true, 0));
    EXPECT_TRUE(sink.GetEnvelope().has_package_name());
    EXPECT_EQ(sink.GetEnvelope().package_name(), "");
    EXPECT_EQ(sink.GetEnvelope().message_name(), "Undotted");
    EXPECT_EQ(sink.GetEnvelope().contents(), "");
    // Too large to encode: names change, contents stay.
    sink.SetMessage(Payload());
    sink.SetMessage(HandMade("a.b.Huge", true, size_t(1) << 32));
    EXPECT_EQ(sink.GetEnvelope().package_name(), "a.b");
    EXPECT_EQ(sink.GetEnvelope().message_name(), "Huge");
    EXPECT_EQ(sink.GetEnvelope().contents(), Payload().SerializeAsString());
    EXPECT_TRUE(capture.Has("Analytics|1|Unable to serialize message: Huge"));

    sink.SetMessage(HandMade("Undotted", true, 0));
    RecordingProcessor processor("http://127.0.0.1:9/");
    sink.Dispatch(&processor);
    EXPECT_TRUE(capture.Has("Analytics|1|Analytics request sent. type="));
}

TEST(SinkTelemetry, DisabledOrWithoutRuntimePostsNothing) {
    Receiver rx;
    RecordingProcessor processor(rx.Url());
    pa::SinkTelemetry sink;
    sink.SetMessage(Payload());
    sink.Dispatch();  // no runtime
    pa::SinkConfiguration off;
    off.enabled = false;
    sink.SetConfiguration(off);
    sink.Dispatch(&processor);
    EXPECT_EQ(processor.posts, 0);

    // The runtime's opt-out holds for a sink made directly, which nobody configured.
    pa::SinkRegistry registry;
    {
        pa::Analytics analytics(&processor, &registry, off);
        pa::SinkTelemetry direct;
        direct.SetMessage(Payload());
        direct.Dispatch();
        Bootstrapper::Analytics::SendAnalyticsSelfUpdate(4400);
    }
    EXPECT_EQ(processor.posts, 0);
    EXPECT_TRUE(processor.urls.empty());
}

TEST(SinkTelemetry, ResponsesLoggedWhenAsked) {
    Capture capture;
    Receiver rx;
    pa::SinkRegistry registry;
    {
        RecordingProcessor processor(rx.Url("/status/202"));
        pa::Analytics analytics(&processor, &registry, {});
        pa::SinkTelemetry sink;
        pa::SinkConfiguration c;
        c.log_responses = true;
        sink.SetConfiguration(c);
        sink.SetMessage(Payload());
        sink.Dispatch();
    }  // the processor drains its queue
    EXPECT_TRUE(
        capture.Has("Analytics|1|Analytics response received. result_code=202, type=Ostrel.Telemetry.App.Bootstrapper, "
                    "url=https://" PLX_TELEMETRY_HOST "/data"));
}

TEST(Senders, EmptyErrorTextLogsButSendsNothing) {
    Capture capture;
    pa::SinkRegistry registry;
    RecordingProcessor processor("http://127.0.0.1:9/");
    {
        pa::Analytics analytics(&processor, &registry, {});
        Bootstrapper::Analytics::SendAnalyticsError(Bootstrapper::Analytics::GA_ERROR_IMPRESSION, "", "detail");
    }
    EXPECT_TRUE(capture.Has("Main|4|Reporting error string:  additionalInfo: detail"));
    EXPECT_EQ(processor.posts, 0);
}

TEST(Senders, UncalledHelpers) {
    namespace BA = Bootstrapper::Analytics;
    EXPECT_EQ(BA::GetRandomNumberSeed(), Ostrel::Util::Hash64("seedBase"));
    const auto vars = BA::GetGACustomVariables();
    EXPECT_EQ(vars.name, "custom_variables");
    ASSERT_EQ(vars.tuples.size(), 1u);
    EXPECT_EQ(vars.tuples[0].first, 3);
    EXPECT_EQ(vars.tuples[0].second, "BootstrapperVersion");
    EXPECT_EQ(vars.tuples[0].third, 2);
    EXPECT_EQ(vars.tuples[0].fourth, "2.0.0.4232");
    const auto before = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const auto stamp = BA::GetMicrosecondsSinceEpoch();
    EXPECT_EQ(stamp.name, "timestamp");
    EXPECT_GE(stamp.value, static_cast<uint64_t>(before));
    EXPECT_EQ(BA::GAEventCategoryText(BA::GA_ERROR_CLICK_THROUGH), std::string("bootstrapper error-click-through"));
}

}  // namespace
