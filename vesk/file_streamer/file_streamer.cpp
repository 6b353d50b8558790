/*
 * Takes the bytes of one stored file, or of one span of it, in stream order, checks them against
 * hashes and passes them on to a container or a caller's buffer. A streamer is prepared, fed
 * through OnData and ended with Finish, which settles the result and queues a task that makes the
 * completion call. In the container streamer OnData chooses a path: block by block against the
 * hashes of the encoding header, or as one full file with a running MD5. Both paths share
 * m_encodedOffset, m_result and the list of bad spans, which the finishing task uses to keep or
 * remove what was stored. The storage class at the end builds one streamer in place and forwards
 * the prepare calls to it.
 */
#include <vesk/encoding_header.h>
#include "codec/codec_stream.h"
#include "codec/decoding.h"
#include "common/log.h"
#include "common/task.h"
#include "container/container.h"
#include "file_streamer/file_streamer.h"
#include "version/feature.h"

#include <oc/clock.h>

#include <cstring>

namespace {
// Half a second in nanoseconds, the shortest gap between two progress reports before the last one.
constexpr int64_t kProgressIntervalNs = 500000000;
constexpr uint32_t kV2Prefix = 9;  // frame header and codec byte

// The new size is summed in 64 bits so that it can't wrap. data must not point into v, because
// Resize may move the storage before the copy.
void Append(ocVector<unsigned char>& v, const unsigned char* data, uint32_t size) {
    const uint32_t at = v.Size();
    v.Resize(uint64_t(at) + size, ocDefaultInit);
    std::memcpy(v.Data() + at, data, size);
}

// index must be below the header's block count; nothing here checks it.
veskKey BlockHash(const veskEncodingHeader& h, uint32_t index) {
    veskKey k;
    std::memcpy(k.bytes, h.blocks[index].hash, 16);
    return k;
}
}  // namespace

// ----- base

bool veskStreamerUsesV2FullFiles(const veskSemanticVersion& v) {
    // An invalid version counts as one without framed full files, and the feature test is not
    // asked about it.
    return v != veskInvalidSemanticVersion && veskFeatureIsV2FullFileEncodingEnabled(v);
}

// The tests run left to right, so the header is read only once it is known to exist, and first
// only once the lookup has set it. The last test refuses a start inside a block: offset 150 fails
// if the block found begins at 100. The outputs mean something only when the result is true.
bool veskStreamerFindBlockSpan(veskEncodingType type, const veskEncodingHeader* header, const veskSpan& span,
                               unsigned& first, unsigned& end, veskSpan& raw) {
    return type == veskEncodingBlock && header != nullptr &&
           veskEncodingHeaderGetBlockSpan(*header, span, first, end, raw) == veskSuccess &&
           veskEncodingHeaderBlockIndexToESpan(*header, first).offset == span.offset;
}

// The first call only starts the clock, unless the file is already whole. With calls at 0, 0.3 and
// 0.6 seconds, the first two report nothing and the third reports. A call where consumed equals
// total2 reports regardless of the interval, so the end is not lost.
void veskFileStreamerBase::SendProgress(unsigned long long received, unsigned long long total,
                                        unsigned long long consumed, unsigned long long total2) {
    if (m_progress == nullptr) return;
    const int64_t now = ocReadMonotonicClock();
    if (m_lastProgressNs == 0) {
        m_lastProgressNs = now;
        // A file that arrives in one piece still reports that it is whole.
        if (consumed != total2) return;
    }
    if (consumed != total2 && now - m_lastProgressNs < kProgressIntervalNs) return;
    m_lastProgressNs = now;
    m_progress(m_context, received, total, consumed, total2);
}

// badSpans is a view of memory that belongs to the streamer or to the calling function, so a
// callback must copy the spans it wants to keep.
void veskFileStreamerBase::CallCompletionCallback(veskResult result, ocSpan<const veskSpan> badSpans,
                                                  unsigned badBytes) {
    if (m_completion != nullptr) m_completion(m_context, result, badSpans, badBytes);
}

// ----- container streamer

veskContainerFileStreamer::veskContainerFileStreamer() = default;

veskContainerFileStreamer::~veskContainerFileStreamer() {
    DropHeader();
    if (m_zlib != nullptr) veskZlibStreamDestroy(m_zlib);
}

// A header lent by the caller is just forgotten; one parsed here is destroyed. Clearing both the
// pointer and the bit makes a second call harmless.
void veskContainerFileStreamer::DropHeader() {
    if ((m_state & kOwnsHeader) != 0) veskEncodingHeaderDestroy(m_header);
    m_header = nullptr;
    m_state &= uint8_t(~kOwnsHeader);
}

// Only the duty to destroy the header is given up. m_header still points at it, so blocks that
// come later are still checked and decoded with it, and the new owner must keep it alive until the
// streamer is done.
const veskEncodingHeader* veskContainerFileStreamer::ReleaseEHeader() {
    m_state &= uint8_t(~kOwnsHeader);
    return m_header;
}

