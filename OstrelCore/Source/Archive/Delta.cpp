// Patch files: the metadata layer reads the header in front of the patch data and moves the file to
// the delta stack; the delta layer serves the patched file, built from the deepest source of the
// chain up, every step checked by MD5. File signatures for the checksum layer's check.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <system_error>
#include <new>

#include "Ostrel/File.h"
#include "Ostrel/SFile.h"
#include "Ostrel/SFileStreaming.h"
#include "Ostrel/SVAGlobals.h"
#include "Ostrel/String.h"
#include "Ostrel/StrovaDelta.h"

namespace System_Strova {

using Ostrel::Strova::k_close;
using Ostrel::Strova::k_open;
using Ostrel::Strova::k_read;
using Ostrel::Strova::k_write;

DeltaData::ApplyFunction DeltaData::ApplyPatch = Ostrel::Patch::Apply;
Ostrel::Strova::PatchCompleteCallback DeltaData::s_onPatchCompletion = nullptr;

namespace {

void Report(int32_t code, const char* text) { Ostrel::File::AddToLastErrorStack(code, text, 4); }

// Sources from this size on are checked on a thread of their own: its start is nothing beside the hash.
constexpr uint64_t k_backgroundCheckSize = 4u << 20;

Ostrel::Util::Digest<16> Md5Of(const void* data, uint64_t length) {
    Ostrel::Util::MD5 m;
    m.Prepare();
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (uint64_t done = 0; done < length;) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(length - done, 0x40000000u));
        m.Process(p + done, n);
        done += n;
    }
    Ostrel::Util::Digest<16> d;
    m.Finish(d);
    return d;
}

uint32_t U32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void PutU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Walks the chunks of the first count bytes from offset 0 to the one with the tag; a "PTCH" chunk
// counts 16 bytes when sized by the walk. Offset of the tag, or -1 when it is not there whole.
int64_t FindChunk(const uint8_t* b, uint64_t count, uint32_t tag, uint64_t need, bool ptchCountsSixteen) {
    for (uint64_t at = 0;;) {
        if (at + 8 > count) return -1;
        const uint32_t t = U32(b + at);
        if (t == tag) return at + need <= count ? static_cast<int64_t>(at) : -1;
        const uint32_t size = ptchCountsSixteen && t == Ostrel::Patch::k_tagPTCH ? 16 : U32(b + at + 4);
        if (size == 0) return -1;
        at += size;
    }
}

bool IsZero(const uint8_t (&md5)[16]) {
    for (uint8_t b : md5) {
        if (b) return false;
    }
    return true;
}

// Reads length bytes at position through the layers below the given one; false unless all came.
bool ReadBelow(Svasystem* layer, SvaHandleRecord* r, void* buffer, uint64_t position, uint64_t length) {
    uint8_t* out = static_cast<uint8_t*>(buffer);
    const int64_t keep = r->position;
    bool ok = true;
    for (uint64_t done = 0; ok && done < length;) {
        SvaParams p{};
        p.operation = k_read;
        p.record = r;
        p.buffer = out + done;
        p.position = static_cast<int64_t>(position + done);
        p.count = static_cast<int32_t>(std::min<uint64_t>(length - done, 0x40000000u));
        ok = PassOn(layer, &p) && p.count > 0;
        done += ok ? static_cast<uint64_t>(p.count) : 0;
    }
    r->position = keep;
    return ok;
}

// Reads length bytes from position 0 through a record's whole stack.
bool ReadWhole(SvaHandleRecord* r, void* buffer, uint64_t length) {
    uint8_t* out = static_cast<uint8_t*>(buffer);
    for (uint64_t done = 0; done < length;) {
        int32_t n = static_cast<int32_t>(std::min<uint64_t>(length - done, 0x40000000u));
        if (!r->stack || !System_Strova::Read(r, out + done, static_cast<int64_t>(done), &n) || n <= 0) return false;
        done += static_cast<uint64_t>(n);
    }
    return true;
}

struct BelowSource {
    Svasystem* layer;
    SvaHandleRecord* record;
    bool Read(uint64_t position, void* destination, uint64_t length) {
        return ReadBelow(layer, record, destination, position, length);
    }
};

