// A scratch file per fuzzing process that holds the input, opened through the file API.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Ostrel/Streaming.h"

namespace fuzzfile {

// Removed with its files when the process ends.
struct ScratchDir {
    ScratchDir() {
        char pattern[] = "/tmp/ostrel-fuzz-XXXXXX";
        if (mkdtemp(pattern)) path = pattern;
    }
    ~ScratchDir() {
        if (!path.empty()) (void)!std::system(("rm -rf '" + path + "'").c_str());
    }
    std::string path;
};

inline const std::string& Scratch(const char* suffix) {
    static ScratchDir dir;
    static std::string path;
    path = (dir.path.empty() ? std::string("/tmp") : dir.path) + "/" + suffix;
    return path;
}

// Writes the bytes to the scratch file and opens it for reading; null on failure.
inline Ostrel::File::StreamRecord* Hold(const char* suffix, const uint8_t* data, size_t size) {
    const std::string& path = Scratch(suffix);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return nullptr;
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
    Ostrel::File::StreamRecord* stream = nullptr;
    if (!Ostrel::File::Open(path.c_str(), 0x1001, stream)) return nullptr;
    return stream;
}

}  // namespace fuzzfile
