// Restore points: before an archive is first changed, its header and its tail (the special files and
// the tables behind them) are copied into "<archive file>.writeCacheBackup", so that writing cut
// short can be undone at the next open.
//
// The file: header position (8), header length (4), 0 (4), tail position (8), tail length (4), 0 (4),
// the header bytes, the tail bytes, and the MD5 of everything before it. Positions are the archive
// file's own; the archive file's I/O stack counts from its user-data offset, so they are translated
// on the way in and out. At creation that offset is the archive's start, when applying (before the
// archive is opened) it is 0, and both name the same bytes.
#include <algorithm>
#include <cstring>
#include <string>

#include "Ostrel/Containers.h"
#include "Ostrel/Digest.h"
#include "Ostrel/File.h"
#include "Ostrel/SFile.h"
#include "Ostrel/Strova.h"

namespace System_SFile {

namespace {

constexpr const char* k_suffix = ".writeCacheBackup";
constexpr uint32_t k_recordSize = 32;
constexpr uint32_t k_md5Size = 16;
constexpr uint32_t k_piece = 1u << 20;  // copies and digests go through the buffer in pieces of this

using Ostrel::File::StreamRecord;
using Ostrel::Strova::SvaHandleRecord;
using Ostrel::Strova::SFILE_ERROR_FILE_INVALID;
using Ostrel::Strova::SFILE_ERROR_FILE_IO_ERROR;
using Ostrel::Strova::SFILE_ERROR_INIT_TABLES;
using Ostrel::Strova::SFILE_ERROR_INVALID_PARAMETER;
using Ostrel::Strova::SFILE_ERROR_OPEN_FAILED;

struct RestoreRecord {
    int64_t headerPosition = 0;
    uint32_t headerLength = 0;
    int64_t tailPosition = 0;
    uint32_t tailLength = 0;

    uint64_t DataEnd() const { return uint64_t(k_recordSize) + headerLength + tailLength; }

    void Encode(uint8_t* out) const {
        std::memset(out, 0, k_recordSize);
        const uint64_t hp = static_cast<uint64_t>(headerPosition), tp = static_cast<uint64_t>(tailPosition);
        for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(hp >> (8 * i));
        for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(headerLength >> (8 * i));
        for (int i = 0; i < 8; ++i) out[16 + i] = static_cast<uint8_t>(tp >> (8 * i));
        for (int i = 0; i < 4; ++i) out[24 + i] = static_cast<uint8_t>(tailLength >> (8 * i));
    }

    void Decode(const uint8_t* in) {
        uint64_t hp = 0, tp = 0;
        headerLength = tailLength = 0;
        for (int i = 0; i < 8; ++i) hp |= uint64_t(in[i]) << (8 * i);
        for (int i = 0; i < 4; ++i) headerLength |= uint32_t(in[8 + i]) << (8 * i);
        for (int i = 0; i < 8; ++i) tp |= uint64_t(in[16 + i]) << (8 * i);
        for (int i = 0; i < 4; ++i) tailLength |= uint32_t(in[24 + i]) << (8 * i);
        headerPosition = static_cast<int64_t>(hp);
        tailPosition = static_cast<int64_t>(tp);
    }

    // Regions that the archive file can hold: no negative position, no end past 63 bits.
    bool Plausible() const {
        constexpr int64_t k_max = 0x7FFFFFFFFFFFFFFFll;
        return headerPosition >= 0 && tailPosition >= 0 && headerPosition <= k_max - headerLength &&
               tailPosition <= k_max - tailLength;
    }
};

uint32_t HeaderLength(uint16_t version) { return version == 0 ? 32 : version == 1 ? 44 : 208; }

// One end of a copy: the archive file through its I/O stack, or an open file of the file API.
struct Endpoint {
    SvaHandleRecord* archive = nullptr;
    StreamRecord* stream = nullptr;

    bool Read(void* buffer, int64_t position, uint32_t length) const {
        int32_t count = static_cast<int32_t>(length);
        if (archive) {
            const int64_t at = position - archive->userDataOffset;
            return at >= 0 && System_Strova::Read(archive, buffer, at, &count) && count == static_cast<int32_t>(length);
        }
        return stream && Ostrel::File::Read(stream, buffer, position, &count, 0) &&
               count == static_cast<int32_t>(length);
    }

    bool Write(const void* data, int64_t position, uint32_t length) const {
        if (archive) {
            const int64_t at = position - archive->userDataOffset;
            return at >= 0 && System_Strova::Write(archive, data, at, static_cast<int32_t>(length));
        }
        int32_t count = static_cast<int32_t>(length);
        return stream && Ostrel::File::Write(stream, data, position, &count, 0) &&
               count == static_cast<int32_t>(length);
    }
};

class CopyHelper {
public:
    CopyHelper(Endpoint source, Endpoint destination) : m_source(source), m_destination(destination) {}

