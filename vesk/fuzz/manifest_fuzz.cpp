// libFuzzer target: the download, install and size manifest readers with tag queries. The input's
// first byte picks the reader and the length of a query taken from the input's end.
#include <vesk/memory.h>
#include "download_manifest/download_manifest.h"
#include "install_manifest/install_manifest.h"
#include "size_manifest/size_manifest.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Picks one of three manifest readers by the first input byte and gives it the middle of the
// input, with a tag query cut from the end. A reader that accepts the bytes is queried, then
// walked in full, and then asked for the tags of its first entries. The callbacks read fields of
// each entry into a running sum, so that bad pointers or indexes show up as faulty reads.
template <class Entry>
bool Touch(void* context, const Entry& e) {
    *static_cast<uint64_t*>(context) += e.index + e.eKey.bytes[15];
    return true;
}

// Walks the name to its NUL as well, so an unterminated name would run past the manifest copy.
bool TouchInstall(void* context, const veskInstallManifestEntry& e) {
    *static_cast<uint64_t*>(context) += std::strlen(e.name) + e.contentKey.bytes[15] + e.looseFileType;
    return true;
}

// Looks at no more than 64 entries and 8 tags each. It relies on GetTags returning at most the
// capacity it was given, since the result indexes the array.
template <class Reader>
void Tags(const Reader& reader, uint32_t entries) {
    const char* names[8];
    for (uint32_t i = 0; i < entries && i < 64; ++i) {
        unsigned n = reader.GetTags(names, 8, i);
        for (unsigned k = 0; k < n; ++k) (void)std::strlen(names[k]);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const unsigned kind = data[0] % 3;
    size_t queryLength = data[1] % 32;
    // The query may take all that follows the two control bytes: with size 10 and a wish of 20 it
    // gets 8 and the manifest is empty.
    if (queryLength > size - 2) queryLength = size - 2;
    std::string query(reinterpret_cast<const char*>(data + size - queryLength), queryLength);
    query = query.c_str();  // up to the first NUL
    // With size 100 and a 20-byte query, the manifest is the 78 bytes between the control bytes
    // and the query.
    const size_t bodySize = size - 2 - queryLength;
    // An exact copy, so that reading past the manifest is caught.
    std::vector<unsigned char> body(data + 2, data + 2 + bodySize);
    // An empty manifest is passed as null with size zero.
    const unsigned char* bytes = body.empty() ? nullptr : body.data();
    uint64_t sink = 0;
    if (kind == 0) {
        veskDownloadManifestBinaryReader reader(g_veskTemporaryMemoryAllocator);
        if (reader.Initialize(bytes, uint32_t(bodySize)) == veskSuccess) {
            reader.Query(query.c_str(), Touch<veskDownloadManifestEntry>, &sink);
            reader.ScanManifest(Touch<veskDownloadManifestEntry>, &sink);
            Tags(reader, reader.GetEntryCount());
        }
    } else if (kind == 1) {
        veskInstallManifestBinaryReader reader(g_veskTemporaryMemoryAllocator);
        if (reader.Initialize(bytes, uint32_t(bodySize)) == veskSuccess) {
            reader.Query(query.c_str(), TouchInstall, &sink);
            reader.Iterate(TouchInstall, &sink);
            Tags(reader, reader.GetEntryCount());
        }
    } else {
        veskSizeManifestBinaryReader reader(g_veskTemporaryMemoryAllocator);
        if (reader.Initialize(bytes, uint32_t(bodySize)) == veskSuccess) {
            reader.Query(query.c_str(), Touch<veskSizeManifestEntry>, &sink);
            reader.ScanManifest(Touch<veskSizeManifestEntry>, &sink);
            Tags(reader, reader.GetEntryCount());
        }
    }
    // Ties the return value to the sum, so the reads made by the callbacks count as used.
    return sink == 0xFFFFFFFFFFFFFFFFull;
}
