// libFuzzer target: arbitrary bytes streamed in arbitrary pieces into a loose file under an arbitrary
// e-spec, current or framed form; the completion comes once, its bad spans lie inside the stream,
// and the file on disk never grows past its decoded size.
#include <fuzz_support/run_folder.h>
#include <vesk/config.h>
#include <vesk/encoding_header.h>
#include <vesk/instance_params.h>
#include "file_streamer/file_streamer.h"
#include "file_streamer/streamer_services.h"
#include "instance/instance.h"
#include "loose_file/loose_file_services.h"
#include "loose_file/loose_file_storage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {
// Streams the input into a loose file on disk and checks the completion and the size of the file
// left behind. The instance, the storage and the temporary folder are made on the first call and
// shared by later ones, so each run first removes the earlier output file and sets the client
// version anew. The streamer then gets the stream in varying pieces, followed by Finish, and the
// main thread waits for the callback to count itself. The file is measured only after the streamer
// has been cleaned up.
struct Outcome {
    std::atomic<int> calls{0};
    uint32_t spanEnd = 0;
    static void On(void* context, veskResult, ocSpan<const veskSpan> bad, unsigned) {
        auto* o = static_cast<Outcome*>(context);
        // Ends are compared with the stream length in 64 bits so that a large offset plus size
        // cannot wrap. spanEnd must therefore be set before streaming starts.
        for (const veskSpan& s : bad)
            if (uint64_t(s.offset) + s.size > o->spanEnd) std::abort();
        o->calls.fetch_add(1);
    }
};

// Holds what outlives a single input: the temporary root, the install folder below it, and the
// instance and storage that work there.
struct World {
    std::string root;
    std::string install;
    veskInstance* instance = nullptr;
    veskLooseFileStorage* storage = nullptr;
};

World& Get() {
    // The folder goes when the run ends; the world, threads and all, lives until then.
    static const fuzzsupport::Folder folder("loose_streamer_fuzz");
    static World* w = [] {
        if (!folder.made) std::abort();
        auto* world = new World;
        world->root = folder.path;
        world->install = world->root + "/install";
        world->instance = new veskInstance;
        aioResult r;
        world->instance->aio = aioInstanceCreate(aioInstanceDesc{}, &r);
        world->instance->storagePath.Assign(world->root.c_str(), uint32_t(world->root.size()));
        if (veskInstanceInitializeTaskScheduler(world->instance, 1, ~0ull, ocThreadPriorityNormal) != veskSuccess)
            std::abort();
        // Created last, because its services are taken from the instance, which by now has its
        // I/O, storage path and scheduler.
        world->storage = new veskLooseFileStorage;
        if (world->storage->Initialize(veskInstanceLooseFileServices(world->instance), nullptr, nullptr,
                                       world->install.c_str(), 0, veskLooseFileStorageContainerless, nullptr,
                                       nullptr) != veskSuccess)
            std::abort();
        return world;
    }();
    return *w;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // e-spec up to a NUL, then decoded size (2 bytes), a piece-size seed, a flags byte, the stream.
    std::string espec;
    // The spec ends at a NUL or at 100 characters; the byte where it stops is skipped as the
    // separator either way.
    size_t at = 0;
    while (at < size && data[at] != 0 && espec.size() < 100) espec += char(data[at++]);
    if (at + 4 >= size) return 0;
    ++at;
    const uint32_t decodedSize = (uint32_t(data[at]) << 8 | data[at + 1]) + 1;
    const uint8_t pieces = data[at + 2];
    const uint8_t flags = data[at + 3];
    at += 4;
    const unsigned char* stream = data + at;
    const uint32_t length = uint32_t(size - at);

    World& w = Get();
    // Set on every run since the instance is shared and would otherwise keep the previous input's
    // choice.
    w.instance->buildConfig->clientVersion = (flags & 1) ? veskSemanticVersion{2, 0, 0} : veskSemanticVersion{3, 0, 0};
    veskLooseFile file;
    file.file.encodingKey.bytes[0] = 7;
    file.file.eKeySize = 16;
    file.file.decodedSize = decodedSize;
    file.file.encodedSize = length;
    // Points into the local string, which has to stay unchanged while the streamer runs. An empty
    // spec is passed as null.
    file.file.espec = espec.empty() ? nullptr : espec.c_str();
    file.path = "f/out.bin";
    // Must name the same file as file.path under the install folder, or the removal and the size
    // check would miss the output.
    const std::string path = w.install + "/f/out.bin";
    // Without this the size check could measure a file from an earlier input. The result is
    // ignored, as there may be no such file.
    unlink(path.c_str());
    Outcome o;
    o.spanEnd = length;
    {
        veskFileStreamerStorage s;
        if (s.PrepareForLooseFile(veskInstanceStreamerServices(*w.instance), w.storage, &file, veskSpan{0, length},
                                  &Outcome::On, nullptr, &o, nullptr, (flags & 2) != 0) == veskSuccess) {
            uint32_t done = 0, step = 1 + pieces;
            while (done < length) {
                const uint32_t n = step < length - done ? step : length - done;
                s.Get()->OnData(stream + done, n);
                done += n;
                // A seed of 255 gives pieces of 256, 2048 and then 2304 bytes, the last one cut to
                // what is left.
                step = 1 + (step * 7 + pieces) % 4096;
            }
            s.Get()->Finish();
            // Polls for at least two seconds before a missing completion counts as a failure.
            for (int i = 0; i < 100000 && o.calls.load() == 0; ++i)
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            // Fails both when no completion came and when more than one has come by now.
            if (o.calls.load() != 1) std::abort();
            const veskEncodingHeader* h = s.Get()->ReleaseEHeader();
            s.Cleanup();
            veskEncodingHeaderDestroy(h);
        }
    }
    struct stat st;
    // Also runs when preparation was refused. A missing or shorter file is accepted; only one
    // larger than the decoded size fails.
    if (stat(path.c_str(), &st) == 0 && uint64_t(st.st_size) > decodedSize) std::abort();
    return 0;
}
