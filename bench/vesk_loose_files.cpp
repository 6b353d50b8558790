// Identifying 1 GiB of loose files in the page cache (whole-file MD5 against the target) beside
// md5sum of the same files; making about 500 MiB of loose files resident from nginx on loopback
// beside libcurl fetching the same ranges, veskBlockDecode of every block and pwrite.
#include <vesk/encoding_header.h>
#include "async_state/async_loose_file.h"
#include "async_state/async_state.h"
#include "codec/decoding.h"
#include "instance/instance.h"
#include "loose_file/loose_file_services.h"
#include "loose_file/loose_file_storage.h"

#include <support/cdn_peers.h>
#include <support/sample_build.h>

#include "support/bench_support.h"

#include <curl/curl.h>

#include <oc/md5.h>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kFileSize = 64u << 20;
// Together with kFileSize this makes 16 * 64 MiB = 1 GiB, the amount both identification
// benchmarks report per iteration.
constexpr uint32_t kFiles = 16;  // 1 GiB in all

struct Installed {
    std::string dir;
    std::string install;
    std::vector<std::string> names;
    std::vector<veskKey> keys;
    aioInstance* aio = nullptr;
    veskInstance instance;
    veskLooseFileStorage storage;
    // A deque, because emplace_back leaves earlier elements where they are, and Record hands out
    // pointers to them.
    std::deque<veskLooseFile> files;

    Installed() {
        char tmpl[] = "/tmp/vesk-loose-bench-XXXXXX";
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a string literal.
        dir = mkdtemp(tmpl);
        install = dir + "/game";
        std::string cmd = "mkdir -p '" + install + "/Data'";
        if (std::system(cmd.c_str()) != 0) std::abort();
        std::vector<unsigned char> bytes(kFileSize);
        // The fixed seed gives the same file contents, and so the same content keys, on every run.
        std::mt19937_64 rng(52);
        for (uint32_t i = 0; i < kFiles; ++i) {
            // Fills eight bytes per draw. kFileSize is a multiple of 8, so no tail is left
            // unfilled.
            for (size_t k = 0; k + 8 <= bytes.size(); k += 8) {
                const uint64_t v = rng();
                std::memcpy(&bytes[k], &v, 8);
            }
            names.push_back("Data/file" + std::to_string(i) + ".bin");
            const int fd = ::open((install + "/" + names.back()).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // The 64 MiB must go out in a single write; a short count aborts just as an error
            // does.
            if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size())) std::abort();
            ::close(fd);
            // The MD5 of the whole file becomes its content key. That is what lets identification
            // find each file equal to its target.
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
        // The instance only borrows this pointer. Installed created the aio instance and destroys
        // it in its destructor.
        instance.aio = aio;
        instance.storagePath.Assign(dir.c_str(), uint32_t(dir.size()));
        veskInstanceInitializeTaskScheduler(&instance, 2, ~0ull, ocThreadPriorityNormal);
        storage.Initialize(veskInstanceLooseFileServices(&instance), nullptr, nullptr, install.c_str(), 0,
                           veskLooseFileStorageContainerless, nullptr, nullptr);
    }
    ~Installed() {
        // Order matters: the storage was initialised with the instance's services and is shut down
        // while the aio instance still exists.
        storage.Terminate();
        // The instance member is destroyed after this body has run, so it must not keep a pointer
        // to the aio instance destroyed on the next line.
        instance.aio = nullptr;
        aioInstanceDestroy(aio);
        std::string cmd = "rm -rf '" + dir + "'";
        if (std::system(cmd.c_str()) != 0) std::abort();
    }
    // Makes a fresh record for each identification, so an action left by an earlier iteration
    // cannot pass for a new result. The pointer stays valid until files is cleared.
    veskLooseFile* Record(uint32_t i) {
        veskLooseFile& f = files.emplace_back();
        f.file.contentKey = keys[i];
        f.file.decodedSize = kFileSize;
        f.file.eKeySize = 16;
        // Borrows the characters of names[i]. This holds because names does not change after the
        // constructor.
        f.path = names[i].c_str();
        f.storageKey = keys[i];
        return &f;
    }
};

