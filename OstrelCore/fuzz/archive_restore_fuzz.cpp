// Applying a restore point of arbitrary bytes to an archive file.
//
// The first byte chooses the form: bit 0 clear takes the rest as the restore-point file as it is; set,
// the rest is a restore point without its digest, whose lengths are made to fit what follows and
// whose positions are kept within 1 MiB (so that applying writes no huge sparse file), and the
// digest is appended, so that the copies behind the verification are reached.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzFile.h"
#include "Ostrel/Digest.h"
#include "Ostrel/SFile.h"
#include "Ostrel/Strova.h"

namespace {

bool WriteFile(const std::string& path, const void* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::string archive = fuzzfile::Scratch("archive.sva");
    const std::string point = archive + ".writeCacheBackup";

    std::vector<uint8_t> pattern(4096);
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 7 + 3);
    if (!WriteFile(archive, pattern.data(), pattern.size())) return 0;

    std::vector<uint8_t> bytes(data + 1, data + size);
    if ((data[0] & 1) && bytes.size() >= 32) {
        const uint32_t room = static_cast<uint32_t>(bytes.size() - 32);
        uint32_t headerLength;
        std::memcpy(&headerLength, &bytes[8], 4);
        headerLength %= room + 1;
        const uint32_t tailLength = room - headerLength;
        std::memcpy(&bytes[8], &headerLength, 4);
        std::memcpy(&bytes[24], &tailLength, 4);
        for (size_t at : {size_t(0), size_t(16)}) {
            uint64_t position;
            std::memcpy(&position, &bytes[at], 8);
            position &= 0xFFFFF;
            std::memcpy(&bytes[at], &position, 8);
        }
        Ostrel::Util::Digest<16> digest;
        Ostrel::Util::MD5::Hash(digest, bytes.data(), static_cast<uint32_t>(bytes.size()));
        bytes.insert(bytes.end(), digest.bytes, digest.bytes + 16);
    }
    if (!WriteFile(point, bytes.data(), bytes.size())) return 0;

    HSFILERecord file(System_Strova::OpenDiskFile(archive.c_str(), 0, 0x1007));
    if (file.get()) System_SFile::ArchiveCheckpoint::ApplyRestorePoint(&file);
    file.Release();
    std::remove(point.c_str());
    return 0;
}
