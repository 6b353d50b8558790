// Building a patch from random bytes and applying it to a random source, over memory and over a
// paging stream; the transforms on their own as well.
#include <cstdint>
#include <initializer_list>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Ostrel/Patch.h"

using namespace Ostrel::Patch;

namespace {

void ApplyTo(Patch* p, const uint8_t* source, uint64_t sourceSize) {
    if (!p) return;
    // Destinations are the patch's own size, capped so a claimed 4 GiB does not allocate it.
    const uint64_t size = p->GetDestSize() > (1u << 20) ? (1u << 20) : p->GetDestSize();
    std::vector<uint8_t> out(size + 1);
    p->ApplyPatch(source, sourceSize, out.data(), size);
    uint64_t length = 0;
    p->GetPatchData(&length);
    char message[128];
    p->ValidateSource(source, sourceSize, message, sizeof message);
    delete p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // The first two bytes give the source's length; the source follows, then the patch.
    const size_t sourceSize = std::min<size_t>(size - 2, size_t(data[0]) | size_t(data[1]) << 8);
    const uint8_t* source = data + 2;
    const uint8_t* patch = source + sourceSize;
    const size_t patchSize = size - 2 - sourceSize;

    ApplyTo(Patch::GetPatch(patch, patchSize), source, sourceSize);
    MemoryStream stream(patch, patchSize);
    const char* error = nullptr;
    ApplyTo(Patch::CreatePatch(new PatchBuffer(&stream), &error), source, sourceSize);

    std::vector<uint8_t> out(4096);
    for (uint64_t n : {uint64_t(0), uint64_t(sourceSize), uint64_t(4096)}) {
        ApplyBSDiffPatch(patch, patchSize, out.data(), n, source, sourceSize);
        ApplyRLEBSDiffPatch(patch, patchSize, out.data(), n, source, sourceSize);
        BSDiff::PTCApply_BSDiff(patch, patchSize, out.data(), n, source, sourceSize);
    }
    if (patchSize >= 12) ApplyTransform(patch, patchSize, out.data(), out.size(), source, sourceSize);
    uint64_t length = patchSize;
    std::free(BSDiff::DecodeRLE(patch, &length, 24));
    return 0;
}
