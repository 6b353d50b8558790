/*
 * Checks an archive's strong signature and keeps the key parts given for signing.
 * SFileAuthenticateArchiveEx picks a key, locks the archive and has VerifyArchiveStream feed its
 * bytes to the signature code. On a mismatch in a streamed archive it marks the signature block
 * remote and checks once more. The older crypto check and SignFileCryptoAPI do no work and report
 * failure.
 */
#include <algorithm>
#include <cstring>
#include <vector>

#include "Ostrel/SFile.h"
#include "Ostrel/SFileInfo.h"
#include "Ostrel/Signature.h"
#include "Ostrel/SFileStreaming.h"
#include "Ostrel/StrovaRepair.h"

namespace System_SFile {

namespace {

template <class B>
void Wipe(B& buffer) {
    if (buffer.Count()) {
        // Through a volatile pointer, so that the stores are not dropped as dead.
        volatile uint8_t* p = buffer.Data();
        for (uint64_t i = 0; i < buffer.Count(); ++i) p[i] = 0;
    }
}

template <class B>
void Store(B& buffer, const void* bytes, uint32_t length) {
    // The old bytes are wiped before the resize, which could otherwise drop them from view with
    // their content intact. A null pointer leaves the buffer empty whatever the length.
    Wipe(buffer);
    buffer.Resize(bytes ? length : 0);
    if (bytes && length) std::memcpy(buffer.Data(), bytes, length);
}

}  // namespace

DigitalSignatureKey::~DigitalSignatureKey() {
    Wipe(part1);
    Wipe(part2);
    Wipe(part3);
}

void DigitalSignatureKey::Set(const void* p1, uint32_t length1, const void* p2, uint32_t length2, const void* p3,
                              uint32_t length3, const char* keyName) {
    Store(part1, p1, length1);
    Store(part2, p2, length2);
    Store(part3, p3, length3);
    name = keyName ? keyName : "";
}

}  // namespace System_SFile

namespace System_SVASignature {

bool SignFileCryptoAPI(...) {
    return false;
}

}  // namespace System_SVASignature

bool SFileAuthenticateArchiveCrypto(uint64_t, int32_t* result) {
    if (result) *result = 0;
    // Fails for any archive: the result is set to 0 and an error is reported, without looking at
    // the handle.
    System_SFile::ReportError(Ostrel::Strova::SFILE_ERROR_NOT_AUTHENTICATED, true,
                              "SFileAuthenticateArchiveCrypto - SFILE_ERROR_NOT_AUTHENTICATED");
    return false;
}

// Checking an archive's strong signature.

namespace {

using System_SFile::ARCHIVEREC;
using Ostrel::Strova::SvaHandleRecord;

constexpr uint32_t k_authPiece = 65536;

// The stream the streaming layer marks: the record's own, else its archive's archive file's.
Ostrel::File::StreamRecord* StreamToMark(const SvaHandleRecord* record) {
    if (!record) return nullptr;
    if (record->stream) return record->stream;
    if (record->archive && record->archive->archiveFile && record->archive->archiveFile->get()) {
        return record->archive->archiveFile->get()->stream;
    }
    return nullptr;
}

// Marks a range remote and writes the repair log line.
bool MarkRemote(const SvaHandleRecord* record, int64_t position, int64_t length) {
    Ostrel::File::StreamRecord* stream = StreamToMark(record);
    if (!stream) return false;
    const bool ok = Ostrel::Streaming::MakeRemote(stream, position, length);
    Ostrel::Repair::LogRepair("Repair of %s: %s, %lld, %lld\n", stream->path ? stream->path : record->Name(),
                              ok ? "success" : "failed", static_cast<long long>(position),
                              static_cast<long long>(length));
    return ok;
}

// 0 when the block could not be read, 1 when it does not match, 5 when valid.
int32_t VerifyArchiveStream(ARCHIVEREC* r, const void* modulus, uint32_t modulusLength, const void* exponent,
                            uint32_t exponentLength, const char* name) {
    SSignatureData* state = nullptr;
    // Hashes the archive in 64 KiB pieces, then the name, then the signature block that directly
    // follows the archive. The order is part of what was signed, so it must not change.
    if (!SSignatureVerifyStream_Begin(&state, modulusLength, exponentLength)) return 0;
    SvaHandleRecord* file = r->archiveFile->get();
    const int64_t size = r->archiveEnd - r->start;
    std::vector<uint8_t> piece(k_authPiece);
    for (int64_t at = 0; at < size;) {
        // The last piece is shorter: an archive of 70000 bytes is read as 65536 and 4464.
        int32_t count = static_cast<int32_t>(std::min<int64_t>(k_authPiece, size - at));
        if (!System_Strova::Read(file, piece.data(), at, &count) || count <= 0) break;
        SSignatureVerifyStream_ProvideData(state, piece.data(), static_cast<uint32_t>(count));
        at += count;
    }
    // The name is hashed as if it followed the archive; a null or empty one adds nothing.
    if (name && *name) SSignatureVerifyStream_ProvideData(state, name, static_cast<uint32_t>(std::strlen(name)));
    const uint32_t blockLength = SSignatureVerifyStream_GetSignatureLength(state);
    std::vector<uint8_t> block(blockLength);
    int32_t count = static_cast<int32_t>(blockLength);
    if (!System_Strova::Read(file, block.data(), size, &count) || static_cast<uint32_t>(count) != blockLength) {
        // Without a whole block there is nothing to compare, so the state is finished without a
        // check and 0 tells the caller that this was no mismatch.
        SSignatureNoVerifyStream_Finish(state);
        return 0;
    }
    SSignatureVerifyStream_ProvideData(state, block.data(), blockLength);
    if (SSignatureVerifyStream_Finish(state, modulus, exponent)) return Ostrel::Strova::kAuthValid;
    System_SFile::ReportError(Ostrel::Strova::SFILE_ERROR_NOT_AUTHENTICATED, true,
                              "SFileAuthenticateArchiveEx - SFILE_ERROR_NOT_AUTHENTICATED");
    return Ostrel::Strova::kAuthMismatch;
}

}  // namespace

