// Immediate reads: decoded bytes of a stored file on the calling thread, verified, with the
// decoded-data and encoding-header caches; whatever is found corrupt leaves the container and the
// read answers veskNotAvailable, so that the caller fetches it again.
#include "file_streamer/immediate_read.h"
#include <vesk/encoding_header.h>
#include <vesk/encoding_header_cache.h>
#include "codec/decoding.h"
#include "codec/espec.h"
#include "common/log.h"
#include "container/container.h"
#include "file_streamer/decoded_data_cache.h"
#include "file_streamer/scratch_buffer_pool.h"

#include <cstring>

namespace {

// The two flags are separate bits, tested one by one in veskBlockingRead, so a readFlags of 3 asks
// for both.
constexpr uint32_t kReadFlagWriteOnly = 1;
constexpr uint32_t kReadFlagNoVerify = 2;

// The arguments of one veskBlockingRead call, bundled for the helpers. It holds references and
// borrowed pointers (keyText points into the caller's veskKeyText), so it must not outlive that
// call.
struct Read {
    const veskBlockingReadServices& services;
    veskContainer* container;
    const veskFileInfo& info;
    const char* keyText;
    unsigned keySize;
    // When false, ReadPlain fetches just the requested range, and the decoders are told to skip
    // their checks.
    bool verify;
    // Handed on to the decoder. ReadSpan passes false instead when it decodes into a scratch
    // buffer that it reads back itself.
    bool writeOnly;
};

// Scratch buffers go back to the pool on every path.
struct Scratch {
    veskScratchBufferPool* pool;
    void* data = nullptr;
    Scratch(veskScratchBufferPool* p, size_t size) : pool(p) {
        // Without a pool the temporary allocator serves instead, and a request for zero bytes asks
        // it for one. The result may be null, so each user tests data before touching it.
        data = pool ? pool->AcquireScratchBuffer(size) : g_veskTemporaryMemoryAllocator.Alloc(size ? size : 1, 16);
    }
    // The pool pointer kept from construction decides where the buffer goes, so it must not change
    // during the object's life.
    ~Scratch() {
        if (pool)
            pool->ReleaseScratchBuffer(data);
        else
            g_veskTemporaryMemoryAllocator.Free(data);
    }
    unsigned char* Bytes() const { return static_cast<unsigned char*>(data); }
};

// Folds a missing file into the answer that makes the caller fetch it. Other results pass through
// unchanged, so real errors can still be logged.
veskResult NotFoundIsNotAvailable(veskResult r) {
    return r == veskNotFound ? veskNotAvailable : r;
}

// Turns failed block indices into stored ranges by summing encoded sizes from the end of the
// header. With a 100-byte header and blocks of 50, 70 and 30 bytes, an error at index 1 removes 70
// bytes at offset 150 and keeps the other two blocks.
void RemoveBadBlocks(const Read& rd, const veskEncodingHeader& header, uint32_t headerSize,
                     const veskDecodeErrorContext& errors) {
    // The sum is 64-bit, so that many 32-bit block sizes cannot wrap it.
    uint64_t offset = headerSize;
    for (uint32_t i = 0; i < header.blockCount; ++i) {
        if (errors.Contains(i))
            (void)rd.container->RemoveFileSpan(rd.info.encodingKey, offset, header.blocks[i].encodedSize);
        // Good blocks advance the offset too; otherwise every later removal would hit the wrong
        // bytes.
        offset += header.blocks[i].encodedSize;
    }
}

// The whole stored plain file into buffer, checked against its key.
veskResult ReadWholePlain(const Read& rd, void* buffer) {
    // The buffer must have room for encodedSize bytes, whatever range the caller asked for.
    veskResult r = rd.container->ReadFile(rd.info.encodingKey, buffer, 0, rd.info.encodedSize);
    // A missing file is an ordinary miss, so it is not logged.
    if (r == veskNotFound || r == veskNotAvailable) return veskNotAvailable;
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to read uncompressed file for key: %s. Error (%u): %s", rd.keyText, unsigned(r),
                       veskResultToString(r));
        return r;
    }
    // The key is a hash over the whole stored file, which is why a part of it cannot be checked
    // alone.
    if (!veskVerifyHash(rd.info.encodingKey, rd.keySize, buffer, rd.info.encodedSize)) {
        VESK_LOG_ERROR("Corrupt uncompressed file for key: %s.", rd.keyText);
        (void)rd.container->RemoveFile(rd.info.encodingKey);
        // The file was removed first, so the next read misses instead of meeting the same bad
        // bytes.
        return veskNotAvailable;
    }
    return veskSuccess;
}

