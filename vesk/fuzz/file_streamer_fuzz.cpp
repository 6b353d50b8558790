// libFuzzer target: arbitrary bytes streamed in arbitrary pieces into a memory container under an
// arbitrary e-spec, with and without a destination; the completion comes once, its bad spans lie
// inside the requested span, and nothing is written past the destination.
#include <vesk/config.h>
#include <vesk/encoding_header.h>
#include <vesk/instance_params.h>
#include "container/memory_container.h"
#include "file_streamer/file_streamer.h"
#include "file_streamer/streamer_services.h"
#include "instance/instance.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {
// Streams the input as one container file and checks how the streamer finishes. Each run builds a
// new memory container, hangs it on an instance shared by all runs, prepares a streamer for the
// whole span, feeds it pieces of varying size and calls Finish. The completion callback checks the
// bad spans and counts its calls, while the main thread polls that count. The guard bytes behind
// the destination are checked last, after the streamer is gone.
struct Outcome {
    std::atomic<int> calls{0};
    uint32_t spanEnd = 0;
    static void On(void* context, veskResult, ocSpan<const veskSpan> bad, unsigned) {
        auto* o = static_cast<Outcome*>(context);
        // The end is summed in 64 bits, since 0xFFFFFFF0 + 0x20 would wrap to 0x10 in 32 and pass.
        for (const veskSpan& s : bad)
            if (uint64_t(s.offset) + s.size > o->spanEnd) std::abort();
        // Counted only after the spans are checked, because the waiting thread goes on once it
        // sees the count; it is atomic as the two may be on different threads.
        o->calls.fetch_add(1);
    }
};

// Built on the first call and kept for the life of the process, so the scheduler is started once
// and not for each input.
veskInstance& Instance() {
    static veskInstance* instance = [] {
        auto* i = new veskInstance;
        if (veskInstanceInitializeTaskScheduler(i, 1, ~0ull, ocThreadPriorityNormal) != veskSuccess) std::abort();
        return i;
    }();
    return *instance;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // e-spec up to a NUL, then decoded size (2 bytes), a piece-size seed, a flags byte, the stream.
    std::string espec;
    size_t at = 0;
    while (at < size && data[at] != 0 && espec.size() < 100) espec += char(data[at++]);
    // The NUL and four setting bytes must be present; the stream after them may be empty.
    if (at + 4 >= size) return 0;
    ++at;
    // Big-endian plus one, so the range is 1 to 65536: bytes 01 02 give 259.
    const uint32_t decodedSize = (uint32_t(data[at]) << 8 | data[at + 1]) + 1;
    const uint8_t pieces = data[at + 2];
    const uint8_t flags = data[at + 3];
    at += 4;
    const unsigned char* stream = data + at;
    const uint32_t length = uint32_t(size - at);

    veskInstance& instance = Instance();
    auto* container = g_veskPersistentMemoryAllocator.New<veskMemoryContainer>();
    instance.container = container;
    // Bit 4: a client version that streams framed full files.
    instance.buildConfig->clientVersion = (flags & 4) ? veskSemanticVersion{2, 0, 0} : veskSemanticVersion{3, 0, 0};
    veskFileInfo info{};
    info.encodingKey.bytes[0] = 7;
    info.eKeySize = 16;
    info.decodedSize = decodedSize;
    info.encodedSize = length;
    info.espec = espec.empty() ? nullptr : espec.c_str();
    constexpr uint32_t kGuard = 32;
    std::vector<unsigned char> out(decodedSize + kGuard, 0x5C);
    const bool withDestination = flags & 1;
    Outcome o;
    o.spanEnd = length;
    {
        // The storage lives in its own scope so that it is destroyed before the guard check and
        // before the container is deleted.
        veskFileStreamerStorage storage;
        if (storage.PrepareForContainerFile(veskInstanceStreamerServices(instance), info, veskSpan{0, length},
                                            &Outcome::On, nullptr, withDestination ? out.data() : nullptr,
                                            withDestination ? decodedSize : 0, (flags & 2) ? 2u : 0u, nullptr, &o,
                                            nullptr) == veskSuccess) {
            uint32_t done = 0, step = 1 + pieces;
            while (done < length) {
                const uint32_t n = step < length - done ? step : length - done;
                storage.Get()->OnData(stream + done, n);
                done += n;
                // Stays between 1 and 4096, so the loop always advances. With a seed of 10 the
                // pieces are 11, 88, then 627 bytes.
                step = 1 + (step * 7 + pieces) % 4096;
            }
            storage.Get()->Finish();
            // The completion may arrive after Finish returns, so this waits for up to 100000 naps
            // of 20 microseconds, at least two seconds in all.
            for (int i = 0; i < 100000 && o.calls.load() == 0; ++i)
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            if (o.calls.load() != 1) std::abort();
            // The header is taken out before Cleanup and must then be destroyed here.
            const veskEncodingHeader* h = storage.Get()->ReleaseEHeader();
            storage.Cleanup();
            veskEncodingHeaderDestroy(h);
        }
    }
    for (uint32_t i = decodedSize; i < decodedSize + kGuard; ++i)
        if (out[i] != 0x5C) std::abort();
    // The instance outlives the container, so its pointer is cleared before the delete.
    instance.container = nullptr;
    g_veskPersistentMemoryAllocator.Delete(container);
    return 0;
}