    // Exactly length bytes, or false.
    bool Copy(int64_t sourcePosition, int64_t destinationPosition, uint64_t length) {
        for (uint64_t done = 0; done < length;) {
            const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(length - done, k_piece));
            m_buffer.Resize(n);
            if (m_buffer.Count() != n) return false;
            const int64_t offset = static_cast<int64_t>(done);
            if (!m_source.Read(m_buffer.Data(), sourcePosition + offset, n)) return false;
            if (!m_destination.Write(m_buffer.Data(), destinationPosition + offset, n)) return false;
            done += n;
        }
        return true;
    }

private:
    Endpoint m_source;
    Endpoint m_destination;
    Ostrel::Util::Buffer<4096, char> m_buffer;
};

class MD5Helper {
public:
    explicit MD5Helper(Endpoint source) : m_source(source) {}

    // The digest of the first length bytes; false when any of them cannot be read.
    bool GenerateDigest(uint64_t length, Ostrel::Util::Digest<16>& md5) {
        Ostrel::Util::MD5 hash;
        hash.Prepare();
        for (uint64_t done = 0; done < length;) {
            const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(length - done, k_piece));
            m_buffer.Resize(n);
            if (m_buffer.Count() != n) return false;
            if (!m_source.Read(m_buffer.Data(), static_cast<int64_t>(done), n)) return false;
            hash.Process(m_buffer.Data(), n);
            done += n;
        }
        hash.Finish(md5);
        return true;
    }

private:
    Endpoint m_source;
    Ostrel::Util::Buffer<4096, char> m_buffer;
};

SvaHandleRecord* HandleRecordOf(HSFILERecord* archiveFile) { return archiveFile ? archiveFile->get() : nullptr; }

const char* FileNameOf(SvaHandleRecord* file) { return file ? file->Name() : ""; }

// The restore point as written, when it is whole: its record and its size match and its MD5 holds.
bool Verify(StreamRecord* stream, RestoreRecord& record) {
    const Ostrel::File::FileInfo* info = Ostrel::File::GetFileInfo(stream);
    if (!info || info->size < 0) return false;
    uint8_t bytes[k_recordSize];
    Endpoint source{nullptr, stream};
    if (!source.Read(bytes, 0, k_recordSize)) return false;
    record.Decode(bytes);
    // The end is counted in 64 bits: a wrapped sum would accept regions that the file does not hold.
    const uint64_t s = record.DataEnd();
    if (static_cast<uint64_t>(info->size) != s + k_md5Size || !record.Plausible()) return false;
    uint8_t stored[k_md5Size];
    if (!source.Read(stored, static_cast<int64_t>(s), k_md5Size)) return false;
    Ostrel::Util::Digest<16> digest;
    MD5Helper md5(source);
    return md5.GenerateDigest(s, digest) && std::memcmp(digest.bytes, stored, k_md5Size) == 0;
}

}  // namespace

void ArchiveCheckpoint::GetRestorePointName(std::string& name, const char* archiveFileName) {
    name = archiveFileName ? archiveFileName : "";
    name += k_suffix;
}

// A restore point needs a named archive file to copy from and to sit beside.
bool ArchiveCheckpoint::CanCreateRestorePoint(const ARCHIVEREC* record) {
    if (!record || !record->archiveFile || record->finalizer || !(record->openFlags & k_openForWrite)) return false;
    const SvaHandleRecord* file = record->archiveFile->get();
    return file && file->Name()[0] != '\0';
}

