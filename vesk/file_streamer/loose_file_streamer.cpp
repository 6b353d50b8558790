/*
 * Decodes one loose file's encoded bytes as they arrive and writes the result to disk. After
 * Prepare, in-order bytes enter through OnData and go by Consume to the block path or the
 * full-file path, while OnDataAt also takes block-file pieces that lie ahead, kept as runs until
 * the stream or another run meets them. The stream, the flush and the header write each hold one
 * count in m_ends, and whichever gives up the last one runs Complete. Complete judges the result,
 * and a task then reports it with the byte ranges to fetch again.
 */
#include <vesk/encoding_header.h>
#include "algorithm/span_merger.h"
#include "codec/codec.h"
#include "codec/codec_stream.h"
#include "codec/decoding.h"
#include "codec/frame.h"
#include "common/log.h"
#include "common/task.h"
#include "file_streamer/file_streamer.h"
#include "loose_file/loose_file_storage.h"
#include "version/feature.h"

#include <algorithm>
#include <cstring>

namespace {
// The data must not point into v itself, because the resize may move the storage before the copy.
void Append(ocVector<unsigned char>& v, const unsigned char* data, uint32_t size) {
    if (size == 0) return;  // an empty vector's data may be null
    const uint32_t at = v.Size();
    // Adding in 64 bits keeps the new size from wrapping before Resize sees it.
    v.Resize(uint64_t(at) + size, ocDefaultInit);
    std::memcpy(v.Data() + at, data, size);
}

// Replaces the vector to give its memory back. Clear is used where the buffer will soon be filled
// again and its room is worth keeping.
void FreeVector(ocVector<unsigned char>& v) {
    v = ocVector<unsigned char>(g_veskTemporaryMemoryAllocator);
}

// Puts a block's 16 hash bytes into the key form veskBlockDecode takes; callers pass 16 as the key
// size with it. The index must be below blockCount.
veskKey BlockHash(const veskEncodingHeader& h, uint32_t index) {
    veskKey k;
    std::memcpy(k.bytes, h.blocks[index].hash, 16);
    return k;
}
}  // namespace

// The flush and header-write callbacks hold a bare pointer to this object, so it has to outlive
// both.
veskLooseFileStreamer::~veskLooseFileStreamer() { Cleanup(); }

// A header parsed by GatherHeader belongs to the streamer, while one passed to Prepare is borrowed
// and merely forgotten here.
void veskLooseFileStreamer::DropHeader() {
    if (m_ownsHeader != 0) veskEncodingHeaderDestroy(m_header);
    m_header = nullptr;
    m_ownsHeader = 0;
}

// Gives the header away without destroying it. If the streamer had parsed it, the caller now has
// to destroy it. A borrowed header comes back the same way, so the caller must know which one it
// has.
const veskEncodingHeader* veskLooseFileStreamer::ReleaseEHeader() {
    const veskEncodingHeader* h = m_header;
    m_header = nullptr;
    m_ownsHeader = 0;
    return h;
}

// Brings the object back to the state Prepare builds on, so one streamer can serve several files
// in turn.
void veskLooseFileStreamer::Cleanup() {
    DropHeader();
    if (m_zlib != nullptr) veskZlibStreamDestroy(m_zlib);
    m_zlib = nullptr;
    m_handle.Close();
    m_input.Clear();
    m_decode.Clear();
    m_rawHeader.Clear();
    m_bad.Clear();
    m_encodedOffset = m_writePosition = m_written = m_headerSize = m_blockIndex = m_endBlock = 0;
    m_result = veskSuccess;
    m_discarding = m_handleClosed = m_zlibEnded = false;
    m_afterEnd = 0;
    m_md5.Reset();
    m_flushing = false;
    // The initial count stands for the stream itself and is given up in Finish. Until then no
    // flush or header write can trigger Complete.
    m_ends.store(1, std::memory_order_relaxed);
    m_flushResult = veskSuccess;
    m_headerResult = veskSuccess;
    DropRuns();
    // LocateRun rebuilds these tables only when their size does not fit the block count. Left
    // over, they would be taken for those of another file with as many blocks.
    m_blockStarts.Clear();
    m_decodedStarts.Clear();
    m_received = 0;
    m_heldAhead = 0;
}

// Keeps the most telling result. The first failure stays unless a graver one arrives:
// veskTruncated gives way to veskDataError, and that to veskDiskFull.
void veskLooseFileStreamer::Merge(veskResult r) {
    if (r == veskSuccess) return;
    if (m_result == veskSuccess) {
        m_result = r;
        return;
    }
    // The list runs from gravest to least grave, and the first entry matching either the old or
    // the new result wins.
    for (veskResult severe : {veskInPageError, veskNeedsRepair, veskDiskFull, veskMissingEncryptionKey, veskDataError})
        if (m_result == severe || r == severe) {
            m_result = severe;
            return;
        }
    // Reached when neither result is in the list, so a critical failure replaces just the lesser
    // ones.
    if (r == veskCriticalFailure) m_result = r;
}

// For failures that make further work pointless: later bytes are counted but no longer decoded or
// written. A single bad block uses Merge instead, so the stream goes on.
void veskLooseFileStreamer::Fail(veskResult r) {
    Merge(r);
    m_discarding = true;
}

// A data error replaces any earlier result except the four named here, which Merge also ranks
// above it.
void veskLooseFileStreamer::FailData() {
    if (m_result != veskDiskFull && m_result != veskNeedsRepair && m_result != veskMissingEncryptionKey &&
        m_result != veskInPageError)
        m_result = veskDataError;
    m_discarding = true;
}

// Offsets are those of the encoded file. Entries may come in any order, as OnFinishTask merges
// them before they are reported.
void veskLooseFileStreamer::AddBad(uint32_t offset, uint32_t size) {
    if (size != 0) m_bad.PushBack(veskSpan{offset, size});
}

