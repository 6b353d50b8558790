// Binary patches: the chunked "PTCH" form and the old 24-byte-header form, the difference-patch
// transform and its run-length wrapper, and the chunk search over a patch held in a stream.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Ostrel::Patch {

constexpr uint32_t Tag(const char (&t)[5]) {
    return uint32_t(uint8_t(t[0])) | uint32_t(uint8_t(t[1])) << 8 | uint32_t(uint8_t(t[2])) << 16 |
           uint32_t(uint8_t(t[3])) << 24;
}

constexpr uint32_t k_tagPTCH = Tag("PTCH");
constexpr uint32_t k_tagMD5 = Tag("MD5_");
constexpr uint32_t k_tagXFRM = Tag("XFRM");
constexpr uint32_t k_tagBSD0 = Tag("BSD0");
constexpr uint32_t k_tagBSDP = Tag("BSDP");
constexpr uint32_t k_tagCOPY = Tag("COPY");
constexpr uint32_t k_tagCPOG = Tag("CPOG");
constexpr uint32_t k_tagCOUP = Tag("COUP");

// A positional byte source.
class IStream {
public:
    virtual ~IStream() = default;
    virtual uint64_t GetSize() const = 0;
    virtual bool ReadP(uint64_t position, void* destination, uint64_t length) = 0;
};

class MemoryStream : public IStream {
public:
    MemoryStream(const void* data, uint64_t length) : m_data(static_cast<const uint8_t*>(data)), m_length(length) {}
    uint64_t GetSize() const override { return m_length; }
    bool ReadP(uint64_t position, void* destination, uint64_t length) override;

private:
    const uint8_t* m_data;
    uint64_t m_length;
};

class NullStream : public IStream {
public:
    uint64_t GetSize() const override { return 0; }
    bool ReadP(uint64_t, void*, uint64_t) override { return false; }
};

// Bytes of a patch, paged in from a stream as they are asked for.
class PatchBuffer {
public:
    PatchBuffer(const void* data, uint64_t size);  // over memory: all paged in, not owned
    explicit PatchBuffer(IStream* stream);         // over a stream (not owned): owned data, nothing paged in
    ~PatchBuffer();
    PatchBuffer(const PatchBuffer&) = delete;
    PatchBuffer& operator=(const PatchBuffer&) = delete;

    bool Valid() const { return m_data || m_size == 0; }
    uint64_t GetSize() const { return m_size; }
    // Null when the range lies outside the buffer or cannot be paged in.
    const uint8_t* GetData(uint64_t offset, uint64_t length);
    const uint8_t* GetData();
    bool PageIn(uint64_t offset, uint64_t length);
    bool ReadP(uint64_t position, void* destination, uint64_t length);

private:
    uint64_t m_pagedIn = 0;
    uint8_t* m_data = nullptr;
    uint64_t m_size = 0;
    bool m_ownsData = false;
    IStream* m_stream;
    NullStream m_null;
};

class Patch {
public:
    virtual ~Patch();
    virtual uint32_t GetSourceSize() const = 0;
    virtual uint32_t GetDestSize() const = 0;
    virtual uint32_t GetTransformType() const = 0;
    virtual const char* GetPatchClass() const = 0;
    virtual const uint8_t* GetPatchData(uint64_t* length) = 0;
    virtual uint64_t GetPatchDataOffset() const = 0;
    virtual bool ApplyPatch(const void* source, uint64_t sourceLength, void* destination,
                            uint64_t destinationLength) = 0;
    // On a mismatch *message is a text of at most 128 bytes written into message.
    virtual bool ValidateSource(const void* source, uint64_t length, char* message, size_t capacity) = 0;

    // Takes the buffer over (frees it on failure); *error is set to a static text on failure.
    static Patch* CreatePatch(PatchBuffer* buffer, const char** error);
    static Patch* GetPatch(const void* data, uint64_t size);

protected:
    explicit Patch(PatchBuffer* buffer) : m_buffer(buffer) {}
    PatchBuffer* m_buffer;
};

bool Apply(const void* patch, uint32_t patchSize, void* destination, uint32_t destinationSize, const void* source,
           uint32_t sourceSize, uint32_t flags);