bool ArchiveCheckpoint::CreateRestorePoint(ARCHIVEREC* record) {
    if (!CanCreateRestorePoint(record)) return false;
    SvaHandleRecord* file = record->archiveFile->get();
    std::string name;
    GetRestorePointName(name, file->Name());

    // The tail starts at the first special file: without the tables its start is unknown. A new
    // archive has no entries to load.
    if (record->header.BlockEntries() > 0 && !record->InitializeTables()) {
        ReportError(SFILE_ERROR_INIT_TABLES, false, "CreateRestorePoint - the archive's tables cannot be read - %s",
                    record->path);
        return false;
    }
    RestoreRecord rp;
    rp.headerPosition = record->start;
    rp.headerLength = HeaderLength(record->header.Version());
    const int64_t size = record->archiveEnd - record->start;
    const int64_t tail = std::min(record->GetMetadataOffset(), size);
    // A tail that its 32-bit length cannot hold would be restored cut short, and the archive cut with it.
    if (tail < 0 || size < 0 || size - tail > 0xFFFFFFFFll) {
        ReportError(SFILE_ERROR_INVALID_PARAMETER, false,
                    "CreateRestorePoint - the archive's tail cannot be saved - %s", record->path);
        return false;
    }
    rp.tailPosition = record->start + tail;
    rp.tailLength = static_cast<uint32_t>(size - tail);

    StreamRecord* stream = nullptr;
    if (!Ostrel::File::Open(name.c_str(),
                            Ostrel::File::MODE_READ | Ostrel::File::MODE_WRITE | Ostrel::File::MODE_CREATE_ALWAYS |
                                Ostrel::File::MODE_CREATE_NEW,
                            stream)) {
        ReportError(SFILE_ERROR_OPEN_FAILED, false, "CreateRestorePoint - cannot create %s", name.c_str());
        return false;
    }
    const Endpoint archive{file, nullptr}, point{nullptr, stream};
    CopyHelper copy(archive, point);
    bool ok = copy.Copy(rp.headerPosition, k_recordSize, rp.headerLength) &&
              copy.Copy(rp.tailPosition, k_recordSize + rp.headerLength, rp.tailLength);
    uint8_t bytes[k_recordSize];
    rp.Encode(bytes);
    ok = ok && point.Write(bytes, 0, k_recordSize);
    if (ok) {
        // Read back, so that the digest covers what the file holds; one that cannot be made leaves
        // a restore point that could never be applied.
        Ostrel::Util::Digest<16> digest;
        MD5Helper md5(point);
        ok = md5.GenerateDigest(rp.DataEnd(), digest) &&
             point.Write(digest.bytes, static_cast<int64_t>(rp.DataEnd()), k_md5Size);
    }
    ok = Ostrel::File::Close(stream) && ok;
    if (!ok) {
        ReportError(SFILE_ERROR_FILE_IO_ERROR, false, "CreateRestorePoint - writing %s failed", name.c_str());
        Ostrel::File::Delete(name.c_str());
    }
    return ok;
}

bool ArchiveCheckpoint::ApplyRestorePoint(HSFILERecord* archiveFile) {
    SvaHandleRecord* file = HandleRecordOf(archiveFile);
    if (!file || FileNameOf(file)[0] == '\0') return false;
    std::string name;
    GetRestorePointName(name, file->Name());
    if (Ostrel::File::Exists(name.c_str()) != 1) return false;

    StreamRecord* stream = nullptr;
    RestoreRecord rp;
    const bool opened =
        Ostrel::File::Open(name.c_str(), Ostrel::File::MODE_READ | Ostrel::File::MODE_OPEN_EXISTING, stream);
    if (!opened || !Verify(stream, rp)) {
        if (opened) Ostrel::File::Close(stream);
        ReportError(SFILE_ERROR_FILE_INVALID, false, "ApplyRestorePoint - damaged restore point deleted - %s",
                    name.c_str());
        Ostrel::File::Delete(name.c_str());
        return false;
    }

    const Endpoint point{nullptr, stream}, archive{file, nullptr};
    CopyHelper copy(point, archive);
    bool ok = copy.Copy(k_recordSize + int64_t(rp.headerLength), rp.tailPosition, rp.tailLength) &&
              copy.Copy(k_recordSize, rp.headerPosition, rp.headerLength);
    ok = ok && System_Strova::SetFileSize(file, rp.tailPosition + int64_t(rp.tailLength) - file->userDataOffset);
    ok = ok && System_Strova::FlushRecord(file);
    Ostrel::File::Close(stream);
    if (!ok) {
        // Half restored: the restore point is all that can still bring the archive back.
        ReportError(SFILE_ERROR_FILE_IO_ERROR, true, "ApplyRestorePoint - restoring failed, restore point kept - %s",
                    name.c_str());
        return false;
    }
    Ostrel::File::Delete(name.c_str());
    return true;
}

void ArchiveCheckpoint::DeleteRestorePoint(const char* archiveFileName) {
    std::string name;
    GetRestorePointName(name, archiveFileName);
    Ostrel::File::Delete(name.c_str());
}

bool ARCHIVEREC::CreateRestorePoint() { return ArchiveCheckpoint::CreateRestorePoint(this); }

bool ARCHIVEREC::ApplyRestorePoint(HSFILERecord* archiveFile) {
    return ArchiveCheckpoint::ApplyRestorePoint(archiveFile);
}

}  // namespace System_SFile
