// The checksum layer: a file's CRC-32 and MD5 computed as its bytes pass in order, stored into its
// block entry when written, or compared with its signature on the first full read.
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Ostrel/File.h"
#include "Ostrel/SFile.h"
#include "Ostrel/Streaming.h"
#include "Ostrel/StrovaDelta.h"
#include "Ostrel/StrovaLayers.h"

namespace Ostrel::Strova {

// The mode is read when a file is opened, in checksum_open, so a change here does not affect
// handles that are already open.
MD5Mode GetSignatureCheckMode() { return System_SVAGlobals::GetStrovaGlobals().md5Mode; }
void SetSignatureCheckMode(MD5Mode mode) { System_SVAGlobals::GetStrovaGlobals().md5Mode = mode; }
void SetSignatureErrorCallback(SignatureErrorCallback callback) {
    System_SVAGlobals::GetStrovaGlobals().signatureErrorCallback = callback;
}

// Walks the open archives slot by slot and drops the pending-check mark of each block entry. An
// archive whose tables cannot be initialized is passed over, and the walk goes on.
void ClearBlockTableMD5Checks() {
    System_SFile::ArchiveTable& table = System_SVAGlobals::GetArchiveTable();
    for (System_SFile::ArchiveSlot& slot : table.slots) {
        // The slot is read without a table lock. Zero means a free slot, and since an archive may
        // close between this load and the lock below, the locked pointer is tested again.
        const uint64_t handle = __atomic_load_n(&slot.handle, __ATOMIC_ACQUIRE);
        if (!handle) continue;
        System_SFile::ArchivePtrLocked archive(handle);
        // Views share their parent's tables; the parent's own slot clears them.
        if (!archive || archive->parentHandle || !archive->InitializeTables()) continue;
        const uint32_t count = archive->header.BlockEntries();
        for (uint32_t i = 0; i < count; ++i) archive->SetMD5Check(i, false);
    }
}

}  // namespace Ostrel::Strova

