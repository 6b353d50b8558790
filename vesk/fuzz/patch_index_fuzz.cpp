// libFuzzer target: the patch index with finds, with and without a container that answers by a
// key bit, in both filter modes.
#include "../tests/support/stub_container.h"
#include "container/container.h"
#include "patch/patch_index.h"
#include "statsd/metrics.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Only the residency question matters here; the rest answers "not supported".
struct OddResident : StubContainer {
    OddResident() : StubContainer(veskContainerServices{}) {}
    // Keys with an odd first byte count as resident, so both answers occur within one index.
    bool IsFileResident(const veskKey& eKey) override { return (eKey.bytes[0] & 1) != 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<unsigned char> exact(data, data + size);
    OddResident container;
    veskMetrics metrics(nullptr);
    uint64_t sink = 0;
    // Mode 0 has no services at all; modes 1 and 2 share the container and metrics and differ only
    // in the last parameter, which is 1 in mode 1 alone.
    for (int mode = 0; mode < 3; ++mode) {
        veskPatchIndexBinaryReader reader;
        const veskPatchIndexServices services =
            mode
                ? veskPatchIndexServices{veskContainerIsFileResident, static_cast<veskContainer*>(&container), &metrics}
                : veskPatchIndexServices{};
        veskPatchIndexParams params{services, exact.empty() ? nullptr : exact.data(), uint32_t(size),
                                    uint8_t(mode == 1)};
        // A refusal in one mode ends the whole input, so later modes are not tried.
        if (reader.Initialize(params) != veskSuccess) return 0;
        // Search keys are 16-byte windows of the index itself, because random keys would hardly
        // ever match a stored one. Offsets 0, 7, 14 and so on reach every alignment modulo 16; the
        // limit of 4096 allows at most 586 windows.
        for (size_t off = 0; off + 16 <= size && off < 4096; off += 7) {
            veskKey k;
            std::memcpy(k.bytes, data + off, 16);
            if (const auto* r = reader.FindBSDiffRecord(k))
                sink += r->sourceDecodedSize + (r->patchESpec ? std::strlen(r->patchESpec) : 0) +
                        (r->sourceESpec ? std::strlen(r->sourceESpec) : 0);
            // The filter is asked with the very key and record that were just found.
            if (const auto* r = reader.FindBlockDiffRecord(k))
                sink += r->baseSize + reader.ShouldFilterBlockDiffPatch(k, *r);
            if (const auto* r = reader.FindReEncodeRecord(k)) sink += r->espec ? std::strlen(r->espec) : 0;
        }
    }
    return sink == 0xFFFFFFFFFFFFFFFFull;
}
