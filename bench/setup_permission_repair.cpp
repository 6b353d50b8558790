// A forced permission repair of a 20,000-entry tree against "chmod -R" of a copy of it, in the
// same run.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "Bootstrapper/PermissionRepair.h"

namespace {

struct Trees {
    Trees() {
        char pattern[] = "/tmp/bench_repair_XXXXXX";
        if (!mkdtemp(pattern)) return;
        root = pattern;
        // 200 folders of 99 files: 20,000 entries with the folders.
        for (int d = 0; d < 200; ++d) {
            const std::string folder = root + "/a/d" + std::to_string(d);
            std::system(("mkdir -p '" + folder + "'").c_str());
            for (int f = 0; f < 99; ++f) std::ofstream(folder + "/f" + std::to_string(f)) << "x";
        }
        std::system(("cp -a '" + root + "/a' '" + root + "/b'").c_str());
    }
    ~Trees() {
        if (!root.empty()) std::system(("rm -rf '" + root + "'").c_str());
    }
    std::string root;
};

Trees& Shared() {
    static Trees t;
    return t;
}

void BM_ForcedRepair(benchmark::State& state) {
    const std::string tree = Shared().root + "/a";
    for (auto _ : state) benchmark::DoNotOptimize(Bootstrapper::RepairFileOrFolderPermissions(tree, -1, true));
}
BENCHMARK(BM_ForcedRepair)->Unit(benchmark::kMillisecond);

void BM_ChmodR(benchmark::State& state) {
    const std::string command = "chmod -R u=rwX,go=rX '" + Shared().root + "/b'";
    for (auto _ : state) benchmark::DoNotOptimize(std::system(command.c_str()));
}
BENCHMARK(BM_ChmodR)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