namespace System_Strova {

using Ostrel::Strova::k_close;
using Ostrel::Strova::k_read;

namespace {

// zlib's crc32 takes the previous result as its seed, so successive pieces give the same value as
// one call over the whole file, provided that the first seed is 0.
void ChecksumCrc(ChecksumData* d, const uint8_t* bytes, uint32_t length) {
    d->crc = static_cast<uint32_t>(crc32(d->crc, bytes, length));
}
void ChecksumMd5(ChecksumData* d, const uint8_t* bytes, uint32_t length) { d->md5.Process(bytes, length); }
void ChecksumCrcAndMd5(ChecksumData* d, const uint8_t* bytes, uint32_t length) {
    ChecksumCrc(d, bytes, length);
    ChecksumMd5(d, bytes, length);
}

// Finishes a copy of the MD5 state, because finishing adds padding and would spoil the running
// state for any further bytes.
Ostrel::Util::Digest<16> Digest(const ChecksumData* d) {
    Ostrel::Util::MD5 copy = d->md5;
    Ostrel::Util::Digest<16> digest;
    copy.Finish(digest);
    return digest;
}

// Copies the record's block entry into the archive's table under the archive lock. Callers fill in
// r->block first. A record without an archive has no table to update.
void Publish(SvaHandleRecord* r) {
    if (!r->archive) return;
    Ostrel::Lock::MutexEnter(r->archive->lock);
    r->archive->UpdateBlockEntry(r->blockIndex, r->block);
    Ostrel::Lock::MutexLeave(r->archive->lock);
}

bool FinishCrc(ChecksumData* d, SvaHandleRecord* r) {
    r->block.crc = d->crc;
    Publish(r);
    return true;
}

bool FinishMd5(ChecksumData* d, SvaHandleRecord* r) {
    const Ostrel::Util::Digest<16> digest = Digest(d);
    std::memcpy(r->block.md5, digest.bytes, 16);
    Publish(r);
    return true;
}

// Sets the CRC before FinishMd5 publishes, so both values reach the table in a single update.
bool FinishCrcAndMd5(ChecksumData* d, SvaHandleRecord* r) {
    r->block.crc = d->crc;
    return FinishMd5(d, r);
}

// One line naming the archive a file came through.
void AppendArchiveName(SvaHandleRecord* r, char* text, size_t capacity) {
    const char* name = "<<Direct File>>";
    // The archive the file was opened through is looked up only when it differs from the one that
    // holds the data. Its path then takes precedence, and the marker text remains when neither has
    // a path.
    System_SFile::ARCHIVEREC* opening =
        r->archiveHandle && (!r->archive || r->archiveHandle != r->archive->handle)
            ? System_SFile::GetArchivePtr(r->archiveHandle, false)
            : nullptr;
    if (opening && opening->path[0]) name = opening->path;
    else if (r->archive && r->archive->path[0]) name = r->archive->path;
    const size_t used = std::strlen(text);
    if (used + 1 < capacity) std::snprintf(text + used, capacity - used, "%s\n", name);
}

// Compares the finished digest with the expected one in r->block.md5, which
// InitializeAsSigningCheck may have replaced with the archive's signature entry.
bool FinishSigning(ChecksumData* d, SvaHandleRecord* r) {
    const Ostrel::Util::Digest<16> digest = Digest(d);
    if (std::memcmp(digest.bytes, r->block.md5, 16) == 0) {
        // Verified once: the entry no longer awaits a check.
        r->block.md5Checked = false;
        if (r->archive) {
            Ostrel::Lock::MutexEnter(r->archive->lock);
            r->archive->SetMD5Check(r->blockIndex, false);
            Ostrel::Lock::MutexLeave(r->archive->lock);
        }
        return true;
    }
    // A mismatch on a file that arrived whole in one call, on a record not marked repaired, fails
    // without a report. Other mismatches go on to the callback.
    if (!r->repaired && d->onePiece) return false;
    char report[4096];
    digest.ToAscii(report, sizeof report);
    const size_t used = std::strlen(report);
    // The first report line holds the digest text, the file size and the streaming flag, and the
    // archive names follow on their own lines.
    std::snprintf(report + used, sizeof report - used, " %lld %d\n", static_cast<long long>(d->total),
                  static_cast<int>(Ostrel::Streaming::s_streamingReady));
    // One line for the file and each patch level below it.
    for (SvaHandleRecord* level = r; level;) {
        AppendArchiveName(level, report, sizeof report);
        if (!level->deltaData) break;
        // Steps down to the record the delta is based on. A null result ends the loop after the
        // marker line is added.
        level = DeltaSourceRecord(level);
        if (!level) {
            const size_t at = std::strlen(report);
            std::snprintf(report + at, sizeof report - at, "<<Broken Delta File Found>>\n");
        }
    }
    if (System_SFile::StrovaGlobals& g = System_SVAGlobals::GetStrovaGlobals(); g.signatureErrorCallback) {
        g.signatureErrorCallback(r->Name(), report);
    }
    // The mark stays: the next full read of a corrupt file is checked and reported again.
    return false;
}

}  // namespace

// Sets up an MD5 check against the stored signature and, if an earlier handle closed partway
// through the same block, resumes from where it stopped. The archive lock covers both the
// signature lookup and the list.
void ChecksumData::InitializeAsSigningCheck(SvaHandleRecord* record) {
    piece = ChecksumMd5;
    finish = FinishSigning;
    signing = true;
    System_SFile::ARCHIVEREC* archive = record->archive;
    if (!archive) return;
    Ostrel::Lock::MutexEnter(archive->lock);
    Ostrel::Util::Digest<16> expected;
    if (archive->signatureHashes.GetEntry(record->Name(), expected)) std::memcpy(record->block.md5, expected.bytes, 16);
    std::vector<System_SFile::PartialChecksum>& list = archive->partialChecksums;
    // checksum_close appends to this list, so searching from the back finds the latest progress
    // for the block first.
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        if (it->blockIndex != record->blockIndex) continue;
        position = it->position;
        md5 = it->md5;
        crc = it->crc;
        // A reverse iterator's base is one element past the one it refers to, hence the step
        // before base(). The entry is removed so that one handle takes it over, and the loop must
        // end here because erase invalidates the iterators.
        list.erase(std::next(it).base());
        break;
    }
    Ostrel::Lock::MutexLeave(archive->lock);
}