// Sets up one span of one file. The null checks come before Cleanup, so a call refused by them
// leaves the earlier state alone. The file, storage and any header passed in are kept as pointers
// and must stay valid until completion.
veskResult veskLooseFileStreamer::Prepare(const veskStreamerServices& services, veskLooseFileStorage* storage,
                                          const veskLooseFile* file, const veskSpan& span,
                                          veskFileStreamerCompletion completion, veskFileStreamerProgress progress,
                                          void* context, const veskEncodingHeader* header, bool writeHeader) {
    if (storage == nullptr || completion == nullptr || file == nullptr) return veskInvalidParameter;
    Cleanup();
    m_services = services;
    m_storage = storage;
    m_file = file;
    m_span = span;
    m_completion = completion;
    m_progress = progress;
    m_context = context;
    m_lastProgressNs = 0;
    m_v2 = services.v2FullFiles;
    m_writeHeader = writeHeader;
    const veskFileInfo& info = file->file;
    // Without an e-spec the file is taken as block encoded, whose header can be read from the
    // stream itself.
    m_type = info.espec ? veskESpecParseEncodingType(info.espec) : veskEncodingBlock;
    if (m_type == veskEncodingNone) {
        VESK_LOG_ERROR("Failed to prepare loose file streamer for file '%s' due to a bad eSpec: %s",
                       veskKeyText(info.contentKey).text, info.espec);
        return veskInvalidParameter;
    }
    // The header is borrowed: Cleanup left m_ownsHeader at 0. The stream then starts behind the
    // header instead of gathering one.
    if (header != nullptr) {
        m_header = header;
        m_headerSize = header->HeaderSize();
        m_encodedOffset = m_headerSize;
        m_endBlock = header->blockCount;
        if (span.offset < m_headerSize && span.offset != 0) return veskInvalidParameter;
    }
    if (span.offset != 0 && RecordsRuns()) {
        // A plain stream resumed: its bytes are the file's own at the same offsets.
        if (span.offset > info.decodedSize || span.size > info.decodedSize - span.offset) return veskInvalidParameter;
        m_encodedOffset = span.offset;
        m_writePosition = span.offset;
        m_raw = span;
    } else if (span.offset != 0) {
        // A resumed block stream needs its span turned into a block range and a decoded range.
        // With a 100-byte header and blocks of 50 and 70 encoded, 200 and 300 decoded bytes, the
        // span {150, 70} stands for block 1 alone, written from decoded offset 200.
        unsigned first = 0, end = 0;
        veskSpan raw{};
        if (!veskStreamerFindBlockSpan(m_type, header, span, first, end, raw)) {
            VESK_LOG_ERROR("Failed to prepare loose file streamer for block encoded file '%s' due to an invalid block "
                           "span. Requested span: {%u, %u}",
                           veskKeyText(info.encodingKey).text, span.offset, span.size);
            return veskInvalidParameter;
        }
        m_blockIndex = first;
        m_endBlock = end;
        m_encodedOffset = span.offset;
        m_writePosition = raw.offset;
        m_raw = raw;
    } else {
        m_raw = {0, info.decodedSize};
    }
    // Any other encoding goes through WholeFile, which holds the complete encoded and decoded file
    // in memory.
    if (m_type != veskEncodingUncompressed && m_type != veskEncodingZLib && m_type != veskEncodingBlock)
        VESK_LOG_WARNING("Inefficient loose file encoding '%s', memory usage will increase for file '%s'.", info.espec,
                         veskKeyText(info.contentKey).text);
    if (m_type == veskEncodingZLib) {
        veskResult r = veskSuccess;
        m_zlib = veskZlibStreamCreate(&r);
        if (m_zlib == nullptr) {
            // A null stream with no reason given must not be returned as success.
            if (r == veskSuccess) r = veskUnknownFailure;
            VESK_LOG_ERROR("Failed to initialize decoding stream for loose file '%s'. Error (%u): %s", file->path,
                           unsigned(r), veskResultToString(r));
            return r;
        }
    }
    return veskSuccess;
}

// A plain stream (bytes as they are, no block table) of the file itself (a variant's, written
// without its header, is another file's): its runs are recorded as they reach the disk, as a block
// file's are, so that a stop keeps them. Nothing checks them on the way; the file is read against
// its content key before it counts as installed.
bool veskLooseFileStreamer::RecordsRuns() const {
    const veskFileInfo& info = m_file->file;
    // Equal sizes make a stored offset the same as a file offset, which the resume in Prepare and
    // the recorded spans depend on.
    return m_type == veskEncodingUncompressed && !m_v2 && m_writeHeader && info.encodedSize == info.decodedSize;
}

// Opens the file at the first write instead of in Prepare. On failure the stream is already set to
// discard, so callers just stop.
bool veskLooseFileStreamer::OpenHandle() {
    if (m_handle.Get() != nullptr) return true;
    const bool fullFile = m_type != veskEncodingBlock;
    const bool runs = RecordsRuns();
    // A full file that does not record runs is opened as unrecorded, because its bytes count only
    // after the check in Complete.
    const veskResult r = m_storage->OpenFile(
        m_handle, m_file, fullFile && !runs ? veskLooseFileHandleUnrecorded : veskLooseFileHandleNone);
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to open loose file handle to '%s'. Error (%u): %s", m_file->path, unsigned(r),
                       veskResultToString(r));
        Fail(r);
        return false;
    }
    // A full file is recorded only once its MD5 matched: until then its old record goes. A resumed
    // plain stream keeps the record of what came before it.
    if (fullFile && !(runs && m_span.offset != 0))
        Merge(m_storage->UpdateResidency(m_file->storageKey, veskSpan{0, m_file->file.decodedSize}, false));
    return true;
}

// Writes at the stream's own position and moves it on. Runs write through WriteAt, which leaves
// that position alone.
void veskLooseFileStreamer::WriteData(const unsigned char* data, uint32_t size) {
    if (size == 0 || m_discarding) return;
    const uint32_t decoded = m_file->file.decodedSize;
    // Nothing goes past the file's decoded size, nor after the handle closed.
    if (m_handleClosed || m_writePosition > decoded || size > decoded - m_writePosition) {
        FailData();
        return;
    }
    if (!OpenHandle()) return;
    Advance(size, m_handle.Get()->Write(data, m_writePosition, size));
}

