// Plain files through the block cache and write-verify layers: 4 KiB writes at random 4 KiB-aligned
// offsets against pwrite of the same writes, for a file the four cached blocks hold and for one
// sixteen times that size (every miss writes back, reads back and loads a whole 1 MiB block).
// A 64 MiB file stored as a patch of its source (one 4 KiB block in ten changed) read whole through
// the delta layer, against reading the source and the patch data through plain SFileReadFile.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "Ostrel/SFile.h"
#include "Ostrel/Strova.h"

namespace {

std::string Scratch(const char* name) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/" + name + "-" + std::to_string(getpid());
}

std::vector<int64_t> Offsets(int64_t fileSize) {
    std::mt19937_64 rng(38);
    std::vector<int64_t> offsets(1 << 14);
    for (int64_t& o : offsets) o = int64_t(rng() % uint64_t(fileSize / 4096)) * 4096;
    return offsets;
}

void MakeFile(const std::string& path, int64_t size) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    std::vector<char> block(1 << 20, 'x');
    for (int64_t at = 0; at < size; at += int64_t(block.size())) (void)!::pwrite(fd, block.data(), block.size(), at);
    ::close(fd);
}

void BM_CacheRandomWrite4K(benchmark::State& state) {
    const int64_t size = state.range(0) << 20;
    const std::string path = Scratch("sva-cache");
    MakeFile(path, size);
    Ostrel::Strova::SvaHandleRecord* file = System_Strova::OpenDiskFile(path.c_str(), 0xC0, 0x100F);
    if (!file) {
        state.SkipWithError("open failed");
        return;
    }
    const std::vector<int64_t> offsets = Offsets(size);
    std::vector<char> data(4096, 'y');
    size_t i = 0;
    for (auto _ : state) {
        if (!System_Strova::Write(file, data.data(), offsets[i++ % offsets.size()], 4096)) {
            state.SkipWithError("write failed");
            break;
        }
    }
    System_Strova::FlushRecord(file);
    file->Release();
    ::unlink(path.c_str());
    state.SetBytesProcessed(int64_t(state.iterations()) * 4096);
}

void BM_PwriteRandomWrite4K(benchmark::State& state) {
    const int64_t size = state.range(0) << 20;
    const std::string path = Scratch("sva-pwrite");
    MakeFile(path, size);
    const int fd = ::open(path.c_str(), O_RDWR);
    const std::vector<int64_t> offsets = Offsets(size);
    std::vector<char> data(4096, 'y');
    size_t i = 0;
    for (auto _ : state) {
        if (::pwrite(fd, data.data(), 4096, offsets[i++ % offsets.size()]) != 4096) {
            state.SkipWithError("pwrite failed");
            break;
        }
    }
    ::close(fd);
    ::unlink(path.c_str());
    state.SetBytesProcessed(int64_t(state.iterations()) * 4096);
}

}  // namespace

namespace {

// The two archives of the patch benchmarks, written once.
const std::string& PatchDir() {
    static const std::string dir = [] {
        const std::string d = Scratch("sva-delta");
        const std::string command = "mkdir -p '" + d + "' && python3 " PARLON_SOURCE_DIR
                                    "/tools/sva_writer/sva_chain.py bench '" + d + "' 64";
        if (std::system(command.c_str()) != 0) return std::string();
        return d;
    }();
    return dir;
}

void RemovePatchDir() {
    if (!PatchDir().empty()) (void)!std::system(("rm -rf '" + PatchDir() + "'").c_str());
}

bool ReadWhole(uint64_t archive, uint32_t flags, std::vector<char>& buffer) {
    HSFILERecord* file = nullptr;
    if (!SFileOpenFileEx(archive, "bench\\big.dat", Ostrel::Util::Digest<16>{}, flags, &file)) return false;
    const int64_t size = SFileGetFileSize(file);
    buffer.resize(size_t(size));
    uint32_t read = 0;
    const bool ok = SFileReadFile(file, buffer.data(), uint32_t(size), &read) && read == uint32_t(size);
    SFileCloseFile(file);
    return ok;
}

// topFlags: the top archive's open flags (0x2000: its patch file reads as the patch data).
bool OpenPatchArchives(uint32_t topFlags, uint64_t* base, uint64_t* top) {
    if (PatchDir().empty()) return false;
    return SFileOpenArchive((PatchDir() + "/bench_base.sva").c_str(), 10, 0, base) &&
           SFileOpenArchive((PatchDir() + "/bench_top.sva").c_str(), 20, topFlags, top);
}

void BM_DeltaRead64M(benchmark::State& state) {
    uint64_t base = 0, top = 0;
    if (!OpenPatchArchives(0, &base, &top)) {
        state.SkipWithError("archives");
        return;
    }
    std::vector<char> buffer;
    for (auto _ : state) {
        if (!ReadWhole(0, 0, buffer)) {
            state.SkipWithError("patched read failed");
            break;
        }
    }
    SFileCloseArchive(top);
    SFileCloseArchive(base);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buffer.size()));
}

// Plain reads of the source and the patch data, with or without the three MD5s the delta layer
// must take (source, patch data, result).
void SourceAndPatchReads(benchmark::State& state, bool withMd5s) {
    uint64_t base = 0, top = 0;
    if (!OpenPatchArchives(0x2000, &base, &top)) {
        state.SkipWithError("archives");
        return;
    }
    std::vector<char> source, patch;
    for (auto _ : state) {
        if (!ReadWhole(base, 0, source) || !ReadWhole(top, 0, patch)) {
            state.SkipWithError("plain read failed");
            break;
        }
        if (!withMd5s) continue;
        Ostrel::Util::Digest<16> d;
        Ostrel::Util::MD5::Hash(d, source.data(), uint32_t(source.size()));
        Ostrel::Util::MD5::Hash(d, patch.data(), uint32_t(patch.size()));
        Ostrel::Util::MD5::Hash(d, source.data(), uint32_t(source.size()));
        benchmark::DoNotOptimize(d);
    }
    SFileCloseArchive(top);
    SFileCloseArchive(base);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(source.size()));
}

void BM_SourceAndPatchRead64M(benchmark::State& state) { SourceAndPatchReads(state, false); }
void BM_SourceAndPatchReadWithMd5s64M(benchmark::State& state) { SourceAndPatchReads(state, true); }

}  // namespace

BENCHMARK(BM_DeltaRead64M)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SourceAndPatchRead64M)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SourceAndPatchReadWithMd5s64M)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CacheRandomWrite4K)->Arg(4)->Arg(64);
BENCHMARK(BM_PwriteRandomWrite4K)->Arg(4)->Arg(64);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    RemovePatchDir();
    return 0;
}
