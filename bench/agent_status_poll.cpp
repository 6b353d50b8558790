// A game's status poll through the manager's message loop (GameMessage via HandleMessage: request
// building, send, parse, records, game data) against bare Transport::SendRequest of the same
// request, both to a loopback nginx that serves the Agent's status and the game's state as files.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "Agent/Manager.h"
#include "streaming_cdn.h"

namespace {

struct Fixture {
    Fixture() {
        dir = streaming_cdn::MakeTempDir("bench_agent_poll");
        std::system(("mkdir -p '" + dir + "/www/game' '" + dir + "/Agent.app'").c_str());
        std::ofstream(dir + "/www/agent") << R"({"version": "1.0.0.1", "pid": 1, "user_id": ")" << geteuid()
                                          << R"(", "authorization": "0123456789abcdef0123456789abcdef"})";
        std::ofstream(dir + "/www/game/g1")
            << R"({"installed":true,"playable":true,"local_version":"1.2.3.4","current_version":"1.2.3.4",)"
            << R"("install_dir":"/home/user/Applications/Game","selected_locale":"enUS",)"
            << R"("display_locales":["enUS","deDE"],"installed_locales":["enUS"],)"
            << R"("binaries":{"game":{"relative_path":"Game.app","launch_arguments":["-a"]}},)"
            << R"("update_method":"client update","update_progress":1.0,"operations":[{"version":"/version/g1"}]})";
        nginx = std::make_unique<streaming_cdn::Nginx>(dir + "/www");
        const std::string url = nginx->Url("/");
        port = std::stoi(url.substr(url.rfind(':') + 1));
        std::ofstream(dir + "/Agent.dat") << port << "\n";
        std::ofstream(dir + "/Setup.DEBUG") << "agentdir=" << dir << "\n";
        server = new Agent::AgentServer(dir + "/Setup.app", "enUS", "default", Transport::TRANSPORT_CURL, "");
        manager = std::make_unique<Agent::AgentManagerImpl>(server);
        manager->SetIsolatedMode(true);
        game = manager->FindGame(std::string("g1"));
        game->UpdateUri("/game/g1");
    }
    ~Fixture() {
        manager.reset();
        nginx.reset();
        std::system(("rm -rf '" + dir + "'").c_str());
    }
    std::string dir;
    int port = 0;
    std::unique_ptr<streaming_cdn::Nginx> nginx;
    Agent::Scoped<Agent::AgentServer> server;
    std::unique_ptr<Agent::AgentManagerImpl> manager;
    Agent::Scoped<Agent::GameResource> game;
};

Fixture& Shared() {
    static Fixture f;
    return f;
}

// The two alternate, one of each per iteration, so that both see the same machine (loopback
// connections in TIME_WAIT pile up during a run and make every later connection dearer).
void BM_StatusPoll(benchmark::State& state) {
    Fixture& f = Shared();
    Transport::Parameters bare;
    f.server->AddServerParams(bare);
    bare.method = "GET";
    bare.path = "/game/g1";
    Agent::Scoped<Agent::BaseMessage> poll(new Agent::GameMessage(f.game.Get()));
    using Clock = std::chrono::steady_clock;
    Clock::duration bareTime{}, loopTime{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        Transport::Response r;
        if (Transport::SendRequest(bare, r) != 1 || r.status != 200) state.SkipWithError("bare poll failed");
        const auto t1 = Clock::now();
        poll->Reset();
        f.manager->HandleMessage(poll.Get());
        if (!poll->IsComplete()) state.SkipWithError("poll failed");
        const auto t2 = Clock::now();
        bareTime += t1 - t0;
        loopTime += t2 - t1;
    }
    const double n = static_cast<double>(state.iterations());
    const double bareRate = n / std::chrono::duration<double>(bareTime).count();
    const double loopRate = n / std::chrono::duration<double>(loopTime).count();
    state.counters["bare_per_s"] = bareRate;
    state.counters["loop_per_s"] = loopRate;
    state.counters["loop_vs_bare"] = loopRate / bareRate;
}

BENCHMARK(BM_StatusPoll)->MinTime(4.0)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