// Picks where a block is decoded: the handle's own write buffer, with lent set, or m_decode. Lent
// space must be committed only after the decode succeeded. The caller has already checked that
// size fits in the file.
unsigned char* veskLooseFileStreamer::DecodeTarget(uint32_t size, bool& lent) {
    lent = false;
    if (!m_discarding && !m_handleClosed && OpenHandle()) {
        if (unsigned char* room = m_handle.Get()->WriteSpace(m_writePosition, size)) {
            lent = true;
            return room;
        }
    }
    // Also taken when the file cannot be opened, so the caller still gets a buffer to decode into.
    if (m_decode.Size() < size) m_decode.Resize(size, ocDefaultInit);
    return m_decode.Data();
}

// Moves the stream past size bytes, even after a failed write, and starts the flush once the
// position reaches the decoded size.
void veskLooseFileStreamer::Advance(uint32_t size, veskResult written) {
    const uint32_t decoded = m_file->file.decodedSize;
    if (written != veskSuccess) Fail(written);
    m_writePosition += size;
    m_written += size;
    if (m_writePosition == decoded) {
        // The file is whole: nothing more is written, and its last writes end without a wait here.
        m_handleClosed = true;
        // m_handleClosed is set beforehand, so WriteData, DecodeTarget and WriteAt keep off a
        // handle that OnFlushedTask may be closing on another thread.
        StartFlush();
    }
}

// Needs an open handle. The flags set by its callers and here keep the flush from being started
// twice.
void veskLooseFileStreamer::StartFlush() {
    m_flushing = true;
    // Counted before the call, because the callback may run before FlushAsync returns, and the
    // count could then reach zero too early.
    m_ends.fetch_add(1, std::memory_order_relaxed);
    m_handle.Get()->FlushAsync(&OnFlushed, this);
}

void veskLooseFileStreamer::OnFlushed(void* context) {
    // Maybe on a write's own thread: the rest runs as a task.
    auto* self = static_cast<veskLooseFileStreamer*>(context);
    self->m_services.taskScheduler->Add(&OnFlushedTask, self, veskTaskPriorityNormal);
}

void veskLooseFileStreamer::OnFlushedTask(void* context) {
    auto* self = static_cast<veskLooseFileStreamer*>(context);
    // Every write has ended: collecting their results does not wait. The stream may still be
    // receiving (bytes past the end), so the result is merged only once both ends are in.
    self->m_flushResult = self->m_handle.Get()->Flush();
    // Closed before the count drops, since Complete may run on another thread right after that.
    self->m_handle.Close();
    // fetch_sub returns the old value, so 1 means this was the last end. The acquire-release order
    // lets the thread that runs Complete see the m_flushResult stored here.
    if (self->m_ends.fetch_sub(1, std::memory_order_acq_rel) == 1) self->Complete();
}

// For a caller that lets its bytes be overwritten: encrypted blocks may then be decrypted in the
// caller's buffer without a copy. The permission lasts for this call.
void veskLooseFileStreamer::OnOwnedData(void* bytes, uint32_t size) {
    m_owned = true;
    OnData(bytes, size);
    m_owned = false;
}

// The bytes must follow directly on those the stream has had. Runs are joined afterwards, as the
// stream may just have reached the start of one.
void veskLooseFileStreamer::OnData(const void* bytes, uint32_t size) {
    if (size == 0) return;
    m_received += size;
    Consume(static_cast<const unsigned char*>(bytes), size);
    if (!m_runs.Empty()) JoinRuns();
    // More bytes than the span may arrive, so the reported count is capped at its size.
    SendProgress(m_received < m_span.size ? m_received : m_span.size, m_span.size, m_written, m_raw.size);
}

void veskLooseFileStreamer::Consume(const unsigned char* data, uint32_t size) {
    if (m_type == veskEncodingBlock) {
        if (m_discarding) {
            // Still counted, because the offset has to follow the stream even when its bytes are
            // dropped.
            m_encodedOffset += size;
        } else if (m_header != nullptr) {
            BlockData(data, size);
        } else {
            // One piece may hold the end of the header and the first blocks. If the header takes
            // 120 bytes of a 500-byte piece, the other 380 go on as block data.
            const uint32_t used = GatherHeader(data, size);
            if (m_header != nullptr && used < size) BlockData(data + used, size - used);
        }
    } else {
        FullFile(data, size);
    }
}

// Takes a piece by its place in the encoded file. Only block files can be decoded out of order;
// for other encodings the piece is treated as the next one.
void veskLooseFileStreamer::OnDataAt(uint32_t at, const void* bytes, uint32_t size) {
    const auto* data = static_cast<const unsigned char*>(bytes);
    const uint32_t offset = GetOffset();
    if (m_type != veskEncodingBlock || at == offset) return OnData(data, size);
    if (size == 0) return;
    if (at < offset) {
        // Bytes the stream has had already: only what lies past it is new.
        const uint32_t seen = offset - at;
        // With the stream at 1000, a piece of 300 bytes at 900 has 100 old bytes and passes on
        // 200. One that ends at or before 1000 brings nothing new.
        if (seen >= size) return;
        m_received += seen;
        return OnData(data + seen, size - seen);
    }
    m_received += size;
    // A piece that continues an earlier one extends its run; otherwise a new run begins below.
    Run* run = RunEndingAt(at);
    if (m_header == nullptr) {
        // Until the header tells where the blocks are, bytes ahead are held: up to a bound, past
        // which they are dropped (their blocks are fetched again) rather than held in memory.
        if (m_heldAhead + size > kMaxHeldAhead) return;
        m_heldAhead += size;
    }
    if (run == nullptr) {
        run = g_veskTemporaryMemoryAllocator.New<Run>();
        if (run == nullptr) _ocOutOfMemory(sizeof(Run));
        // A new run is empty: start stays where it is, while next moves on with each byte taken.
        run->start = run->next = at;
        m_runs.EmplaceBack(run);
    }
    RunData(*run, data, size);
    JoinRuns();
    SendProgress(m_received < m_span.size ? m_received : m_span.size, m_span.size, m_written, m_raw.size);
}