// Asks a file's repair machinery once; true only when the same record may be read again.
bool RepairRecord(SvaHandleRecord* r) {
    r->Acquire();
    HSFILERecord handle(r);
    const bool ok = handle.Repair() && handle.get() == r;
    return ok;
}

}  // namespace

DeltaData::~DeltaData() {
    std::free(applied);
    delete source;
}

bool DeltaData::VerifyMd5(const void* data, uint64_t length, int which) const {
    const uint8_t* expected = which == 0 ? sourceMD5 : which == 1 ? patchedMD5 : which == 2 ? patchMD5 : nullptr;
    if (!expected) return false;
    const Ostrel::Util::Digest<16> d = Md5Of(data, length);
    return std::memcmp(d.bytes, expected, 16) == 0;
}

bool DeltaData::NeedToReallocSectorTable(uint32_t sectorSize) const {
    if (!sectorSize) return false;
    return m_deltaSize >= sectorSize && patchedSize < m_deltaSize &&
           patchedSize / sectorSize < m_deltaSize / sectorSize;
}

bool DeltaData::AdjustHandleBlockEntry() {
    if (m_deltaSize == 0) {
        Report(87, Ostrel::String::QuickFormat<1024>("%s - m_deltaSize is 0", "AdjustHandleBlockEntry"));
        return false;
    }
    // A stored size that cannot hold the header, or the patch data when it is stored as it is, is no
    // patch file. Compressed patch data may take less room than its size.
    const uint64_t least = 28 + ((record->block.flags & 0x0000FF00u) ? 0 : uint64_t(m_deltaSize));
    if (record->block.compressedSize < least) {
        Report(87, Ostrel::String::QuickFormat<1024>("%s - stored size %llu below %llu", "AdjustHandleBlockEntry",
                                                     static_cast<unsigned long long>(record->block.compressedSize),
                                                     static_cast<unsigned long long>(least)));
        return false;
    }
    UpdateOffset();
    record->block.compressedSize -= 28;
    record->block.fileSize = m_deltaSize;
    return true;
}

void DeltaData::UpdateOffset() {
    record->block.position = dataPosition + 28;
    if (record->ioHandler) record->ioHandler->UpdateBaseOffset();
}

bool DeltaData::ProcessPatchHeader(const void* bytes, int32_t count) {
    const uint8_t* b = static_cast<const uint8_t*>(bytes);
    if (!b || count < 8) return false;
    const uint64_t n = static_cast<uint64_t>(count);
    const int64_t ptch = FindChunk(b, n, Ostrel::Patch::k_tagPTCH, 16, false);
    if (ptch < 0) return false;
    const int64_t md5 = FindChunk(b, n, Ostrel::Patch::k_tagMD5, 40, true);
    if (md5 < 0) return false;
    ptchSourceSize = U32(b + ptch + 8);
    ptchPatchedSize = U32(b + ptch + 12);
    std::memcpy(sourceMD5, b + md5 + 8, 16);
    std::memcpy(patchedMD5, b + md5 + 24, 16);
    md5sFound = true;
    return WriteInit(count);
}

bool DeltaData::WriteInit(int32_t count) {
    System_SFile::ARCHIVEREC* a = record->archive;
    if (!a || count < 0) return false;
    if (dataPosition < 0) {
        // Room for all the patch data the file was created for, not only this first piece: later
        // pieces land behind it. A sectored writer may add its offset and checksum tables.
        uint64_t size = std::max<uint64_t>(uint64_t(count), record->block.fileSize);
        const uint32_t sector = a->sectorSize ? a->sectorSize : 4096;
        if ((record->block.flags & 0x0000FF00u) && !(record->block.flags & 0x01000000u)) {
            size += 8 * ((size + sector - 1) / sector + 2);
        }
        const int64_t position = a->RequestWriteReservation(size + 28, false, false);
        if (position < 0) return false;
        dataPosition = position;
        reserved = size + 28;
    }
    if (record->ioHandler)
        Ostrel::Streaming::SetMD5VerificationBaseOffset(record->ioHandler->archiveFile, dataPosition);
    UpdateOffset();
    return true;
}

