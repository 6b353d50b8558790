// libFuzzer target: immediate reads of arbitrary stored bytes under an arbitrary e-spec and sizes,
// whole and in spans, with the decoded-data cache on; a read never writes past its range.
#include "container/memory_container.h"
#include "file_streamer/decoded_data_cache.h"
#include "instance/instance.h"
#include "instance/instance_services.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {
uint32_t Take32(const uint8_t*& p, size_t& n) {
    uint32_t v = 0;
    for (int i = 0; i < 4 && n > 0; ++i, --n) v = (v << 8) | *p++;
    return v;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Input: e-spec text up to a NUL, decoded size, two split points, then the stored bytes.
    const uint8_t* p = data;
    size_t n = size;
    std::string espec;
    while (n > 0 && *p != 0 && espec.size() < 200) {
        espec += char(*p++);
        --n;
    }
    if (n > 0) {
        ++p;
        --n;
    }
    const uint32_t decodedSize = Take32(p, n) % (1u << 20);
    const uint32_t split1 = Take32(p, n);
    const uint32_t split2 = Take32(p, n);
    veskInstance instance;
    auto* container = g_veskPersistentMemoryAllocator.New<veskMemoryContainer>();
    instance.container = container;
    veskDecodedDataCache cache;
    cache.SetEnabled(true);
    instance.decodedDataCache = &cache;
    veskKey key{};
    key.bytes[0] = 1;
    container->ReserveAndWriteFile(key, p, uint32_t(n));
    veskFileInfo info{};
    info.encodingKey = key;
    info.eKeySize = 16;
    info.decodedSize = decodedSize;
    info.encodedSize = uint32_t(n);
    info.espec = espec.c_str();
    constexpr uint32_t kGuard = 64;
    std::vector<unsigned char> out(size_t(decodedSize) + kGuard, 0xA5);
    const uint32_t first = decodedSize ? split1 % (decodedSize + 1) : 0;
    const uint32_t length = split2 % (decodedSize + 1);
    const struct {
        uint32_t offset, size, flags;
    } reads[] = {{0, 0, 0}, {first, length, 0}, {first, length, 2}, {first + length, 0, 1}};
    for (const auto& r : reads) {
        uint32_t got = 0;
        std::memset(out.data(), 0xA5, out.size());
        veskInternalBlockingRead(&instance, info, out.data(), r.offset, r.size, got, r.flags);
        if (got > decodedSize) std::abort();
        for (uint32_t i = decodedSize; i < decodedSize + kGuard; ++i)
            if (out[i] != 0xA5) std::abort();
        instance.decodedDataCache = &cache;
    }
    instance.decodedDataCache = nullptr;
    return 0;
}