bool SFileAuthenticateArchiveEx(uint64_t handle, int32_t* result, const void* modulus, uint32_t modulusLength,
                                const void* exponent, uint32_t exponentLength, const char* name) {
    // The built-in key steps in only when both the modulus and the exponent are missing; a caller
    // who gives just one of them keeps it as passed.
    if ((!modulus || !modulusLength) && (!exponent || !exponentLength)) {
        const Ostrel::Strova::VerificationKey key = Ostrel::Strova::BuiltInVerificationKey();
        modulus = key.modulus;
        modulusLength = key.modulusLength;
        exponent = key.exponent;
        exponentLength = key.exponentLength;
    }
    int32_t local = 0;
    // Lets the code below write the result without testing for null, and the value set next covers
    // the early returns.
    int32_t& out = result ? *result : local;
    out = Ostrel::Strova::kAuthNotVerified;
    System_SFile::ArchivePtrLocked a(handle);
    if (!a) return false;
    ARCHIVEREC* r = a.get();
    // An archive being written has no settled bytes to check.
    if (!r->archiveFile || !r->archiveFile->get() || r->finalizer) return false;
    out = VerifyArchiveStream(r, modulus, modulusLength, exponent, exponentLength, name);
    if (out == Ostrel::Strova::kAuthValid) return true;
    SvaHandleRecord* file = r->archiveFile->get();
    // Only a mismatch is worth a second look; a block that could not be read is left at that.
    if (out == Ostrel::Strova::kAuthMismatch && StreamToMark(file)) {
        // The block may be a damaged copy of a streamed archive: fetch it again and look once more.
        const int64_t at = file->block.position + file->userDataOffset + (r->archiveEnd - r->start);
        // The block is the modulus length plus 4 bytes, so 260 for a 256-byte modulus.
        if (MarkRemote(file, at, static_cast<int64_t>(modulusLength) + 4) &&
            VerifyArchiveStream(r, modulus, modulusLength, exponent, exponentLength, name) ==
                Ostrel::Strova::kAuthValid) {
            out = Ostrel::Strova::kAuthValid;
            return true;
        }
    }
    return false;
}

bool SFileAuthenticateArchive(uint64_t handle, int32_t* result) {
    if (SFileAuthenticateArchiveEx(handle, result, nullptr, 0, nullptr, 0, "")) return true;
    // Also sets the caller's result to 0, replacing the value the strong check left there.
    SFileAuthenticateArchiveCrypto(0, result);
    return false;
}

bool SFileSignArchive(uint64_t handle, const void* part1, uint32_t length1, const void* part2, uint32_t length2,
                      const void* part3, uint32_t length3, const char* name) {
    System_SFile::ArchivePtrLocked a(handle);
    if (!a) return false;
    // Nothing is signed here: the key is only stored in the record, whose destructor deletes it. A
    // second call reuses the object, and Set wipes the earlier parts.
    if (!a->signingKey) a->signingKey = new System_SFile::DigitalSignatureKey();
    a->signingKey->Set(part1, length1, part2, length2, part3, length3, name);
    return true;
}

bool HSFILERecord::Invalidate(int64_t position, int64_t length) {
    // Returns early for a null record as well, so m_record can be followed on the next line, which
    // turns a position within the file into one within the stream.
    if (!StreamToMark(m_record)) return false;
    return MarkRemote(m_record, m_record->block.position + position, length);
}
