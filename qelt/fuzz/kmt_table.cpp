// Table bytes of either version (first input byte: version, mode), bound as a private copy and as a
// shared map, then looked up, enumerated, updated and flushed.
#include <qelt/key_mapping_table.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

#include <fuzz_support/run_folder.h>

namespace {

const std::string& Dir() {
    static const fuzzsupport::Folder folder("qelt-fuzz-kmt");
    return folder.path;
}

// Runs one table type over the bytes. File system errors and a refused Bind end the run quietly,
// since arbitrary bytes need not form a table; only a flushed table that fails to bind again
// aborts.
template <typename Table>
void Exercise(const uint8_t* data, size_t size, qelDynamicOpenMode mode) {
    using Key = typename Table::Key;
    using Span = typename Table::Span;
    const std::string path = Dir() + "/table.idx";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const bool written = write(fd, data, size) == ssize_t(size);
    close(fd);
    if (!written) return;
    ocFile file;
    if (ocOpenFile(file, path.c_str(), ocFileReadWrite) != ocResult::Success) return;
    Table table;
    table.Initialize(ocGetDefaultAllocator(), nullptr);
    const uint32_t bucket = size > 10 ? data[10] & 15 : 0;
    if (table.Bind(file, mode, bucket, 0) != qelResult::Success) return;

    Key key{};
    // An empty table skips this loop, which also keeps the modulo below from dividing by zero.
    for (size_t i = 0; i < 8 && i < size; ++i) {
        // Keys come from the table's own bytes, so lookups can hit real entries. The start is at
        // most (size - 1) / 2 and the length at most size / 2, so the copy stays inside: with size
        // 101, it starts at 50 or lower and takes at most 50 bytes.
        std::memcpy(key.bytes, data + (size - 1 - i * 37 % size) / 2, std::min<size_t>(sizeof key.bytes, size / 2));
        Span span{}, archive{};
        table.GetAllocatedSpan(key, span);
        table.GetReadSpan(key, Span{i, typename Table::SizeT(~0ull)}, archive);
        Span spans[4];
        uint32_t count;
        table.GetResidencySpans(key, i & 1, spans, 4, count, Span{0, typename Table::SizeT(i * 13)});
        const Span update{i * 100, typename Table::SizeT(i * 7 + 1)};
        // Update types run from 1 to 7 and return to 1 on the eighth pass; results are ignored, in
        // read-only mode too.
        table.UpdateKey(key, qelIndexUpdateType(1 + i % 7), &update);
    }
    table.GetAllocatedKeyCount();
    auto visit = [](void*, const Key&, const Span&, qelResidencyState, const Span&, qelResidencyState) { return true; };
    table.EnumerateKeys(visit, nullptr, 30, size & 1);
    ocFile out;
    if (ocOpenFile(out, (Dir() + "/flushed.idx").c_str(), ocFileReadWriteTruncate) == ocResult::Success) {
        if (table.FlushTo(out) == qelResult::Success) {
            Table again;
            again.Initialize(ocGetDefaultAllocator(), nullptr);
            // What a flush wrote must bind.
            if (again.Bind(out, qelDynamicOpenReadWrite, bucket, 0) != qelResult::Success) abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 300000) return 0;
    const uint8_t control = data[0];
    // Bit 0 selects the table type and bit 1 the mode, so a control byte of 3 means V8 opened
    // read-only.
    const qelDynamicOpenMode mode = (control & 2) ? qelDynamicOpenReadOnly : qelDynamicOpenReadWrite;
    if (control & 1)
        Exercise<qelKeyMappingTableV8>(data + 1, size - 1, mode);
    else
        Exercise<qelKeyMappingTable>(data + 1, size - 1, mode);
    return 0;
}