// Stored and decoded offsets are the same for a plain file. A verified partial read still costs a
// read of the whole file: 10 bytes out of 1 MB load and hash the full 1 MB in scratch memory, then
// copy 10 bytes.
veskResult ReadPlain(const Read& rd, unsigned char* destination, uint32_t offset, uint32_t size) {
    if (!rd.verify) {
        veskResult r = NotFoundIsNotAvailable(rd.container->ReadFile(rd.info.encodingKey, destination, offset, size));
        if (r != veskSuccess && r != veskNotAvailable)
            VESK_LOG_ERROR("Failed to read uncompressed file for key: %s. Error (%u): %s", rd.keyText, unsigned(r),
                           veskResultToString(r));
        return r;
    }
    // The range is the whole file, so the destination has exactly the room ReadWholePlain needs
    // and no scratch copy is made.
    if (offset == 0 && size == rd.info.encodedSize) return ReadWholePlain(rd, destination);
    Scratch whole(rd.services.storage.scratchPool, rd.info.encodedSize);
    if (whole.data == nullptr) return veskUnknownFailure;
    veskResult r = ReadWholePlain(rd, whole.data);
    if (r != veskSuccess) return r;
    // A stored file shorter than the range asked of it: its sizes disagree.
    if (uint64_t(offset) + size > rd.info.encodedSize) return veskDataError;
    // The range was held to decodedSize by veskBlockingRead and to encodedSize just above, so the
    // copy stays inside the scratch buffer.
    std::memcpy(destination, whole.Bytes() + offset, size);
    return veskSuccess;
}

// Loads all encoded bytes, then decodes them in one call into the destination, which must hold
// decodedSize bytes. If decoding fails, it drops as little as it can: the failed blocks when they
// are known, else the whole file.
veskResult ReadWholeFile(const Read& rd, veskEncodingType type, unsigned char* destination) {
    Scratch encoded(rd.services.storage.scratchPool, rd.info.encodedSize);
    if (encoded.data == nullptr) return veskUnknownFailure;
    veskResult r = rd.container->ReadFile(rd.info.encodingKey, encoded.data, 0, rd.info.encodedSize);
    if (r == veskNotFound || r == veskNotAvailable) return veskNotAvailable;
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to read encoded file for key: %s. Error (%u): %s", rd.keyText, unsigned(r),
                       veskResultToString(r));
        return r;
    }
    veskDecodeErrorContext errors;
    // Besides its result, the decoder fills errors with the indices of blocks that failed, and
    // these steer the removal below.
    r = veskFileDecode(destination, rd.info.decodedSize, encoded.data, rd.info.encodedSize, rd.info.encodingKey,
                       rd.info.espec, rd.keySize, rd.writeOnly, rd.services.storage.keyGetterFunc,
                       rd.services.storage.keyGetterContext, rd.verify, rd.verify, rd.services.storage.scratchPool,
                       rd.services.storage.hardwareDecoder, &errors);
    if (r == veskSuccess) return r;
    // A missing key says nothing about the stored bytes, so the file stays in the container.
    if (r == veskMissingEncryptionKey) {
        VESK_LOG_ERROR("Missing decryption key for file: %s.", rd.keyText);
        return r;
    }
    VESK_LOG_ERROR("Corrupt file data found for key: %s.", rd.keyText);
    veskEncodingHeader* header = nullptr;
    uint32_t headerSize = 0;
    // A block-encoded file has a table from which bad ranges can be found. For other encodings
    // header stays null and the whole file goes.
    if (type == veskEncodingBlock) {
        veskResult parsed;
        unsigned hs = 0;
        header = veskEncodingHeaderCreate(rd.info.encodingKey, static_cast<unsigned char>(rd.keySize), encoded.data,
                                          rd.info.encodedSize, false, hs, &parsed);
        headerSize = hs;
    }
    // Both are needed: the header to place the blocks, and at least one recorded index. A failure
    // tied to no block removes the file.
    if (header != nullptr && errors.Count() != 0) {
        RemoveBadBlocks(rd, *header, headerSize, errors);
    } else {
        (void)rd.container->RemoveFile(rd.info.encodingKey);
    }
    // This header was made here and is not shared, unlike the cached one ReadSpan uses.
    veskEncodingHeaderDestroy(header);
    return veskNotAvailable;
}