void ChecksumData::InitializeForCrcAndMd5() {
    piece = ChecksumCrcAndMd5;
    finish = FinishCrcAndMd5;
}
void ChecksumData::InitializeForCrc() {
    piece = ChecksumCrc;
    finish = FinishCrc;
}
void ChecksumData::InitializeForMd5() {
    piece = ChecksumMd5;
    finish = FinishMd5;
}

// With position back at 0, checksumming resumes once a read or write covers the first byte.
void ChecksumData::ResetRollingChecksum() {
    crc = 0;
    md5.Prepare();
    position = 0;
}

// Finds the part of a buffer that continues the checksum. With position 100 and a buffer of 100
// bytes from offset 64, it yields the bytes from index 36 and a count of 64, if the file is that
// long. Data already covered, data beyond a gap and a finished file all give false.
bool ChecksumData::FindDataThatNeedsChecksumming(const void* data, int64_t at, int64_t length, const uint8_t** start,
                                                 int64_t* count) const {
    if (!piece || length <= 0 || position < at || position >= at + length || position >= total) return false;
    *start = static_cast<const uint8_t*>(data) + (position - at);
    *count = std::min(at + length, total) - position;
    return true;
}

// Feeds in the new part of a buffer and runs the finish step once the last byte is in. Having
// nothing to add counts as success, so repeated or out-of-order access does not fail.
bool ChecksumData::UpdateRollingChecksum(SvaHandleRecord* record, const void* data, int64_t at, int64_t length) {
    const uint8_t* start = nullptr;
    int64_t count = 0;
    if (!FindDataThatNeedsChecksumming(data, at, length, &start, &count)) return true;
    onePiece = position == 0 && count == total;
    for (int64_t done = 0; done < count;) {
        // The piece functions take a 32-bit length while count is 64-bit, so long buffers go
        // through in steps of at most 1 GiB.
        const uint32_t n = static_cast<uint32_t>(std::min<int64_t>(count - done, 0x40000000));
        piece(this, start + done, n);
        done += n;
    }
    position += count;
    if (position < total || !finish) return true;
    if (finish(this, record)) return true;
    // A failed finish starts over: the next full pass is checksummed from the first byte.
    ResetRollingChecksum();
    return false;
}

// Reads the bytes between the checksum position and target from the layers below, purely to
// checksum them. From position 2000 to target 5000 it reads 1024, 1024 and 952 bytes.
bool ChecksumData::AdvanceChecksum(Svasystem* layer, const SvaParams* params, int64_t target) {
    SvaHandleRecord* r = params->record;
    // The extra reads must not move the caller's file position, so it is saved here and put back
    // at the end, on failure too.
    const int64_t keep = r->position;
    uint8_t gap[1024];
    bool ok = true;
    while (ok && position < target) {
        SvaParams sub = *params;
        sub.operation = k_read;
        sub.buffer = gap;
        sub.position = position;
        sub.count = static_cast<int32_t>(std::min<int64_t>(sizeof gap, target - position));
        // A read that delivers nothing ends the loop as a failure; without the count test it could
        // repeat forever.
        ok = PassOn(layer, &sub) && sub.count > 0 && UpdateRollingChecksum(r, gap, sub.position, sub.count);
    }
    r->position = keep;
    return ok;
}

