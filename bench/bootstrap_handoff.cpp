// The state machine's hand-off: SetNextState on one thread to the state's handler starting on the
// "Bootstrapper" thread (the loop's wake, its state line and telemetry state included), against a
// bare std::condition_variable hand-off between two threads.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "Bootstrapper/Bootstrap.h"
#include "GtkUI/Application.h"
#include "platform/bundle.h"
#include "plx/analytics/BootstrapperAnalytics.h"
#include "prl/log/Log.h"

namespace {

using namespace Bootstrapper;

std::atomic<bool> g_started{false};

// Between two rounds, untimed: long enough for the waiting thread to be asleep in both cases.
void Settle() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
    while (std::chrono::steady_clock::now() < until) {
    }
}
Bootstrap* g_machine = nullptr;

// The Agent check's one call: marks the handler's start and sends the machine back to the
// language screen, where the loop waits again.
struct HandoffManager : AgentManagerInterface {
    void StartAgent(int, const std::string&) override {}
    std::string GetAgentUser() override {
        g_machine->SetNextState(STATE_SELECT_LANGUAGE);
        g_started.store(true, std::memory_order_release);
        return {};
    }
    void UpdateAgent(GuiController*) override {}
    void ClearAgentInfo() override {}
    bool ClientExists(GuiController*) override { return true; }
    bool IsClientPreInstall() override { return false; }
    bool IsClientUpdating() override { return false; }
    bool ClientRunning() override { return true; }
    void SetSelectedLanguage(const std::string&) override {}
    std::string GetClientBranch() override { return {}; }
    void SetClientBranchToRetail() override {}
    void UpdateClient(GuiController*) override {}
    void RegisterClient(GuiController*, const std::string&) override {}
    void SearchForClient(GuiController*, const std::string&) override {}
    void InstallClient(GuiController*, const std::string&, const std::string&, const std::string&, const std::string&,
                       bool, const std::string&) override {}
    void LaunchClient(bool) override {}
    void FinalizeInstall() override {}
    void SetInstallPath(const std::string&) override {}
    void SetShortcutMode(bool) override {}
    void SetClientRunOnStartupMode(bool) override {}
    bool HasInstallContext() const override { return false; }
};

HeadlessApp& App() {
    static HeadlessApp* app = [] {
        char dir[] = "/tmp/bench_bootstrap_XXXXXX";
        if (!mkdtemp(dir)) abort();
        setenv("XDG_CONFIG_HOME", dir, 1);
        setenv("XDG_DATA_HOME", dir, 1);
        platform::bundle::SetMainBundlePath(PARLON_SETUP_BUNDLE);
        static InstallerCommandLine commandLine;
        commandLine.ParseArguments({"--mode=setup", "--lang=enUS", "--region=us", "--selectlang"});
        auto* a = new HeadlessApp([](GuiController* c) {
            BootstrapServices services;
            services.commandLine = &commandLine;
            services.agentManager = [](const std::shared_ptr<Locator>&) { return std::make_unique<HandoffManager>(); };
            auto b = std::make_shared<Bootstrap>(c, services);
            g_machine = b.get();
            return b;
        });
        a->StartBootstrapper();
        while (a->m_requestedState.load() != GuiController::UISTATE_RUNNING_LANGUAGE) std::this_thread::yield();
        return a;
    }();
    return *app;
}

void BM_SetNextStateToHandler(benchmark::State& state) {
    HeadlessApp& app = App();
    for (auto _ : state) {
        g_started.store(false, std::memory_order_relaxed);
        app.m_requestedState = GuiController::UISTATE_RUNNING_INVISIBLE;
        g_machine->SetNextState(STATE_CHECK_AGENT);
        while (!g_started.load(std::memory_order_acquire)) {
        }
        // Back on the language screen, the loop waiting, before the next round.
        state.PauseTiming();
        while (app.m_requestedState.load() != GuiController::UISTATE_RUNNING_LANGUAGE) {
        }
        Settle();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_SetNextStateToHandler)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ConditionVariableHandoff(benchmark::State& state) {
    std::mutex mutex;
    std::condition_variable wake;
    int value = 0, seen = 0;
    bool stop = false;
    std::atomic<bool> started{false};
    std::thread worker([&] {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            while (value == seen && !stop) wake.wait(lock);
            if (stop) return;
            seen = value;
            started.store(true, std::memory_order_release);
        }
    });
    for (auto _ : state) {
        started.store(false, std::memory_order_relaxed);
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++value;
            wake.notify_all();
        }
        while (!started.load(std::memory_order_acquire)) {
        }
        state.PauseTiming();
        Settle();
        state.ResumeTiming();
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
        wake.notify_all();
    }
    worker.join();
}
BENCHMARK(BM_ConditionVariableHandoff)->UseRealTime()->Unit(benchmark::kMicrosecond);

// What the loop does per state change besides the hand-off: the state line into the run's log and
// the telemetry state.
void BM_StateLineAndTelemetry(benchmark::State& state) {
    App();
    for (auto _ : state) {
        Bootstrapper::Analytics::UpdateBootstrapperState("STATE_CHECK_AGENT");
        PRL_LOG(prl::log::g_defaultSource, prl::log::Level::Info) << "Bootstrapper State: " << "STATE_CHECK_AGENT";
    }
}
BENCHMARK(BM_StateLineAndTelemetry)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