bool DeltaData::FinishWrite() {
    System_SFile::ARCHIVEREC* a = record->archive;
    SvaHandleRecord* file = record->ioHandler ? record->ioHandler->archiveFile : nullptr;
    if (!a || !a->archiveFile || !file || dataPosition < 0) return false;
    uint8_t header[28];
    const uint64_t patchSize = record->block.fileSize;
    PutU32(header, 28);
    PutU32(header + 4, 0x80000000u);
    PutU32(header + 8, static_cast<uint32_t>(patchSize));
    std::memcpy(header + 12, record->block.md5, 16);
    if (patchSize > 0xFFFFFFFFull || !Write(file, header, dataPosition, 28)) return false;
    record->block.position = dataPosition;
    record->ioHandler->SetSizeFileBeforeDelta(patchSize);
    record->block.fileSize = ptchPatchedSize;
    std::memcpy(record->block.md5, patchedMD5, 16);
    record->block.compressedSize += 28;
    record->block.isDelta = true;
    if (record->blockIndex != 0xFFFFFFFEu) a->UpdateBlockEntry(record->blockIndex, record->block);
    if (reserved) a->AdjustWriteReservation(dataPosition, reserved, record->block.compressedSize, false);
    return true;
}

bool DeltaData::InitMd5s(Svasystem* layer) {
    if (md5sFound) return true;
    BelowSource below{layer, record};
    Ostrel::Patch::PatchStream<BelowSource> stream(below);
    uint64_t offset = 0;
    Ostrel::Patch::MD5Chunk chunk{};
    uint8_t digests[32];
    if (!stream.Search(Ostrel::Patch::k_tagMD5, &offset, &chunk) || !below.Read(offset + 8, digests, 32)) return false;
    if (std::memcmp(digests, digests + 16, 16) == 0) return false;
    std::memcpy(sourceMD5, digests, 16);
    std::memcpy(patchedMD5, digests + 16, 16);
    md5sFound = true;
    return true;
}

bool DeltaData::OpenSrcFile() {
    if (source) return true;
    uint64_t handle = record->archiveHandle;
    if (!handle && record->archive) handle = record->archive->handle;
    Ostrel::Util::Digest<16> md5;
    std::memcpy(md5.bytes, sourceMD5, 16);
    HSFILERecord* file = nullptr;
    if (!handle || !SFileOpenFileEx(handle, record->Name(), md5, 0x1000, &file) || !file || !file->get()) {
        delete file;
        Report(1006, Ostrel::String::QuickFormat<1024>("%s - fail to open ", "OpenSrcFile"));
        return false;
    }
    source = file;
    return true;
}

bool DeltaData::InitSrcFile() {
    for (HSFILERecord* s = source; s && s->get();) {
        if (!ReadAndInitializeMetadata(s->get())) return false;
        DeltaData* next = GetDeltaData(s->get());
        s = next ? next->source : nullptr;
    }
    return true;
}

bool DeltaData::ReadInit(Svasystem* layer, bool initialiseChain) {
    if (!InitMd5s(layer)) return false;
    if (!OpenSrcFile()) {
        record->deltaSourceAvailable = 0;
        return false;
    }
    if (!initialiseChain) return record->deltaSourceAvailable != 0;
    if (!InitSrcFile()) {
        delete source;
        source = nullptr;
        record->deltaSourceAvailable = 0;
        return false;
    }
    return record->deltaSourceAvailable != 0;
}

void DeltaData::AddPatchesToApply(std::vector<DeltaData*>& list) {
    for (DeltaData* d = this; d;) {
        list.push_back(d);
        SvaHandleRecord* s = d->source ? d->source->get() : nullptr;
        d = s ? GetDeltaData(s) : nullptr;
    }
}

bool DeltaData::ReadSource(void* buffer, uint64_t length) {
    SvaHandleRecord* s = source ? source->get() : nullptr;
    if (!s) return false;
    if (ReadWhole(s, buffer, length) && VerifyMd5(buffer, length, 0)) return true;
    return RepairSource(buffer, length);
}

