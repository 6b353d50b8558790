// Checkpoint bytes loaded into an LRU table, then table operations; the list must stay whole and
// its own checkpoint must load again. First byte: bit 0 seals the image with a correct digest so
// that the structural checks are reached, the rest chooses which keys the load keeps. Second byte:
// how many trailing bytes are operations.
#include <qelt/lru_table.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void CheckWhole(const qelLruTable& t) {
    const qelLruHeader* h = t.Header();
    if (h == nullptr) {
        if (t.Count() != 0) abort();
        return;
    }
    uint32_t steps = 0;
    int32_t prev = -1;
    for (int32_t i = h->mruIndex; i != -1; i = t.EntryAt(i).next) {
        if (i < 0 || static_cast<uint32_t>(i) >= t.Count() || t.EntryAt(i).prev != prev || ++steps > t.Count())
            abort();
        if (!t.Contains(t.EntryAt(i).key)) abort();
        prev = i;
    }
    if (prev != h->lruIndex || steps != t.Count()) abort();
}

bool Reload(qelLruTable& into, const qelLruTable& from) {
    uint32_t length = 0;
    const uint8_t* image = from.GetBufferForWrite(length);
    if (image == nullptr) return true;
    std::vector<uint8_t> file(image, image + length);
    qelLruTable::ComputeDigest(file.data(), length, file.data() + 4);
    uint8_t* buffer = into.AllocateBufferForRead(length);
    if (buffer == nullptr) return false;
    std::memcpy(buffer, file.data(), length);
    return into.InitializeAgainstReadData(length, [](const qelKey72&) { return true; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t flags = data[0];
    const size_t opCount = data[1] < size - 2 ? data[1] : size - 2;
    const uint8_t* ops = data + size - opCount;
    const uint32_t length = static_cast<uint32_t>(size - 2 - opCount);
    std::vector<uint8_t> image(data + 2, data + 2 + length);
    if ((flags & 1) && length >= 28) qelLruTable::ComputeDigest(image.data(), length, image.data() + 4);

    qelLruTable t(ocGetDefaultAllocator());
    bool loaded = false;
    if (uint8_t* buffer = t.AllocateBufferForRead(length)) {
        std::memcpy(buffer, image.data(), length);
        const uint8_t drop = flags >> 1;
        loaded = t.InitializeAgainstReadData(
            length, [drop](const qelKey72& k) { return drop == 0 || k.bytes[0] % 128 != drop; });
    }
    if (!loaded && !t.InitializeNewTable()) return 0;
    CheckWhole(t);

    for (size_t i = 0; i < opCount; ++i) {
        qelKey72 key{};
        key.bytes[0] = ops[i] >> 2;
        switch (ops[i] & 3) {
            case 0:
            case 1: t.AddOrAccessKey(key); break;
            case 2: t.RemoveKey(key); break;
            case 3:
                if (t.Last(key)) t.RemoveKey(key);
                break;
        }
        CheckWhole(t);
    }
    qelLruTable again(ocGetDefaultAllocator());
    if (!Reload(again, t)) abort();
    CheckWhole(again);
    if (again.Count() != t.Count()) abort();
    return 0;
}