// A run's next is the offset just past its last byte, so a match means the bytes at that offset
// continue it.
veskLooseFileStreamer::Run* veskLooseFileStreamer::RunEndingAt(uint32_t at) {
    for (Run* run : m_runs)
        if (run->next == at) return run;
    return nullptr;
}

// Finds the first block that begins inside or after a run. With a 100-byte header and blocks of
// 50, 70 and 30 bytes the starts are 100, 150, 220 and 250. A run from 160 then gets block 2 at
// 220, and its first 60 bytes are the lead that ends block 1. Returns false until the header is
// known.
bool veskLooseFileStreamer::LocateRun(Run& run) {
    if (m_header == nullptr) return false;
    const uint32_t count = m_header->blockCount;
    // The tables have one entry more than there are blocks: the last holds the end of all blocks.
    if (m_blockStarts.Size() != count + 1) {
        m_blockStarts.Resize(count + 1, ocDefaultInit);
        m_decodedStarts.Resize(count + 1, ocDefaultInit);
        uint64_t encoded = m_headerSize, decoded = 0;
        for (uint32_t i = 0; i <= count; ++i) {
            // Summed in 64 bits and capped, so the table never decreases, which the binary search
            // requires.
            m_blockStarts[i] = uint32_t(std::min<uint64_t>(encoded, UINT32_MAX));
            m_decodedStarts[i] = uint32_t(std::min<uint64_t>(decoded, UINT32_MAX));
            if (i == count) break;
            encoded += m_header->blocks[i].encodedSize;
            decoded += m_header->blocks[i].decodedSize;
        }
    }
    // The first block that starts at or after the run's start; the bytes before it end the one
    // before.
    const uint32_t* starts = m_blockStarts.Data();
    const uint32_t first = uint32_t(std::lower_bound(starts, starts + count + 1, run.start) - starts);
    if (first > count) {
        // Past the blocks: nothing of it is decoded.
        run.block = count;
        run.blockStart = run.start;
    } else {
        run.block = first;
        run.blockStart = starts[first];
    }
    // firstStart stays fixed while blockStart moves on, and the distance between them is what the
    // run has worked through.
    run.firstStart = run.blockStart;
    run.lead = run.blockStart - run.start;
    run.located = true;
    return true;
}

// Feeds bytes to a run. They are held while the blocks are unknown; afterwards the lead is put
// aside for whoever has the start of that block, and the rest is gathered into blocks and placed
// one by one.
void veskLooseFileStreamer::RunData(Run& run, const unsigned char* data, uint32_t size) {
    // Moves on for dropped bytes too, so that the next piece still finds this run.
    run.next += size;
    if (!run.located && !LocateRun(run)) {
        Append(run.held, data, size);
        return;
    }
    while (size > 0 && !m_discarding) {
        if (run.held.Size() < run.lead) {
            const uint32_t want = run.lead - run.held.Size();
            const uint32_t take = want < size ? want : size;
            Append(run.held, data, take);
            data += take;
            size -= take;
            continue;
        }
        // What lies past the blocks is the stream's to judge when it gets there.
        if (run.block >= m_endBlock) return;
        const uint32_t blockSize = m_header->blocks[run.block].encodedSize;
        // The input is emptied after each complete block, so it is shorter than blockSize here and
        // the difference cannot wrap.
        const uint32_t want = blockSize - run.input.Size();
        const uint32_t take = want < size ? want : size;
        Append(run.input, data, take);
        data += take;
        size -= take;
        if (run.input.Size() < blockSize) return;
        // A bad block is recorded by PlaceBlock and the run goes on, as the next block does not
        // depend on it.
        PlaceBlock(run.block, run.blockStart, run.input.Data());
        run.input.Clear();
        run.blockStart += blockSize;
        ++run.block;
    }
}

// Decodes and checks one block away from the stream, then writes it at its own decoded offset. The
// block buffer may be changed by decryption, so it must be the run's copy. The stream's position
// is not touched.
void veskLooseFileStreamer::PlaceBlock(uint32_t index, uint32_t encodedOffset, unsigned char* block) {
    const veskEncodingHeader::BlockEntry& b = m_header->blocks[index];
    const uint32_t decoded = m_file->file.decodedSize;
    const uint32_t at = m_decodedStarts[index];
    veskResult r = veskDataError;
    // Testing at first keeps the subtraction from wrapping. A block that does not fit skips
    // decoding and keeps the data error set above.
    if (at <= decoded && b.decodedSize <= decoded - at) {
        if (m_decode.Size() < b.decodedSize) m_decode.Resize(b.decodedSize, ocDefaultInit);
        r = veskBlockDecode(m_decode.Data(), b.decodedSize, block, b.encodedSize, index, BlockHash(*m_header, index),
                            16, false, m_services.keyGetterFunc, m_services.keyGetterContext, true,
                            m_services.scratchPool, m_services.hardwareDecoder);
    }
    if (r == veskSuccess) return WriteAt(m_decode.Data(), at, b.decodedSize);
    VESK_LOG_ERROR("Detected bad block at index %u for loose file '%s'", index,
                   veskKeyText(m_file->file.contentKey).text);
    // Merged without discarding: this block is fetched again while the others stay usable.
    Merge(r);
    AddBad(encodedOffset, b.encodedSize);
}

// Writes ahead of the stream. Since m_writePosition does not move, this never starts the flush;
// TakeOver, Advance or Finish does that later.
void veskLooseFileStreamer::WriteAt(const unsigned char* data, uint32_t position, uint32_t size) {
    if (size == 0 || m_discarding || m_handleClosed || !OpenHandle()) return;
    const veskResult r = m_handle.Get()->Write(data, position, size);
    if (r != veskSuccess) Fail(r);
    m_written += size;
}

