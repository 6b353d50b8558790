// Reading a 100,000-row PSV table and a large build configuration, against the floor of reading the
// same bytes with std::getline and splitting on '|' (or on the first blank and '=').
#include <benchmark/benchmark.h>
#include <vesk/config.h>
#include <vesk/psv_lists.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Makes 32 hex digits from four rounds of a linear congruential generator, 8 digits each. Unsigned
// arithmetic wraps, so the same seed gives the same text on every run.
std::string Hex(uint32_t seed) {
    char t[40];
    for (int i = 0; i < 4; ++i) {
        seed = seed * 1664525u + 1013904223u;
        // Size 9 leaves room for 8 digits and the terminator. Each round overwrites the terminator
        // of the one before, and the last one ends the string at t[32].
        std::snprintf(t + i * 8, 9, "%08x", seed);
    }
    return t;
}

const std::string& VersionsText() {
    // Built by the lambda on the first call and kept. The benchmarks fetch it before their loop,
    // so generating it is not timed.
    static const std::string text = [] {
        std::string t =
            "Region!STRING:0|BuildConfig!HEX:16|CDNConfig!HEX:16|KeyRing!HEX:16|BuildId!DEC:4|VersionsName!"
            "String:0|"
            "ProductConfig!HEX:16\n## seqn = 2241282\n";
        // Each row has the header's seven columns, with KeyRing left empty between two bars. Row 5
        // starts with r5 and has build id 30005 and version name 1.13.3.5.
        for (uint32_t i = 0; i < 100000; ++i)
            t += "r" + std::to_string(i) + "|" + Hex(i) + "|" + Hex(i + 7) + "||" +
                 std::to_string(30000 + i) + "|1.13.3." + std::to_string(i) + "|" + Hex(i + 13) + "\n";
        return t;
    }();
    return text;
}

const std::string& BuildConfigText() {
    static const std::string text = [] {
        std::string t = "# Build Configuration\n\nroot = " + Hex(1) + "\nencoding = " + Hex(2) + " " +
                        Hex(3) + "\nencoding-size = 31117464 31088248\n";
        // Every vfs entry is a pair of lines, one with two keys and one with two sizes, numbered
        // from 1 to 1024.
        for (uint32_t i = 1; i <= 1024; ++i) {
            t += "vfs-" + std::to_string(i) + " = " + Hex(i) + " " + Hex(i * 3) + "\n";
            t += "vfs-" + std::to_string(i) + "-size = " + std::to_string(i * 100) + " " +
                 std::to_string(i * 90) + "\n";
        }
        for (uint32_t i = 0; i < 5000; ++i) {
            t += "chunk-" + std::to_string(i) + " =";
            // Eight consecutive numbers per line: chunk-0 holds 0 to 7, chunk-1 holds 8 to 15.
            for (uint32_t a = 0; a < 8; ++a) t += " " + std::to_string(i * 8 + a);
            t += "\n";
        }
        t += "build-partial-priority =";
        // All 20,000 key:number pairs land on one line of more than 700,000 characters, so the
        // text also exercises a very long value.
        for (uint32_t i = 0; i < 20000; ++i) t += " " + Hex(i) + ":" + std::to_string(i * 17);
        t += "\n";
        for (uint32_t i = 0; i < 2000; ++i)
            t += "build-meta-" + std::to_string(i) + " = some value " + Hex(i) + "\n";
        return t;
    }();
    return text;
}

void BM_PsvVersions(benchmark::State& state) {
    const std::string& text = VersionsText();
    for (auto _ : state) {
        veskPsvVersions* list = veskPsvVersionsCreate(text.data(), text.size());
        benchmark::DoNotOptimize(list->entryCount);
        // Freed within the iteration, so the time covers building the list and tearing it down.
        veskPsvVersionsDestroy(list);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_PsvVersions)->Unit(benchmark::kMillisecond);

void BM_PsvGetlineSplitFloor(benchmark::State& state) {
    const std::string& text = VersionsText();
    for (auto _ : state) {
        // The stream takes its own copy of the text in each iteration, and that copy is part of
        // the floor.
        std::istringstream in(text);
        std::string line, field;
        size_t fields = 0;
        // The column header and the ## line are split and counted like any row; the total only
        // gives the loop a result to keep.
        while (std::getline(in, line)) {
            std::istringstream row(line);
            while (std::getline(row, field, '|')) ++fields;
        }
        benchmark::DoNotOptimize(fields);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_PsvGetlineSplitFloor)->Unit(benchmark::kMillisecond);

void BM_BuildConfig(benchmark::State& state) {
    const std::string& text = BuildConfigText();
    for (auto _ : state) {
        // A new config for each iteration, so a read never meets values left by the previous one.
        veskBuildConfig config;
        veskBuildConfigReader reader(&config);
        // The reader takes the length as unsigned, so the text has to stay below 4 GiB.
        bool ok = reader.Read(text.data(), unsigned(text.size()));
        benchmark::DoNotOptimize(ok);
        if (!ok) state.SkipWithError("read failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_BuildConfig)->Unit(benchmark::kMillisecond);

void BM_BuildConfigGetlineSplitFloor(benchmark::State& state) {
    const std::string& text = BuildConfigText();
    for (auto _ : state) {
        std::istringstream in(text);
        std::string line;
        // Starts empty each time, so growing the vector and allocating the strings belong to the
        // measured floor.
        std::vector<std::pair<std::string, std::string>> entries;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            const size_t eq = line.find('=');
            if (eq == std::string::npos) continue;
            // The name ends at the first blank and the value starts right after '=', keeping its
            // leading blank: "root = ab" gives "root" and " ab".
            entries.emplace_back(line.substr(0, line.find(' ')), line.substr(eq + 1));
        }
        benchmark::DoNotOptimize(entries.size());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_BuildConfigGetlineSplitFloor)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
