// Opening an archive and reading every file its listfile names, whole and in pieces, on an
// arbitrary file (seeded with the fixture writer's archives of every stored form).
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzFile.h"
#include "Ostrel/SFile.h"
#include "Ostrel/Strova.h"

namespace {

// Writes the input after its first byte to a scratch file, opens it as an archive and splits its
// listfile into names, each of which goes to ReadAll. The first byte selects the archive and file
// flags. The remaining bytes serve twice, as the archive itself and as the positions and lengths
// of the partial reads.
constexpr uint64_t k_largest = 1 << 20;

void ReadAll(uint64_t archive, const char* name, uint32_t flags, const uint8_t* steer, size_t steerSize) {
    System_SFile::BLOCKENTRY entry{};
    System_SFile::ARCHIVEREC* record = nullptr;
    // Files too large to read here are not opened at all.
    if (!SFileGetFileDetails(archive, name, Ostrel::Util::Digest<16>{}, 0, nullptr, &record, &entry)) return;
    // The reference that came with the record is dropped before any return below; entry is a local
    // and stays usable.
    record->RemoveInternalArchiveRef();
    if (entry.fileSize > k_largest) return;
    HSFILERecord* file = nullptr;
    if (!SFileOpenFileEx(archive, name, Ostrel::Util::Digest<16>{}, flags, &file)) return;
    const int64_t size = SFileGetFileSize(file);
    // The opened file reports its own size, which may be negative, so the limit is tested again
    // before allocating.
    if (size >= 0 && static_cast<uint64_t>(size) <= k_largest) {
        // The extra byte keeps the buffer non-empty for a file of size 0.
        std::vector<uint8_t> whole(static_cast<size_t>(size) + 1);
        uint32_t read = 0;
        SFileReadFile(file, whole.data(), static_cast<uint32_t>(size), &read);
        // Takes up to four byte pairs; size > 0 also guards the modulo below.
        for (size_t k = 0; k + 1 < steerSize && k < 8 && size > 0; k += 2) {
            // With a size of 1000, the pair 3, 2 reads 75 bytes from 23757 % 1000 = 757. The start
            // is inside the file, but the read may run past its end.
            const uint32_t at = static_cast<uint32_t>((steer[k] * 7919u) % static_cast<uint64_t>(size));
            const uint32_t length = 1 + steer[k + 1] * 37u;
            std::vector<uint8_t> piece(length);
            SFileSetFilePointer(file, at, 0);
            SFileReadFile(file, piece.data(), length, &read);
        }
        std::vector<uint32_t> bad;
        SFileGetBadSectorList(file, bad);
    }
    SFileCloseFile(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SFileDisableRepairOnDemand(true);
    if (size < 1) return 0;
    const std::string& path = fuzzfile::Scratch("read.sva");
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data + 1, 1, size - 1, f);
    std::fclose(f);
    const uint32_t archiveFlags = (data[0] & 1) ? 0x400 : 0;
    const uint32_t fileFlags = (data[0] & 2) ? 0x800 : 0;
    uint64_t handle = 0;
    if (!SFileOpenArchive(path.c_str(), 0, archiveFlags, &handle)) return 0;
    HSFILERecord* list = nullptr;
    if (SFileOpenFileEx(handle, "(listfile)", Ostrel::Util::Digest<16>{}, 0, &list)) {
        const int64_t length = SFileGetFileSize(list);
        std::string text;
        if (length > 0 && length <= 1 << 16) {
            text.resize(static_cast<size_t>(length));
            uint32_t read = 0;
            if (!SFileReadFile(list, text.data(), static_cast<uint32_t>(length), &read)) text.clear();
            text.resize(read);
        }
        SFileCloseFile(list);
        size_t start = 0;
        for (int names = 0; start < text.size() && names < 64; ++names) {
            size_t end = text.find_first_of("\r\n", start);
            if (end == std::string::npos) end = text.size();
            const std::string name = text.substr(start, end - start);
            // A name with an embedded null would be cut short by c_str().
            if (!name.empty() && name.find('\0') == std::string::npos) {
                ReadAll(handle, name.c_str(), fileFlags, data + 1, size - 1);
            }
            // Skips a whole run of line breaks, so in "a\r\nb" the next name starts at 3.
            start = text.find_first_not_of("\r\n", end);
            if (start == std::string::npos) break;
        }
    }
    SFileCheckArchiveTables(handle);
    SFileCloseArchive(handle);
    return 0;
}
