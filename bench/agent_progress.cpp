// Progress replies of an install through the install operation (strict parse, progress and game
// state readers, reports to a counting listener) against nlohmann::json::parse of the same texts.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "Agent/Manager.h"

namespace {

// Builds the 1000 replies of one download in advance, so the timed loops only read them. Reply 250
// has progress 0.250000, 750 as time_playable, 1750 as time_complete and 750 MiB remaining out of
// 1000 MiB.
std::vector<std::string> Replies() {
    std::vector<std::string> out;
    for (int i = 0; i < 1000; ++i) {
        const double p = i / 1000.0;
        out.push_back(std::string(R"({"state":1001,"error":0,"progress":)") + std::to_string(p) +
                      R"(,"playable_progress":)" + std::to_string(p) + R"(,"time_playable":)" +
                      std::to_string(1000 - i) + R"(,"time_complete":)" + std::to_string(2000 - i) +
                      R"(,"download_rate":5242880,"download_remaining":)" + std::to_string((1000 - i) * 1048576ll) +
                      R"(,"download_current":[)" + std::to_string(i * 1048576ll) +
                      R"(],"download_total":[1048576000])" +
                      R"(,"paused":false,"update_applied":false,"critical_update":false,"size":1048576000,)" +
                      R"("thresholds":[0.25,0.5],"playable":false,"installed":true,"install_dir":"/games/nimbus"})");
    }
    return out;
}

// Adds all three kinds of report into one number, which shows that the replies really reached a
// listener.
class Counter : public Agent::AgentListener {
public:
    void OnInstallProgress(const std::string&, const Agent::Scoped<Agent::InstallProgressInfo>&) override { ++count; }
    void OnUpdateGameData(const std::string&, const std::shared_ptr<Agent::GameData>&) override { ++count; }
    void OnOperationStatus(const std::string&, Agent::AgentOpType, Agent::OperationStatus) override { ++count; }
    long count = 0;
};

void BM_ProgressThroughInstallOperation(benchmark::State& state) {
    const std::vector<std::string> replies = Replies();
    Agent::Scoped<Agent::AgentServer> none;
    // The manager gets an empty server handle; the loop below hands reply bodies straight to the
    // operation instead of polling for them.
    Agent::AgentManagerImpl manager(none);
    Counter counter;
    manager.RegisterListener(&counter);
    auto data = std::make_shared<Agent::GameData>("nimbus");
    Agent::Scoped<Agent::InstallOperation> op(new Agent::InstallOperation("nimbus", data, false));
    op->SetPolicyHandler(manager.GetPolicyHandler());
    for (auto _ : state) {
        for (const std::string& text : replies) {
            // Puts the operation back into the progress phase before each reply, whatever phase
            // the previous one left it in.
            op->SetPhase(Agent::PHASE_PROGRESS);
            Agent::ParsedData body;
            body.Parse(text);
            // The body must be parsed before it is handled, and GetMessages follows with the
            // manager that holds the counter.
            op->HandleServerResponse(200, &body);
            op->GetMessages(&manager);
        }
    }
    benchmark::DoNotOptimize(counter.count);
    state.SetItemsProcessed(state.iterations() * replies.size());
    // Reports per pass over all 1000 replies, not per reply.
    state.counters["reports"] = double(counter.count) / double(state.iterations());
}

// The baseline only builds a JSON value from each text and drops it, with no field reads and no
// reports.
void BM_NlohmannParse(benchmark::State& state) {
    const std::vector<std::string> replies = Replies();
    for (auto _ : state) {
        for (const std::string& text : replies) {
            nlohmann::json v = nlohmann::json::parse(text);
            benchmark::DoNotOptimize(v);
        }
    }
    state.SetItemsProcessed(state.iterations() * replies.size());
}

// The printed time is for a whole pass, so 5000 microseconds would mean 5 per reply. Items per
// second already count single replies.
BENCHMARK(BM_ProgressThroughInstallOperation)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