// Repeats until a pass changes nothing, because each join moves the stream or lengthens a run and
// may make another join possible. Every join leaves the inner loop, as DropRun changes the order
// of the list.
void veskLooseFileStreamer::JoinRuns() {
    for (bool joined = true; joined;) {
        joined = false;
        // A run whose place the header now tells starts decoding what it held.
        if (m_header != nullptr) {
            m_heldAhead = 0;
            for (Run* run : m_runs) {
                if (run->located) continue;
                // The held bytes are moved out and fed in again as new, so next goes back to start
                // first; otherwise RunData would count them twice.
                ocVector<unsigned char> held(std::move(run->held));
                run->held = ocVector<unsigned char>(g_veskTemporaryMemoryAllocator);
                run->next = run->start;
                RunData(*run, held.Data(), held.Size());
            }
        }
        const uint32_t offset = GetOffset();
        for (uint32_t i = 0; i < m_runs.Size(); ++i) {
            Run& run = *m_runs[i];
            if (run.start < offset) {
                // Passed by the stream: bytes it had twice.
                DropRun(i);
                joined = true;
                break;
            }
            if (run.start == offset) {
                // Must come before the run is dropped, as its buffers are still read here.
                TakeOver(run);
                DropRun(i);
                joined = true;
                break;
            }
            // Both runs have to be located, since joining them compares block positions. A run
            // ending at 800 and one starting at 800 become one.
            Run* before = RunEndingAt(run.start);
            if (before != nullptr && before != &run && before->located && run.located) {
                AbsorbRun(*before, run);
                DropRun(i);
                joined = true;
                break;
            }
        }
    }
}

// Hands a run that the stream has reached over to it. The lead completes the block the stream was
// gathering; if the stream then stands exactly at the run's first block, it jumps past everything
// the run has decoded.
void veskLooseFileStreamer::TakeOver(Run& run) {
    if (!run.located) {
        // Held while the header was not known: plain stream bytes.
        if (!run.held.Empty()) Consume(run.held.Data(), run.held.Size());
        return;
    }
    if (!run.held.Empty()) Consume(run.held.Data(), run.held.Size());
    if (m_discarding || m_header == nullptr || GetOffset() != run.firstStart || !m_input.Empty()) {
        // The stream did not end where the run's blocks begin (a bad header, or data past the
        // stream's blocks): what the run wrote stays written, the rest of its bytes are lost.
        return;
    }
    // The run's blocks are decoded and written: the stream goes on from where it is.
    m_blockIndex = run.block;
    // The position of the block the run was gathering; the bytes it already has follow in m_input.
    m_encodedOffset = run.blockStart;
    m_input.Clear();
    Append(m_input, run.input.Data(), run.input.Size());
    // The write position skips what the run wrote, to the decoded start of the next block.
    m_writePosition = m_decodedStarts[run.block];
    // The run may have written the end of the file, in which case Advance will not see it, so the
    // flush is started here.
    if (m_writePosition == m_file->file.decodedSize && !m_handleClosed && m_handle.Get() != nullptr) {
        m_handleClosed = true;
        StartFlush();
    }
}

void veskLooseFileStreamer::AbsorbRun(Run& into, Run& run) {
    // The block that ends in the run's lead began in into's input: with it, into reaches the run's
    // first block and goes on as the run.
    RunData(into, run.held.Data(), run.held.Size());
    // If the two do not meet at a block boundary, into keeps its own place and takes over nothing
    // more.
    if (into.blockStart != run.firstStart || !into.input.Empty()) return;
    // into keeps its own firstStart, so the stretch it stands for now covers both runs.
    into.block = run.block;
    into.blockStart = run.blockStart;
    into.input.Clear();
    Append(into.input, run.input.Data(), run.input.Size());
    into.next = run.next;
}

// Fills the gap with the last run, so indices and order change; a loop over m_runs must not go on
// after it.
void veskLooseFileStreamer::DropRun(uint32_t index) {
    g_veskTemporaryMemoryAllocator.Delete(m_runs[index]);
    m_runs[index] = m_runs.Back();
    m_runs.PopBack();
}

void veskLooseFileStreamer::DropRuns() {
    for (Run* run : m_runs) g_veskTemporaryMemoryAllocator.Delete(run);
    m_runs.Clear();
}

// Reports the gaps between decoded stretches. From 100 to 1000 with runs done over 300 to 500 and
// 600 to 700, the bad ranges are 100 to 300, 500 to 600 and 700 to 1000. Blocks that failed inside
// a run were added by PlaceBlock.
void veskLooseFileStreamer::AddUncoveredBad(uint32_t from, uint32_t end) {
    // The blocks the runs decoded are not bad: every other byte from the stream's end is.
    ocVector<veskSpan> done(g_veskTemporaryMemoryAllocator);
    for (const Run* run : m_runs)
        if (run->located && run->blockStart > run->firstStart)
            done.EmplaceBack(veskSpan{run->firstStart, run->blockStart - run->firstStart});
    // The sweep below goes from left to right and needs the stretches in order of offset.
    std::sort(done.begin(), done.end(), [](const veskSpan& a, const veskSpan& b) { return a.offset < b.offset; });
    for (const veskSpan& d : done) {
        if (d.offset >= end) break;
        if (d.offset > from) AddBad(from, d.offset - from);
        // Moves forward only, so overlapping stretches cannot bring back bytes already covered.
        if (d.offset + d.size > from) from = d.offset + d.size;
    }
    if (from < end) AddBad(from, end - from);
}