bool DeltaData::RepairSource(void* buffer, uint64_t length) {
    Report(104, Ostrel::String::QuickFormat<1024>("%s - Read source error %u", "ReadSource",
                                                  static_cast<uint32_t>(length)));
    SvaHandleRecord* s = nullptr;
    if (!source || !source->Repair() || !(s = source->get())) return false;
    return ReadWhole(s, buffer, length) && VerifyMd5(buffer, length, 0);
}

bool DeltaData::PatchLevel(Svasystem* layer, void* output, const void* input, uint64_t inputSize,
                           const std::function<bool()>& beforeApply) {
    uint8_t* patch = static_cast<uint8_t*>(std::malloc(m_deltaSize ? m_deltaSize : 1));
    if (!patch) return false;
    auto readPatch = [&] {
        return ReadBelow(layer, record, patch, 0, m_deltaSize) &&
               (IsZero(patchMD5) || VerifyMd5(patch, m_deltaSize, 2));
    };
    bool ok = readPatch();
    if (!ok) {
        Report(104, Ostrel::String::QuickFormat<1024>("%s - Read delta error %lld %u", "PatchLevel", 0ll, m_deltaSize));
        ok = RepairRecord(record) && readPatch();
    }
    if (ok && beforeApply) ok = beforeApply();
    SvaHandleRecord* s = source ? source->get() : nullptr;
    if (ok) {
        ok = s && inputSize <= 0xFFFFFFFFull && patchedSize <= 0xFFFFFFFFull &&
             ApplyPatch(patch, m_deltaSize, output, static_cast<uint32_t>(patchedSize), input,
                        static_cast<uint32_t>(inputSize), s->block.crc) &&
             VerifyMd5(output, patchedSize, 1);
    }
    std::free(patch);
    return ok;
}

bool DeltaData::PatchIntoBuffer(Svasystem* layer, void* destination) {
    std::vector<DeltaData*> levels;
    AddPatchesToApply(levels);
    DeltaData* deepest = levels.back();
    SvaHandleRecord* s = deepest->source ? deepest->source->get() : nullptr;
    int64_t sourceSize = -1;
    if (!s || !s->stack || !GetFileSize(s, &sourceSize) || sourceSize < 0 || sourceSize > 0xFFFFFFFFll) return false;
    // Each buffer is filled whole before it is read, so none is cleared first.
    std::unique_ptr<uint8_t[]> input(new (std::nothrow) uint8_t[sourceSize ? sourceSize : 1]);
    uint64_t inputSize = static_cast<uint64_t>(sourceSize);
    if (!input) return false;
    // A large source's MD5 is taken on a second thread while the deepest patch data is read and
    // checked; the patch is applied only once the source has passed (or been repaired).
    std::future<bool> sourceCheck;
    if (inputSize >= k_backgroundCheckSize && ReadWhole(s, input.get(), inputSize)) {
        try {
            sourceCheck = std::async(std::launch::async, [deepest, data = input.get(), inputSize] {
                return deepest->VerifyMd5(data, inputSize, 0);
            });
        } catch (const std::system_error&) {
            if (!deepest->VerifyMd5(input.get(), inputSize, 0) && !deepest->RepairSource(input.get(), inputSize)) {
                return false;
            }
        }
    } else if (!deepest->ReadSource(input.get(), inputSize)) {
        return false;
    }
    auto sourceReady = [&]() -> bool {
        return !sourceCheck.valid() || sourceCheck.get() || deepest->RepairSource(input.get(), inputSize);
    };
    bool ok = true;
    for (size_t i = levels.size(); ok && i-- > 0;) {
        DeltaData* level = levels[i];
        Svasystem* below = i == 0 ? layer : FindDeltaLayer(level->record->stack);
        // The top level patches straight into the caller's buffer: its own MD5 check is the check
        // of the final result.
        std::unique_ptr<uint8_t[]> output;
        uint8_t* out = static_cast<uint8_t*>(destination);
        if (i > 0) {
            output.reset(new (std::nothrow) uint8_t[level->patchedSize ? level->patchedSize : 1]);
            out = output.get();
        }
        ok = below && out && level->PatchLevel(below, out, input.get(), inputSize, sourceReady);
        // The source buffer outlives the thread that reads it, whatever failed.
        if (sourceCheck.valid()) sourceCheck.wait();
        if (!ok && levels.size() > 1) {
            Report(131, Ostrel::String::QuickFormat<1024>("%s - PatchLevel error", "PatchIntoBuffer"));
        }
        if (i > 0) {
            input = std::move(output);
            inputSize = level->patchedSize;
        }
    }
    if (ok && s_onPatchCompletion) {
        record->Acquire();
        HSFILERecord self(record);
        Ostrel::Util::Digest<16> md5;
        std::memcpy(md5.bytes, patchedMD5, 16);
        s_onPatchCompletion(destination, patchedSize, &self, md5);
    }
    return ok;
}

