// Static container layouts as a downloaded build configuration gives them (selector width, layout
// count and each layout's bytes), opened and asked for the address of fuzzed keys.
#include <aio/aio.h>
#include <qelt/static_container.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Unlike assert, this still aborts when NDEBUG is defined.
void Check(bool condition) {
    if (!condition) std::abort();
}

// One instance for the whole run: starting and joining its threads costs far more than an input.
aioInstance* SharedAio() {
    static aioInstance* const aio = [] {
        aioResult r;
        return aioInstanceCreate(aioInstanceDesc{}, &r);
    }();
    return aio;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t s = data[0];
    // The count is 0 to 8, so the layouts take up to 64 input bytes; the selector width is passed
    // on unrestricted.
    const uint32_t count = data[1] % 9;
    data += 2;
    size -= 2;
    std::vector<qelStaticKeyBitLayout> layouts(count);
    // When the input runs short, the remaining layouts keep their value-initialised contents.
    for (uint32_t i = 0; i < count && size >= 8; ++i, data += 8, size -= 8) std::memcpy(&layouts[i], data, 8);

    qelStaticOpenConfig config;
    config.selectorBits = s;
    config.layouts = count ? layouts.data() : nullptr;
    config.layoutCount = count;
    config.aio = SharedAio();
    qelStaticContainer* container = nullptr;
    const bool opened = qelStaticOpen(container, qelStaticOpenRead, config) == qelResult::Success;

    for (; size >= 7; data += 7, size -= 7) {
        qelKey128 key{};
        // Only the last seven of the sixteen key bytes vary; the first nine stay zero.
        std::memcpy(key.bytes + 9, data, 7);
        qelStaticKeyAddress a{};
        if (opened && qelStaticGetKeyAddress(container, key, a) == qelResult::Success) {
            Check(a.layoutIndex < count);
            const qelStaticKeyBitLayout& l = layouts[a.layoutIndex];
            // A multiplier of zero counts as one, which also keeps the remainder and division
            // below defined.
            const uint64_t m = l.offsetMultiplier ? l.offsetMultiplier : 1;
            Check(a.offset % m == 0);
            Check(a.offset <= (uint64_t(1) << 63) - 1);
            uint64_t k = 0;
            // Bytes 9 to 15 are read big-endian. With 8 offset bits and a multiplier of 4096, a
            // key ending in 12 34 (hex) has archive uid 0x1200, not shifted down, and offset 0x34
            // * 4096 = 0x34000.
            for (int i = 9; i < 16; ++i) k = (k << 8) | key.bytes[i];
            const uint64_t offsetMask = l.offsetBits ? (uint64_t(1) << l.offsetBits) - 1 : 0;
            Check(a.archiveUid == (k & ~offsetMask));
            Check(a.offset / m == (k & offsetMask));
            qelStaticKeyAddress b{};
            // The address worked out directly from the layouts must equal the container's answer
            // byte for byte.
            Check(qelStaticGetKeyAddressFromLayouts(layouts.data(), count, key, b) == qelResult::Success);
            Check(std::memcmp(&a, &b, sizeof a) == 0);
            char name[64];
            // The name has 21 characters whatever the uid.
            Check(qelStaticDefaultArchiveName(name, sizeof name, nullptr, a.archiveUid) == 21);
            qelStaticIsFileResident(container, key);
        } else if (count) {
            // Layouts that the open refused, or keys it gave no address for, still go through the
            // direct calculation; its result is ignored, since failure is allowed here.
            qelStaticGetKeyAddressFromLayouts(layouts.data(), count, key, a);
        }
    }
    qelStaticClose(container);
    return 0;
}