namespace {

bool checksum_open(Svasystem* layer, SvaParams* p) {
    SvaHandleRecord* r = p->record;
    // The lower layers open first, since the size and block entry used below are read from the
    // record afterwards.
    if (!PassOn(layer, p)) return false;
    ChecksumData* d = new ChecksumData;
    d->total = static_cast<int64_t>(p->block ? p->block->fileSize : r->block.fileSize);
    const System_SFile::StrovaGlobals& g = System_SVAGlobals::GetStrovaGlobals();
    // The two 0x4 tests in this function concern different flag sets: in p->flags the bit
    // suppresses the signature check, in checksumFlags it selects MD5. If no case applies, piece
    // stays null and reads and writes skip checksumming.
    if (r->archive && r->block.md5Checked && g.md5Mode != 0 && !(p->flags & 0x4)) {
        d->InitializeAsSigningCheck(r);
    } else if (r->archive) {
        const uint32_t flags = r->archive->checksumFlags;
        if ((flags & 0x1) && (flags & 0x4)) d->InitializeForCrcAndMd5();
        else if (flags & 0x1) d->InitializeForCrc();
        else if (flags & 0x4) d->InitializeForMd5();
    }
    r->checksumData = d;
    return true;
}

bool checksum_read(Svasystem* layer, SvaParams* p) {
    ChecksumData* d = GetChecksumData(p->record);
    const int64_t at = p->position;
    if (!PassOn(layer, p)) return false;
    if (!d || !d->piece) return true;
    const int64_t gap = at - d->position;
    // A skipped stretch is read in when it is at most 1024 bytes or a tenth of the file: for
    // 100000 bytes, gaps up to 10000. After a larger jump the read still succeeds, and the
    // checksum waits at its old position.
    if (gap > 0 && (gap <= 1024 || gap <= d->total / 10) && !d->AdvanceChecksum(layer, p, at)) return false;
    // The read that completes the file also returns the verdict, so it can fail although its bytes
    // were delivered.
    return d->UpdateRollingChecksum(p->record, p->buffer, at, p->count);
}

bool checksum_write(Svasystem* layer, SvaParams* p) {
    ChecksumData* d = GetChecksumData(p->record);
    // Offset and count are taken before the call goes down, so the checksum covers what the caller
    // asked to write. Unlike reads, gaps are not filled in here.
    const int64_t at = p->position;
    const int32_t count = p->count;
    if (!PassOn(layer, p)) return false;
    return !d || !d->piece || d->UpdateRollingChecksum(p->record, p->buffer, at, count);
}

bool checksum_setfilesize(Svasystem* layer, SvaParams* p) {
    if (!PassOn(layer, p)) return false;
    // For this operation p->position carries the new size. The total decides when the finish step
    // runs, so it must follow the file.
    if (ChecksumData* d = GetChecksumData(p->record)) d->total = p->position;
    return true;
}

bool checksum_close(Svasystem* layer, SvaParams* p) {
    SvaHandleRecord* r = p->record;
    if (ChecksumData* d = GetChecksumData(r)) {
        // Saves an unfinished signature check so that a later open of the same block can continue
        // it. Nothing is kept at position 0 or once the whole file has been covered.
        if (d->signing && r->archive && d->position > 0 && d->position < d->total) {
            Ostrel::Lock::MutexEnter(r->archive->lock);
            r->archive->partialChecksums.push_back(
                System_SFile::PartialChecksum{r->blockIndex, d->position, d->md5, d->crc});
            Ostrel::Lock::MutexLeave(r->archive->lock);
        }
        delete d;
        r->checksumData = nullptr;
    }
    return PassOn(layer, p);
}

}  // namespace

const Svasystem s_checksumstack = {k_keyChecksum, nullptr,
                                   {checksum_open, checksum_close, checksum_read, checksum_write, nullptr, nullptr,
                                    checksum_setfilesize, nullptr, nullptr, nullptr, nullptr}};

}  // namespace System_Strova