bool DeltaData::PatchIntoAppliedBuffer(Svasystem* layer) {
    uint8_t* buffer = static_cast<uint8_t*>(std::malloc(patchedSize ? patchedSize : 1));
    if (!buffer) return false;
    if (!PatchIntoBuffer(layer, buffer)) {
        std::free(buffer);
        return false;
    }
    applied = buffer;
    appliedSize = patchedSize;
    return true;
}

bool DeltaData::ReadFromBuffer(void* destination, int64_t position, int32_t count) {
    if (!applied || position < 0 || count < 0 || uint64_t(position) + uint64_t(count) > appliedSize) return false;
    std::memcpy(destination, applied + position, static_cast<size_t>(count));
    return true;
}

bool DeltaData::Read(Svasystem* layer, SvaParams* p) {
    if (record->archive && (record->archive->openFlags & 0x2000)) return PassOn(layer, p);
    if (p->position < 0 || uint64_t(p->position) > patchedSize || p->count < 0) return false;
    const uint64_t left = patchedSize - uint64_t(p->position);
    if (uint64_t(p->count) > left) p->count = static_cast<int32_t>(left);
    if (p->count == 0) return true;
    if (applied) return ReadFromBuffer(p->buffer, p->position, p->count);
    // A whole-file read is patched straight into the caller's buffer; only partial reads keep a copy.
    if (p->position == 0 && uint64_t(p->count) == patchedSize) return PatchIntoBuffer(layer, p->buffer);
    if (!PatchIntoAppliedBuffer(layer)) {
        Report(131, Ostrel::String::QuickFormat<1024>("%s - PatchIntoAppliedBuffer error %lld %d %llu", "Read",
                                                      static_cast<long long>(p->position), p->count,
                                                      static_cast<unsigned long long>(patchedSize)));
        return false;
    }
    return ReadFromBuffer(p->buffer, p->position, p->count);
}

bool InitializeDeltaData(SvaHandleRecord* r, const SvaDeltaMetadata* header) {
    DeltaData* d = new DeltaData;
    d->record = r;
    r->deltaData = d;
    if (!header) return true;
    d->m_deltaSize = header->deltaSize;
    std::memcpy(d->patchMD5, header->md5, 16);
    d->patchedSize = r->block.fileSize;
    d->dataPosition = r->block.position;
    return d->AdjustHandleBlockEntry();
}

bool ReleaseDeltaData(SvaHandleRecord* r) {
    DeltaData* d = GetDeltaData(r);
    bool ok = true;
    if (d && d->writeStarted && r->archive && r->archive->archiveFile) {
        // Patch data cut short is no patch: the writer below finishes it as the plain bytes it has,
        // which no reader takes for a patch file.
        if (d->written < r->block.fileSize) {
            Report(0, Ostrel::String::QuickFormat<1024>("%s - patch data incomplete %llu %llu", "ReleaseDeltaData",
                                                        static_cast<unsigned long long>(d->written),
                                                        static_cast<unsigned long long>(r->block.fileSize)));
            ok = false;
        } else {
            ok = d->FinishWrite();
        }
    }
    delete d;
    r->deltaData = nullptr;
    return ok;
}