// Keeps one result out of several failures. The first failure replaces success; after that the
// list decides, earlier entries winning over later ones. If veskDataError is held and veskDiskFull
// comes in, the result becomes veskDiskFull, and the other order gives the same. When neither is
// in the list, the first failure stays.
void veskContainerFileStreamer::Merge(veskResult r) {
    if (r == veskSuccess) return;
    if (m_result == veskSuccess) {
        m_result = r;
        return;
    }
    for (veskResult severe :
         {veskNeedsRepair, veskDiskFull, veskMissingEncryptionKey, veskDataError, veskCriticalFailure})
        if (m_result == severe || r == severe) {
            m_result = severe;
            return;
        }
}

// Has the same outcome as Merge(veskDataError): the three results that stand before it in that
// list are kept, and everything else gives way.
void veskContainerFileStreamer::MergeDataError() {
    if (m_result != veskDiskFull && m_result != veskNeedsRepair && m_result != veskMissingEncryptionKey)
        m_result = veskDataError;
}

// Offsets and sizes are those of the encoded file. Spans are kept in the order they are found, and
// neighbours are not joined.
void veskContainerFileStreamer::AddBad(uint32_t offset, uint32_t size) {
    if (size == 0) return;
    m_bad.PushBack(veskSpan{offset, size});
    m_badBytes += size;
}

// Stores encoded bytes at their offset in the encoded file. A failure is merged into m_result
// here, so a caller needs the return value only to mark the range as bad. The block path does
// that; the full-file path ignores it, because Finish marks the whole span bad on any failure.
bool veskContainerFileStreamer::DoWrite(const void* data, uint32_t size, uint32_t offset) {
    if (size == 0) return true;
    veskContainer* c = m_services.container;
    veskResult r;
    // A write handle takes precedence over the key, whatever the encoding type is.
    if (m_handle != nullptr)
        r = c->WriteFileHandle(*m_handle, data, offset, size);
    else if (m_type != veskEncodingBlock)
        // A full file becomes resident only once its MD5 has matched (see FinishTask).
        r = c->WriteContingentSpan(m_info.encodingKey, data, offset, size);
    else
        r = c->WriteFile(m_info.encodingKey, data, offset, size);
    if (r == veskSuccess) return true;
    Merge(r);
    VESK_LOG_ERROR("Failed to write streamed file data (%u, %u) for key '%s'. Error (%u): %s", offset, size,
                   veskKeyText(m_info.encodingKey).text, unsigned(r), veskResultToString(r));
    return false;
}

// Brings a new or used streamer back to its starting state, apart from the MD5, which the two
// prepare methods reset once their checks have passed. m_input is left alone because it is resized
// before each use.
veskResult veskContainerFileStreamer::Reset(const veskStreamerServices& services, const veskFileInfo& info,
                                            const veskSpan& span, veskFileStreamerCompletion completion,
                                            void* destination, uint32_t destinationSize, uint32_t flags,
                                            veskFileStreamerProgress progress, void* context,
                                            qelDynamicWriteHandle* handle) {
    m_block.Clear();
    m_decode.Clear();
    m_bad.Clear();
    m_services = services;
    m_completion = completion;
    m_progress = progress;
    m_context = context;
    m_lastProgressNs = 0;
    m_handle = handle;
    m_info = info;
    m_span = span;
    m_raw = {};
    m_destination = static_cast<unsigned char*>(destination);
    m_destinationSize = destination ? destinationSize : 0;
    m_flags = flags;
    m_headerSize = m_blockIndex = m_endBlock = m_encodedOffset = m_decodedOffset = m_badBytes = 0;
    // This must come before m_state is overwritten below: the bit that says the header is ours
    // lives there, and without it the header would not be destroyed.
    DropHeader();
    if (m_zlib != nullptr) veskZlibStreamDestroy(m_zlib);
    m_zlib = nullptr;
    m_zlibEnded = false;
    m_afterEnd = 0;
    m_state = services.v2FullFiles ? uint8_t(kV2) : uint8_t(0);
    m_v2PrefixAbsent = false;
    m_result = veskSuccess;
    // A file without an eSpec is treated as block encoded; its header then has to come from the
    // caller or from the stream.
    m_type = info.espec ? veskESpecParseEncodingType(info.espec) : veskEncodingBlock;
    if (m_type == veskEncodingNone) {
        VESK_LOG_ERROR("Failed to prepare file streamer for key '%s' due to a bad eSpec: %s",
                       veskKeyText(info.encodingKey).text, info.espec);
        return veskInvalidParameter;
    }
    return veskSuccess;
}

