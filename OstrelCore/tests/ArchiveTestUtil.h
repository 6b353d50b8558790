// Archives written by the fixture writer into a scratch directory, and their JSON models.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "FileTestUtil.h"
#include "Ostrel/ErrorStack.h"
#include "Ostrel/SFile.h"
#include "Ostrel/Strova.h"

namespace archivetest {

inline std::string Writer() { return "python3 " PARLON_SOURCE_DIR "/tools/sva_writer/sva_writer.py "; }

class ArchiveDir : public filetest::ScratchDir {
protected:
    // Writes an archive with the writer's options; returns its path and fills the model.
    std::string Make(const std::string& name, const std::string& options, nlohmann::json* model = nullptr) {
        const std::string path = Path(name);
        const std::string modelPath = Path(name + ".json");
        EXPECT_EQ(Run(Writer() + "archive '" + path + "' '" + modelPath + "' " + options), 0) << options;
        if (model) *model = nlohmann::json::parse(ReadText(modelPath));
        return path;
    }

    static std::string LastStackText() { return filetest::LastErrorText(); }
};

using Bytes = std::vector<uint8_t>;

inline Bytes ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Whether the calling thread's file error chain holds a message starting with prefix (and the code).
inline bool StackHas(const std::string& prefix, int code = -1) {
    for (Ostrel::Debug::ErrorStackRecord* r = System_File::GetFileError()->stack; r; r = r->link) {
        const std::string text = r->message ? r->message : "";
        if (text.rfind(prefix, 0) == 0 && (code < 0 || r->code == code)) return true;
    }
    return false;
}

// The record behind a handle, without taking a reference.
inline System_SFile::ARCHIVEREC* Record(uint64_t handle) { return System_SFile::GetArchivePtr(handle, false); }

}  // namespace archivetest