Installed& Tree() {
    // Built on first use and shared by both identification benchmarks. Each calls Tree before its
    // timing loop, so writing the files is not measured.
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
                auto s = t.instance.async->Start<veskAsyncLooseFileIdentifyState>(nullptr, nullptr);
                // The handle is copied out because s ends with this block, while the result is
                // asked for after it.
                op = s->m_op;
                s->Start(&t.storage, f, false, nullptr, nullptr);
            }
            // The result is collected before the next file is started, so files are identified one
            // at a time. Success alone is not enough: the action must be kNothing, the outcome for
            // a file that already matches its target.
            if (veskAsyncOpGetResult(&t.instance, op, nullptr) != veskSuccess ||
                f->action != veskLooseFileAction::kNothing)
                state.SkipWithError("not identified as the target");
        }
        // Records may be dropped only here, after the result of every operation that was given a
        // pointer to one has been collected.
        t.files.clear();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kFiles * kFileSize);
}
BENCHMARK(IdentifyLooseFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The reference: md5sum over the same files, one process.
void Md5sumReference(benchmark::State& state) {
    Installed& t = Tree();
    // Changing into the install folder lets the relative names be used as they are. The time
    // includes starting the shell and md5sum.
    std::string cmd = "cd '" + t.install + "' && md5sum";
    for (const std::string& n : t.names) cmd += " '" + n + "'";
    cmd += " > /dev/null";
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("md5sum failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * kFiles * kFileSize);
}
BENCHMARK(Md5sumReference)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// ----- make-resident from the CDN

struct Site {
    samplebuild::Build build;
    cdnpeers::Nginx nginx;
    samplebuild::Hosts names;
    std::vector<const samplebuild::Build::File*> files;
    uint64_t decoded = 0;
    bool ok = false;

    // ok stays false on each path that gives up, and the benchmarks then skip with an error
    // instead of running on a partial site.
    Site() {
        const char* env = std::getenv("VESK_BENCH_LOOSE_BUILD");
        // By default 8 files of 67108864 bytes, or 512 MiB, are asked for. The environment
        // variable replaces the whole argument string, not single options.
        if (!build.Write(env ? env : "--archives 4 --files 8 --file-size 67108864 --patch-archives 0")) return;
        for (const auto& f : build.files) {
            // Files without blocks or with no content are left out, as the reference decodes block
            // by block from an encoding header. decoded therefore counts just the files that both
            // benchmarks process.
            if (!f.Blocks() || f.decodedSize == 0) continue;
            // Points into build.files, so that container must not change for as long as the Site
            // is in use.
            files.push_back(&f);
            decoded += f.decodedSize;
        }
        names.addresses["cdn.test"] = {"127.0.0.2"};
        ok = !files.empty() && nginx.Start(build.dir, {"127.0.0.2"});
    }
};

Site& TheSite() {
    static Site site;
    return site;
}

// Both make-resident benchmarks name a file by its index in site.files, which gives them the same
// layout under different roots.
std::string NameOf(size_t i) { return "Data/file" + std::to_string(i) + ".bin"; }

void LooseMakeResident(benchmark::State& state) {
    Site& site = TheSite();
    if (!site.ok) return state.SkipWithError("no site");
    const std::string storage = site.build.dir + "/storage", install = site.build.dir + "/game";
    std::vector<std::string> names;
    for (size_t i = 0; i < site.files.size(); ++i) names.push_back(NameOf(i));
    for (auto _ : state) {
        state.PauseTiming();
        // Both folders go before each iteration; otherwise files or data left by the previous one
        // could spare the engine the download being measured.
        std::filesystem::remove_all(install);
        std::filesystem::remove_all(storage);
        auto e = std::make_unique<samplebuild::Engine>(storage, site.nginx.port, site.build.cdnConfig, site.names);
        if (e->Indexes() != veskSuccess) return state.SkipWithError("no indexes");
        veskLooseFileStorage loose;
        // Residency mode is the default. Any value of VESK_BENCH_CONTAINERLESS selects
        // containerless mode, even an empty one, because only a null result from getenv is tested.
        loose.Initialize(
            veskInstanceLooseFileServices(e->instance.get()), "bench", nullptr, install.c_str(), 0,
            std::getenv("VESK_BENCH_CONTAINERLESS") ? veskLooseFileStorageContainerless : veskLooseFileStorageResidency,
            nullptr, nullptr);
        std::deque<veskLooseFile> records;
        for (size_t i = 0; i < site.files.size(); ++i) {
            veskLooseFile& r = records.emplace_back();
            r.file = site.build.Info(*site.files[i]);
            // Borrows from names, which is filled before the loop and outlives every record.
            r.path = names[i].c_str();
            r.storageKey = veskLooseFileGenerateResidencyKey(r.file.contentKey, r.path);
        }
        state.ResumeTiming();
        std::vector<veskAsyncOp> ops;
        // All operations are started before the first result is awaited, so the files can progress
        // side by side, unlike the one-by-one identification above.
        for (size_t i = 0; i < records.size(); ++i) {
            auto s = e->instance->async->Start<veskAsyncLooseFileMakeResidentState>(nullptr, nullptr);
            ops.push_back(s->m_op);
            s->MakeResident(&loose, &records[i], {}, samplebuild::KeyOf(site.files[i]->object), site.files[i]->offset,
                            nullptr, nullptr);
        }
        // Every result is collected even after a failure, so no operation is left using records or
        // loose when the teardown begins.
        for (const veskAsyncOp& op : ops)
            if (veskAsyncOpGetResult(e->instance.get(), op, nullptr) != veskSuccess)
                state.SkipWithError("make-resident failed");
        state.PauseTiming();
        // Must precede e.reset(), since the storage was initialised with services of the engine's
        // instance. Both steps are kept out of the timing.
        loose.Terminate();
        e.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * site.decoded));
}
BENCHMARK(LooseMakeResident)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

struct Transfer {
    std::string encoded;
    size_t index = 0;
};

// libcurl write callback. libcurl passes 1 as the element size, so n is the byte count, and
// returning fewer than n would make it abort the transfer.
size_t Gather(char* data, size_t, size_t n, void* ctx) {
    static_cast<Transfer*>(ctx)->encoded.append(data, n);
    return n;
}

// Every block decoded with its check and written at its decoded offset.
bool DecodeAndWrite(const samplebuild::Build::File& f, std::string& encoded, const std::string& path) {
    unsigned headerSize = 0;
    veskResult r;
    const veskEncodingHeader* h = veskEncodingHeaderCreate(samplebuild::KeyOf(f.eKey), 16, encoded.data(),
                                                           unsigned(encoded.size()), true, headerSize, &r);
    if (h == nullptr) return false;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    bool ok = fd >= 0;
    std::vector<unsigned char> out;
    // Two positions advance separately: offset in the encoded bytes, starting after the header,
    // and at in the decoded file. If block 0 is 100 bytes encoded and 256 decoded, block 1 is read
    // at header + 100 and written at 256.
    uint64_t offset = h->HeaderSize(), at = 0;
    for (uint32_t i = 0; ok && i < h->blockCount; ++i) {
        const auto& b = h->blocks[i];
        veskKey hash;
        std::memcpy(hash.bytes, b.hash, 16);
        out.resize(b.decodedSize);
        // The && makes the write depend on the decode, so a block that fails its check never
        // reaches the file, and the loop stops there.
        ok = veskBlockDecode(out.data(), b.decodedSize, encoded.data() + offset, b.encodedSize, i, hash, 16, false,
                             nullptr, nullptr, true, nullptr, nullptr) == veskSuccess &&
             ::pwrite(fd, out.data(), b.decodedSize, off_t(at)) == ssize_t(b.decodedSize);
        offset += b.encodedSize;
        at += b.decodedSize;
    }
    if (fd >= 0) ::close(fd);
    veskEncodingHeaderDestroy(h);
    return ok;
}

void CurlDecodePwrite(benchmark::State& state) {
    Site& site = TheSite();
    if (!site.ok) return state.SkipWithError("no site");
    const std::string install = site.build.dir + "/curl";
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove_all(install);
        state.ResumeTiming();
        // Held by pointer so that a Transfer keeps its address when the vector grows; Gather
        // receives that address as its context.
        std::vector<std::unique_ptr<Transfer>> transfers;
        bool ok = true;
        benchsupport::CurlRanges(
            site.nginx.port, site.files.size(), 32,
            [&](size_t i) {
                const samplebuild::Build::File& f = *site.files[i];
                auto t = std::make_unique<Transfer>();
                t->index = i;
                t->encoded.reserve(f.size);
                // Each call appends, so the look-up by i in the completion callback relies on
                // ranges being requested in index order.
                transfers.push_back(std::move(t));
                return benchsupport::CurlRange{f.object, f.offset, f.offset + f.size, &Gather, transfers.back().get()};
            },
            [&](size_t i, CURLcode) {
                Transfer* t = transfers[i].get();
                // Decoding runs inside the completion callback and counts towards the time. Once
                // one file has failed, the rest are no longer decoded.
                ok = ok && DecodeAndWrite(*site.files[t->index], t->encoded, install + "/" + NameOf(t->index));
                // Swapping with an empty string releases the encoded bytes at once, where clear()
                // would normally keep the capacity until the iteration ends.
                std::string().swap(t->encoded);
            });
        if (!ok) state.SkipWithError("reference failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations() * site.decoded));
}
BENCHMARK(CurlDecodePwrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