Svasystem* FindDeltaLayer(Svasystem* stack) {
    Svasystem* s = stack;
    if (!s || !(s->bits & k_keyDelta)) return nullptr;
    while (s->below && (s->below->bits & k_keyDelta)) s = s->below;
    return s;
}

SvaHandleRecord* DeltaSourceRecord(SvaHandleRecord* r) {
    DeltaData* d = r ? GetDeltaData(r) : nullptr;
    return d && d->source ? d->source->get() : nullptr;
}

namespace {

// Closes a record whose delta open failed and leaves it on the stack that does nothing.
bool FailAndClose(SvaHandleRecord* r) {
    Report(0, Ostrel::String::QuickFormat<1024>("%s - error and close", "delta_open"));
    SvaParams c{};
    c.operation = k_close;
    c.record = r;
    Call(r->stack, &c);
    r->stack = FindIOStackManager(0);
    return false;
}

bool delta_open(Svasystem* layer, SvaParams* p) {
    SvaHandleRecord* r = p->record;
    if (!p->buffer) {
        if (!PassOn(layer, p)) {
            Report(0, Ostrel::String::QuickFormat<1024>("%s - stack open error", "delta_open"));
            return FailAndClose(r);
        }
        return InitializeDeltaData(r, nullptr);
    }
    SvaDeltaMetadata header{};
    if (ParseDeltaMetadata(p->buffer, p->count, &header) != MetadataStatus::k_ok) return FailAndClose(r);
    if (!InitializeDeltaData(r, &header)) {
        Report(0, Ostrel::String::QuickFormat<1024>("%s - InitializeDeltaData error", "delta_open"));
        r->ioHandler = nullptr;
        return FailAndClose(r);
    }
    DeltaData* d = GetDeltaData(r);
    if (r->archive && d->NeedToReallocSectorTable(r->archive->sectorSize)) p->flags |= 0x20000;
    // A handler made to read the header through the chunk MD5 layer belongs to the metadata read:
    // the handler the open below makes takes over its route through that layer.
    IOHandler* earlier = r->ioHandler;
    if (!PassOn(layer, p)) {
        if (r->ioHandler == earlier) r->ioHandler = nullptr;
        return FailAndClose(r);
    }
    if (earlier && r->ioHandler && r->ioHandler != earlier) std::swap(r->ioHandler->archiveFile, earlier->archiveFile);
    if (r->archive && (r->archive->openFlags & 0x2000)) return true;
    const bool md5s = d->InitMd5s(layer);
    const bool opened = md5s && d->OpenSrcFile();
    if (md5s && !opened) r->deltaSourceAvailable = 0;
    if (md5s && opened && r->deltaSourceAvailable) return true;
    return FailAndClose(r);
}

bool delta_close(Svasystem* layer, SvaParams* p) {
    SvaHandleRecord* r = p->record;
    System_SFile::ArchivePtr hold(r->archive ? r->archive->handle : 0);
    // A patch file that could not be finished still closes below: its writer, its chunk MD5 side
    // handle and its archive references would outlive the record otherwise.
    const bool released = ReleaseDeltaData(r);
    const bool closed = PassOn(layer, p);
    return released && closed;
}

bool delta_read(Svasystem* layer, SvaParams* p) {
    SvaHandleRecord* r = p->record;
    DeltaData* d = GetDeltaData(r);
    if (!d) return false;
    const bool raw = r->archive && (r->archive->openFlags & 0x2000);
    if (!raw && !d->ReadInit(layer, true)) return false;
    return d->Read(layer, p);
}

bool delta_write(Svasystem* layer, SvaParams* p) {
    DeltaData* d = GetDeltaData(p->record);
    if (!d) return false;
    // The first write must bring the patch's leading chunks; nothing is written without them.
    if (!d->writeStarted && !d->ProcessPatchHeader(p->buffer, p->count)) {
        Report(0, Ostrel::String::QuickFormat<1024>("%s - no patch header %d", "delta_write", p->count));
        return false;
    }
    const bool ok = PassOn(layer, p);
    d->writeStarted = ok ? 1 : 0;
    if (ok)
        d->written = std::max<uint64_t>(d->written, static_cast<uint64_t>(std::max<int64_t>(p->record->position, 0)));
    return ok;
}

bool delta_getfilesize(Svasystem*, SvaParams* p) {
    SvaHandleRecord* r = p->record;
    DeltaData* d = GetDeltaData(r);
    if (!d) return false;
    const bool raw = r->archive && (r->archive->openFlags & 0x2000);
    p->position = static_cast<int64_t>(raw ? d->m_deltaSize : d->patchedSize);
    return true;
}

bool metadata_open(Svasystem*, SvaParams* p) {
    SvaHandleRecord* r = p->record;
    InitializeHandle(r, p);
    if (!AddArchiveRef(r, p)) return false;
    if (!(p->flags & 0x2000) && !(r->archive && (r->archive->openFlags & 0x2000))) return true;
    if (ReadAndInitializeMetadata(r)) return true;
    // Failed before the delta stack took the record over: nothing below is open, only the references.
    if (r->stack && (r->stack->bits & k_keyMetadata)) RemoveArchiveRef(r);
    return false;
}

bool metadata_read(Svasystem*, SvaParams* p) {
    SvaHandleRecord* r = p->record;
    if (!ReadAndInitializeMetadata(r)) return false;
    return Call(r->stack, p);
}

bool metadata_getfilesize(Svasystem*, SvaParams* p) {
    p->position = static_cast<int64_t>(p->record->block.fileSize);
    return true;
}

// Releases the handler a metadata read made for itself, and the record's hold on it if still there.
struct TemporaryHandler {
    explicit TemporaryHandler(SvaHandleRecord* r) : record(r) {}
    ~TemporaryHandler() {
        if (!handler) return;
        if (record->ioHandler == handler || !record->ioHandler) {
            record->ioHandler = nullptr;
            record->readFunction = nullptr;
            record->writeFunction = nullptr;
        }
        delete handler;
    }
    TemporaryHandler(const TemporaryHandler&) = delete;
    TemporaryHandler& operator=(const TemporaryHandler&) = delete;
    SvaHandleRecord* record;
    IOHandler* handler = nullptr;
};

}  // namespace

