/*
 * Writes blocks, runs of zeros and fixed-size records to a table file, carrying partial writes on
 * until the full length is out. The buffered writer gathers records of one size and hands them to
 * qelKMTWriteFile when the next batch would not fit. Its user must call Flush at the end, because
 * the destructor only frees the buffer. Write failures go through one helper, which notes them on
 * the file, logs them and turns them into a qelResult.
 */
#include <qelt/key_mapping_table.h>
#include <qelt/log.h>
#include <qelt/storage_file.h>

#include <algorithm>
#include <cerrno>

namespace {

constexpr uint32_t kBufferRecords = 10000;

qelResult WriteFailure(const ocFile& file, const char* what, ocResult r) {
    qelNoteFailedWrite(file, r);
    QEL_LOG_ERROR("Failed to write '%s' to table file. Error (%u)", what, r.Value());
    // A short write with no error code is an I/O failure.
    return r == ocResult::Success ? qelResult::IOError : qelResultFromOcResult(r);
}

}  // namespace

// A short write is carried on: on a full device the next one says so (no space), which a caller
// must hear as disk full rather than as an unnamed I/O failure.
qelResult qelKMTWriteFile(ocFile& file, const char* what, const void* data, uint32_t length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (length > 0) {
        uint32_t written = 0;
        const ocResult r = ocWriteFile(file, bytes, length, written);
        if (r != ocResult::Success || written == 0) return WriteFailure(file, what, r);
        bytes += written;
        length -= written;
    }
    return qelResult::Success;
}

// The offset moves on with each partial write, so the rest lands directly behind the part already
// written.
qelResult qelKMTWriteFileAt(ocFile& file, const char* what, const void* data, uint32_t length, uint64_t offset) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (length > 0) {
        uint32_t written = 0;
        const ocResult r = ocWriteFileAt(file, bytes, length, offset, written);
        if (r != ocResult::Success || written == 0) return WriteFailure(file, what, r);
        bytes += written;
        length -= written;
        offset += written;
    }
    return qelResult::Success;
}

namespace {
const uint8_t kZeros[4096] = {};
}

qelResult qelKMTZeroFillFile(ocFile& file, uint64_t count) {
    while (count > 0) {
        // A run of 10000 bytes goes out as 4096, 4096 and 1808 bytes from the same static block.
        const uint32_t n = uint32_t(std::min<uint64_t>(count, sizeof kZeros));
        const qelResult r = qelKMTWriteFile(file, "zero fill", kZeros, n);
        if (r != qelResult::Success) return r;
        count -= n;
    }
    return qelResult::Success;
}

// The version fixes the record size for the writer's lifetime: the buffer takes 320000 bytes from
// version 8 on and 180000 below it.
qelKMTBufferedRecordWriter::qelKMTBufferedRecordWriter(ocMemoryAllocator& allocator, ocFile& file, uint16_t version)
    : m_allocator(allocator), m_file(file), m_version(version), m_recordBytes(version >= 8 ? 32 : 18) {
    const uint64_t bytes = uint64_t(kBufferRecords) * m_recordBytes;
    m_buffer = static_cast<uint8_t*>(m_allocator.Alloc(bytes, 16));
    if (!m_buffer) _ocOutOfMemory(bytes);
}

qelKMTBufferedRecordWriter::~qelKMTBufferedRecordWriter() {
    m_allocator.Free(m_buffer);
}

qelResult qelKMTBufferedRecordWriter::Flush() {
    if (m_count == 0) return qelResult::Success;
    const qelResult r = qelKMTWriteFile(m_file, "buffered records", m_buffer, m_count * m_recordBytes);
    // Cleared even after a failure, so the same records are not sent twice. The error is reported
    // by this return value alone; a second Flush finds nothing to do and succeeds.
    m_count = 0;
    return r;
}

qelResult qelKMTBufferedRecordWriter::Write(const void* records, uint32_t count, uint32_t recordBytes) {
    if (count == 0) return qelResult::Success;
    // Buffered records go out first, which keeps the file in the order of the calls. With 9000
    // held, a batch of 1000 still fits and one of 1001 forces a flush. The sum is 64-bit because
    // count may be close to the 32-bit limit.
    if (m_count != 0 && uint64_t(count) + m_count > kBufferRecords) {
        const qelResult r = Flush();
        if (r != qelResult::Success) return r;
    }
    if (count > kBufferRecords) {
        // Straight from the caller's array, in pieces a single write can take.
        const uint8_t* p = static_cast<const uint8_t*>(records);
        uint64_t left = uint64_t(count) * recordBytes;
        while (left > 0) {
            // A piece may end inside a record, since the next one continues at that very byte.
            const uint32_t n = uint32_t(std::min<uint64_t>(left, uint64_t(1) << 30));
            const qelResult r = qelKMTWriteFile(m_file, "buffered records", p, n);
            if (r != qelResult::Success) return r;
            p += n;
            left -= n;
        }
        return qelResult::Success;
    }
    std::memcpy(m_buffer + size_t(m_count) * recordBytes, records, size_t(count) * recordBytes);
    m_count += count;
    return qelResult::Success;
}

qelResult qelKMTBufferedRecordWriter::WriteRecord(const qel::PackedKeyMapping& record) {
    // The buffer is addressed by record size, so a writer accepts only the record format of its
    // version.
    if (m_version >= 8) return qelResult::Unsupported;
    if (m_count == kBufferRecords) {
        const qelResult r = Flush();
        if (r != qelResult::Success) return r;
    }
    return Write(&record, 1, 18);
}

qelResult qelKMTBufferedRecordWriter::WriteRecords(const qel::PackedKeyMapping* records, uint32_t count) {
    if (m_version >= 8) return qelResult::Unsupported;
    return Write(records, count, 18);
}

qelResult qelKMTBufferedRecordWriter::WriteRecordV8(const qelKeyMappingV8& record) {
    if (m_version < 8) return qelResult::Unsupported;
    if (m_count == kBufferRecords) {
        const qelResult r = Flush();
        if (r != qelResult::Success) return r;
    }
    return Write(&record, 1, 32);
}

qelResult qelKMTBufferedRecordWriter::WriteRecordsV8(const qelKeyMappingV8* records, uint32_t count) {
    if (m_version < 8) return qelResult::Unsupported;
    return Write(records, count, 32);
}
