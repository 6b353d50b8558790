// The split form's ".meta" file: a data size and the metadata bytes.
#include <cstring>
#include <memory>

#include "FuzzFile.h"

using Ostrel::Storage::SplitPartialFile;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    uint32_t asked;
    std::memcpy(&asked, data, 4);
    // A size worth a bitfield of at most a few hundred kilobytes.
    const int64_t n = int64_t(asked % (1u << 30));
    Ostrel::File::StreamRecord* meta = fuzzfile::Hold("meta", data + 4, size - 4);
    if (!meta) return 0;
    Ostrel::File::StreamRecord* payload = fuzzfile::Hold("data", nullptr, 0);
    if (!payload) {
        Ostrel::File::Close(meta);
        return 0;
    }
    int64_t stored = 0;
    int32_t chunk = 0, version = 0;
    Ostrel::Util::BitField bits(64);
    SplitPartialFile::ReadMetaData(meta, &stored, &chunk, &version, &bits);
    // No lock, and none to be had: the file only reads.
    SplitPartialFile::Locking lock;
    std::unique_ptr<SplitPartialFile> file(new SplitPartialFile(payload, meta, lock, n, 1));
    file->IsAvailable(0, n);
    file->AmountAvailable(0, n);
    file->GetTotalLocalSize();
    Ostrel::Storage::RangeInfo range;
    file->GetNextUnavailableRange(0, n, range);
    file.reset();  // closes both streams
    return 0;
}