veskResult veskContainerFileStreamer::Prepare(const veskStreamerServices& services, const veskFileInfo& info,
                                              const veskSpan& span, veskFileStreamerCompletion completion,
                                              const veskEncodingHeader* header, void* destination,
                                              uint32_t destinationSize, uint32_t flags,
                                              veskFileStreamerProgress progress, void* context,
                                              qelDynamicWriteHandle* handle) {
    // Reset comes first because it drops the old header and clears the offsets that the lines
    // below fill in.
    veskResult r =
        Reset(services, info, span, completion, destination, destinationSize, flags, progress, context, handle);
    if (r != veskSuccess) return r;
    // The header is borrowed and must outlive its use here. Since it is already known, the stream
    // is expected to go on at the first block, so the offset starts just past the header and
    // GetOffset reports that place. m_headerSize stays 0, as no header was gathered.
    if (header != nullptr) {
        m_header = header;
        m_endBlock = header->blockCount;
        m_encodedOffset = veskEncodingHeaderGetSize(header->blockCount, header->contentHashes != nullptr);
    }
    // A start other than 0 needs a block-encoded file and its header, since only the header tells
    // which blocks and which decoded range the span covers.
    if (span.offset != 0) {
        unsigned first = 0, end = 0;
        veskSpan raw{};
        if (!veskStreamerFindBlockSpan(m_type, header, span, first, end, raw)) {
            VESK_LOG_ERROR("Failed to prepare file streamer for a block encoded key '%s' due to an invalid block span. "
                           "Requested span: {%u, %u}",
                           veskKeyText(info.encodingKey).text, span.offset, span.size);
            return veskInvalidParameter;
        }
        m_blockIndex = first;
        m_endBlock = end;
        m_encodedOffset = span.offset;
        // Places in the destination are counted from m_raw.offset. If the first block's decoded
        // bytes begin at 4096, they go to byte 0 of the destination.
        m_decodedOffset = raw.offset;
        m_raw = raw;
    } else {
        // From offset 0 the raw span is the whole decoded file, even when span.size is smaller, so
        // a destination must have room for all of it.
        m_raw = {0, info.decodedSize};
        if (destination != nullptr && m_type == veskEncodingZLib) {
            m_zlib = veskZlibStreamCreate(&r);
            // Creation can fail without setting an error; the substitute keeps a caller from
            // seeing success while there is no stream to decode with.
            if (m_zlib == nullptr) return r != veskSuccess ? r : veskUnknownFailure;
        }
    }
    if (destination != nullptr && destinationSize < m_raw.size) {
        VESK_LOG_ERROR("Failed to prepare file streamer for key '%s' with the offset '%u'. The destination buffer of "
                       "size '%u' is smaller than the raw span size: '%u'",
                       veskKeyText(info.encodingKey).text, span.offset, destinationSize, m_raw.size);
        return veskInvalidParameter;
    }
    m_md5.Reset();
    // With a handle no space is reserved here. Without one the reservation is for the whole
    // encoded file, even if just a span of it is to come.
    if (handle != nullptr) return veskSuccess;
    return m_services.container->ReserveFile(info.encodingKey, info.encodedSize);
}

// A patch file has no destination, so nothing is decoded: its bytes are checked and stored over
// the whole encoded size.
veskResult veskContainerFileStreamer::PreparePatch(const veskStreamerServices& services, const veskFileInfo& info,
                                                   veskFileStreamerCompletion completion, uint32_t flags,
                                                   veskFileStreamerProgress progress, void* context,
                                                   qelDynamicWriteHandle* handle) {
    veskResult r =
        Reset(services, info, veskSpan{0, info.encodedSize}, completion, nullptr, 0, flags, progress, context, handle);
    if (r != veskSuccess) return r;
    m_raw = {0, info.decodedSize};
    // Set after Reset, which overwrites m_state. It sends files that are not block encoded down
    // the short path in OnData; block-encoded ones still go through BlockPath.
    m_state |= kPatch;
    m_md5.Reset();
    if (handle != nullptr) return veskSuccess;
    return m_services.container->ReserveFile(info.encodingKey, info.encodedSize);
}

// For a block-encoded file m_encodedOffset stands at the start of the held bytes, so they are
// added: 1000 with 200 held gives 1200. The full-file path has already counted what it gathers in
// m_block, and adding it again would count it twice.
uint32_t veskContainerFileStreamer::GetOffset() {
    return m_encodedOffset + (m_type == veskEncodingBlock ? m_block.Size() : 0);
}

// Copies all of the bytes or none. With a raw span of 100 bytes and 90 already written, a piece of
// 20 is refused and the rest of the file is discarded. The sums are in 64 bits, and the first test
// covers the case where the subtraction above wraps.
bool veskContainerFileStreamer::CopyOut(const unsigned char* data, uint32_t size) {
    // Never past the destination's raw span.
    const uint64_t at = uint64_t(m_decodedOffset) - m_raw.offset;
    if (m_decodedOffset < m_raw.offset || at + size > m_raw.size || at + size > m_destinationSize) {
        MergeDataError();
        m_state |= kDiscarding;
        return false;
    }
    std::memcpy(m_destination + at, data, size);
    m_decodedOffset += size;
    return true;
}