// Tries to parse the header from what has arrived so far, and returns how many bytes of this piece
// it used. The first piece is parsed where it lies; if it is too short, it and later pieces
// collect in m_input.
uint32_t veskLooseFileStreamer::GatherHeader(const unsigned char* data, uint32_t size) {
    const veskFileInfo& info = m_file->file;
    const bool buffered = !m_input.Empty();
    const unsigned char* bytes = data;
    uint32_t length = size;
    if (buffered) {
        Append(m_input, data, size);
        bytes = m_input.Data();
        length = m_input.Size();
    }
    unsigned needed = 0;
    veskResult r = veskSuccess;
    veskEncodingHeader* header =
        veskEncodingHeaderCreate(info.encodingKey, info.eKeySize, bytes, length, true, needed, &r);
    if (header != nullptr) {
        const uint32_t headerBytes = header->HeaderSize();
        m_header = header;
        m_ownsHeader = 1;
        m_rawHeader.Clear();
        // Copied before m_input is cleared, as bytes may point into it. The copy also has to last
        // through the asynchronous header write.
        Append(m_rawHeader, bytes, headerBytes);
        m_headerSize = headerBytes;
        m_encodedOffset = headerBytes;
        m_blockIndex = 0;
        m_endBlock = header->blockCount;
        const uint32_t before = buffered ? length - size : 0;
        // If 80 bytes were buffered, the piece has 200 and the header is 120 long, 40 bytes of the
        // piece belong to it and 160 are block data. The 80 alone did not parse, so the header is
        // longer than they are.
        const uint32_t used = headerBytes - before;
        if (buffered) {
            // Bytes buffered past the header are block data of this piece.
            m_input.Clear();
        }
        if (m_writeHeader) StoreHeader();
        return used;
    }
    // The header is just incomplete, and the size it asks for is possible for this file, so more
    // data is awaited.
    if (r == veskNotAvailable && needed <= info.encodedSize) {
        if (!buffered) {
            unsigned expected = 0;
            if (info.espec != nullptr) {
                const veskResult sr = veskEncodingHeaderGetSize(info.espec, info.decodedSize, expected);
                if (sr != veskSuccess && sr != veskNotAvailable) {
                    VESK_LOG_ERROR("Invalid encoding specifier: '%s'", info.espec);
                    Fail(veskInvalidParameter);
                    m_encodedOffset += size;
                    return size;
                }
            }
            // The room comes from the e-spec when it tells, else from a default. It is raised to
            // fit this piece and capped at the file's encoded size.
            uint32_t reserve = expected != 0 ? expected : veskEncodingHeaderGetSize(16, true);
            if (reserve < size) reserve = size;
            if (reserve > info.encodedSize) reserve = info.encodedSize;
            m_input.Resize(reserve, ocDefaultInit);  // room for the header it announces
            m_input.Clear();
            Append(m_input, data, size);
        }
        return size;
    }
    // A header larger than the file it heads is bad data, never a buffer of that size.
    m_input.Clear();
    FailData();
    // The offset was not moved while gathering, so the buffered bytes are counted here along with
    // this piece.
    m_encodedOffset += length;
    return size;
}

// Decodes blocks in stream order. A block lying whole in the piece is read from there, and one
// split over pieces is gathered in m_input first. Each block is checked against its hash, and a
// bad one is noted and passed over.
void veskLooseFileStreamer::BlockData(const unsigned char* data, uint32_t size) {
    while (size > 0 && m_blockIndex < m_endBlock && !m_discarding) {
        const veskEncodingHeader::BlockEntry& b = m_header->blocks[m_blockIndex];
        const unsigned char* block = data;
        uint32_t take = b.encodedSize;
        if (!m_input.Empty() || size < b.encodedSize) {
            const uint32_t want = b.encodedSize - m_input.Size();
            take = want < size ? want : size;
            Append(m_input, data, take);
            data += take;
            size -= take;
            // The piece is used up; what was gathered waits in m_input, and the offset moves once
            // the block is complete.
            if (m_input.Size() < b.encodedSize) return;
            block = m_input.Data();
        } else if (!m_owned && b.encodedSize != 0 && data[0] == 'E') {
            // An encrypted block is decrypted in place: give the decoder our copy, never the
            // caller's bytes. Every other codec only reads its input.
            m_input.Resize(b.encodedSize, ocDefaultInit);
            std::memcpy(m_input.Data(), data, b.encodedSize);
            block = m_input.Data();
            data += take;
            size -= take;
        } else {
            data += take;
            size -= take;
        }
        const uint32_t decoded = m_file->file.decodedSize;
        veskResult r = veskSuccess;
        bool lent = false;
        unsigned char* out = nullptr;
        // A block that would reach past the decoded size is refused before any buffer is asked for
        // it.
        if (m_writePosition > decoded || b.decodedSize > decoded - m_writePosition) {
            r = veskDataError;
        } else {
            // Decoded straight into the write's buffer when the handle lends one; a block that
            // fails its check is never committed there.
            out = DecodeTarget(b.decodedSize, lent);
            r = veskBlockDecode(out, b.decodedSize, const_cast<unsigned char*>(block), b.encodedSize, m_blockIndex,
                                BlockHash(*m_header, m_blockIndex), 16, false, m_services.keyGetterFunc,
                                m_services.keyGetterContext, true, m_services.scratchPool,
                                m_services.hardwareDecoder);
        }
        if (r == veskSuccess && lent) {
            // Committing counts as the write, so its result goes to Advance just as that of a
            // plain write does.
            Advance(b.decodedSize, m_handle.Get()->CommitSpace(b.decodedSize));
        } else if (r == veskSuccess) {
            WriteData(out, b.decodedSize);
        } else {
            VESK_LOG_ERROR("Detected bad block at index %u for loose file '%s'", m_blockIndex,
                           veskKeyText(m_file->file.contentKey).text);
            Merge(r);
            AddBad(m_encodedOffset, b.encodedSize);
            // Leaves a hole of the bad block's decoded size, so the blocks after it still land in
            // their places. If it was the last block, Finish starts the flush.
            m_writePosition += b.decodedSize;
        }
        m_input.Clear();
        m_encodedOffset += b.encodedSize;
        ++m_blockIndex;
    }
    // What is left past the end block, or after a failure, is only counted.
    m_encodedOffset += size;
}

// In the v2 form one byte after the frame header names the codec. It is checked once, since the
// offset then moves past it. True means go on, also when there was nothing to check, and size may
// be 0 afterwards.
bool veskLooseFileStreamer::CodecByte(const unsigned char*& data, uint32_t& size, unsigned char expected) {
    if (!m_v2 || m_encodedOffset != kVeskFrameHeaderSize || size == 0) return true;
    if (*data != expected) {
        FailData();
        m_encodedOffset += size;
        return false;
    }
    ++data;
    --size;
    ++m_encodedOffset;
    return true;
}

