// A 256 MiB streamed file read through the file API in 1 MiB pieces: cold (every chunk fetched from a
// loopback nginx and written to the partial file) against bare libcurl fetching the same bytes into
// memory and into a file flushed at the end, and warm (every chunk local) against pread of a plain file.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "Ostrel/File.h"
#include "Ostrel/Streaming.h"
#include "streaming_cdn.h"

namespace {

constexpr int64_t k_total = 256LL << 20;
// One pass over the file is 256 reads of this size.
constexpr int32_t k_read = 1 << 20;

// Holds the served folder (www), the folder the streaming layer stores into (root) and the server
// between them. The constructor's order matters: the data file is complete before nginx starts,
// and nginx must exist before the manifest can name its address.
struct Fixture {
    Fixture() {
        dir = streaming_cdn::MakeTempDir("bench_streaming_read");
        std::system(("mkdir -p '" + dir + "/www/files' '" + dir + "/root'").c_str());
        std::mt19937_64 gen(5);
        std::string block(k_read, '\0');
        std::ofstream out(dir + "/www/files/data.bin", std::ios::binary);
        for (int64_t at = 0; at < k_total; at += k_read) {
            // Steps by 8 bytes, which divides the 1 MiB block evenly, so the last copy ends at the
            // end of the block. The fixed seed makes the content the same in each run.
            for (size_t i = 0; i < block.size(); i += 8) {
                const uint64_t v = gen();
                std::memcpy(&block[i], &v, 8);
            }
            out.write(block.data(), block.size());
        }
        out.close();
        nginx = new streaming_cdn::Nginx(dir + "/www");
        // The stream is a temporary, so the manifest is flushed and closed at the end of this
        // statement, before Start hands its path to the streaming layer.
        std::ofstream(dir + "/manifest.txt") << "server=cdn\nlocation=" << nginx->Url("/")
                                             << "\nserverpath=files\npath=files/\nfile=data.bin\nname=data.bin\n"
                                                "path=files\nsize="
                                             << k_total << "\n";
        local = dir + "/root/data.bin";
    }
    // Streaming stops first, while its server and files still exist. Then the server goes, and the
    // folder both used is removed last.
    ~Fixture() {
        Ostrel::Streaming::ShutdownStreaming();
        delete nginx;
        std::system(("rm -rf '" + dir + "'").c_str());
    }
    // Both callers run ShutdownStreaming just before this, so each start begins from a stopped
    // layer and reads the manifest anew.
    bool Start() {
        return Ostrel::Streaming::InitializeStreaming((dir + "/manifest.txt").c_str(), (dir + "/root").c_str(), nullptr,
                                                      nullptr);
    }
    std::string dir, local;
    streaming_cdn::Nginx* nginx;
};

// The fixture is made by the first benchmark that asks for it and destroyed at program exit, which
// is when its server and folder are cleaned up.
Fixture& Get() {
    static Fixture f;
    return f;
}

// One full pass: open, 256 reads, close. The pieces land on top of each other in out, which must
// already hold k_read bytes.
bool ReadStreamed(const std::string& path, std::string& out) {
    Ostrel::File::StreamRecord* stream = nullptr;
    if (!Ostrel::File::Open(path.c_str(), 0x1005, stream)) return false;
    bool ok = true;
    for (int64_t at = 0; at < k_total && ok; at += k_read) {
        // n goes in as the number of bytes wanted and is compared afterwards as the number
        // delivered, so a short read fails the pass. It is set again for each piece because Read
        // may change it.
        int32_t n = k_read;
        ok = Ostrel::File::Read(stream, out.data(), at, &n, 0) && n == k_read;
    }
    // Closing writes what the storage thread has not yet written.
    return Ostrel::File::Close(stream) && ok;
}

void BM_StreamedCold(benchmark::State& state) {
    Fixture& f = Get();
    std::string out(k_read, '\0');
    for (auto _ : state) {
        // Stopping the layer, deleting the files and starting again happen with the clock stopped,
        // so just the open, the reads and the close are timed.
        state.PauseTiming();
        // The layer is shut down before its local file and lock file are deleted. With both gone,
        // the next pass has to fetch all chunks again.
        Ostrel::Streaming::ShutdownStreaming();
        std::remove(f.local.c_str());
        std::remove((f.local + ".lock").c_str());
        if (!f.Start()) {
            state.SkipWithError("streaming did not start");
            break;
        }
        state.ResumeTiming();
        if (!ReadStreamed(f.local, out)) {
            state.SkipWithError("read failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * k_total);
}

size_t Collect(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<std::string*>(user);
    body->append(data, size * count);
    // libcurl takes a return value other than the number of bytes offered as a write error and
    // ends the transfer.
    return size * count;
}

// A bare curl handle on the served file that appends what it receives to body.
CURL* OpenCurl(Fixture& f, std::string& body) {
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    // libcurl copies string options, so url may go out of scope on return. body is different: the
    // handle keeps its address, so the caller must keep body alive as long as it uses the handle.
    const std::string url = f.nginx->Url("/files/data.bin");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    return curl;
}

void BM_CurlIntoMemory(benchmark::State& state) {
    Fixture& f = Get();
    std::string body;
    // Reserving the full size once keeps reallocation out of the timed loop, since clear leaves
    // the capacity in place.
    body.reserve(k_total);
    CURL* curl = OpenCurl(f, body);
    for (auto _ : state) {
        body.clear();
        // Without CURLOPT_FAILONERROR an HTTP error page still returns CURLE_OK, so the length
        // check is what rejects it.
        if (curl_easy_perform(curl) != CURLE_OK || static_cast<int64_t>(body.size()) != k_total) {
            state.SkipWithError("fetch failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * k_total);
    curl_easy_cleanup(curl);
}

// The floor that one ranged GET per read sets: the same pieces as the streamed reads, fetched one
// after another on one reused connection.
void BM_CurlRangesIntoMemory(benchmark::State& state) {
    Fixture& f = Get();
    std::string body;
    body.reserve(k_read);
    CURL* curl = OpenCurl(f, body);
    for (auto _ : state) {
        for (int64_t at = 0; at < k_total; at += k_read) {
            body.clear();
            // Both ends of an HTTP range are inclusive, hence the - 1: the first piece asks for
            // 0-1048575 and the second for 1048576-2097151.
            const std::string range = std::to_string(at) + "-" + std::to_string(at + k_read - 1);
            curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
            // A server that ignored the range would send the whole file, which this length check
            // turns into a failure.
            if (curl_easy_perform(curl) != CURLE_OK || static_cast<int64_t>(body.size()) != k_read) {
                state.SkipWithError("fetch failed");
                break;
            }
        }
    }
    state.SetBytesProcessed(state.iterations() * k_total);
    curl_easy_cleanup(curl);
}

// The same ranges with the work the cold read must also do: each piece written to a local file as it
// arrives and the file flushed to the disk before it is closed (the streaming layer's flush mode,
// on by default).
void BM_CurlRangesIntoFile(benchmark::State& state) {
    Fixture& f = Get();
    std::string body;
    body.reserve(k_read);
    CURL* curl = OpenCurl(f, body);
    const std::string path = f.dir + "/root/plain.bin";
    for (auto _ : state) {
        // Deleting the previous file is not timed, but creating the new one is, so each pass
        // starts without a local file.
        state.PauseTiming();
        std::remove(path.c_str());
        state.ResumeTiming();
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        bool ok = fd >= 0;
        for (int64_t at = 0; at < k_total && ok; at += k_read) {
            body.clear();
            const std::string range = std::to_string(at) + "-" + std::to_string(at + k_read - 1);
            curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
            // The length is tested before pwrite, which reads k_read bytes from body and would run
            // past a shorter answer.
            ok = curl_easy_perform(curl) == CURLE_OK && static_cast<int64_t>(body.size()) == k_read &&
                 pwrite(fd, body.data(), k_read, at) == k_read;
        }
        // The flush is skipped once something has failed, but the descriptor is closed on either
        // path before the loop is left.
        ok = ok && fsync(fd) == 0;
        if (fd >= 0) close(fd);
        if (!ok) {
            state.SkipWithError("fetch or write failed");
            break;
        }
    }
    std::remove(path.c_str());
    state.SetBytesProcessed(state.iterations() * k_total);
    curl_easy_cleanup(curl);
}

void BM_StreamedWarm(benchmark::State& state) {
    Fixture& f = Get();
    std::string out(k_read, '\0');
    Ostrel::Streaming::ShutdownStreaming();
    // This untimed pass brings in whatever is not local yet. The local file is not deleted here,
    // so chunks left by an earlier benchmark can be reused.
    if (!f.Start() || !ReadStreamed(f.local, out)) {
        state.SkipWithError("could not make the file local");
        return;
    }
    for (auto _ : state) {
        // Opening and closing the stream are part of each timed pass, unlike in BM_Pread, which
        // keeps one descriptor open throughout.
        if (!ReadStreamed(f.local, out)) {
            state.SkipWithError("read failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * k_total);
}

void BM_Pread(benchmark::State& state) {
    Fixture& f = Get();
    std::string out(k_read, '\0');
    // Reads the very file nginx serves, so the bytes are those of the streamed passes but come
    // straight from the file system.
    const int fd = open((f.dir + "/www/files/data.bin").c_str(), O_RDONLY);
    for (auto _ : state) {
        for (int64_t at = 0; at < k_total; at += k_read) {
            if (pread(fd, out.data(), k_read, at) != k_read) {
                state.SkipWithError("pread failed");
                break;
            }
        }
    }
    state.SetBytesProcessed(state.iterations() * k_total);
    close(fd);
}

}  // namespace

// Wall time is used because nginx works in its own process and the storage thread beside this one,
// and the CPU time of the benchmark thread would leave their work out. The fixed count keeps each
// fetching benchmark to three passes of 256 MiB.
BENCHMARK(BM_StreamedCold)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CurlIntoMemory)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CurlRangesIntoMemory)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CurlRangesIntoFile)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_StreamedWarm)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Pread)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