// Inflates one piece through a small stack buffer, going round until the input is used up or the
// zlib stream ends. The decoder keeps its state in m_zlib between calls, so pieces may be cut
// anywhere.
void veskContainerFileStreamer::ZlibStep(const unsigned char* data, uint32_t size) {
    unsigned char out[8192];
    const unsigned char* in = data;
    size_t left = size;
    while (left > 0 && !m_zlibEnded) {
        size_t produced = 0, consumed = 0;
        bool ended = false;
        const veskResult r = veskZlibStreamDecode(m_zlib, out, sizeof out, in, left, produced, consumed, &ended);
        // A step that takes nothing, gives nothing and does not end would repeat forever, so it
        // counts as bad data.
        if (r != veskSuccess || (produced == 0 && consumed == 0 && !ended) || !CopyOut(out, uint32_t(produced))) {
            MergeDataError();
            m_state |= kDiscarding;
            break;
        }
        in += consumed;
        left -= consumed;
        m_zlibEnded = ended;
    }
    // After the end only the 4-byte checksum of the zlib format may follow.
    if (left > 0 && m_zlibEnded && (m_state & kDiscarding) == 0) {
        // The count runs on across calls: 3 bytes after the end in one piece and 2 in the next
        // make 5, which is too many.
        m_afterEnd += uint32_t(left);
        if (m_afterEnd > 4) {
            MergeDataError();
            m_state |= kDiscarding;
        }
    }
    // The whole piece is counted even after a failure, so that Finish compares the true number of
    // bytes received.
    m_encodedOffset += size;
    // The last encoded byte is in, but the decoder may still hold output. It is run with no input
    // until it reports the end; a step that neither produces nor ends means the stream was cut
    // short. The input pointer is a mere placeholder, as its length is 0.
    if (m_encodedOffset >= m_info.encodedSize && !m_zlibEnded && (m_state & kDiscarding) == 0) {
        for (;;) {
            size_t produced = 0, consumed = 0;
            bool ended = false;
            const veskResult r = veskZlibStreamDecode(m_zlib, out, sizeof out, out, 0, produced, consumed, &ended);
            if (r != veskSuccess || !CopyOut(out, uint32_t(produced)) || (produced == 0 && !ended)) {
                MergeDataError();
                m_state |= kDiscarding;
                break;
            }
            if (ended) {
                m_zlibEnded = true;
                break;
            }
        }
    }
}

// The MD5 and the stored copy take in every byte as it came, frame and codec byte included; only
// the decoding below skips them.
void veskContainerFileStreamer::FullFile(const unsigned char* data, uint32_t size) {
    if (Verify()) m_md5.Data(data, size);
    const uint32_t at = m_encodedOffset;
    DoWrite(data, size, at);
    if (m_destination == nullptr) {
        m_encodedOffset += size;
        return;
    }
    if ((m_state & kV2) != 0 && (m_type == veskEncodingUncompressed || m_type == veskEncodingZLib)) {
        // The 8-byte frame and the codec byte are stored, not decoded; a file opening with 0x50 has none.
        if (m_encodedOffset == 0 && data[0] == 0x50) m_v2PrefixAbsent = true;
        // The prefix may be split between pieces. If 4 bytes come first, all are skipped and the
        // call ends; of the next 20, 5 more are skipped and 15 are decoded.
        if (!m_v2PrefixAbsent && m_encodedOffset < kV2Prefix) {
            const uint32_t skip = kV2Prefix - m_encodedOffset < size ? kV2Prefix - m_encodedOffset : size;
            m_encodedOffset += skip;
            data += skip;
            size -= skip;
            if (size == 0) return;
        }
    }
    if (m_type == veskEncodingUncompressed) {
        CopyOut(data, size);
        m_encodedOffset += size;
    } else if (m_type == veskEncodingZLib) {
        ZlibStep(data, size);
    } else {
        // Other encodings are not decoded as they stream in. The file is gathered in m_block and
        // FinishTask decodes it once the MD5 has been checked. The buffer stops at the encoded
        // size: with 90 of 100 bytes held, a piece of 20 adds 10.
        m_encodedOffset += size;
        const uint32_t room = m_info.encodedSize > m_block.Size() ? m_info.encodedSize - m_block.Size() : 0;
        Append(m_block, data, size < room ? size : room);
        if (m_block.Size() >= m_info.encodedSize) m_state |= kDecodePending;
    }
}

// Once the streamer is discarding, bytes are just counted, so that offsets and progress go on
// while nothing more is stored or decoded. Empty pieces return at once, which lets FullFile read
// data[0] without a check.
void veskContainerFileStreamer::OnData(const void* bytes, uint32_t size) {
    if (size == 0) return;
    const auto* data = static_cast<const unsigned char*>(bytes);
    if ((m_state & kDiscarding) != 0) {
        m_encodedOffset += size;
    } else if ((m_state & kPatch) != 0 && m_type != veskEncodingBlock) {
        if (Verify()) m_md5.Data(data, size);
        DoWrite(data, size, m_encodedOffset);
        m_encodedOffset += size;
    } else if (m_type == veskEncodingBlock) {
        BlockPath(data, size);
    } else {
        FullFile(data, size);
    }
    // consumed ends at the last byte dealt with; received also counts the bytes of a header or
    // block still being gathered. The last report therefore waits until the final block is
    // complete.
    const uint64_t consumed = uint64_t(m_encodedOffset) - m_span.offset;
    const uint64_t received = consumed + (m_type == veskEncodingBlock ? m_block.Size() : 0);
    SendProgress(received, m_span.size, consumed, m_span.size);
}

