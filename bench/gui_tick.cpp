// A headless tick on the "install" screen (posted functions, zone message, progress and labels,
// the frame rendered, what changed reported to the accessibility bridge's objects under a
// registered window) against rendering the same screen alone.
#include <benchmark/benchmark.h>

#include "Accessibility/Accessibility.h"
#include "GtkUI/Application.h"
#include "platform/bundle.h"

namespace {

using Bootstrapper::GuiController;

Bootstrapper::HeadlessApp& App() {
    static Bootstrapper::HeadlessApp* app = [] {
        platform::bundle::SetMainBundlePath(PARLON_SETUP_BUNDLE);
        auto* a = new Bootstrapper::HeadlessApp(nullptr);
        accessibility::WindowOpened(accessibility::CreateHeadlessWindow("Parlon Setup", 760, 480));
        a->Tick();
        a->m_requestedState = GuiController::UISTATE_RUNNING_INSTALL_PROGRESS;
        a->Tick();
        a->SetProgress(GuiController::ZONE_INSTALLCLIENT_WEB, 0.4f);
        a->SetTransfer(400'000'000, 1'000'000'000);
        return a;
    }();
    return *app;
}

void BM_TickRefreshingInstall(benchmark::State& state) {
    auto& app = App();
    float fraction = 0;
    for (auto _ : state) {
        app.SetProgress(GuiController::ZONE_INSTALLCLIENT_WEB, fraction);
        fraction = fraction > 1 ? 0 : fraction + 0.001f;
        app.Tick();
    }
}
BENCHMARK(BM_TickRefreshingInstall)->Unit(benchmark::kMicrosecond);

void BM_TickSameProgress(benchmark::State& state) {
    auto& app = App();
    app.SetProgress(GuiController::ZONE_INSTALLCLIENT_WEB, 0.4f);
    for (auto _ : state) app.Tick();
}
BENCHMARK(BM_TickSameProgress)->Unit(benchmark::kMicrosecond);

void BM_RenderInstallAlone(benchmark::State& state) {
    auto& app = App();
    for (auto _ : state) app.RenderFrame();
}
BENCHMARK(BM_RenderInstallAlone)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
