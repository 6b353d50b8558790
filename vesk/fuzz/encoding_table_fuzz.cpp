// libFuzzer target: an encoding table loaded the way the content-transfer library loads it (header,
// sections, e-spec set-up), then single, batch and reverse lookups of keys taken from the table.
#include <vesk/memory.h>
#include "../tests/support/stub_container.h"
#include "encoding_table/encoding_table.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Only the residency question matters here; the rest answers "not supported".
struct HalfResident : StubContainer {
    HalfResident() : StubContainer(veskContainerServices{}) {}
    // Keys with an odd first byte count as resident, so the input decides which lookups pass the
    // check.
    bool IsFileResident(const veskKey& eKey) override { return (eKey.bytes[0] & 1) != 0; }
};

// Reads a byte of both keys, so that a bad reference from the iteration shows up as a bad read.
void Touch(void* context, const veskKey& ck, const veskKey& ek) {
    *static_cast<uint64_t*>(context) += ck.bytes[0] + ek.bytes[1];
}

}  // namespace

// The order is fixed: header first, as it gives the section sizes, then the sections, the e-spec
// set-up and the ready mark, and only then lookups. A table refused at any step ends the run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    veskEncodingTableReader reader(g_veskTemporaryMemoryAllocator);
    if (reader.ParseHeader(data, size) != veskSuccess) return 0;
    uint64_t pos = veskEncodingTableReader::kHeaderSize;
    for (unsigned s = 0; s < veskEncodingTableReader::kSectionCount; ++s) {
        auto section = veskEncodingTableReader::Section(s);
        const uint64_t bytes = reader.GetSectionSize(section);
        // Sections follow the header back to back. Comparing with the bytes that are left, instead
        // of adding to pos, keeps a huge claimed size from wrapping the sum.
        if (bytes > size - pos) return 0;
        auto* buffer = static_cast<unsigned char*>(reader.GetAllocator().Alloc(bytes, 16));
        std::memcpy(buffer, data + pos, bytes);
        reader.SetSection(section, buffer);
        pos += bytes;
    }
    if (reader.SetupESpecs() != veskSuccess) return 0;
    reader.SetReady(true);

    // Keys: the page index's first keys, and 16-byte windows of the input.
    std::vector<veskKey> keys;
    const unsigned char* ceIndex = reader.GetSection(veskEncodingTableReader::kCEPageIndex);
    for (uint32_t p = 0; p < reader.GetCEPageCount() && p < 16; ++p) {
        veskKey k{};
        // An index entry is a content key followed by 16 more bytes, which makes the stride; the
        // rest of k stays zero for shorter keys.
        std::memcpy(k.bytes, ceIndex + p * (reader.GetCKeySize() + 16u), reader.GetCKeySize());
        keys.push_back(k);
    }
    for (size_t off = 0; off + 16 <= size && keys.size() < 64; off += 13) {
        veskKey k;
        std::memcpy(k.bytes, data + off, 16);
        keys.push_back(k);
    }
    uint64_t sink = 0;
    HalfResident container;
    // The first round looks up without a residency check, the second with the container deciding.
    for (int round = 0; round < 2; ++round) {
        reader.ToggleResidencyChecks(round ? veskContainerIsFileResident : nullptr,
                                     static_cast<veskContainer*>(&container));
        for (const veskKey& k : keys) {
            veskFileInfo info{};
            // strlen walks each returned e-spec to its NUL, so one without an end inside its
            // section would be read past its bounds.
            if (reader.GetFileInfo(k, 16, info) == veskSuccess) sink += std::strlen(info.espec);
            veskKey eks[4];
            uint32_t count, decoded;
            // A 9-byte key length tries lookup by a shortened key, with room for at most 4
            // results.
            reader.GetEKeys(k, 9, eks, 4, count, decoded);
            const char* espec;
            uint32_t encoded;
            if (reader.GetEData(k, 16, espec, encoded) == veskSuccess) sink += std::strlen(espec);
        }
        std::vector<veskFileInfo> infos(keys.size());
        std::vector<veskResult> results(keys.size());
        reader.GetFileInfo(keys.data(), 16, uint32_t(keys.size()), infos.data(), results.data());
    }
    reader.IterateCETable(Touch, &sink);
    veskEKeyFileInfoMap map(g_veskTemporaryMemoryAllocator);
    // The map holds pointers into records, which therefore gets its full size before the first
    // address is taken.
    std::vector<veskFileMetaData> records(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) map.Emplace(keys[i], &records[i]);
    reader.GetEKeyFileInfo(map, reader.GetEKeySize());
    // Returning a value that depends on sink keeps the reads that feed it from being optimised
    // away; it is 0 unless the sum is exactly the largest 64-bit value.
    return sink == 0xFFFFFFFFFFFFFFFFull;
}