void veskContainerFileStreamer::BlockPath(const unsigned char* data, uint32_t size) {
    // With nothing to verify and nothing to decode, block limits don't matter, so the bytes are
    // stored as they come and no header is parsed.
    if (!Verify() && m_destination == nullptr) {
        DoWrite(data, size, m_encodedOffset);
        m_encodedOffset += size;
        return;
    }
    if (m_header == nullptr) {
        const uint32_t used = GatherHeader(data, size);
        // Without a header the whole piece has been used up, either held for later or discarded.
        if (m_header == nullptr || used >= size) return;
        data += used;
        size -= used;
    }
    BlockData(data, size);
}

// Gathers the header when its size is not known yet: it starts with the smallest possible one, and
// the parser tells how much more it needs. That size is kept in m_headerSize, so gathering goes on
// with the next piece. Returns how many bytes of this piece were used.
uint32_t veskContainerFileStreamer::GatherHeader(const unsigned char* data, uint32_t size) {
    const uint32_t minimal = veskEncodingHeaderGetSize(1, false);
    const uint32_t containerBytes = m_services.container->GetEKeyHashDataLength();
    const unsigned keySize = m_info.eKeySize < containerBytes ? m_info.eKeySize : containerBytes;
    uint32_t used = 0;
    for (;;) {
        const uint32_t need = m_headerSize > minimal ? m_headerSize : minimal;
        if (m_block.Size() < need) {
            // Takes no more than is missing. If 40 bytes are needed and 30 held, a piece of 100
            // gives 10 and the other 90 are left for BlockData.
            const uint32_t take = need - m_block.Size() < size - used ? need - m_block.Size() : size - used;
            Append(m_block, data + used, take);
            used += take;
            if (m_block.Size() < need) return used;
        }
        unsigned needed = 0;
        veskResult r = veskSuccess;
        veskEncodingHeader* header = veskEncodingHeaderCreate(m_info.encodingKey, static_cast<unsigned char>(keySize),
                                                              m_block.Data(), need, Verify(), needed, &r);
        if (header != nullptr) {
            const uint32_t headerBytes = header->HeaderSize();
            // The header is part of the stored file, so it is written first, and m_encodedOffset
            // then stands at the first block, where BlockData expects it.
            DoWrite(m_block.Data(), headerBytes, m_encodedOffset);
            m_encodedOffset += headerBytes;
            m_header = header;
            m_state |= kOwnsHeader;
            m_endBlock = header->blockCount;
            m_headerSize = headerBytes;
            // Bytes buffered past the header are block data.
            const uint32_t extra = m_block.Size() - headerBytes;
            if (extra != 0) {
                // BlockData gathers into m_block itself, so the surplus has to move out and
                // m_block has to be empty before the call.
                ocVector<unsigned char> rest(g_veskTemporaryMemoryAllocator);
                Append(rest, m_block.Data() + headerBytes, extra);
                m_block.Clear();
                BlockData(rest.Data(), extra);
            } else {
                m_block.Clear();
            }
            return used;
        }
        // A header larger than the file it heads is bad data.
        if (r == veskNotAvailable && needed > need && needed <= m_info.encodedSize) {
            // The size asked for must grow on each round; otherwise this loop would parse the same
            // bytes without end.
            m_headerSize = needed;
            continue;
        }
        m_state |= kDiscarding;
        // m_block already contains the bytes used from this piece, so only the unused rest of the
        // piece is added.
        m_encodedOffset += m_block.Size() + (size - used);
        m_block.Clear();
        MergeDataError();
        return size;
    }
}

// Without verification every block passes, and errors can then show up only in decoding.
bool veskContainerFileStreamer::GoodBlock(const unsigned char* bytes, uint32_t index) const {
    return !Verify() || veskVerifyHash(BlockHash(*m_header, index), 16, bytes, m_header->blocks[index].encodedSize);
}

// Decodes one block to its place in the destination. encodedOffset serves only to report the block
// as bad. A failure does not stop the stream: later blocks are independent and are still stored
// and decoded.
void veskContainerFileStreamer::DecodeBlock(const unsigned char* bytes, uint32_t index, uint32_t encodedOffset,
                                            uint32_t decodedOffset, unsigned char* scratch) {
    const veskEncodingHeader::BlockEntry& b = m_header->blocks[index];
    const uint64_t at = uint64_t(decodedOffset) - m_raw.offset;
    if (decodedOffset < m_raw.offset || at + b.decodedSize > m_raw.size || at + b.decodedSize > m_destinationSize) {
        MergeDataError();
        AddBad(encodedOffset, b.encodedSize);
        return;
    }
    // The decoder works in place (decryption): give it a copy, never the caller's bytes. It writes
    // straight into the destination, whose room was checked above.
    unsigned char* input = scratch;
    if (input == nullptr) {
        m_input.Resize(b.encodedSize, ocDefaultInit);
        std::memcpy(m_input.Data(), bytes, b.encodedSize);
        input = m_input.Data();
    }
    const veskResult r =
        veskBlockDecode(m_destination + at, b.decodedSize, input, b.encodedSize, index, BlockHash(*m_header, index), 16,
                        false, m_services.keyGetterFunc, m_services.keyGetterContext, false, m_services.scratchPool,
                        m_services.hardwareDecoder);
    if (r != veskSuccess) {
        Merge(r);
        AddBad(encodedOffset, b.encodedSize);
    }
}