// Handles every encoding without a block table. With v2 the frame header is collected and checked
// first, then the payload is written as it is, inflated, or gathered whole, depending on the type.
void veskLooseFileStreamer::FullFile(const unsigned char* data, uint32_t size) {
    if (m_discarding) {
        m_encodedOffset += size;
        return;
    }
    // Hashes the bytes as received, frame header and codec byte included, because Complete
    // compares the digest with the encoding key.
    m_md5.Data(data, size);
    if (m_v2 && m_encodedOffset < kVeskFrameHeaderSize) {
        // The offset stays at 0 until the frame header is complete, so what is missing is its size
        // less the bytes gathered.
        const uint32_t want = kVeskFrameHeaderSize - m_encodedOffset - m_input.Size();
        const uint32_t take = want < size ? want : size;
        Append(m_input, data, take);
        data += take;
        size -= take;
        if (m_input.Size() < kVeskFrameHeaderSize) return;
        if (!veskFrameEncodingHeaderExists(m_input.Data(), kVeskFrameHeaderSize)) {
            VESK_LOG_ERROR("Detected bad encoding frame for loose file '%s'",
                           veskKeyText(m_file->file.contentKey).text);
            m_input.Clear();
            m_encodedOffset = kVeskFrameHeaderSize + size;
            FailData();
            return;
        }
        m_input.Clear();
        m_encodedOffset = kVeskFrameHeaderSize;
        if (size == 0) return;
    }
    if (m_type == veskEncodingUncompressed) {
        if (!CodecByte(data, size, 'N')) return;
        WriteData(data, size);
        m_encodedOffset += size;
    } else if (m_type == veskEncodingZLib) {
        if (!CodecByte(data, size, 'Z')) return;
        ZlibStep(data, size);
    } else {
        WholeFile(data, size);
    }
}

// Passes inflated bytes to the file and returns false when decoding should stop.
bool veskLooseFileStreamer::ZlibOut(const unsigned char* out, size_t produced) {
    const uint32_t decoded = m_file->file.decodedSize;
    // Compared at full width before produced is narrowed to 32 bits. The inner choice keeps the
    // subtraction from wrapping if the position lies past the end.
    if (produced > decoded - (m_writePosition < decoded ? m_writePosition : decoded)) {
        FailData();
        return false;
    }
    WriteData(out, uint32_t(produced));
    return !m_discarding;
}

// Inflates a piece through a fixed stack buffer, so memory use does not grow with the file. One
// piece may need many rounds, as each yields at most 8192 bytes.
void veskLooseFileStreamer::ZlibStep(const unsigned char* data, uint32_t size) {
    unsigned char out[8192];
    const unsigned char* in = data;
    size_t left = size;
    while (left > 0 && !m_discarding) {
        if (m_zlibEnded) {
            // Only the 4-byte checksum of the zlib format may follow the end of the stream.
            m_afterEnd += uint32_t(left);
            // The count runs across pieces: 2 bytes followed by 3 make 5 and fail.
            if (m_afterEnd > 4) FailData();
            break;
        }
        size_t produced = 0, consumed = 0;
        bool ended = false;
        const veskResult r = veskZlibStreamDecode(m_zlib, out, sizeof out, in, left, produced, consumed, &ended);
        // A round that neither reads, writes nor ends would repeat forever, so it counts as bad
        // data.
        if (r != veskSuccess || (produced == 0 && consumed == 0 && !ended)) {
            FailData();
            break;
        }
        if (!ZlibOut(out, produced)) break;
        in += consumed;
        left -= consumed;
        m_zlibEnded = ended;
    }
    m_encodedOffset += size;
    // All input is in but the decoder has not reported its end: it may still hold output that did
    // not fit the buffer, so it is run with no input until it ends.
    if (m_encodedOffset >= m_file->file.encodedSize && !m_zlibEnded && !m_discarding) {
        for (;;) {
            size_t produced = 0, consumed = 0;
            bool ended = false;
            const veskResult r = veskZlibStreamDecode(m_zlib, out, sizeof out, out, 0, produced, consumed, &ended);
            // With no input left, a round without output or end means that the stream was cut
            // short.
            if (r != veskSuccess || (produced == 0 && !ended)) {
                FailData();
                break;
            }
            if (!ZlibOut(out, produced)) break;
            if (ended) {
                m_zlibEnded = true;
                break;
            }
        }
    }
}

// Gathers the payload across calls and decodes it in one go when the last byte is in. With v2 the
// frame header is not part of it, so it is taken off the encoded size.
void veskLooseFileStreamer::WholeFile(const unsigned char* data, uint32_t size) {
    const veskFileInfo& info = m_file->file;
    const uint32_t frame = m_v2 ? kVeskFrameHeaderSize : 0;
    const uint32_t payload = info.encodedSize > frame ? info.encodedSize - frame : 0;
    const uint32_t room = payload > m_input.Size() ? payload - m_input.Size() : 0;
    // Bytes beyond the payload are not stored, so the buffer stays within the file's encoded size.
    Append(m_input, data, size < room ? size : room);
    m_encodedOffset += size;
    if (m_input.Size() < payload) return;
    m_decode.Resize(info.decodedSize, ocDefaultInit);
    veskResult r;
    // The current form carries no codec byte: its e-spec says how to decode it.
    if (!m_v2)
        r = veskFileDecode(m_decode.Data(), info.decodedSize, m_input.Data(), m_input.Size(), veskKey{}, info.espec, 16,
                           false, m_services.keyGetterFunc, m_services.keyGetterContext, false);
    else
        r = veskBlockDecode(m_decode.Data(), info.decodedSize, m_input.Data(), m_input.Size(), 0, veskKey{}, 0, false,
                            m_services.keyGetterFunc, m_services.keyGetterContext, false, m_services.scratchPool,
                            m_services.hardwareDecoder);
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Detected bad data for loose file '%s'", veskKeyText(info.contentKey).text);
        Fail(r);
    } else {
        WriteData(m_decode.Data(), info.decodedSize);
    }
    m_encodedOffset = info.encodedSize;
    // Both buffers may be as large as the file, so their memory goes back at once instead of
    // waiting for Cleanup.
    FreeVector(m_input);
    FreeVector(m_decode);
}

