// A 64 MiB reply from a loopback nginx: Transport::SendCURLRequest (the Agent client's and the
// product updater's HTTP path) against bare libcurl writing into a buffer reserved up front.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "Agent/Transport.h"
#include "streaming_cdn.h"

namespace {

// 67,108,864 bytes. The size must stay a multiple of 8, because the fixture fills the content in
// 8-byte steps.
constexpr size_t k_size = 64u << 20;

struct Fixture {
    Fixture() {
        dir = streaming_cdn::MakeTempDir("bench_agent");
        std::string content(k_size, '\0');
        std::mt19937_64 random(60);
        for (size_t i = 0; i < content.size(); i += 8) {
            const uint64_t v = random();
            std::memcpy(&content[i], &v, 8);
        }
        // The temporary stream closes at the end of this statement, so the file is complete before
        // nginx starts.
        std::ofstream(dir + "/big.bin", std::ios::binary).write(content.data(), static_cast<std::streamsize>(k_size));
        nginx = std::make_unique<streaming_cdn::Nginx>(dir);
        url = nginx->Url("/big.bin");
    }
    ~Fixture() {
        // Stops the server before the directory it serves is deleted.
        nginx.reset();
        std::system(("rm -rf '" + dir + "'").c_str());
    }
    std::string dir, url;
    std::unique_ptr<streaming_cdn::Nginx> nginx;
};

// Built on the first call and kept until the program exits, so the three benchmarks share one file
// and one server.
Fixture& Shared() {
    static Fixture f;
    return f;
}

void BM_SendCURLRequest(benchmark::State& state) {
    Fixture& f = Shared();
    Transport::Parameters p;
    // Holds the full URL as a pointer into the fixture's string, which outlives the loop.
    p.path = f.url.c_str();
    for (auto _ : state) {
        // A new Response per pass puts the growth of its buffer into the measured time.
        Transport::Response r;
        if (Transport::SendCURLRequest(p, r) != 0 || r.bodyLength != k_size) state.SkipWithError("transfer failed");
        benchmark::DoNotOptimize(r.body);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k_size));
}

// One Response for every run: its buffer, once grown, serves the next reply.
void BM_SendCURLRequestReused(benchmark::State& state) {
    Fixture& f = Shared();
    Transport::Parameters p;
    p.path = f.url.c_str();
    Transport::Response r;
    for (auto _ : state) {
        // Has to come before each request, as the check below expects the length of exactly one
        // reply.
        r.Rewind();
        if (Transport::SendCURLRequest(p, r) != 0 || r.bodyLength != k_size) state.SkipWithError("transfer failed");
        benchmark::DoNotOptimize(r.body);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k_size));
}

// Allocated once before the timed loop, so the baseline pays for no buffer growth.
struct Reserved {
    std::unique_ptr<char[]> data{new char[k_size]};
    size_t length = 0;
};

// Write callback for libcurl, which may deliver the body in many pieces. Returning fewer bytes
// than were offered makes libcurl abort the transfer, so a body larger than k_size ends as a
// failed run instead of writing past the buffer.
size_t WriteReserved(char* data, size_t size, size_t count, void* target) {
    Reserved* r = static_cast<Reserved*>(target);
    const size_t n = size * count;
    if (r->length + n > k_size) return 0;
    std::memcpy(r->data.get() + r->length, data, n);
    r->length += n;
    return n;
}

void BM_BareLibcurl(benchmark::State& state) {
    Fixture& f = Shared();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    Reserved buffer;
    for (auto _ : state) {
        CURL* curl = curl_easy_init();
        // Without this reset the second pass would start with a full buffer and WriteReserved
        // would refuse its first piece.
        buffer.length = 0;
        curl_easy_setopt(curl, CURLOPT_URL, f.url.c_str());
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteReserved);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &buffer);
        if (curl_easy_perform(curl) != CURLE_OK || buffer.length != k_size) state.SkipWithError("transfer failed");
        curl_easy_cleanup(curl);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k_size));
}

BENCHMARK(BM_BareLibcurl)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SendCURLRequestReused)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SendCURLRequest)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
