// The single-form trailer and bitfield of any file, and the queries over what it gives.
#include <cstring>
#include <memory>
#include <vector>

#include "FuzzFile.h"

using Ostrel::Storage::PartialFile;

// Runs the static header probes on a stream holding the raw input, then tries to build a partial
// file from that same stream. If one is created, its own data size sets the bounds of the
// availability, range and read queries. Their answers are ignored.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Ostrel::File::StreamRecord* stream = fuzzfile::Hold("trailer", data, size);
    if (!stream) return 0;
    PartialFile::FileHasPartHeader(stream);
    PartialFile::IsMatch(stream, 40000, 7);
    int32_t chunk = 0, version = 0;
    int64_t n = 0;
    PartialFile::ParseFileFromHeader(stream, nullptr, &chunk, &n, &version);
    std::unique_ptr<PartialFile> file(PartialFile::CreatePartialFile(stream, false, false));
    if (file) {
        const int64_t size64 = file->m_dataSize;
        file->IsAvailableAll();
        file->GetTotalLocalSize();
        file->AmountAvailable(0, size64);
        file->AmountAvailable(size64 / 3, size64 / 2 + 1);
        file->IsAvailable(1, size64);
        Ostrel::Storage::RangeInfo range;
        file->GetNextUnavailableRange(0, size64, range);
        Ostrel::Storage::RangeInfo first{0, size64, 0, 0};
        file->FindFirstUnavailable(first);
        file->AdjustRange(first);
        std::vector<uint8_t> buffer(64);
        // The read is capped by both the buffer and the data size: a size of 10 asks for 10 bytes,
        // a size of 1000 for 64.
        file->Read(buffer.data(), 0, int64_t(buffer.size()) < size64 ? int64_t(buffer.size()) : size64);
    }
    // The object goes before the stream it was built on is closed.
    file.reset();
    Ostrel::File::Close(stream);
    return 0;
}