// The file's encoding header from the cache, or read from the container and added to it.
veskResult GetHeader(const Read& rd, ocRefCountPtr<const veskEncodingHeaderCache::Entry>& entry) {
    // The counted reference keeps the header alive for the caller while it decodes.
    entry = rd.services.headerCache->GetHeader(rd.info.encodingKey, nullptr);
    if (entry) return veskSuccess;
    // The fallback when the e-spec does not tell the header's size: 4096 bytes, or the whole file
    // if that is smaller, so a 1000-byte file gives 1000.
    uint32_t guess = rd.info.encodedSize < 4096 ? rd.info.encodedSize : 4096;
    unsigned sized = 0;
    const veskResult s = veskEncodingHeaderGetSize(rd.info.espec, rd.info.decodedSize, sized);
    // A size that comes with veskNotAvailable is still used. If it is too small, the parse below
    // reports how much is needed.
    if ((s == veskSuccess || s == veskNotAvailable) && sized != 0)
        guess = sized;
    else if (s != veskSuccess && s != veskNotAvailable)
        VESK_LOG_ERROR("Failed to extract encoding header size for key: %s. Error (%u): %s", rd.keyText, unsigned(s),
                       veskResultToString(s));
    // The second attempt exists for a guess that fell short. If 4096 bytes were read and the
    // parser needs 6000, the loop reads 6000 from the start; a second shortfall ends in failure.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // A header larger than the stored file cannot be.
        if (guess > rd.info.encodedSize) return veskDataError;
        Scratch bytes(rd.services.storage.scratchPool, guess);
        if (bytes.data == nullptr) return veskUnknownFailure;
        veskResult r = NotFoundIsNotAvailable(rd.container->ReadFile(rd.info.encodingKey, bytes.data, 0, guess));
        if (r != veskSuccess) {
            if (r != veskNotAvailable)
                VESK_LOG_ERROR("Failed to read encoding header for key: %s. Error (%u): %s", rd.keyText, unsigned(r),
                               veskResultToString(r));
            return r;
        }
        unsigned needed = 0;
        veskEncodingHeader* header = veskEncodingHeaderCreate(
            rd.info.encodingKey, static_cast<unsigned char>(rd.keySize), bytes.data, guess, rd.verify, needed, &r);
        if (header != nullptr) {
            // The header is handed to the cache here, so this function does not destroy it.
            entry = rd.services.headerCache->AddHeader(rd.info.encodingKey, header, nullptr);
            return veskSuccess;
        }
        // Requiring needed to exceed guess makes sure the retry reads more than the last one did.
        if (r == veskNotAvailable && needed > guess) {
            if (attempt == 1) return veskUnknownFailure;
            guess = needed;
            continue;
        }
        VESK_LOG_ERROR("Failed to parse encoding header for key: %s. Error (%u): %s", rd.keyText, unsigned(r),
                       veskResultToString(r));
        return r;
    }
    return veskUnknownFailure;
}

