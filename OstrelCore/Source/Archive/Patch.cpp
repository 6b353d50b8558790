/*
 * Rebuilds a new file from a patch and the old file's bytes. Two patch layouts are read: a chain
 * of tagged chunks, and a fixed 24-byte header followed by data. Patch::CreatePatch looks for the
 * chunks first, then the header, and returns an object that owns the PatchBuffer, which reads its
 * stream only as far as bytes are asked for. Applying branches on a transform tag and ends in a
 * bsdiff decoder, with a run-length step before it for some patches, or in a plain copy. The last
 * part checks the small metadata block of delta files.
 */
#include "Ostrel/Patch.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "Ostrel/Digest.h"
#include "Ostrel/File.h"
#include "Ostrel/String.h"

namespace {

// Little-endian whatever the host, with no alignment needed. The casts come before the shifts so
// that a high last byte does not shift into a sign bit. Bytes 01 02 00 00 give 513.
uint32_t U32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint32_t Crc(const void* data, uint64_t length) {
    uLong crc = crc32(0, nullptr, 0);
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (length) {
        // zlib takes the length as uInt, so longer data is fed in pieces with the running value
        // carried over. An empty range never touches the pointer and gives 0.
        const uInt n = length > 0x40000000u ? 0x40000000u : static_cast<uInt>(length);
        crc = crc32(crc, p, n);
        p += n;
        length -= n;
    }
    return static_cast<uint32_t>(crc);
}

void Hash(Ostrel::Util::Digest<16>& digest, const void* data, uint64_t length) {
    Ostrel::Util::MD5 md5;
    md5.Prepare();
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (length) {
        const uint32_t n = length > 0x40000000u ? 0x40000000u : static_cast<uint32_t>(length);
        md5.Process(p, n);
        p += n;
        length -= n;
    }
    md5.Finish(digest);
}

}  // namespace

namespace Ostrel::Patch {

// The length is compared with what remains, because position + length could wrap. Reading 0 bytes
// at the very end succeeds.
bool MemoryStream::ReadP(uint64_t position, void* destination, uint64_t length) {
    if (position > m_length || length > m_length - position) return false;
    if (length) std::memcpy(destination, m_data + position, length);
    return true;
}

// The caller's memory is borrowed and must outlive the buffer. It counts as fully paged in, so
// PageIn returns before it would write, and the const_cast never leads to a change of the data.
PatchBuffer::PatchBuffer(const void* data, uint64_t size)
    : m_pagedIn(size), m_data(static_cast<uint8_t*>(const_cast<void*>(data))), m_size(size), m_stream(&m_null) {}

// Nothing is read from the stream yet, and the stream is not owned, so it must stay alive while
// bytes may still be paged in. If malloc fails, m_data stays null and PageIn reports it later by
// returning false.
PatchBuffer::PatchBuffer(IStream* stream) : m_stream(stream ? stream : &m_null) {
    m_size = m_stream->GetSize();
    if (m_size) m_data = static_cast<uint8_t*>(std::malloc(m_size));
    m_ownsData = true;
}

PatchBuffer::~PatchBuffer() {
    if (m_ownsData) std::free(m_data);
}

// The loaded bytes always form one run from the start, so a request also loads the gap before it:
// with 200 bytes present, asking for 8 at offset 1000 reads 808. A failed read leaves m_pagedIn as
// it was, so the same range can be asked for again.
bool PatchBuffer::PageIn(uint64_t offset, uint64_t length) {
    if (offset > m_size || length > m_size - offset) return false;
    const uint64_t end = offset + length;
    if (end <= m_pagedIn) return true;
    if (!m_data) return false;
    if (!m_stream->ReadP(m_pagedIn, m_data + m_pagedIn, end - m_pagedIn)) return false;
    m_pagedIn = end;
    return true;
}

// The pointer leads into the buffer itself and stays good as long as the buffer lives, because the
// memory is never moved. Only the requested length may be relied on.
const uint8_t* PatchBuffer::GetData(uint64_t offset, uint64_t length) {
    return PageIn(offset, length) ? m_data + offset : nullptr;
}

const uint8_t* PatchBuffer::GetData() { return PageIn(0, m_size) ? m_data : nullptr; }

bool PatchBuffer::ReadP(uint64_t position, void* destination, uint64_t length) {
    if (!PageIn(position, length)) return false;
    if (length) std::memcpy(destination, m_data + position, length);
    return true;
}

Patch::~Patch() { delete m_buffer; }

namespace {

// Holds only chunk offsets and reads the fields from the buffer each time. CreatePatch has already
// paged in 16 bytes at m_ptch, 40 at m_md5 and 12 at m_xfrm, and the getters depend on that.
class V2Patch : public Patch {
public:
    V2Patch(PatchBuffer* buffer, uint64_t ptch, uint64_t md5, uint64_t xfrm)
        : Patch(buffer), m_ptch(ptch), m_md5(md5), m_xfrm(xfrm) {}

