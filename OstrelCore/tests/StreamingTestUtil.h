// Fixtures for the streaming storage tests: scratch files, deterministic source bytes, and the
// independent python reader and writer of partial files.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <regex>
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
    std::smatch m;
    if (!std::regex_search(json, m, std::regex("\"" + key + "\": (-?[0-9]+)"))) return -999;
    return std::stoll(m[1]);
}

inline bool JsonValid(const std::string& json) {
    return json.find("\"valid\": true") != std::string::npos;
}

// The "present" list of the tool's JSON output, as text ("0,2"); "?" when absent.
inline std::string JsonPresent(const std::string& json) {
    std::smatch m;
    if (!std::regex_search(json, m, std::regex("\"present\": \\[([0-9, ]*)\\]"))) return "?";
    std::string list = m[1];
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