bool ReadAndInitializeMetadata(SvaHandleRecord* r) {
    if (!r || !r->stack || !(r->stack->bits & k_keyMetadata)) return true;
    // In archives with chunk MD5s the header and the patch data are read through the chunk checks: a
    // handler of this read's own routes them through the MD5 layer until the delta stack's handler
    // takes that route over.
    TemporaryHandler temporary(r);
    const uint32_t chunk = r->archive ? r->archive->header.MD5ChunkSize() : 0;
    if (chunk > 0 && !Ostrel::Streaming::PrepareHandleForMD5Verification(r, chunk, 0, &temporary.handler)) {
        Report(104,
               Ostrel::String::QuickFormat<1024>("%s - fail to prepare MD5 verification", "ReadAndInitializeMetadata"));
        return false;
    }
    uint8_t bytes[256];
    int32_t count = static_cast<int32_t>(std::min<uint64_t>(sizeof bytes, r->block.compressedSize));
    if (r->readFunction && r->ioHandler) {
        if (!r->readFunction(r->ioHandler, bytes, 0, &count)) {
            Report(104, Ostrel::String::QuickFormat<1024>("%s - fail in readFunc ", "ReadAndInitializeMetadata"));
            return false;
        }
    } else {
        SvaHandleRecord* file = r->archive && r->archive->archiveFile ? r->archive->archiveFile->get() : nullptr;
        if (!file || !Read(file, bytes, r->block.position, &count)) {
            Report(104, Ostrel::String::QuickFormat<1024>("%s - fail in Read", "ReadAndInitializeMetadata"));
            return false;
        }
    }
    SvaDeltaMetadata header{};
    if (ParseDeltaMetadata(bytes, count, &header) != MetadataStatus::k_ok) return false;
    Svasystem* stack = FindIOStackManager(DeltaStackKey(r->stack->bits));
    if (!stack) return false;
    // The layers above see the patched file: its entry as it was before the delta layer adjusts it.
    const System_SFile::BLOCKENTRY original = r->block;
    r->stack = stack;
    SvaParams p{};
    p.operation = k_open;
    p.record = r;
    p.name = r->Name();
    p.flags = 0x10000;
    p.block = &original;
    p.blockIndex = r->blockIndex;
    p.buffer = bytes;
    p.count = count;
    // A lock layer above may hold the file's mutex around this very call: the file keeps that one.
    Ostrel::Lock::Mutex* held = r->lockMutex;
    const bool ok = Call(stack, &p);
    if (ok && held && r->lockMutex != held) {
        if (r->lockMutex) {
            Ostrel::Lock::MutexDestroy(*r->lockMutex);
            delete r->lockMutex;
        }
        r->lockMutex = held;
    }
    return ok;
}