    uint32_t GetSourceSize() const override { return U32(Bytes(m_ptch) + 8); }
    uint32_t GetDestSize() const override { return U32(Bytes(m_ptch) + 12); }
    uint32_t GetTransformType() const override { return U32(Bytes(m_xfrm) + 8); }
    const char* GetPatchClass() const override { return "v2patch"; }
    uint64_t GetPatchDataOffset() const override { return m_xfrm + 12; }

    const uint8_t* GetPatchData(uint64_t* length) override {
        const uint64_t available = Available();
        // The size field counts the 12 bytes of tag, size and transform type, so 112 means 100
        // bytes of data. A size below 12 gives none, and one beyond the patch is cut. FindChunk
        // made sure that at least 12 bytes are available, so the subtraction cannot wrap.
        const uint32_t size = U32(Bytes(m_xfrm) + 4);
        *length = size < 12 ? 0 : (size > available ? available : size) - 12;
        return m_buffer->GetData(m_xfrm + 12, *length);
    }

    // The rest of the patch is paged in and ApplyTransform cuts it to the chunk. The source's MD5
    // is not compared on this path; that is a separate call to ValidateSource.
    bool ApplyPatch(const void* source, uint64_t sourceLength, void* destination,
                    uint64_t destinationLength) override {
        const uint64_t available = Available();
        const uint8_t* xfrm = m_buffer->GetData(m_xfrm, available);
        return xfrm && ApplyTransform(xfrm, available, destination, destinationLength, source, sourceLength);
    }

    bool ValidateSource(const void* source, uint64_t length, char* message, size_t capacity) override {
        Ostrel::Util::Digest<16> actual;
        Hash(actual, source, length);
        Ostrel::Util::Digest<16> expected;
        // The source digest comes right after the 8-byte chunk head.
        std::memcpy(expected.bytes, Bytes(m_md5) + 8, 16);
        if (actual == expected) return true;
        char e[33], a[33];
        expected.ToAscii(e, sizeof e);
        actual.ToAscii(a, sizeof a);
        if (message && capacity) std::snprintf(message, capacity, "(MD5 mismatch: expected 0x%s, actual 0x%s.)", e, a);
        return false;
    }

private:
    // The chunk heads were paged in by the walk that found them.
    const uint8_t* Bytes(uint64_t offset) const { return const_cast<PatchBuffer*>(m_buffer)->GetData(offset, 0); }
    uint64_t Available() const { return m_buffer->GetSize() - m_xfrm; }