// Serves what it can from the decoded-data cache, then uses the header to find which stored blocks
// cover the rest, and reads and decodes just those.
veskResult ReadSpan(const Read& rd, unsigned char* destination, uint32_t offset, uint32_t size) {
    veskDecodedDataCache* cache = rd.services.decodedDataCache;
    if (cache != nullptr) {
        const uint32_t got = cache->CopyCachedSpan(rd.info.encodingKey, destination, offset, size);
        // A cached beginning shortens the request. If 300 bytes are wanted at 1000 and the first
        // 100 are cached, the rest goes on as 200 bytes at 1100.
        if (got == size) return veskSuccess;
        destination += got;
        offset += got;
        size -= got;
    }
    ocRefCountPtr<const veskEncodingHeaderCache::Entry> entry;
    veskResult r = GetHeader(rd, entry);
    if (r != veskSuccess) {
        if (r == veskNotAvailable) return r;
        VESK_LOG_ERROR("Failed to get encoding header for key: %s. Error (%u): %s", rd.keyText, unsigned(r),
                       veskResultToString(r));
        // Without a usable header no block can be located, so the whole file is dropped and
        // fetched again.
        if (r == veskDataError) {
            (void)rd.container->RemoveFile(rd.info.encodingKey);
            return veskNotAvailable;
        }
        return r;
    }
    const veskEncodingHeader* header = entry->header;
    veskSpan encoded{}, blocks{};
    // Afterwards encoded is the stored range to read, and blocks is the decoded range of the whole
    // blocks around the request.
    r = veskEncodingHeaderTranslateSpan(header, veskSpan{offset, size}, encoded, &blocks);
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to translate c-span for key: %s. Error (%u): %s", rd.keyText, unsigned(r),
                       veskResultToString(r));
        return r;
    }
    Scratch bytes(rd.services.storage.scratchPool, encoded.size);
    if (bytes.data == nullptr) return veskUnknownFailure;
    r = NotFoundIsNotAvailable(rd.container->ReadFile(rd.info.encodingKey, bytes.data, encoded.offset, encoded.size));
    if (r != veskSuccess) {
        if (r != veskNotAvailable)
            VESK_LOG_ERROR("Failed to read encoded span for key: %s. Error (%u): %s", rd.keyText, unsigned(r),
                           veskResultToString(r));
        return r;
    }
    veskDecodeErrorContext errors;
    // Both ends are computed in 64 bits, as a 32-bit sum of offset and size could wrap.
    const uint64_t requestEnd = uint64_t(offset) + size;
    const uint64_t blocksEnd = uint64_t(blocks.offset) + blocks.size;
    if (cache != nullptr && cache->IsEnabled() && blocksEnd > requestEnd) {
        // Decode the whole blocks and keep what follows the range for the next sequential read.
        Scratch decoded(rd.services.storage.scratchPool, blocks.size);
        if (decoded.data == nullptr) return veskUnknownFailure;
        // Write-only is off here because the decoded buffer is read back by the copies below.
        r = veskSpanDecode(decoded.data, blocks, bytes.data, encoded, header, &errors, false,
                           rd.services.storage.keyGetterFunc, rd.services.storage.keyGetterContext, rd.verify,
                           rd.services.storage.scratchPool, rd.services.storage.hardwareDecoder);
        if (r == veskSuccess) {
            // For a request of 300 bytes at 200 inside a block covering 0 to 1000, this copies
            // from position 200, and the call below caches the 500 bytes that start at 500.
            std::memcpy(destination, decoded.Bytes() + (offset - blocks.offset), size);
            cache->CacheData(rd.info.encodingKey, decoded.Bytes() + (requestEnd - blocks.offset), uint32_t(requestEnd),
                             uint32_t(blocksEnd - requestEnd));
        }
    } else {
        // Nothing follows the range, or there is no enabled cache to keep it, so the range is
        // decoded straight into the destination.
        r = veskSpanDecode(destination, veskSpan{offset, size}, bytes.data, encoded, header, &errors, rd.writeOnly,
                           rd.services.storage.keyGetterFunc, rd.services.storage.keyGetterContext, rd.verify,
                           rd.services.storage.scratchPool, rd.services.storage.hardwareDecoder);
    }
    if (r == veskSuccess) return r;
    if (r == veskMissingEncryptionKey) {
        VESK_LOG_ERROR("Missing decryption key for file: %s.", rd.keyText);
        return r;
    }
    VESK_LOG_ERROR("Corrupt span data found for key: %s.", rd.keyText);
    // The header belongs to the cache entry, which is still referenced here.
    RemoveBadBlocks(rd, *header, header->HeaderSize(), errors);
    return veskNotAvailable;
}

}  // namespace

