// An encoding table in memory for benchmarks: content key to e-key pages and e-key to e-spec and
// size pages of 4 KiB, one e-spec for every file.
#pragma once

#include <vesk/key.h>
#include "encoding_table/encoding_table.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace benchtable {

struct File {
    veskKey contentKey, eKey;
    uint32_t decodedSize, encodedSize;
};

inline void Put(std::vector<unsigned char>& v, uint64_t value, unsigned n) {
    for (unsigned i = n; i-- > 0;) v.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

inline bool Less(const veskKey& a, const veskKey& b) { return std::memcmp(a.bytes, b.bytes, 16) < 0; }

// Loads the table of the files into reader; aborts on any failure.
inline void Load(veskEncodingTableReader& reader, std::vector<File> files, const char* espec) {
    constexpr uint32_t kPage = 4096;
    std::vector<unsigned char> ceIndex, cePages, esIndex, esPages, page;
    auto flush = [&](std::vector<unsigned char>& pages) {
        page.resize(kPage, 0);
        pages.insert(pages.end(), page.begin(), page.end());
        page.clear();
    };
    std::sort(files.begin(), files.end(),
              [](const File& a, const File& b) { return Less(a.contentKey, b.contentKey); });
    for (const File& f : files) {
        if (page.size() + 38 > kPage) flush(cePages);
        if (page.empty()) {
            ceIndex.insert(ceIndex.end(), f.contentKey.bytes, f.contentKey.bytes + 16);
            ceIndex.resize(ceIndex.size() + 16, 0);
        }
        page.push_back(1);
        Put(page, f.decodedSize, 5);
        page.insert(page.end(), f.contentKey.bytes, f.contentKey.bytes + 16);
        page.insert(page.end(), f.eKey.bytes, f.eKey.bytes + 16);
    }
    flush(cePages);
    std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return Less(a.eKey, b.eKey); });
    for (const File& f : files) {
        if (page.size() + 25 > kPage) flush(esPages);
        if (page.empty()) {
            esIndex.insert(esIndex.end(), f.eKey.bytes, f.eKey.bytes + 16);
            esIndex.resize(esIndex.size() + 16, 0);
        }
        page.insert(page.end(), f.eKey.bytes, f.eKey.bytes + 16);
        Put(page, 0, 4);
        Put(page, f.encodedSize, 5);
    }
    flush(esPages);
    const size_t especSize = std::strlen(espec) + 1;
    std::vector<unsigned char> header = {'E', 'N', 1, 16, 16};
    Put(header, kPage / 1024, 2);
    Put(header, kPage / 1024, 2);
    Put(header, cePages.size() / kPage, 4);
    Put(header, esPages.size() / kPage, 4);
    header.push_back(0);
    Put(header, especSize, 4);
    reader.Cleanup();
    if (reader.ParseHeader(header.data(), header.size()) != veskSuccess) std::abort();
    const std::vector<unsigned char> sections[] = {
        std::vector<unsigned char>(espec, espec + especSize), ceIndex, cePages, esIndex, esPages};
    for (unsigned s = 0; s < 5; ++s) {
        auto* b = static_cast<unsigned char*>(reader.GetAllocator().Alloc(sections[s].size(), 16));
        std::memcpy(b, sections[s].data(), sections[s].size());
        reader.SetSection(veskEncodingTableReader::Section(s), b);
    }
    if (reader.SetupESpecs() != veskSuccess) std::abort();
    reader.SetReady(true);
}

}  // namespace benchtable
