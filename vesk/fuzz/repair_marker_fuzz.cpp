// libFuzzer target: repair markers of arbitrary bytes are read, their container entries dropped,
// and the rewritten marker must read back with exactly the data entries of the first read.
#include <fuzz_support/run_folder.h>
#include <vesk/memory.h>
#include "container/repair_marker.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
// Writes the input to a marker file in a temporary folder, reads it, has the container entries
// deleted and reads it again. The first reader keeps its entries in memory and serves as the
// reference for the second. Input that the first read refuses is accepted, but any failure after
// that aborts.
const std::string& Dir() {
    static const fuzzsupport::Folder folder("vesk-marker-fuzz");
    if (!folder.made) std::abort();
    return folder.path;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = Dir() + "/RepairMarker.psv";
    // Truncation matters because all inputs share this path and a longer earlier marker would
    // leave its tail.
    const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (fd < 0) std::abort();
    if (size != 0 && write(fd, data, size) != ssize_t(size)) std::abort();
    close(fd);

    veskPsvRepairMarkerReader first(g_veskTemporaryMemoryAllocator);
    if (veskRepairMarkerRead(&g_veskTemporaryMemoryAllocator, Dir().c_str(), &first) != veskSuccess) return 0;
    uint32_t dataEntries = 0;
    // Adds one for each entry that is not a container command.
    for (const veskRepairMarkerEntry& e : first.Entries()) dataEntries += e.command != veskRepairContainer;
    if (veskRepairMarkerDeleteContainerEntries(Dir().c_str()) != veskSuccess) std::abort();

    veskPsvRepairMarkerReader second(g_veskTemporaryMemoryAllocator);
    const veskResult r = veskRepairMarkerRead(&g_veskTemporaryMemoryAllocator, Dir().c_str(), &second);
    if (dataEntries == 0) {
        if (r != veskDataError) std::abort();  // the empty marker
        return 0;
    }
    if (r != veskSuccess || second.Entries().Size() != dataEntries) std::abort();
    uint32_t i = 0;
    for (const veskRepairMarkerEntry& e : first.Entries()) {
        if (e.command == veskRepairContainer) continue;
        // The index moves only for kept entries, so order is checked too: data, container, data is
        // compared with entries 0 and 1.
        const veskRepairMarkerEntry& kept = second.Entries()[i++];
        if (kept.command != veskRepairData || std::memcmp(kept.eKey.bytes, e.eKey.bytes, 16) != 0) std::abort();
    }
    return 0;
}
