// A prepared SessionUpdate through SinkTelemetry (SetMessage, Dispatch to a processor that drops the
// upload), against the same envelope built by hand and serialized, in the same run.
#include <benchmark/benchmark.h>

#include <chrono>

#include "plx/analytics/SinkTelemetry.h"
#include "telemetry_envelope.pb.h"
#include "telemetry_session_update.pb.h"

namespace {

// Compares the cost of building a telemetry message through SinkTelemetry with that of filling and
// serializing the envelope directly. Both benchmarks start from the payload made by Prepared,
// outside the timed loop. DroppingProcessor and NullRequest stand at the sink's far end and
// discard what reaches them, so no network time enters the result.
class NullRequest : public plx::analytics::http::Request {
public:
    void DisableLogging() override {}
    void DisableRedirects() override {}
    void AddHeader(const std::string&, const std::string&) override {}
    // Marks pointer and length as used, so the compiler cannot drop the work that produced them.
    void SetPostData(const unsigned char* data, unsigned int length, const std::string&) override {
        benchmark::DoNotOptimize(data);
        benchmark::DoNotOptimize(length);
    }
    // The callback is never called: there is no response to report.
    void Perform(const ResponseCallback&) override {}
};

class DroppingProcessor : public plx::analytics::RequestProcessor {
public:
    // The task is discarded without being run, so work deferred into it is not part of the
    // measured time.
    void Post(const std::function<void()>& task) override { benchmark::DoNotOptimize(&task); }
    std::shared_ptr<plx::analytics::http::Request> CreateRequest(const std::string&,
                                                                 plx::analytics::http::RequestType) override {
        return std::make_shared<NullRequest>();
    }
};

Ostrel::Telemetry::App::Bootstrapper::SessionUpdate Prepared() {
    Ostrel::Telemetry::App::Bootstrapper::SessionUpdate u;
    u.set_step("setup-start");
    u.set_uuid("0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F0");
    u.set_game_uid("prodA");
    u.set_game_locale("xx-YY");
    u.set_bootstrapper_version(4232);
    u.set_is_bootstrapper_setup(true);
    u.set_is_igr_mode(false);
    return u;
}

void BM_SinkTelemetry(benchmark::State& state) {
    const auto payload = Prepared();
    DroppingProcessor processor;
    for (auto _ : state) {
        // A new sink for each message, as the other benchmark makes a new envelope, so
        // construction and destruction count in both.
        plx::analytics::SinkTelemetry sink;
        sink.SetMessage(payload);
        sink.Dispatch(&processor);
    }
}
BENCHMARK(BM_SinkTelemetry);

void BM_EnvelopeByHand(benchmark::State& state) {
    const auto payload = Prepared();
    for (auto _ : state) {
        Ostrel::Telemetry::Envelope e;
        e.set_package_name("Ostrel.Telemetry.App.Bootstrapper");
        e.set_message_name("SessionUpdate");
        // The payload is serialized twice over: first into the bytes of this field, then again as
        // part of the whole envelope.
        e.set_contents(payload.SerializeAsString());
        auto* c = e.mutable_context();
        // Milliseconds since the epoch. The clock is read in each iteration and is part of the
        // cost.
        c->set_source_time(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     std::chrono::system_clock::now().time_since_epoch())
                                                     .count()));
        c->set_session_id("4294967295");
        auto* h = c->mutable_host();
        h->set_id("");
        h->set_type("client");
        h->set_platform("linux");
        h->add_tag("release");
        auto* p = c->mutable_program();
        p->set_id("app");
        p->set_name("bts");
        p->set_version("2.0.0.4232");
        // Declared inside the loop, so the output's allocation is timed too.
        std::string bytes;
        e.SerializeToString(&bytes);
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_EnvelopeByHand);

}  // namespace

BENCHMARK_MAIN();