const Svasystem s_metadatastack = {k_keyMetadata, nullptr,
                                   {metadata_open, nullptr, metadata_read, nullptr, nullptr, metadata_getfilesize,
                                    nullptr, nullptr, nullptr, nullptr, nullptr}};
const Svasystem s_deltastack = {k_keyDelta, nullptr,
                                {delta_open, delta_close, delta_read, delta_write, nullptr, delta_getfilesize, nullptr,
                                 nullptr, nullptr, nullptr, nullptr}};

}  // namespace System_Strova

namespace Ostrel::Strova {

using System_Strova::DeltaData;

void SetPatchCompleteCallback(PatchCompleteCallback callback) { DeltaData::s_onPatchCompletion = callback; }

bool GetPatchChainInfo(HSFILERecord* file, Ostrel::Util::Digest<16>* sourceMD5, Ostrel::Util::Digest<16>* patchedMD5) {
    SvaHandleRecord* r = file ? file->get() : nullptr;
    DeltaData* d = r ? System_Strova::GetDeltaData(r) : nullptr;
    if (!d) return false;
    if (!d->md5sFound) {
        Svasystem* layer = System_Strova::FindDeltaLayer(r->stack);
        if (!layer || !d->InitMd5s(layer)) return false;
    }
    if (sourceMD5) std::memcpy(sourceMD5->bytes, d->sourceMD5, 16);
    if (patchedMD5) std::memcpy(patchedMD5->bytes, d->patchedMD5, 16);
    return true;
}

bool SetFileSignature(const char* name, const Ostrel::Util::Digest<16>& md5) {
    System_SFile::ARCHIVEREC* record = nullptr;
    uint32_t index = 0xFFFFFFFFu;
    uint64_t found = 0;
    const int32_t where = System_SFile::GetFileBlockEntry(0, name, Ostrel::Util::Digest<16>{}, 0, &found, &record,
                                                          &index, nullptr, -1);
    bool ok = false;
    if (where == 1 && record) {
        System_SFile::ArchivePtrLocked archive(record->handle);
        if (archive) {
            archive->signatureHashes.AddEntry(name, md5);
            archive->SetMD5Check(index, true);
            ok = true;
        }
    }
    if (!ok) {
        Ostrel::File::AddToLastErrorStack(
            0, Ostrel::String::QuickFormat<1024>("%s - GetFileBlockEntry returns %d", "SetFileSignature", where), 4);
    }
    if (record) record->RemoveInternalArchiveRef();
    return ok;
}

bool IsFileSignatureChecked(const char* name) {
    System_SFile::ARCHIVEREC* record = nullptr;
    uint32_t index = 0xFFFFFFFFu;
    uint64_t found = 0;
    const int32_t where = System_SFile::GetFileBlockEntry(0, name, Ostrel::Util::Digest<16>{}, 0, &found, &record,
                                                          &index, nullptr, -1);
    bool checked = false;
    if (where == 1 && record) {
        System_SFile::ArchivePtrLocked archive(record->handle);
        checked = archive && archive->GetMD5Check(index);
    }
    if (record) record->RemoveInternalArchiveRef();
    return checked;
}

}  // namespace Ostrel::Strova
