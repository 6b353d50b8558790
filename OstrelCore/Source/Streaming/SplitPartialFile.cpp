// The split form: the data file at full size, and a ".meta" file with a "PARTIAL1" header and the
// chunk bitfield.
#include <strings.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "Ostrel/File.h"
#include "Ostrel/PartialFile.h"
#include "StreamingInternal.h"

namespace Ostrel {
namespace Storage {

namespace {

constexpr uint32_t k_retryDelaysMs[11] = {100, 500, 1000, 2000, 3000, 5000, 7000, 10000, 12000, 15000, 1};
constexpr char k_metaMagic[8] = {'P', 'A', 'R', 'T', 'I', 'A', 'L', '1'};

bool ReadMetaHeader(Ostrel::File::StreamRecord* meta, SPLIT_META_HEADER& header) {
    return ReadAll(Ostrel::File::GetFilesystem<true>(), meta, &header, 0, sizeof header) &&
           std::memcmp(header.magic, k_metaMagic, sizeof k_metaMagic) == 0 && header.chunkSize > 0 &&
           header.size >= 0;
}

}  // namespace

int64_t SplitPartialFile::MetaDataSize(const Util::BitField* bitfield) {
    return (bitfield ? bitfield->ByteCount() : 0) + int64_t(sizeof(SPLIT_META_HEADER));
}

bool SplitPartialFile::WriteMetaData(Ostrel::File::StreamRecord* meta, Locking& lock, int64_t size,
                                     int32_t chunkSize, int32_t version, const Util::BitField* bitfield) {
    if (lock.IsReadOnly()) {
        // Another writer is alive, or the lock cannot be had: its metadata stands.
        if (!lock.IsOutOfDate(PartialFileBase::k_lockFreshSeconds) || !lock.Acquire()) return true;
    }
    if (!meta || !bitfield) return false;
    SPLIT_META_HEADER header;
    std::memcpy(header.magic, k_metaMagic, sizeof header.magic);
    header.size = size;
    header.dataVersion = version;
    header.chunkSize = chunkSize;
    const auto fs = Ostrel::File::GetFilesystem<true>();
    std::vector<uint8_t> bytes(size_t(bitfield->ByteCount()));
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = __atomic_load_n(&bitfield->Data()[i], __ATOMIC_ACQUIRE);
    const bool ok = WriteAll(fs, meta, &header, 0, sizeof header) &&
                    WriteAll(fs, meta, bytes.data(), sizeof header, int64_t(bytes.size())) &&
                    Ostrel::File::SetEOF(meta, MetaDataSize(bitfield), 0);
    lock.Touch();
    return ok;
}

bool SplitPartialFile::ReadMetaData(Ostrel::File::StreamRecord* meta, int64_t* size, int32_t* chunkSize,
                                    int32_t* version, Util::BitField* bitfield) {
    SPLIT_META_HEADER header;
    if (!meta || !ReadMetaHeader(meta, header)) return false;
    if (size) *size = header.size;
    if (chunkSize) *chunkSize = header.chunkSize;
    if (version) *version = header.dataVersion;
    if (!bitfield) return true;
    return ReadAll(Ostrel::File::GetFilesystem<true>(), meta, bitfield->Data(), sizeof header, bitfield->ByteCount());
}

SplitPartialFile* SplitPartialFile::CreateShared(const Ostrel::File::FileSystemPtr& stack, const char* name,
                                                 int64_t size, int32_t version, Ostrel::File::PreallocParms* parms) {
    int32_t chunks = 0, bytes = 0;
    if (!name || !PartialGeometry(size, s_Chunk_Size, chunks, bytes)) return nullptr;
    const std::string metaName = std::string(name) + ".meta";
    Locking lock;
    lock.path = std::string(name) + ".lock";
    lock.file = Locking::CreateLockFile(lock.path.c_str());

    for (int attempt = 0; attempt < 11; ++attempt) {
        if (parms && parms->state == 5) break;
        Ostrel::File::StreamRecord* data = nullptr;
        Ostrel::File::StreamRecord* meta = nullptr;
        if (Ostrel::File::Open(stack, name, 0x620F, data)) {
            bool needMeta = Ostrel::File::Exists(stack, metaName.c_str()) == 0;
            bool ok = true;
            if (StreamSize(data) != size) {
                Ostrel::File::PreallocParms local;
                Ostrel::File::PreallocParms* use = parms ? parms : &local;
                use->size = size;
                Ostrel::File::Preallocate(data, use);
                ok = Ostrel::File::SetEOF(data, size, 0);
                needMeta = true;
            }
            if (ok && Ostrel::File::Open(stack, metaName.c_str(), 0x20F, meta)) {
                if (StreamSize(meta) != int64_t(bytes) + 24 || needMeta) {
                    Util::BitField empty(chunks);
                    ok = WriteMetaData(meta, lock, size, s_Chunk_Size, version, &empty);
                }
                if (ok) {
                    auto* file = new SplitPartialFile(data, meta, lock, size, version);
                    file->m_stack = stack;
                    return file;
                }
            }
            if (meta) Ostrel::File::Close(meta);
            Ostrel::File::Close(data);
        }
        if (parms && parms->state == 5) break;
        usleep(k_retryDelaysMs[attempt] * 1000u);
    }
    lock.CloseAndDelete();
    return nullptr;
}

SplitPartialFile::SplitPartialFile(Ostrel::File::StreamRecord* data, Ostrel::File::StreamRecord* meta, Locking& lock,
                                   int64_t size, int32_t version)
    : PartialFileBase(size, version, s_Chunk_Size),
      m_dataFile(data),
      m_metaFile(meta),
      m_stack(Ostrel::File::GetFilesystem<true>()) {
    m_locking.path = lock.path;
    m_locking.file = lock.file;
    lock.file = nullptr;

    const int32_t chunks = ChunkCount();
    Util::BitField stored(chunks);
    bool fresh = true;
    SPLIT_META_HEADER header;
    // Stored metadata counts only when it describes this very bitfield: another size or chunk
    // size would address other bits.
    if (meta && ReadMetaHeader(meta, header) && header.size == m_dataSize && header.chunkSize == m_chunkSize &&
        ReadMetaData(meta, nullptr, nullptr, nullptr, &stored)) {
        m_dataVersion = header.dataVersion;
        fresh = false;
    }
    if (fresh) stored.ClearAll();

    IBitfieldFactory* factory = g_bitfieldFactory;
    Util::BitField* bitfield = nullptr;
    if (factory && meta && meta->path) {
        Util::BitField* temp = factory->GetTempLocality(chunks);
        if (temp && stored.ByteCount()) std::memcpy(temp->Data(), stored.Data(), size_t(stored.ByteCount()));
        bitfield = factory->GetSharedLocality(meta->path, chunks, temp);
    }
    if (!bitfield) bitfield = new Util::BitField(stored.Data(), chunks);
    m_bitfield = bitfield;
    if (fresh) WriteMetaData(m_metaFile, m_locking, m_dataSize, m_chunkSize, m_dataVersion, m_bitfield);
    m_complete = IsAvailableAll();
}

SplitPartialFile::~SplitPartialFile() {
    if (m_dataFile) {
        m_complete = IsAvailableAll();
        if (Ostrel::File::Flush(m_stack, m_dataFile))
            WriteMetaData(m_metaFile, m_locking, m_dataSize, m_chunkSize, m_dataVersion, m_bitfield);
        Ostrel::File::Close(m_dataFile);
        if (m_metaFile) Ostrel::File::Close(m_metaFile);
        m_dataFile = nullptr;
        m_metaFile = nullptr;
    }
    ReleaseBitfield(m_bitfield);
    m_bitfield = nullptr;
    m_locking.CloseAndDelete();
}

bool SplitPartialFile::Read(void* buffer, int64_t offset, int64_t size) {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    if (offset < 0 || size < 0 || offset > m_dataSize - size) return false;
    if (!m_complete && !IsAvailable(offset, size)) return false;
    return ReadAll(m_stack, m_dataFile, buffer, offset, size);
}

bool SplitPartialFile::Write(const void* buffer, int64_t offset, int64_t size) {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    if (m_chunkSize <= 0 || offset < 0 || size < 0 || offset % m_chunkSize) return false;
    if (size % m_chunkSize == 0 ? offset > m_dataSize - size : offset + size != m_dataSize) return false;
    if (size == 0) return true;
    if (!WriteAll(m_stack, m_dataFile, buffer, offset, size)) return false;
    SetBits(static_cast<int32_t>(offset / m_chunkSize), static_cast<int32_t>((offset + size - 1) / m_chunkSize));
    return Flush();
}

bool SplitPartialFile::WriteUnaligned(const void* buffer, int64_t offset, int64_t size) {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    if (offset < 0 || size < 0 || offset > m_dataSize - size) return false;
    if (size == 0) return true;
    if (!WriteAll(m_stack, m_dataFile, buffer, offset, size)) return false;
    UpdateBitFieldUnaligned(offset, size);
    return true;
}

bool SplitPartialFile::Flush() {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    m_complete = IsAvailableAll();
    if (!m_dataFile || !Ostrel::File::Flush(m_stack, m_dataFile)) return false;
    return WriteMetaData(m_metaFile, m_locking, m_dataSize, m_chunkSize, m_dataVersion, m_bitfield);
}

bool SplitPartialFile::Close() {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    if (m_dataFile) {
        Flush();
        Ostrel::File::Close(m_dataFile);
        if (m_metaFile) Ostrel::File::Close(m_metaFile);
        m_dataFile = nullptr;
        m_metaFile = nullptr;
    }
    ReleaseBitfield(m_bitfield);
    m_bitfield = nullptr;
    m_locking.CloseAndDelete();
    return true;
}

bool SplitPartialFile::IsMatch(const char* name, int64_t size, int32_t version) {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    if (version != m_dataVersion || size != m_dataSize || !m_dataFile || !m_dataFile->path) return false;
    return strcasecmp(NormalisedPath(name).c_str(), NormalisedPath(m_dataFile->path).c_str()) == 0;
}

}  // namespace Storage
}  // namespace Ostrel
