// 64 MiB re-encoded from "b:256K*=z" to "b:1M*=z" by the re-encode patch operation (stored base
// streamed through decoder and encoder into the container), against veskFileEncode of the decoded
// base in memory, in the same run.
#include <benchmark/benchmark.h>

#include <aio/aio.h>
#include "async_state/async_state.h"
#include "async_state/reencode_patch.h"
#include "codec/file_encoder.h"
#include "container/container.h"
#include "instance/instance.h"
#include "support/bench_support.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

namespace {

constexpr uint32_t kSize = 64u << 20;

struct Fixture : benchsupport::StoredInstance {
    std::string content;
    veskFileInfo target{};
    veskFileReEncodePatchRecord record{};

    Fixture() : StoredInstance("bench-reencode") {
        // Compressible text with random stretches, as built files are.
        std::mt19937 rng(132);
        content.resize(kSize);
        static const char* words[] = {"alpha ", "beta ", "gamma ", "delta\n", "epsilon "};
        for (size_t i = 0; i < content.size();) {
            if (rng() % 4 == 0) {
                for (int j = 0; j < 256 && i < content.size(); ++j) content[i++] = char(rng());
            } else {
                const char* w = words[rng() % 5];
                for (size_t j = 0; w[j] != 0 && i < content.size(); ++j) content[i++] = w[j];
            }
        }
        void* out = nullptr;
        unsigned size = 0;
        veskKey baseKey{}, targetKey{};
        veskFileEncode(content.data(), kSize, "b:256K*=z", out, size, baseKey, veskFileEncodeFlagNone, nullptr,
                       nullptr);
        instance->container->ReserveAndWriteFile(baseKey, out, size);
        veskFileEncodeFree(out);
        veskFileEncode(content.data(), kSize, "b:1M*=z", out, size, targetKey, veskFileEncodeFlagNone, nullptr,
                       nullptr);
        target.encodingKey = targetKey;
        target.encodedSize = size;
        target.decodedSize = kSize;
        target.espec = "b:1M*=z";
        target.eKeySize = 16;
        veskFileEncodeFree(out);
        record.sourceKey = baseKey;
        record.sourceSize = kSize;
        record.espec = "b:256K*=z";
    }
};

Fixture& Get() {
    static Fixture f;
    return f;
}

void BM_ReEncodeOperation(benchmark::State& state) {
    Fixture& f = Get();
    for (auto _ : state) {
        veskAsyncOp op;
        {
            auto s = f.instance->async->Start<veskAsyncFileReEncodePatchState>(nullptr, nullptr);
            op = s->m_op;
            s->StartReEncodePatch(f.target, f.record, 1, nullptr, nullptr, uint32_t(state.range(0)) << 20, nullptr,
                                  nullptr);
        }
        if (veskAsyncOpGetResult(f.instance.get(), op, nullptr) != veskSuccess) state.SkipWithError("re-encode failed");
        state.PauseTiming();
        f.instance->container->RemoveFile(f.target.encodingKey);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}

void BM_FileEncodeInMemory(benchmark::State& state) {
    Fixture& f = Get();
    for (auto _ : state) {
        void* out = nullptr;
        unsigned size = 0;
        veskKey key{};
        veskFileEncode(f.content.data(), kSize, "b:1M*=z", out, size, key, veskFileEncodeFlagNone, nullptr, nullptr);
        benchmark::DoNotOptimize(key);
        veskFileEncodeFree(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}

}  // namespace

BENCHMARK(BM_FileEncodeInMemory)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReEncodeOperation)->Arg(100)->Arg(30)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
