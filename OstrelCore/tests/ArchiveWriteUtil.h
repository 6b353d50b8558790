// Putting files into writable archives and reading them back, for the writing tests.
#pragma once

#include <algorithm>
#include <string>

#include "Ostrel/SFile.h"
#include "Ostrel/SFileWrite.h"

namespace archivetest {

// Creates the file and writes the data in pieces of the given size (0: one write).
inline bool PutFile(uint64_t h, const std::string& name, const std::string& data, uint32_t flags, size_t piece = 0) {
    HSFILERecord* f = nullptr;
    if (!SFileCreateFile(h, name.c_str(), data.size(), flags, &f) || !f) return false;
    bool ok = true;
    if (!piece) piece = data.size() ? data.size() : 1;
    for (size_t at = 0; ok && at < data.size(); at += piece) {
        ok = SFileWriteFile(f, data.data() + at, static_cast<uint32_t>(std::min(piece, data.size() - at)));
    }
    SFileCloseFile(f);
    return ok;
}

inline bool GetFile(uint64_t h, const std::string& name, std::string& out) {
    HSFILERecord* f = nullptr;
    if (!SFileOpenFileEx(h, name.c_str(), 0, &f) || !f) return false;
    const int64_t size = SFileGetFileSize(f);
    out.assign(size > 0 ? static_cast<size_t>(size) : 0, '\0');
    uint32_t read = 0;
    const bool ok = size <= 0 || (SFileReadFile(f, out.data(), static_cast<uint32_t>(size), &read) && read == size);
    SFileCloseFile(f);
    return ok;
}

}  // namespace archivetest