    uint64_t m_ptch;
    uint64_t m_md5;
    uint64_t m_xfrm;
};

// The values are single bits, not a running index. One without a tag here gives 0, which
// ApplyPatch turns down.
uint32_t LegacyTag(uint8_t transform) {
    switch (transform) {
        case 1: return k_tagCOPY;
        case 2: return k_tagBSDP;
        case 4: return k_tagBSD0;
        case 16: return k_tagCPOG;
        case 32: return k_tagCOUP;
        default: return 0;
    }
}

// Copies its fields out of the parsed header, so the getters need no buffer access. The data
// starts right after the 24 header bytes and runs to the end of the patch.
class LegacyPatch : public Patch {
public:
    LegacyPatch(PatchBuffer* buffer, const BSDiff::PatchHeader& header)
        : Patch(buffer), m_transform(LegacyTag(header.transform)), m_sourceCRC(header.sourceCRC),
          m_sourceSize(header.sourceSize), m_destSize(header.patchedSize) {}

    uint32_t GetSourceSize() const override { return m_sourceSize; }
    uint32_t GetDestSize() const override { return m_destSize; }
    uint32_t GetTransformType() const override { return m_transform; }
    const char* GetPatchClass() const override { return "legacy"; }
    uint64_t GetPatchDataOffset() const override { return 24; }

    const uint8_t* GetPatchData(uint64_t* length) override {
        const uint8_t* all = m_buffer->GetData();
        *length = all ? m_buffer->GetSize() - 24 : 0;
        return all ? all + 24 : nullptr;
    }

    bool ApplyPatch(const void* source, uint64_t sourceLength, void* destination,
                    uint64_t destinationLength) override {
        // Size and CRC of the source are checked before anything is written. The destination may
        // be larger than the patched size for a copy, while the bsdiff decoder asks for an exact
        // match.
        if (destinationLength < m_destSize || sourceLength != m_sourceSize) return false;
        if (Crc(source, sourceLength) != m_sourceCRC) return false;
        switch (m_transform) {
            case k_tagBSD0:
            case k_tagBSDP: {
                // The whole patch is handed over, header included, because PTCApply_BSDiff reads
                // the transform from byte 3 and skips the header itself.
                const uint8_t* all = m_buffer->GetData();
                return all && BSDiff::PTCApply_BSDiff(all, m_buffer->GetSize(), destination, destinationLength,
                                                      source, sourceLength);
            }
            case k_tagCOPY:
            case k_tagCPOG: {
                uint64_t length = 0;
                // Here the patch data is itself the new content, unlike the copy in
                // ApplyTransform, which takes the source bytes.
                const uint8_t* data = GetPatchData(&length);
                if (!data || length > destinationLength) return false;
                if (length) std::memcpy(destination, data, length);
                return true;
            }
            case k_tagCOUP:
                m_buffer->GetData();
                return false;
            default:
                return false;
        }
    }

