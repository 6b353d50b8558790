// Fixtures for the streaming storage tests: scratch files, deterministic source bytes, and the
// independent python reader and writer of partial files.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "FileTestUtil.h"
#include "Ostrel/Streaming.h"

namespace streamtest {

inline std::vector<char> SourceBytes(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<char> out(size);
    for (char& c : out) c = static_cast<char>(random());
    return out;
}

inline void WriteBytes(const std::string& path, const std::vector<char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

inline std::vector<char> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string Capture(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

// Runs the python partial-file tool; returns its output.
inline std::string PartialTool(const std::string& arguments) {
    return Capture("python3 " PARLON_SOURCE_DIR "/tools/partial_files/partial_files.py " + arguments);
}

// A number field of the tool's JSON output; -999 when absent.
inline long long JsonNumber(const std::string& json, const std::string& key) {
    const std::string tag = "\"" + key + "\": ";
    const size_t at = json.find(tag);
    if (at == std::string::npos) return -999;
    const char* start = json.c_str() + at + tag.size();
    char* end = nullptr;
    const long long value = std::strtoll(start, &end, 10);
    return end == start ? -999 : value;
}

inline bool JsonValid(const std::string& json) {
    return json.find("\"valid\": true") != std::string::npos;
}

// The "present" list of the tool's JSON output, as text ("0,2"); "?" when absent.
inline std::string JsonPresent(const std::string& json) {
    const std::string tag = "\"present\": [";
    const size_t at = json.find(tag);
    if (at == std::string::npos) return "?";
    const size_t end = json.find(']', at);
    if (end == std::string::npos) return "?";
    std::string list = json.substr(at + tag.size(), end - at - tag.size());
    list.erase(std::remove(list.begin(), list.end(), ' '), list.end());
    return list;
}

// A scratch directory with the process-local bitfield factory and the default chunk size.
class StorageDir : public filetest::ScratchDir {
protected:
    void SetUp() override {
        ScratchDir::SetUp();
        Ostrel::Storage::SetLocalityFactory(&Ostrel::Storage::localBitfields);
        Ostrel::Storage::SetChunkSize(16384);
        Ostrel::Storage::PartialFileBase::Shutdown();
    }
    void TearDown() override {
        Ostrel::Storage::SetLocalityFactory(&Ostrel::Storage::localBitfields);
        Ostrel::Storage::SetChunkSize(16384);
        ScratchDir::TearDown();
    }
};

}  // namespace streamtest
