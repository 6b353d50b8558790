// libFuzzer target: a file manifest with lookups and scans of paths taken from the input, and the
// path text utilities on the same paths. Input: u8 path count, paths each ending with '\n', then
// the manifest.
#include <vesk/file_manifest.h>
#include <vesk/memory.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// Splits the input into a list of paths and a manifest, then uses the paths twice. They first go
// through validation, decoding and component encoding, which need no manifest. If bytes remain and
// the reader accepts them, each path is looked up and used as a scan root, and finally the
// container files are visited. Values read on the way are summed, and the return value depends on
// the sum so that the reads are not dropped.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    size_t pos = 1;
    std::vector<std::string> paths;
    for (unsigned i = 0; i < data[0] % 16 && pos < size; ++i) {
        const void* nl = std::memchr(data + pos, '\n', size - pos);
        // A last path without a newline takes the rest of the input and leaves pos at size + 1,
        // which the later check for a manifest also catches.
        size_t end = nl ? static_cast<const uint8_t*>(nl) - data : size;
        paths.emplace_back(reinterpret_cast<const char*>(data + pos), end - pos);
        // Cuts the path at its first NUL, so the stored string is what the C string calls see.
        paths.back() = paths.back().c_str();
        pos = end + 1;
    }
    paths.push_back("");
    paths.push_back("/");
    uint64_t sink = 0;
    for (const std::string& p : paths) {
        sink += veskPathValidate(p.c_str(), true) + veskPathValidate(p.c_str(), false);
        veskDecodedPath decoded(g_veskTemporaryMemoryAllocator);
        veskPathDecode(p.c_str(), decoded, true);
        for (const auto& c : decoded.components) {
            char text[4 * 254 + 4];
            uint32_t need = veskPathEncodeComponent(nullptr, 0, c.bytes, c.bytes + c.length);
            uint32_t n = veskPathEncodeComponent(text, sizeof text, c.bytes, c.bytes + c.length);
            // The measuring call counts the NUL and the writing call does not: a 5-character
            // result gives 6 and 5.
            if (n + 1 != need) __builtin_trap();
            sink += n;
        }
    }
    if (pos >= size) return 0;
    const uint32_t manifestSize = static_cast<uint32_t>(size - pos);
    unsigned char* bytes;
    auto reader = veskFileManifestReader::Allocate(manifestSize, bytes);
    if (!reader) return 0;
    // The reader supplies the buffer, so the manifest must be copied in before Initialize reads
    // it.
    std::memcpy(bytes, data + pos, manifestSize);
    if (!reader->Initialize(bytes, manifestSize)) return 0;
    for (const std::string& p : paths) {
        const char* cursor = p.c_str();
        veskFileInfo info{};
        if (reader->GetFileInfo(cursor, info)) {
            veskFileBsDiffPatchRecord records[4];
            sink += reader->GetFilePatchRecords(records, 4, info.patchId);
            if (info.espec) sink += std::strlen(info.espec);
        }
        veskFileManifestScanner* scanner = reader->StartScan(p.c_str(), 15);
        veskFileManifestScanEntry entry;
        // StartScan may return null, and the cap of 10000 entries bounds the time spent on one
        // path.
        for (unsigned n = 0; scanner && n < 10000 && veskFileManifestReader::ScanNext(scanner, entry); ++n)
            sink += std::strlen(entry.path);
        veskFileManifestReader::EndScan(scanner);
    }
    reader->ForEachContainerFile([](void* c, const veskFileInfo& i) {
        *static_cast<uint64_t*>(c) += i.encodedSize;
        return true;
    }, &sink);
    return sink == 0xFFFFFFFFFFFFFFFFull;
}