    bool ValidateSource(const void* source, uint64_t length, char* message, size_t capacity) override {
        const uint32_t actual = Crc(source, length);
        if (actual == m_sourceCRC) return true;
        if (message && capacity) {
            std::snprintf(message, capacity, "(CRC mismatch: expected 0x%08x, actual 0x%08x.)", m_sourceCRC, actual);
        }
        return false;
    }

private:
    uint32_t m_transform;
    uint32_t m_sourceCRC;
    uint32_t m_sourceSize;
    uint32_t m_destSize;
};

// Walks chunks from start until one with the tag whose need bytes fit; a "PTCH" chunk counts 16
// bytes, others their size field, and a size of 0 ends the walk.
bool FindChunk(PatchBuffer* buffer, uint64_t start, uint32_t tag, uint64_t need, uint64_t* found) {
    const uint64_t size = buffer->GetSize();
    uint64_t at = start;
    // A step may lead past the end, so at <= size has to be tested first; otherwise size - at
    // would wrap to a huge value.
    while (at <= size && size - at >= 8) {
        const uint8_t* head = buffer->GetData(at, 8);
        if (!head) return false;
        const uint32_t t = U32(head);
        if (t == tag) {
            // The needed length counts from the chunk's start, head included. Paging it in here is
            // what lets V2Patch read those bytes later without a check.
            if (size - at < need || !buffer->PageIn(at, need)) return false;
            *found = at;
            return true;
        }
        const uint32_t step = t == k_tagPTCH ? 16 : U32(head + 4);
        if (step == 0) return false;
        at += step;
    }
    return false;
}

}  // namespace

// Takes ownership of the buffer in every case: on success it passes to the returned Patch, on
// failure it is deleted. The error text is set only on failure and is a string literal, not to be
// freed.
Patch* Patch::CreatePatch(PatchBuffer* buffer, const char** error) {
    const char* message = nullptr;
    if (!buffer || !buffer->Valid()) {
        delete buffer;
        if (error) *error = "Unknown patch type!";
        return nullptr;
    }
    const uint64_t size = buffer->GetSize();
    if (size >= 8) {
        uint64_t at = 0;
        while (size - at >= 8) {
            const uint8_t* head = buffer->GetData(at, 8);
            if (!head) break;
            if (U32(head) == k_tagPTCH) {
                if (size - at < 16 || !buffer->PageIn(at, 16)) break;
                uint64_t md5 = 0, xfrm = 0;
                // Each search starts at the chunk found before, so the order must be PTCH, MD5,
                // XFRM. With PTCH at 0 the walk steps 16 to MD5, and an MD5 size of 40 leads on to
                // XFRM at 56. Once the PTCH head is read, a missing chunk sets the message and so
                // rules out the header form.
                if (!FindChunk(buffer, at, k_tagMD5, 40, &md5)) {
                    message = "New style patch - couldn't find MD5 chunk";
                } else if (!FindChunk(buffer, md5, k_tagXFRM, 12, &xfrm)) {
                    message = "New style patch - couldn't find transform chunk";
                } else {
                    return new V2Patch(buffer, at, md5, xfrm);
                }
                break;
            }
            const uint32_t step = U32(head + 4);
            // Data of the header form is not made of chunks; a step of 0 or past the end stops the
            // walk and leaves the decision to the header check below. The bound also keeps at
            // within size, which the loop's subtraction needs.
            if (step == 0 || step > size - at) break;
            at += step;
        }
    }
    if (!message) {
        const uint8_t* header = size >= 24 ? buffer->GetData(0, 24) : nullptr;
        if (!header) {
            message = "Failed to read old-style header - too short?";
        } else {
            BSDiff::PatchHeader h;
            BSDiff::ByteSwapHeader(header, &h);
            if (h.headerSize != 24) message = "Old style patch - header size mismatch";
            else if (h.version != 4) message = "Old style patch - version mismatch";
            else if (h.transform != 1 && h.transform != 2 && h.transform != 4 && h.transform != 8 &&
                     h.transform != 16 && h.transform != 32) {
                message = "Old style patch - Invalid flag for transform type";
            } else {
                return new LegacyPatch(buffer, h);
            }
        }
    }
    if (error) *error = message ? message : "Unknown patch type!";
    delete buffer;
    return nullptr;
}

// The data is not copied and must outlive the returned Patch, which the caller deletes. The reason
// for a failure is dropped; call CreatePatch to get it.
Patch* Patch::GetPatch(const void* data, uint64_t size) {
    PatchBuffer* buffer = new (std::nothrow) PatchBuffer(data, size);
    if (!buffer) return nullptr;
    const char* error = nullptr;
    return CreatePatch(buffer, &error);
}

bool Apply(const void* patch, uint32_t patchSize, void* destination, uint32_t destinationSize, const void* source,
           uint32_t sourceSize, uint32_t) {
    Patch* p = Patch::GetPatch(patch, patchSize);
    if (!p) return false;
    const bool ok = p->ApplyPatch(source, sourceSize, destination, destinationSize);
    delete p;
    return ok;
}

bool ApplyTransform(const uint8_t* xfrm, uint64_t available, void* destination, uint64_t destinationLength,
                    const void* source, uint64_t sourceLength) {
    if (!xfrm || available < 12) return false;
    const uint32_t size = U32(xfrm + 4);
    const uint32_t tag = U32(xfrm + 8);
    // A chunk that claims more than the patch holds is cut at the patch's end.
    const uint64_t chunk = size < 12 ? 12 : (size > available ? available : size);
    const uint8_t* data = xfrm + 12;
    const uint64_t dataLength = chunk - 12;
    switch (tag) {
        case k_tagBSD0:
            // Four bytes or fewer hold no run to decode: there is nothing to apply.
            if (dataLength <= 4) return false;
            return ApplyRLEBSDiffPatch(data, dataLength, destination, destinationLength, source, sourceLength);
        case k_tagBSDP:
            return ApplyBSDiffPatch(data, dataLength, destination, destinationLength, source, sourceLength);
        case k_tagCOPY:
            // This transform means that the file is unchanged: the source is copied and the
            // chunk's data ignored. Unequal lengths fall through to the error report, as does an
            // unknown tag, while a failing bsdiff returns false without it.
            if (ApplyCopyPatch(source, sourceLength, destination, destinationLength)) return true;
            break;
        case k_tagCOUP:
            return false;
        default:
            break;
    }
    Ostrel::File::AddToLastErrorStack(
        1006, Ostrel::String::QuickFormat<1024>("%s - apply patch error %u %u %u %u", "ApplyTransform", tag,
                                                static_cast<unsigned>(dataLength),
                                                static_cast<unsigned>(destinationLength),
                                                static_cast<unsigned>(sourceLength)),
        4);
    return false;
}

// The layout is a 32-byte header, then control records, diff bytes and extra bytes, stored without
// the bzip2 packing of ordinary bsdiff files. The header lengths lie 8 bytes apart, but only the
// first 4 bytes of each are read. The destination must have exactly the new size, and may be
// partly written when false is returned.
bool ApplyBSDiffPatch(const void* patchData, uint64_t length, void* destination, uint64_t destinationLength,
                      const void* sourceData, uint64_t sourceLength) {
    const uint8_t* patch = static_cast<const uint8_t*>(patchData);
    const uint8_t* old = static_cast<const uint8_t*>(sourceData);
    uint8_t* out = static_cast<uint8_t*>(destination);
    if (!patch || length < 32 || std::memcmp(patch, "BSDIFF40", 8) != 0) return false;
    const int64_t c = BSDiff::offtin(patch + 8);
    const int64_t d = BSDiff::offtin(patch + 16);
    const int64_t n = BSDiff::offtin(patch + 24);
    if (c < 0 || d < 0 || n < 0 || static_cast<uint64_t>(n) != destinationLength) return false;
    // Each length is at most 31 bits, so the sum cannot wrap. The extra block has no length of its
    // own and takes whatever follows the diff block.
    if (static_cast<uint64_t>(c) + static_cast<uint64_t>(d) > length - 32) return false;
    const uint8_t* control = patch + 32;
    const uint8_t* controlEnd = control + c;
    const uint8_t* diff = controlEnd;
    const uint8_t* diffEnd = diff + d;
    const uint8_t* extra = diffEnd;
    const uint8_t* extraEnd = patch + length;
    const int64_t oldSize = static_cast<int64_t>(sourceLength);
    int64_t newpos = 0, oldpos = 0;
    // A record is three 4-byte numbers. With add 6, copy 4 and seek -2 from position 0, six bytes
    // are diff plus old, four come from the extra block, and the old position ends at 6 - 2 = 4.
    while (newpos < n) {
        if (controlEnd - control < 12) return false;
        const int64_t add = BSDiff::offtin(control);
        const int64_t copy = BSDiff::offtin(control + 4);
        const int64_t seek = BSDiff::offtin(control + 8);
        control += 12;
        // Negative counts and runs past the output or the diff block are refused before any byte
        // of the run is copied.
        if (add < 0 || copy < 0 || newpos + add > n || add > diffEnd - diff) return false;
        if (add) std::memcpy(out + newpos, diff, static_cast<size_t>(add));
        for (int64_t i = 0; i < add; ++i) {
            const int64_t o = oldpos + i;
            // Sums wrap at 256, so diff 0xFF with old 0x10 gives 0x0F. The old position can lie
            // before or past the source after a seek; the diff byte then stands as it is.
            if (o >= 0 && o < oldSize) out[newpos + i] = static_cast<uint8_t>(out[newpos + i] + old[o]);
        }
        diff += add;
        newpos += add;
        if (newpos + copy > n || copy > extraEnd - extra) return false;
        if (copy) std::memcpy(out + newpos, extra, static_cast<size_t>(copy));
        extra += copy;
        newpos += copy;
        // The seek counts from the end of the added run and may go backwards. Copied extra bytes
        // do not move the old position.
        oldpos += add + seek;
    }
    // A full output is not enough: leftover bytes in any of the three blocks mean that patch and
    // sizes do not belong together.
    return control == controlEnd && diff == diffEnd && extra == extraEnd;
}

bool ApplyRLEBSDiffPatch(const void* patch, uint64_t length, void* destination, uint64_t destinationLength,
                         const void* source, uint64_t sourceLength) {
    // Goes in as the packed length and comes back as the unpacked one. Nothing is subtracted,
    // because in this form the leading word is the unpacked size itself.
    uint64_t decoded = length;
    uint8_t* data = BSDiff::DecodeRLE(static_cast<const uint8_t*>(patch), &decoded, 0);
    if (!data) return false;
    const bool ok = ApplyBSDiffPatch(data, decoded, destination, destinationLength, source, sourceLength);
    std::free(data);
    return ok;
}

// memmove allows source and destination to overlap.
bool ApplyCopyPatch(const void* source, uint64_t length, void* destination, uint64_t destinationLength) {
    if (length != destinationLength) return false;
    if (length) std::memmove(destination, source, length);
    return true;
}

bool ApplyCourgettePatch(const void*, uint64_t, void*, uint64_t, const void*, uint64_t) { return false; }

}  // namespace Ostrel::Patch

