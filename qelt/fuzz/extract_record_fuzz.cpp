// ".extract_bu" records from the input (any length): once opened the record lists at most 1023
// archive numbers, each below 1023, and queueing and completing keep it so.
#include <fuzz_support/run_folder.h>
#include <qelt/extractor.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fuzzsupport::Folder folder("extract_record_fuzz");
    if (!folder.made) abort();
    const std::string& dir = folder.path;
    const std::string path = dir + "/.extract_bu";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) abort();
    // With more than four bytes of input the last four are operations, not record content: 10
    // bytes give a 6-byte record and 4 operations. Shorter input is all record.
    const size_t recordBytes = size > 4 ? size - 4 : size;
    std::fwrite(data, 1, recordBytes, f);
    std::fclose(f);

    qelExtractorCompactorFileBackup backup;
    // Damaged content is no excuse for failing: Open has to succeed whatever the bytes are.
    if (backup.Open(dir.c_str()) != qelResult::Success) abort();
    uint32_t ids[1023];
    auto check = [&] {
        const uint32_t n = backup.GetQueuedArchiveIds(ids, 1023);
        if (n > 1023) abort();
        for (uint32_t i = 0; i < n; ++i)
            if (ids[i] >= 1023) abort();
        return n;
    };
    uint32_t before = check();
    for (size_t i = recordBytes; i < size; ++i) {
        // The top bit picks completion and the low six bits the archive, so 0x85 completes archive
        // 5.
        const uint32_t archive = data[i] % 64;
        if (data[i] & 0x80) {
            backup.ArchiveCompleted(archive);
        } else {
            backup.ArchiveQueued(archive);
        }
        const uint32_t after = check();
        // One operation may move the count by one at most; adding on both sides avoids unsigned
        // wrap-around at zero.
        if (after > before + 1 || after + 1 < before) abort();
        before = after;
    }
    backup.Close();
    return 0;
}