// Stores the neighbouring blocks [first, end) with a single write, then decodes them one by one.
// data, offset and decoded all belong to block first. If the write fails the whole run is marked
// bad, but it is still decoded, as the bytes in memory passed their check.
void veskContainerFileStreamer::WriteRun(const unsigned char* data, uint32_t first, uint32_t end, uint32_t offset,
                                         uint32_t decoded) {
    if (first == end) return;
    uint32_t bytes = 0;
    for (uint32_t i = first; i < end; ++i) bytes += m_header->blocks[i].encodedSize;
    if (!DoWrite(data, bytes, offset)) AddBad(offset, bytes);
    if (m_destination == nullptr) return;
    for (uint32_t i = first; i < end; ++i) {
        DecodeBlock(data, i, offset, decoded, nullptr);
        data += m_header->blocks[i].encodedSize;
        offset += m_header->blocks[i].encodedSize;
        decoded += m_header->blocks[i].decodedSize;
    }
}

// Between calls m_block holds the beginning of block m_blockIndex, or nothing, and m_encodedOffset
// is where that block starts. The call completes the held block, then handles the whole blocks in
// this piece without copying them, and holds the tail. Bytes after the last wanted block are
// ignored.
void veskContainerFileStreamer::BlockData(const unsigned char* data, uint32_t size) {
    if (!m_block.Empty() && m_blockIndex < m_endBlock) {
        const veskEncodingHeader::BlockEntry& b = m_header->blocks[m_blockIndex];
        const uint32_t want = b.encodedSize - m_block.Size();
        const uint32_t take = want < size ? want : size;
        Append(m_block, data, take);
        data += take;
        size -= take;
        // Still incomplete: the piece is used up and no offset moves until the block is whole.
        if (m_block.Size() < b.encodedSize) return;
        if (GoodBlock(m_block.Data(), m_blockIndex)) {
            if (!DoWrite(m_block.Data(), b.encodedSize, m_encodedOffset))
                AddBad(m_encodedOffset, b.encodedSize);
            // The buffered copy is ours, already stored: the decoder may work on it in place.
            if (m_destination != nullptr)
                DecodeBlock(m_block.Data(), m_blockIndex, m_encodedOffset, m_decodedOffset, m_block.Data());
        } else {
            AddBad(m_encodedOffset, b.encodedSize);
            MergeDataError();
        }
        // The offsets move on for a bad block too, so the next one is read, stored and decoded at
        // its own place.
        m_block.Clear();
        m_encodedOffset += b.encodedSize;
        m_decodedOffset += b.decodedSize;
        ++m_blockIndex;
    }
    // A run collects good blocks that lie side by side so that they can be stored together. Take
    // blocks of 100, 200 and 50 bytes from offset 1000, the second one bad: 100 bytes are written
    // at 1000, {1100, 200} is marked bad, and a new run writes 50 bytes at 1300.
    const unsigned char* run = data;
    uint32_t runFirst = m_blockIndex, runOffset = m_encodedOffset, runDecoded = m_decodedOffset;
    while (size > 0 && m_blockIndex < m_endBlock) {
        const veskEncodingHeader::BlockEntry& b = m_header->blocks[m_blockIndex];
        if (size < b.encodedSize) {
            Append(m_block, data, size);
            size = 0;
            break;
        }
        if (!GoodBlock(data, m_blockIndex)) {
            // Stores the good blocks before the bad one. If the bad block opens the run, the run
            // is empty and nothing is written.
            WriteRun(run, runFirst, m_blockIndex, runOffset, runDecoded);
            AddBad(m_encodedOffset, b.encodedSize);
            MergeDataError();
            run = data + b.encodedSize;
            runFirst = m_blockIndex + 1;
            runOffset = m_encodedOffset + b.encodedSize;
            runDecoded = m_decodedOffset + b.decodedSize;
        }
        data += b.encodedSize;
        size -= b.encodedSize;
        m_encodedOffset += b.encodedSize;
        m_decodedOffset += b.decodedSize;
        ++m_blockIndex;
    }
    WriteRun(run, runFirst, m_blockIndex, runOffset, runDecoded);
}