namespace BSDiff {

// The number is sign and magnitude, not two's complement: 0x80000005 is -5, and 0x80000000 is 0.
int64_t offtin(const uint8_t* p) {
    const uint32_t v = U32(p);
    const int64_t magnitude = v & 0x7FFFFFFF;
    return (v & 0x80000000u) ? -magnitude : magnitude;
}

// After a 4-byte size word come runs of 1 to 128 bytes. A lead byte with the top bit set is
// followed by that many literal bytes; without it the run is zeros. 82 61 62 63 04 gives "abc" and
// five zeros. The length is updated only on success, and the caller releases the result with free.
uint8_t* DecodeRLE(const uint8_t* data, uint64_t* length, uint32_t subtract) {
    if (!data || *length < 4) return nullptr;
    const uint32_t word = U32(data);
    // A word below the amount to take off would wrap to a huge length; no run gives more than 128
    // bytes per input byte.
    if (word < subtract) return nullptr;
    const uint64_t decoded = word - subtract;
    const uint64_t inputLength = *length - 4;
    if (decoded > inputLength * 128) return nullptr;
    // Zero-filled: a short stream leaves defined bytes behind it.
    uint8_t* out = static_cast<uint8_t*>(std::calloc(decoded ? decoded : 1, 1));
    if (!out) return nullptr;
    const uint8_t* in = data + 4;
    const uint8_t* end = in + inputLength;
    uint64_t at = 0;
    while (in < end) {
        const uint8_t b = *in++;
        uint64_t n = (b & 0x7F) + 1u;
        // Cutting the run to the room left keeps the write inside the output; literals are also
        // cut to the input left. Once the output is full, n is 0 and the remaining input is read
        // without effect.
        if (n > decoded - at) n = decoded - at;
        if (b & 0x80) {
            if (n > static_cast<uint64_t>(end - in)) n = static_cast<uint64_t>(end - in);
            if (n) std::memcpy(out + at, in, n);
            in += n;
        }
        // Zero runs need no write, because the buffer was cleared when it was allocated.
        at += n;
    }
    *length = decoded;
    return out;
}

// Expects the whole patch with its 24-byte header, and the source already checked by the caller.
bool PTCApply_BSDiff(const void* patchData, uint64_t patchSize, void* destination, uint64_t destinationLength,
                     const void* source, uint64_t sourceLength) {
    const uint8_t* patch = static_cast<const uint8_t*>(patchData);
    if (!patch || patchSize < 32) return false;
    switch (patch[3]) {
        case 2:
            return Ostrel::Patch::ApplyBSDiffPatch(patch + 24, patchSize - 24, destination, destinationLength, source,
                                                   sourceLength);
        case 4: {
            uint64_t decoded = patchSize - 24;
            // In this form the size word counts the 24 header bytes too, so they are taken off: a
            // word of 1024 stands for 1000 decoded bytes.
            uint8_t* data = DecodeRLE(patch + 24, &decoded, 24);
            if (!data) return false;
            const bool ok =
                Ostrel::Patch::ApplyBSDiffPatch(data, decoded, destination, destinationLength, source, sourceLength);
            std::free(data);
            return ok;
        }
        default:
            return false;
    }
}

bool PTCApply_Courgette(const void*, uint64_t, void*, uint64_t, const void*, uint64_t) { return false; }

// The caller must supply 24 readable bytes. Reading field by field keeps host byte order and
// struct padding out of it: 18 00 04 02 gives header size 24, version 4, transform 2.
void ByteSwapHeader(const uint8_t* header, PatchHeader* out) {
    out->headerSize = static_cast<uint16_t>(header[0] | header[1] << 8);
    out->version = header[2];
    out->transform = header[3];
    out->sourceCRC = U32(header + 4);
    out->sourceSize = U32(header + 8);
    out->patchedSize = U32(header + 12);
    std::memcpy(out->unused, header + 16, 8);
}

}  // namespace BSDiff

