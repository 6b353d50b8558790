// Framed byte ranges from a loopback nginx: 256 MiB in 1 MiB reads (64 KiB MD5 blocks, 32 MiB split
// parts) through Transport::Read, against bare libcurl fetching the same physical ranges on one
// reused handle and checking every block with OpenSSL's MD5.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <openssl/evp.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "Ostrel/Manifest.h"
#include "streaming_cdn.h"

namespace {

constexpr int64_t k_total = 256LL << 20;
constexpr int32_t k_read = 1 << 20;
constexpr int32_t k_block = 64 << 10;
constexpr int32_t k_split = 32 << 20;
// Each 64 KiB block is followed by its MD5 as 32 hex digits. A part has 512 blocks, so it takes
// 33,554,432 + 512 * 32 = 33,570,816 bytes on disk, and the 256 MiB fill 8 such parts.
constexpr int64_t k_partBytes = k_split + (k_split / k_block) * 32;

// Writes the framed parts data.bin.0 to data.bin.7 and serves them. Digests are stored in the
// clear between the blocks, so offsets in the files run ahead of offsets in the data.
struct Fixture {
    Fixture() {
        dir = streaming_cdn::MakeTempDir("bench_streaming");
        std::system(("mkdir -p '" + dir + "/www/files'").c_str());
        std::mt19937_64 gen(3);
        std::string block(k_block, '\0');
        std::ofstream* part = nullptr;
        int64_t inPart = 0;
        int n = 0;
        for (int64_t at = 0; at < k_total; at += k_block) {
            for (size_t i = 0; i < block.size(); i += 8) {
                const uint64_t v = gen();
                std::memcpy(&block[i], &v, 8);
            }
            unsigned char digest[16];
            EVP_Digest(block.data(), block.size(), digest, nullptr, EVP_md5(), nullptr);
            // Each snprintf writes two digits and a terminating zero, which the next one
            // overwrites. The last zero lands in hex[32], hence 33 bytes for 32 digits.
            char hex[33];
            for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
            // Testing for equality is enough because a part is exactly 512 framed blocks of 65,568
            // bytes, so inPart hits the limit without stepping over it.
            if (!part || inPart == k_partBytes) {
                // Deleting the stream flushes and closes the finished part. On the first block
                // part is null and the delete does nothing.
                delete part;
                part = new std::ofstream(dir + "/www/files/data.bin." + std::to_string(n++), std::ios::binary);
                inPart = 0;
            }
            part->write(block.data(), block.size());
            part->write(hex, 32);
            inPart += k_block + 32;
        }
        // The last part is closed before the server starts, so that nginx does not serve a file
        // still partly in the stream's buffer.
        delete part;
        nginx = new streaming_cdn::Nginx(dir + "/www");
    }
    ~Fixture() {
        delete nginx;
        std::system(("rm -rf '" + dir + "'").c_str());
    }
    std::string dir;
    streaming_cdn::Nginx* nginx;
};

Fixture& Get() {
    static Fixture f;
    return f;
}

void BM_TransportRead(benchmark::State& state) {
    Fixture& f = Get();
    Ostrel::Streaming::Manifests::TransportItem transport;
    // The block and split sizes must match those the fixture wrote with, or the digests would be
    // looked for at the wrong places.
    transport.m_md5Size = k_block;
    transport.m_splitSize = k_split;
    auto* list = new Ostrel::URL::ServerList;
    // This function holds its own reference on the list until the Release after the loop, so the
    // list lives through all the reads.
    list->AddRef();
    list->Add(f.nginx->Url("/"));
    Ostrel::Streaming::Manifests::TransportInfo info;
    info.SetServerList(list);
    // info gets the address of a local. transport is declared first and so is destroyed after
    // info.
    info.transport = &transport;
    info.remotePath = "files/data.bin";
    // The path and the address carry no part number, though the served files all end in one.
    // Finding the part and the offset in it is left to Transport::Read.
    info.url = f.nginx->Url("/files/data.bin");
    std::string out(k_read, '\0');
    for (auto _ : state) {
        for (int64_t at = 0; at < k_total; at += k_read) {
            if (!Ostrel::Streaming::Transport::Read(info, out.data(), k_total, at, k_read)) {
                state.SkipWithError("read failed");
                break;
            }
        }
    }
    state.SetBytesProcessed(state.iterations() * k_total);
    list->Release();
}

size_t Collect(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

void BM_CurlAndMd5(benchmark::State& state) {
    Fixture& f = Get();
    CURL* curl = curl_easy_init();
    std::string body;
    // A framed read is 1,049,088 bytes, so this capacity holds it and the body does not grow while
    // timed.
    body.reserve(k_read + 1024);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    std::string out(k_read, '\0');
    for (auto _ : state) {
        for (int64_t at = 0; at < k_total; at += k_read) {
            // Maps a data offset to its place in the framed parts. For at = 33 MiB, 528 digests
            // lie ahead, so physical is 34,603,008 + 16,896 = 34,619,904, which is part 1 at
            // offset 1,049,088.
            const int64_t physical = at + (at / k_block) * 32;
            const int64_t part = physical / k_partBytes, offset = physical % k_partBytes;
            // The 16 blocks of a read bring 512 bytes of digests. As 32 such reads fill a part
            // exactly, no read crosses into the next part and one range is enough.
            const int64_t length = k_read + (k_read / k_block) * 32;
            const std::string url = f.nginx->Url("/files/data.bin." + std::to_string(part));
            const std::string range = std::to_string(offset) + "-" + std::to_string(offset + length - 1);
            body.clear();
            curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
            curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
            // The exact length also guards the loop below, which walks 16 framed blocks through
            // body without further checks.
            if (curl_easy_perform(curl) != CURLE_OK || static_cast<int64_t>(body.size()) != length) {
                state.SkipWithError("fetch failed");
                break;
            }
            for (int64_t b = 0; b < k_read / k_block; ++b) {
                const char* block = body.data() + b * (k_block + 32);
                unsigned char digest[16];
                EVP_Digest(block, k_block, digest, nullptr, EVP_md5(), nullptr);
                char hex[33];
                for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
                if (std::memcmp(hex, block + k_block, 32) != 0) state.SkipWithError("md5 mismatch");
                // Copying just the data closes the gaps the digests leave, so out ends up with 1
                // MiB in one piece, as the streaming read delivers it.
                std::memcpy(out.data() + b * k_block, block, k_block);
            }
        }
    }
    state.SetBytesProcessed(state.iterations() * k_total);
    curl_easy_cleanup(curl);
}

}  // namespace

BENCHMARK(BM_TransportRead)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlAndMd5)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
