// Identifying 1 GiB of loose files in the page cache (whole-file MD5 against the target) beside
// md5sum of the same files.
#include <vesk/async_loose_file.h>
#include <vesk/instance.h>
#include <vesk/loose_file_storage.h>

#include <oc/applog.h>
#include <oc/md5.h>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace Bootstrapper {
__attribute__((weak)) void OcAppLogHandler(const char*, ocLogLevel, const char*, unsigned, const char*, ...) {}
}  // namespace Bootstrapper

namespace {

constexpr uint32_t kFileSize = 64u << 20;
constexpr uint32_t kFiles = 16;  // 1 GiB in all

struct Installed {
    std::string dir;
    std::string install;
    std::vector<std::string> names;
    std::vector<veskKey> keys;
    aioInstance* aio = nullptr;
    veskInstance instance;
    veskLooseFileStorage storage;
    std::deque<veskLooseFile> files;

    Installed() {
        char tmpl[] = "/tmp/vesk-loose-bench-XXXXXX";
        dir = mkdtemp(tmpl);
        install = dir + "/game";
        std::string cmd = "mkdir -p '" + install + "/Data'";
        if (std::system(cmd.c_str()) != 0) std::abort();
        std::vector<unsigned char> bytes(kFileSize);
        std::mt19937_64 rng(52);
        for (uint32_t i = 0; i < kFiles; ++i) {
            for (size_t k = 0; k + 8 <= bytes.size(); k += 8) {
                const uint64_t v = rng();
                std::memcpy(&bytes[k], &v, 8);
            }
            names.push_back("Data/file" + std::to_string(i) + ".bin");
            const int fd = ::open((install + "/" + names.back()).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size())) std::abort();
            ::close(fd);
            ocMD5 md5;
            md5.Data(bytes.data(), bytes.size());
            ocHash128 digest;
            md5.Done(digest);
            veskKey k{};
            std::memcpy(k.bytes, digest.bytes, 16);
            keys.push_back(k);
        }
        aioResult r;
        aioInstanceDesc desc;
        desc.useOsCache = true;
        aio = aioInstanceCreate(desc, &r);
        instance.aio = aio;
        instance.storagePath.Assign(dir.c_str(), uint32_t(dir.size()));
        veskInstanceInitializeTaskScheduler(&instance, 2, ~0ull, ocThreadPriorityNormal);
        storage.Initialize(&instance, nullptr, nullptr, install.c_str(), 0, veskLooseFileStorageContainerless, nullptr,
                           nullptr);
    }
    ~Installed() {
        storage.Terminate();
        instance.aio = nullptr;
        aioInstanceDestroy(aio);
        std::string cmd = "rm -rf '" + dir + "'";
        if (std::system(cmd.c_str()) != 0) std::abort();
    }
    veskLooseFile* Record(uint32_t i) {
        veskLooseFile& f = files.emplace_back();
        f.file.contentKey = keys[i];
        f.file.decodedSize = kFileSize;
        f.file.eKeySize = 16;
        f.path = names[i].c_str();
        f.storageKey = keys[i];
        return &f;
    }
};

Installed& Tree() {
    static Installed t;
    return t;
}

void IdentifyLooseFiles(benchmark::State& state) {
    Installed& t = Tree();
    for (auto _ : state) {
        for (uint32_t i = 0; i < kFiles; ++i) {
            veskLooseFile* f = t.Record(i);
            veskAsyncOp op;
            {
                auto s = t.instance.async.Start<veskAsyncLooseFileIdentifyState>(nullptr, nullptr);
                op = s->m_op;
                s->Start(&t.storage, f, false, nullptr, nullptr);
            }
            if (veskAsyncOpGetResult(&t.instance, op, nullptr) != veskSuccess || f->action != 0)
                state.SkipWithError("not identified as the target");
        }
        t.files.clear();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kFiles * kFileSize);
}
BENCHMARK(IdentifyLooseFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The reference: md5sum over the same files, one process.
void Md5sumReference(benchmark::State& state) {
    Installed& t = Tree();
    std::string cmd = "cd '" + t.install + "' && md5sum";
    for (const std::string& n : t.names) cmd += " '" + n + "'";
    cmd += " > /dev/null";
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("md5sum failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * kFiles * kFileSize);
}
BENCHMARK(Md5sumReference)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