// Saves the raw header for later use by key. There is nothing to do without a key or when storage
// already has it.
void veskLooseFileStreamer::StoreHeader() {
    if (m_rawHeader.Empty() || m_file->file.eKeySize == 0) return;
    if (m_storage->IsEHeaderResident(m_file->file.encodingKey)) return;
    // The request points at m_rawHeader and the file's key, so neither may change until
    // OnHeaderStored has run.
    m_headerWrite = veskEHeaderWrite{&m_file->file.encodingKey, m_rawHeader.Data(), m_rawHeader.Size(),
                                     &OnHeaderStored, this};
    // Counted before the write starts, for the same reason as in StartFlush.
    m_ends.fetch_add(1, std::memory_order_relaxed);
    m_storage->ReserveAndWriteEHeaderAsync(m_headerWrite);
}

void veskLooseFileStreamer::OnHeaderStored(void* context, veskResult result) {
    auto* self = static_cast<veskLooseFileStreamer*>(context);
    // Kept apart from m_result, which the receiving thread may be changing at the same time;
    // Complete merges the two.
    self->m_headerResult = result;
    if (self->m_ends.fetch_sub(1, std::memory_order_acq_rel) == 1) self->Complete();
}

// Called once, after the last data. It gives up the stream's own count, so Complete runs here or
// in the last callback still pending.
void veskLooseFileStreamer::Finish() {
    // m_flushing is tested first: once a flush has started, the handle may be closed by another
    // thread and must not be looked at.
    if (!m_flushing && m_handle.Get() != nullptr) StartFlush();
    if (m_ends.fetch_sub(1, std::memory_order_acq_rel) == 1) Complete();
}

// Runs once all ends are in, so no other callback touches the state. Decides the final result,
// which ranges must be fetched again and, for full files, what is recorded as present.
void veskLooseFileStreamer::Complete() {
    // Every write's result counts before the file is judged.
    Merge(m_flushResult);
    const veskFileInfo& info = m_file->file;
    if (m_type == veskEncodingBlock) {
        if (m_headerResult != veskSuccess) {
            Merge(m_headerResult);
            VESK_LOG_ERROR("Failed to write streamed loose file eHeader data for key '%s'. Error (%u): %s",
                           veskKeyText(info.encodingKey).text, unsigned(m_headerResult),
                           veskResultToString(m_headerResult));
        }
        FreeVector(m_rawHeader);
        const uint32_t spanEnd = m_span.offset + m_span.size;
        if (m_discarding) {
            // After a failure that stopped decoding, nothing in the span is relied on.
            AddBad(m_span.offset, m_span.size);
        } else if (m_encodedOffset < spanEnd) {
            // An earlier failure says more than the shortness does, so it is kept.
            if (m_result == veskSuccess) m_result = veskTruncated;
            AddUncoveredBad(m_encodedOffset, spanEnd);
        }
    } else {
        const uint32_t spanEnd = m_span.offset + m_span.size;
        // A resumed span of a plain stream has no MD5 of its own: the file's check comes later.
        const bool whole = m_span.offset == 0 && spanEnd == info.encodedSize;
        const bool runs = RecordsRuns();
        bool cut = false;
        // Too many bytes are as wrong as too few, but only a stream that ended early without other
        // trouble counts as cut.
        if (m_encodedOffset != spanEnd) {
            if (m_result == veskSuccess) m_result = veskTruncated;
            cut = !m_discarding && m_encodedOffset < spanEnd;
        } else if (!m_discarding && whole) {
            ocHash128 digest;
            m_md5.Done(digest);
            // Compares as many digest bytes as the file's key has, since keys may be shortened.
            if (std::memcmp(digest.bytes, info.encodingKey.bytes, info.eKeySize) != 0) FailData();
        }
        if (m_result != veskSuccess && runs && cut) {
            // Stopped part way: the runs on disk stay recorded, only the rest is fetched again.
            AddBad(m_encodedOffset, spanEnd - m_encodedOffset);
        } else if (m_result != veskSuccess) {
            // Bad bytes may lie in what this span recorded: none of it counts.
            if (runs) (void)m_storage->UpdateResidency(m_file->storageKey, m_span, false);
            // A plain stream with recorded runs is fetched again for its span. Any other full file
            // has to come again from its first byte.
            AddBad(runs ? m_span.offset : 0, runs ? m_span.size : info.encodedSize);
        } else if (whole) {
            // The whole file proved to be the file: now it counts as present.
            Merge(m_storage->UpdateResidency(m_file->storageKey, veskSpan{0, info.decodedSize}, true));
        }
    }
    // The completion is run as a task, not on the thread that happened to give up the last count.
    m_services.taskScheduler->Add(&OnFinishTask, this, veskTaskPriorityNormal);
}

// Merges the bad ranges, adds up their sizes and reports to the caller.
void veskLooseFileStreamer::OnFinishTask(void* context) {
    auto* self = static_cast<veskLooseFileStreamer*>(context);
    veskSpanMerger merger;
    merger.allocator = &g_veskTemporaryMemoryAllocator;
    for (const veskSpan& s : self->m_bad) merger.AddFileSpan(s.offset, s.size);
    // Emptied after the merger has taken its entries, then refilled with the merged spans.
    self->m_bad.Clear();
    unsigned badBytes = 0;
    for (uint32_t i = 0; i < merger.count; ++i) {
        self->m_bad.PushBack(veskSpan{uint32_t(merger.spans[i].offset), uint32_t(merger.spans[i].size)});
        badBytes += uint32_t(merger.spans[i].size);
    }
    merger.Free();
    // The callback gets a view into m_bad, which is valid until the streamer is cleaned up or
    // prepared again. Nothing here uses self after this call.
    self->CallCompletionCallback(self->m_result, ocSpan<const veskSpan>(self->m_bad.Data(), self->m_bad.Size()),
                                 badBytes);
}