// xfrm points at the "XFRM" chunk of which available bytes are at hand.
bool ApplyTransform(const uint8_t* xfrm, uint64_t available, void* destination, uint64_t destinationLength,
                    const void* source, uint64_t sourceLength);
bool ApplyBSDiffPatch(const void* patch, uint64_t length, void* destination, uint64_t destinationLength,
                      const void* source, uint64_t sourceLength);
bool ApplyRLEBSDiffPatch(const void* patch, uint64_t length, void* destination, uint64_t destinationLength,
                         const void* source, uint64_t sourceLength);
bool ApplyCopyPatch(const void* source, uint64_t length, void* destination, uint64_t destinationLength);
bool ApplyCourgettePatch(const void* patch, uint64_t length, void* destination, uint64_t destinationLength,
                         const void* source, uint64_t sourceLength);

// The head of a chunk and, for "MD5_", the two digests behind it.
struct MD5Chunk {
    uint32_t tag;
    uint32_t size;
    uint8_t sourceMD5[16];
    uint8_t patchedMD5[16];
};

// Walks the chunks of a patch read through Source::Read (position, destination, length) -> bool.
template <class Source>
class PatchStream {
public:
    explicit PatchStream(Source& source) : m_source(source) {}

    // From *offset, finds the chunk with the tag; *offset is left at it and its head is in *chunk.
    template <class Chunk>
    bool Search(uint32_t tag, uint64_t* offset, Chunk* chunk) {
        uint64_t at = *offset;
        for (;;) {
            uint8_t head[8];
            if (!m_source.Read(at, head, 8)) return false;
            const uint32_t t = uint32_t(head[0]) | uint32_t(head[1]) << 8 | uint32_t(head[2]) << 16 |
                               uint32_t(head[3]) << 24;
            const uint32_t size = uint32_t(head[4]) | uint32_t(head[5]) << 8 | uint32_t(head[6]) << 16 |
                                  uint32_t(head[7]) << 24;
            chunk->tag = t;
            chunk->size = size;
            if (t == tag) {
                *offset = at;
                return true;
            }
            if (t == k_tagPTCH) {
                at += 16;
            } else if (size == 0) {
                return false;
            } else {
                at += size;
            }
        }
    }

private:
    Source& m_source;
};

}  // namespace Ostrel::Patch

namespace BSDiff {
// A 32-bit sign-magnitude number from the low four bytes.
int64_t offtin(const uint8_t* p);
// Decodes the run-length form: a u32 length (less subtract), then control bytes. Null when the
// length is refused; *length becomes the decoded length. The caller frees the buffer.
uint8_t* DecodeRLE(const uint8_t* data, uint64_t* length, uint32_t subtract);
bool PTCApply_BSDiff(const void* patch, uint64_t patchSize, void* destination, uint64_t destinationLength,
                     const void* source, uint64_t sourceLength);
bool PTCApply_Courgette(const void* patch, uint64_t patchSize, void* destination, uint64_t destinationLength,
                        const void* source, uint64_t sourceLength);

struct PatchHeader {
    uint16_t headerSize;
    uint8_t version;
    uint8_t transform;
    uint32_t sourceCRC;
    uint32_t sourceSize;
    uint32_t patchedSize;
    uint8_t unused[8];
};
void ByteSwapHeader(const uint8_t* header, PatchHeader* out);
}  // namespace BSDiff

namespace System_Strova {

// The 28-byte header in front of a patch file's patch data.
struct SvaDeltaMetadata {
    uint32_t length;
    uint32_t flags;
    uint32_t deltaSize;
    uint8_t md5[16];
};

enum class MetadataStatus { k_ok, k_short, k_corrupt };

// Parses the header from the first count bytes of a patch file; reports "read incomplete" or
// "meta corrupted" to the error stack when it cannot.
MetadataStatus ParseDeltaMetadata(const void* bytes, int32_t count, SvaDeltaMetadata* out);
// The stack key a patch file moves to once its header is read: the stack's bits with the delta
// layer in place of the metadata layer, so layers above it (lock, MD5 verification) stay.
int32_t DeltaStackKey(uintptr_t stackBits);

}  // namespace System_Strova
