// A control-file image bound as a later binder (another descriptor holds a shared lock), then the
// table operations the index runs on it: build, allocations, rollback, process add and remove.
#include <qelt/shmem_control.h>

#include <oc/allocator.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

#include <fuzz_support/run_folder.h>

namespace {

// The folder is made on the first call and shared by all later inputs, so both the index path and
// the control file keep the same location throughout a run.
const std::string& Dir() {
    static const fuzzsupport::Folder folder("qelt-fuzz-shmem");
    return folder.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 64 * 1024) return 0;
    // Bit 0 writes the matching index path into the image, bit 1 opens read-only, bit 2 permits
    // setting up the free-space table and bit 3 the process table.
    const uint8_t control = data[0];
    std::vector<uint8_t> image(data + 1, data + size);
    // Most inputs name our own index directory, so that the tables behind the header are reached.
    const std::string indexPath = Dir() + "/index";
    // The path field occupies bytes 8 to 263, hence the minimum of 264. Clearing all 256 bytes
    // first leaves the copied path zero-terminated.
    if ((control & 1) && image.size() >= 264) {
        std::memset(image.data() + 8, 0, 256);
        std::memcpy(image.data() + 8, indexPath.c_str(), indexPath.size());
    }
    const std::string path = Dir() + "/shmem";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return 0;
    // The lock belongs to this open descriptor and lasts until it is closed, so bind, table calls
    // and release all run while it is held.
    if (write(fd, image.data(), image.size()) != ssize_t(image.size()) || flock(fd, LOCK_SH) != 0) {
        close(fd);
        return 0;
    }

    qelShmemControlBlock block;
    bool locked;
    const qelDynamicOpenMode mode = (control & 2) ? qelDynamicOpenReadOnly : qelDynamicOpenReadWrite;
    if (qelShmemControlBlockBind(ocGetDefaultAllocator(), Dir().c_str(), mode, nullptr, block, locked) ==
        qelResult::Success) {
        qelFreeSpaceTable& t = *block.freeSpaceTable;
        if (!t.IsInitialized() && (control & 4)) {
            std::vector<qel::PackedFileSpan> spans;
            // Spans are sampled every 97 bytes, 64 at most. Bytes 2, 1, 5, 3, 7 give archive 2,
            // offset 65541 (1 * 65536 + 5) and size 12295 (3 * 4096 + 7).
            for (size_t i = 0; i + 9 <= image.size() && spans.size() < 64; i += 97)
                spans.push_back(qel::PackedFileSpan::Make(
                    uint64_t(image[i]) << 30 | uint64_t(image[i + 1]) << 16 | image[i + 2],
                    uint32_t(image[i + 3]) << 12 | image[i + 4]));
            // A zero-size span in archive 4 is added last, so the list is never empty even for a
            // tiny image.
            spans.push_back(qel::PackedFileSpan::Make(uint64_t(4) << 30, 0));
            t.Initialize(spans.data(), uint32_t(spans.size()));
        }
        for (size_t i = 0; i < 16 && i < image.size(); ++i) {
            qelFileSpanT<unsigned int> span;
            // The shift comes from the mirrored byte at the image's end: 3 with a mirrored 0x14
            // requests 3 << 4 = 48 bytes. The largest request, 255 << 15, is far below one 1 << 30
            // segment.
            const uint32_t request = uint32_t(image[i]) << (image[image.size() - 1 - i] & 15);
            const qelResult r = t.AllocateFileSpan(request, span);
            if (r == qelResult::ArchiveFull) t.AllocateSegmentHeader(uint32_t(span.offset >> 30));
            // First and last byte must share a segment number. Zero requests are left out because
            // subtracting one would name the byte before the span, possibly in the previous
            // segment.
            if (r == qelResult::Success && request && ((span.offset >> 30) != ((span.offset + request - 1) >> 30)))
                abort();  // handed out across a segment end
        }
        t.RollbackIncompleteAllocation();
        if (t.count < 4 && t.IsInitialized()) t.UpdateFreeSpace(t.count ? 0 : 5, 480, 100);

        qelPidTrackingTable pids(block);
        if (pids.IsPresent()) {
            if (!pids.IsInitialized() && (control & 8)) pids.Initialize(block.header->processTableBytes);
            pids.RollbackIncomplete();
            if (pids.AddProcessToTable(block, mode) == qelResult::Success) {
                char text[64];
                pids.DumpFirstProcessInTable(text, sizeof text);
                // Removal follows only a successful add and uses the same mode.
                pids.RemoveProcessFromTable(block, mode);
            }
        }
        qelShmemControlBlockRelease(block);
    }
    close(fd);
    return 0;
}
