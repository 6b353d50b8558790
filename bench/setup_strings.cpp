// String-table lookups of random keys (GetUIString: a key search and one offset read in the active
// block, copying the text out) against a std::unordered_map<std::string, std::string> of the same
// keys and texts returning a copy, in the same run. The table is the built bundle's.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <random>
#include <unordered_map>

#include "Localization/Localization.h"
#include "platform/bundle.h"

namespace {

// The fixture is filled once and only read afterwards. bytes is declared ahead of manager and so
// is destroyed after it, which keeps the storage behind the span alive for as long as manager
// exists.
struct Fixture {
    Fixture() {
        const std::string path =
            platform::bundle::MainBundlePath() + "/../Parlon Setup.app/Contents/Resources/Strings.bin";
        std::ifstream in(path, std::ios::binary);
        // A file that does not open yields no characters, so bytes stays empty here and
        // BM_GetUIString finds out later through HasTable.
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        manager = std::make_unique<Bootstrapper::Localization::LocalizationManager>(
            std::span<const uint8_t>(bytes.data(), bytes.size()));
        // The locale is chosen before the loop because the map is filled from GetUIString, and
        // both sides must return the same texts.
        manager->SetActiveLocale("deDE");
        for (const char* key : {"Bytes", "Kilobytes", "Megabytes", "Gigabytes", "Terabytes", "Window_Title",
                                "Initializing", "Checking_Version", "Downloading_Setup", "Updating_Agent",
                                "Updating_Client", "Updating_Wait", "Installing_Client", "Launching_Client",
                                "Close_Waiting", "Select_Language", "Continue", "Install_Button", "Install_Location",
                                "Change_Button", "Install_Space_Requirements", "Run_On_Startup",
                                "Notice_InsufficientSpace", "Progress_Status", "Error_Title", "Error_Link_Label",
                                "Learn_More", "Retry_Button", "Quit_Button", "Menu_About", "Menu_Quit"}) {
            keys.emplace_back(key);
            map[key] = manager->GetUIString(key);
        }
        // The fixed seed gives the same key order in each run. The 4096 entries are a power of
        // two, so the benchmarks can wrap their index with a mask.
        std::mt19937 rng(62);
        for (int i = 0; i < 4096; ++i) order.push_back(keys[rng() % keys.size()]);
    }
    std::vector<uint8_t> bytes;
    std::unique_ptr<Bootstrapper::Localization::LocalizationManager> manager;
    std::vector<std::string> keys;
    std::vector<std::string> order;
    std::unordered_map<std::string, std::string> map;
};

// Built on the first call, which both benchmarks make ahead of their timed loop, so loading is not
// measured.
Fixture& Shared() {
    static Fixture f;
    return f;
}

void BM_GetUIString(benchmark::State& state) {
    Fixture& f = Shared();
    if (!f.manager->HasTable()) {
        state.SkipWithError("no string table beside the benchmark");
        return;
    }
    size_t i = 0;
    for (auto _ : state) {
        // The mask wraps the index without a division: i = 4095 reads the last key and i = 4096
        // reads entry 0 again.
        std::string s = f.manager->GetUIString(f.order[i++ & 4095]);
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_GetUIString);

void BM_UnorderedMapCopy(benchmark::State& state) {
    Fixture& f = Shared();
    size_t i = 0;
    for (auto _ : state) {
        // The result of find is dereferenced unchecked because order is drawn from keys, and the
        // constructor put each of those in the map.
        std::string s = f.map.find(f.order[i++ & 4095])->second;
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_UnorderedMapCopy);

}  // namespace

BENCHMARK_MAIN();