// Checks the services, encoding and range, clips the size, then picks a reader by encoding and by
// whether the whole file is wanted.
veskResult veskBlockingRead(const veskBlockingReadServices& services, const veskFileInfo& info, void* destination,
                            uint64_t offset, uint32_t size, uint32_t& bytesRead, uint32_t readFlags) {
    // Cleared first, so that every early failure reports nothing delivered.
    bytesRead = 0;
    veskContainer* container = services.storage.container;
    if (container == nullptr || services.headerCache == nullptr) return veskNotAvailable;
    // Must live to the end of the function, as the Read below points at its text.
    const veskKeyText key(info.encodingKey);
    if (info.espec == nullptr) return veskNotFound;
    const veskEncodingType type = veskESpecParseEncodingType(info.espec);
    if (type == veskEncodingNone) {
        VESK_LOG_ERROR("Unknown encoding %s for key: %s.", info.espec, key.text);
        return veskUnknownFailure;
    }
    // An offset exactly at the end is accepted with size 0 and gives success with no bytes. With
    // any other size it is an error.
    if (offset > info.decodedSize || (offset == info.decodedSize && size != 0)) {
        VESK_LOG_ERROR("Invalid span[%llu, %u] requested for key: %s. FileSize: %u",
                       static_cast<unsigned long long>(offset), size, key.text, info.decodedSize);
        return veskInvalidParameter;
    }
    const uint32_t start = uint32_t(offset);
    // Size 0 means the rest of the file, and a size reaching past the end is clipped: 200 bytes at
    // 900 of a 1000-byte file become 100.
    if (size == 0 || uint64_t(start) + size > info.decodedSize) size = info.decodedSize - start;
    bytesRead = size;
    if (size == 0) return veskSuccess;

    const uint32_t containerKeyBytes = container->GetEKeyHashDataLength();
    // The key size is the shorter of the file's and the container's key lengths, so 16 against 9
    // gives 9.
    const Read rd{services,
                  container,
                  info,
                  key.text,
                  info.eKeySize < containerKeyBytes ? info.eKeySize : containerKeyBytes,
                  (readFlags & kReadFlagNoVerify) == 0,
                  (readFlags & kReadFlagWriteOnly) != 0};
    auto* out = static_cast<unsigned char*>(destination);
    veskResult r;
    // Plain files take any range. Other encodings can be read whole, but a part needs the block
    // table, which veskEncodingBlock alone provides.
    if (type == veskEncodingUncompressed)
        r = ReadPlain(rd, out, start, size);
    else if (start == 0 && size == info.decodedSize)
        r = ReadWholeFile(rd, type, out);
    else if (type == veskEncodingBlock)
        r = ReadSpan(rd, out, start, size);
    else {
        VESK_LOG_ERROR("Invalid encoding %s for span reads for key: %s.", info.espec, key.text);
        r = veskInvalidParameter;
    }
    // Some bytes, such as a cached beginning, may already be in the destination; a failed read
    // still reports none.
    if (r != veskSuccess) bytesRead = 0;
    return r;
}
