// Whether a file's tail from `start` to `end` is a finished partial file.
#include <cstring>

#include "FuzzFile.h"

using Ostrel::Storage::PartialFile;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    uint16_t back, length;
    std::memcpy(&back, data, 2);
    std::memcpy(&length, data + 2, 2);
    Ostrel::File::StreamRecord* stream = fuzzfile::Hold("complete", data + 4, size - 4);
    if (!stream) return 0;
    const int64_t fileSize = int64_t(size - 4);
    // Regions inside, at the edges of and beyond the file.
    const int64_t end = fileSize - int64_t(back % 64) + 32;
    const int64_t start = end - int64_t(length % 1024);
    PartialFile::FileIsCompletePartialFile(stream, start, end);
    PartialFile::FileIsCompletePartialFile(stream, 0, fileSize);
    Ostrel::File::Close(stream);
    return 0;
}