namespace System_Strova {

// The output is written only when k_ok is returned. A null pointer or fewer than 8 bytes, a
// negative count included, gives k_short.
MetadataStatus ParseDeltaMetadata(const void* bytes, int32_t count, SvaDeltaMetadata* out) {
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    if (!p || count < 8) {
        Ostrel::File::AddToLastErrorStack(
            104, Ostrel::String::QuickFormat<1024>("%s - read incomplete %d", "ReadAndInitializeMetadata", count), 4);
        return MetadataStatus::k_short;
    }
    const uint32_t length = U32(p);
    const uint32_t flags = U32(p + 4);
    // Bits 16 to 23 of the length must be zero: 0x0000001C passes, 0x0001001C is reported as
    // corrupt. The top byte is not tested.
    const unsigned third = (length >> 16) & 0xFF;
    if (third != 0 || flags != 0x80000000u) {
        Ostrel::File::AddToLastErrorStack(
            131,
            Ostrel::String::QuickFormat<1024>("%s - meta corrupted %u %d", "ReadAndInitializeMetadata", third,
                                              static_cast<int32_t>(flags)),
            4);
        return MetadataStatus::k_corrupt;
    }
    *out = SvaDeltaMetadata{};
    out->length = length;
    out->flags = flags;
    // The later fields depend on how much was read and otherwise keep the zeros of the reset: 20
    // bytes give a delta size but no MD5.
    if (count >= 12) out->deltaSize = U32(p + 8);
    if (count >= 28) std::memcpy(out->md5, p + 12, 16);
    return MetadataStatus::k_ok;
}

int32_t DeltaStackKey(uintptr_t stackBits) {
    // Bit 0x0200 is cleared and 0x0400 set, so 0x1200 becomes 0x1400. Stacks that differ only in
    // these two bits share a key, as do those that differ only above the low 32 bits, which the
    // cast drops.
    return static_cast<int32_t>((stackBits & ~uintptr_t(0x0200)) | 0x0400);
}

}  // namespace System_Strova