// Settles what is bad. On the block path each block has been judged already, so only the part that
// never came is added; elsewhere there is one MD5 for the whole file, so any failure makes the
// whole span bad.
void veskContainerFileStreamer::Finish() {
    const uint32_t spanEnd = m_span.offset + m_span.size;
    const bool blockPath = m_type == veskEncodingBlock && (Verify() || m_destination != nullptr);
    if (blockPath) {
        if ((m_state & kDiscarding) != 0) {
            AddBad(m_span.offset, m_span.size);
        } else if (m_encodedOffset < spanEnd) {
            if (m_result == veskSuccess) m_result = veskTruncated;
            // A block received in part counts as missing, because m_encodedOffset still stands at
            // its start. For a span of 1000 bytes from 0 that stopped at 700, the bad span is
            // {700, 300}.
            AddBad(m_encodedOffset, spanEnd - m_encodedOffset);
        }
    } else {
        // This catches too many bytes as well as too few. An earlier failure is kept, as it says
        // more than the wrong length.
        if (m_encodedOffset != spanEnd && m_result == veskSuccess) m_result = veskTruncated;
        if (m_result != veskSuccess) {
            AddBad(m_span.offset, m_span.size);
        } else if (Verify()) {
            const uint32_t containerBytes = m_services.container->GetEKeyHashDataLength();
            const unsigned keySize = m_info.eKeySize < containerBytes ? m_info.eKeySize : containerBytes;
            ocHash128 digest;
            m_md5.Done(digest);
            // Compares as many bytes as both the file's key and the container's stored keys have.
            if (std::memcmp(digest.bytes, m_info.encodingKey.bytes, keySize) != 0) {
                MergeDataError();
                AddBad(m_span.offset, m_span.size);
            }
        }
    }
    // The task may start at once on another thread, so no member is touched after this line, and
    // the streamer must live until the completion has been called.
    m_services.taskScheduler->Add(&OnFinishTask, this, veskTaskPriorityNormal);
}

void veskContainerFileStreamer::OnFinishTask(void* context) {
    static_cast<veskContainerFileStreamer*>(context)->FinishTask();
}

// The order matters: decoding can still turn success into failure, and the container must learn
// the final result before the completion is told. The callback comes last, and no member is used
// after it.
void veskContainerFileStreamer::FinishTask() {
    if (m_result == veskSuccess && (m_state & kDecodePending) != 0) {
        // Decoding goes into a buffer of its own, so the caller's destination stays untouched if
        // it fails. Prepare has made sure that the destination holds decodedSize bytes.
        m_decode.Resize(m_info.decodedSize, ocDefaultInit);
        // A framed file of another type was gathered whole, frame included.
        const veskResult r =
            (m_state & kV2) != 0
                ? veskFileDecodeV2(m_decode.Data(), m_info.decodedSize, m_block.Data(), m_info.encodedSize, veskKey{},
                                   16, false, m_services.keyGetterFunc, m_services.keyGetterContext, false, false)
                : veskFileDecode(m_decode.Data(), m_info.decodedSize, m_block.Data(), m_info.encodedSize, veskKey{},
                                 m_info.espec, 16, false, m_services.keyGetterFunc, m_services.keyGetterContext, false);
        if (r != veskSuccess) {
            VESK_LOG_ERROR("Detected bad data for file '%s'", veskKeyText(m_info.contentKey).text);
            m_decode.Clear();
            // With the failure merged, the staged bytes are not marked ready below.
            Merge(r);
            AddBad(m_span.offset, m_span.size);
        } else {
            std::memcpy(m_destination, m_decode.Data(), m_info.decodedSize);
            m_decodedOffset = m_info.decodedSize;
        }
    }
    veskContainer* c = m_services.container;
    const bool fullFile = m_type != veskEncodingBlock;
    if (m_handle != nullptr) {
        // Bad data alone still completes the handle, because the good blocks are worth keeping;
        // the bad spans are then taken out. After any other failure the handle is not completed
        // here.
        if (m_result == veskSuccess || m_result == veskDataError) {
            Merge(c->CompleteFileHandle(*m_handle, m_span.offset, m_span.size));
            for (const veskSpan& s : m_bad) Merge(c->RemoveFileSpan(m_info.encodingKey, s.offset, s.size));
        }
    } else {
        // Staged full-file bytes count only when they proved to be the file.
        if (fullFile && m_result == veskSuccess)
            Merge(c->MarkContingentSpanReady(m_info.encodingKey, m_span.offset, m_span.size));
        // The outcome of the removal is ignored, so the completion still reports the bad data
        // itself. After other failures, such as a truncated stream, nothing is removed here.
        if (m_result == veskDataError)
            for (const veskSpan& s : m_bad) (void)c->RemoveFileSpan(m_info.encodingKey, s.offset, s.size);
    }
    CallCompletionCallback(m_result, ocSpan<const veskSpan>(m_bad.Data(), m_bad.Size()), m_badBytes);
}

// ----- memory streamer

veskResult veskMemoryFileStreamer::Prepare(const veskStreamerServices& services, const veskKey& key, uint32_t size,
                                           void* buffer, veskFileStreamerCompletion completion,
                                           veskFileStreamerProgress progress, void* context) {
    // The buffer must hold size bytes and stay valid until the last OnData call has returned.
    if (buffer == nullptr || size == 0) return veskInvalidParameter;
    m_services = services;
    m_key = key;
    m_size = size;
    m_buffer = static_cast<unsigned char*>(buffer);
    m_completion = completion;
    m_progress = progress;
    m_context = context;
    m_lastProgressNs = 0;
    m_md5.Reset();
    m_received = 0;
    m_result = veskSuccess;
    return veskSuccess;
}

