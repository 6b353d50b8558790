// Opens one single-form partial file with shared bitfields and works on it as told.
//
//   partial_peer write FILE SOURCE SIZE CHUNK DELAY_MS
//       writes every missing chunk from SOURCE in order, one per DELAY_MS, printing "wrote I"
//       after each and flushing the bitfield every fifth chunk; prints "done" at the end.
//   partial_peer serve FILE SOURCE SIZE CHUNK
//       reads commands from standard input, one per line:
//         count   -> "bits B readonly R"
//         verify  -> "verified B mismatches M" (every set bit's chunk against SOURCE)
//         finish  -> writes the missing chunks, flushes: "finished readonly R"
//         quit    -> closes and exits
// The first line of output is "open readonly R", or "open failed".
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "Ostrel/Streaming.h"

using Ostrel::Storage::PartialFile;

namespace {

std::vector<char> g_source;

int32_t ChunkCount(PartialFile* file) {
    return file->ChunkCount();
}

int64_t ChunkBytes(PartialFile* file, int32_t chunk) {
    const int64_t start = int64_t(chunk) * file->m_chunkSize;
    const int64_t left = file->m_dataSize - start;
    return left < file->m_chunkSize ? left : file->m_chunkSize;
}

bool WriteChunk(PartialFile* file, int32_t chunk) {
    const int64_t start = int64_t(chunk) * file->m_chunkSize;
    return file->Write(g_source.data() + start, start, ChunkBytes(file, chunk));
}

int32_t CountBits(PartialFile* file) {
    int32_t n = 0;
    for (int32_t i = 0; i < ChunkCount(file); ++i) n += file->IsAvailable(i);
    return n;
}

void Say(const std::string& line) {
    std::cout << line << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: partial_peer write|serve FILE SOURCE SIZE CHUNK [DELAY_MS]\n");
        return 2;
    }
    const std::string mode = argv[1];
    const char* path = argv[2];
    const int64_t size = std::atoll(argv[4]);
    Ostrel::Storage::SetChunkSize(std::atoi(argv[5]));
    const int delayMs = argc > 6 ? std::atoi(argv[6]) : 0;
    {
        std::ifstream in(argv[3], std::ios::binary);
        g_source.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (int64_t(g_source.size()) < size) return 2;
    }
    Ostrel::Storage::InitializeLocalityMap(Ostrel::Storage::k_localityShared);
    PartialFile* file = PartialFile::CreateShared(path, size, 1, nullptr);
    if (!file) {
        Say("open failed");
        return 1;
    }
    Say("open readonly " + std::to_string(file->IsReadOnly()));

    if (mode == "write") {
        for (int32_t i = 0; i < ChunkCount(file); ++i) {
            if (file->IsAvailable(i)) continue;
            if (!WriteChunk(file, i)) return 1;
            if (i % 5 == 4) file->Flush();
            Say("wrote " + std::to_string(i));
            if (delayMs) usleep(useconds_t(delayMs) * 1000);
        }
        delete file;
        Say("done");
        Ostrel::Storage::ShutdownLocalityMap();
        return 0;
    }

    std::string command;
    while (std::getline(std::cin, command)) {
        if (command == "count") {
            Say("bits " + std::to_string(CountBits(file)) + " readonly " + std::to_string(file->IsReadOnly()));
        } else if (command == "verify") {
            int32_t bits = 0, mismatches = 0;
            std::vector<char> buffer(size_t(file->m_chunkSize));
            for (int32_t i = 0; i < ChunkCount(file); ++i) {
                if (!file->IsAvailable(i)) continue;
                ++bits;
                const int64_t start = int64_t(i) * file->m_chunkSize;
                const int64_t n = ChunkBytes(file, i);
                if (!file->Read(buffer.data(), start, n) ||
                    std::memcmp(buffer.data(), g_source.data() + start, size_t(n)))
                    ++mismatches;
            }
            Say("verified " + std::to_string(bits) + " mismatches " + std::to_string(mismatches));
        } else if (command == "finish") {
            bool ok = true;
            for (int32_t i = 0; i < ChunkCount(file) && ok; ++i) {
                if (!file->IsAvailable(i)) ok = WriteChunk(file, i);
            }
            ok = ok && file->Flush();
            Say(std::string(ok ? "finished" : "failed") + " readonly " + std::to_string(file->IsReadOnly()));
        } else if (command == "quit") {
            break;
        }
    }
    delete file;
    Ostrel::Storage::ShutdownLocalityMap();
    return 0;
}