// Bytes beyond the announced size are neither copied nor hashed: with 90 of 100 received, a piece
// of 20 adds 10.
void veskMemoryFileStreamer::OnData(const void* data, uint32_t size) {
    const uint32_t room = m_size - m_received;
    const uint32_t take = size < room ? size : room;
    m_md5.Data(data, take);
    std::memcpy(m_buffer + m_received, data, take);
    m_received += take;
    SendProgress(m_received, m_size, m_received, m_size);
}

// Here the key is the MD5 of the whole content, and all 16 bytes must match. A short file is
// reported as truncated without a look at the hash.
void veskMemoryFileStreamer::Finish() {
    if (m_received == m_size) {
        ocHash128 digest;
        m_md5.Done(digest);
        if (std::memcmp(digest.bytes, m_key.bytes, 16) != 0) m_result = veskDataError;
    } else {
        m_result = veskTruncated;
    }
    m_services.taskScheduler->Add(&OnFinishTask, this, veskTaskPriorityNormal);
}

void veskMemoryFileStreamer::OnFinishTask(void* context) {
    auto* self = static_cast<veskMemoryFileStreamer*>(context);
    if (self->m_result == veskSuccess) {
        self->CallCompletionCallback(veskSuccess, ocSpan<const veskSpan>(), 0);
        return;
    }
    // One hash covers the whole file, so a failure can't be narrowed down and all of it is
    // reported. The span is a local that lives just as long as the call.
    const veskSpan whole{0, self->m_size};
    self->CallCompletionCallback(self->m_result, ocSpan<const veskSpan>(&whole, 1), self->m_size);
}

// ----- facade

void veskFileStreamerStorage::Cleanup() {
    // The streamer was built inside m_storage, so its destructor is called by hand and no memory
    // is freed. The null pointer makes a second call do nothing.
    if (m_active != nullptr) m_active->~veskFileStreamerBase();
    m_active = nullptr;
}

// Ends the previous streamer before building in the same bytes, so a pointer taken from Get
// earlier is no longer valid. This must not happen while a finishing task of the old streamer is
// still to run.
void veskFileStreamerStorage::Initialize(Type type) {
    Cleanup();
    m_type = type;
    if (type == kContainer)
        m_active = new (m_storage) veskContainerFileStreamer();
    else if (type == kMemory)
        m_active = new (m_storage) veskMemoryFileStreamer();
    else if (type == kLooseFile)
        m_active = new (m_storage) veskLooseFileStreamer();
}

veskResult veskFileStreamerStorage::PrepareForLooseFile(const veskStreamerServices& services,
                                                        veskLooseFileStorage* storage, const veskLooseFile* file,
                                                        const veskSpan& span, veskFileStreamerCompletion completion,
                                                        veskFileStreamerProgress progress, void* context,
                                                        const veskEncodingHeader* header, bool writeHeader) {
    // Building the streamer first is what makes the cast below valid. It stays active even if its
    // Prepare fails.
    Initialize(kLooseFile);
    return static_cast<veskLooseFileStreamer*>(m_active)->Prepare(services, storage, file, span, completion, progress,
                                                                  context, header, writeHeader);
}

veskResult veskFileStreamerStorage::PrepareForContainerFile(const veskStreamerServices& services,
                                                            const veskFileInfo& info, const veskSpan& span,
                                                            veskFileStreamerCompletion completion,
                                                            const veskEncodingHeader* header, void* destination,
                                                            uint32_t destinationSize, uint32_t flags,
                                                            veskFileStreamerProgress progress, void* context,
                                                            qelDynamicWriteHandle* handle) {
    Initialize(kContainer);
    return static_cast<veskContainerFileStreamer*>(m_active)->Prepare(
        services, info, span, completion, header, destination, destinationSize, flags, progress, context, handle);
}

veskResult veskFileStreamerStorage::PrepareForPatchFile(const veskStreamerServices& services, const veskFileInfo& info,
                                                        veskFileStreamerCompletion completion, uint32_t flags,
                                                        veskFileStreamerProgress progress, void* context,
                                                        qelDynamicWriteHandle* handle) {
    // Patch files share the container streamer, so GetType reports kContainer for them as well.
    Initialize(kContainer);
    return static_cast<veskContainerFileStreamer*>(m_active)->PreparePatch(services, info, completion, flags, progress,
                                                                           context, handle);
}

veskResult veskFileStreamerStorage::PrepareForMemoryFile(const veskStreamerServices& services, const veskKey& key,
                                                         uint32_t size, void* buffer,
                                                         veskFileStreamerCompletion completion,
                                                         veskFileStreamerProgress progress, void* context) {
    Initialize(kMemory);
    return static_cast<veskMemoryFileStreamer*>(m_active)->Prepare(services, key, size, buffer, completion, progress,
                                                                   context);
}
