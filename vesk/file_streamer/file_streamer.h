// File streamers: the bytes of one stored file (or one span of it) as a download delivers them, in
// order and in pieces of any size. The container streamer verifies them and writes them into the
// instance's container, decoding into a caller buffer when asked; the memory streamer copies them
// into a buffer and checks their MD5. Each reports once, on a task thread, with the byte ranges
// that failed.
#pragma once

#include <oc/md5.h>
#include <oc/vector.h>
#include <vesk/file_info.h>
#include <vesk/key.h>
#include <vesk/memory.h>
#include <vesk/result.h>
#include "codec/espec.h"
#include "file_streamer/streamer_services.h"
#include "loose_file/loose_file.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

struct veskEncodingHeader;
struct veskZlibStream;
class veskLooseFileStorage;
struct qelDynamicWriteHandle;

// A span that does not start at a file's beginning must start on a block of its header: then the
// blocks it covers are [first, end) and raw is their decoded span.
bool veskStreamerFindBlockSpan(veskEncodingType type, const veskEncodingHeader* header, const veskSpan& span,
                               unsigned& first, unsigned& end, veskSpan& raw);

using veskFileStreamerCompletion = void (*)(void* context, veskResult result, ocSpan<const veskSpan> badSpans,
                                            unsigned badBytes);
using veskFileStreamerProgress = void (*)(void* context, unsigned long long received, unsigned long long total,
                                          unsigned long long consumed, unsigned long long total2);

enum veskContainerFileStreamerFlags : uint32_t {
    veskContainerFileStreamerNone = 0,
    veskContainerFileStreamerNoVerify = 2,
};

class veskFileStreamerBase {
public:
    virtual ~veskFileStreamerBase() = default;
    // Absolute offset in the encoded file of the next byte expected.
    virtual uint32_t GetOffset() = 0;
    virtual uint32_t GetRelativeOffset() = 0;
    virtual void OnData(const void* data, uint32_t size) = 0;
    // The same, with bytes the streamer may change while it reads them (its decoder works in place).
    virtual void OnOwnedData(void* data, uint32_t size) { OnData(data, size); }
    // Bytes at their place in the encoded file (at: the offset of the first), each part following the
    // one before it at its place, while parts elsewhere in the file may come before or between.
    // Only a streamer that AcceptsDataAt is given them; the others get their bytes in stream order.
    virtual bool AcceptsDataAt() const { return false; }
    virtual void OnDataAt(uint32_t, const void* data, uint32_t size) { OnData(data, size); }
    virtual void OnOwnedDataAt(uint32_t at, void* data, uint32_t size) { OnDataAt(at, data, size); }
    virtual veskResult OnStreamInterrupted(veskSpan&) { return veskNotSupported; }
    // Ends the stream; the completion comes later on a task thread.
    virtual void Finish() = 0;
    virtual uint32_t GetEHeaderSize() = 0;
    // The parsed header, whose ownership passes to the caller; null when there is none.
    virtual const veskEncodingHeader* ReleaseEHeader() = 0;

    void SendProgress(unsigned long long received, unsigned long long total, unsigned long long consumed,
                      unsigned long long total2);
    void CallCompletionCallback(veskResult result, ocSpan<const veskSpan> badSpans, unsigned badBytes);

protected:
    veskFileStreamerCompletion m_completion = nullptr;
    veskFileStreamerProgress m_progress = nullptr;
    void* m_context = nullptr;
    int64_t m_lastProgressNs = 0;
};

class veskContainerFileStreamer final : public veskFileStreamerBase {
public:
    veskContainerFileStreamer();
    ~veskContainerFileStreamer() override;

    veskResult Prepare(const veskStreamerServices& services, const veskFileInfo& info, const veskSpan& span,
                       veskFileStreamerCompletion completion, const veskEncodingHeader* header, void* destination,
                       uint32_t destinationSize, uint32_t flags, veskFileStreamerProgress progress, void* context,
                       qelDynamicWriteHandle* handle);
    veskResult PreparePatch(const veskStreamerServices& services, const veskFileInfo& info,
                            veskFileStreamerCompletion completion, uint32_t flags, veskFileStreamerProgress progress,
                            void* context, qelDynamicWriteHandle* handle);

    uint32_t GetOffset() override;
    uint32_t GetRelativeOffset() override { return GetOffset() - m_span.offset; }
    void OnData(const void* data, uint32_t size) override;
    void Finish() override;
    uint32_t GetEHeaderSize() override { return m_headerSize; }
    const veskEncodingHeader* ReleaseEHeader() override;

private:
    enum : uint8_t {
        kPatch = 1,
        kDiscarding = 2,
        kOwnsHeader = 4,
        kDecodePending = 8,
        kV2 = 16,  // full files carry the frame and the codec byte
    };
    veskResult Reset(const veskStreamerServices& services, const veskFileInfo& info, const veskSpan& span,
                     veskFileStreamerCompletion completion, void* destination, uint32_t destinationSize, uint32_t flags,
                     veskFileStreamerProgress progress, void* context, qelDynamicWriteHandle* handle);
    bool Verify() const { return (m_flags & veskContainerFileStreamerNoVerify) == 0; }
    void Merge(veskResult r);
    void MergeDataError();
    void AddBad(uint32_t offset, uint32_t size);
    bool DoWrite(const void* data, uint32_t size, uint32_t offset);
    void FullFile(const unsigned char* data, uint32_t size);
    void ZlibStep(const unsigned char* data, uint32_t size);
    bool CopyOut(const unsigned char* data, uint32_t size);
    void BlockPath(const unsigned char* data, uint32_t size);
    uint32_t GatherHeader(const unsigned char* data, uint32_t size);
    void BlockData(const unsigned char* data, uint32_t size);
    bool GoodBlock(const unsigned char* bytes, uint32_t index) const;
    void WriteRun(const unsigned char* data, uint32_t first, uint32_t end, uint32_t offset, uint32_t decoded);
    // scratch: a copy of the block the decoder may change, or null to make one.
    void DecodeBlock(const unsigned char* bytes, uint32_t index, uint32_t encodedOffset, uint32_t decodedOffset,
                     unsigned char* scratch);
    void DropHeader();
    static void OnFinishTask(void* context);
    void FinishTask();

    veskStreamerServices m_services{};
    ocEmbeddedVector<veskSpan, 2> m_bad{g_veskTemporaryMemoryAllocator};
    veskFileInfo m_info{};
    veskEncodingType m_type = veskEncodingBlock;
    veskSpan m_span{};
    veskSpan m_raw{};
    ocVector<unsigned char> m_block{g_veskTemporaryMemoryAllocator};
    ocVector<unsigned char> m_decode{g_veskTemporaryMemoryAllocator};
    ocVector<unsigned char> m_input{g_veskTemporaryMemoryAllocator};  // a block handed to the decoder
    veskZlibStream* m_zlib = nullptr;
    bool m_zlibEnded = false;
    bool m_v2PrefixAbsent = false;
    uint32_t m_afterEnd = 0;  // bytes after the end of the zlib stream
    qelDynamicWriteHandle* m_handle = nullptr;
    const veskEncodingHeader* m_header = nullptr;
    uint32_t m_headerSize = 0;
    uint32_t m_blockIndex = 0;
    uint32_t m_endBlock = 0;
    uint32_t m_encodedOffset = 0;
    uint32_t m_decodedOffset = 0;
    uint32_t m_badBytes = 0;
    ocMD5 m_md5;
    unsigned char* m_destination = nullptr;
    uint32_t m_destinationSize = 0;
    uint32_t m_flags = 0;
    uint8_t m_state = 0;
    veskResult m_result = veskSuccess;
};

class veskMemoryFileStreamer final : public veskFileStreamerBase {
public:
    veskResult Prepare(const veskStreamerServices& services, const veskKey& key, uint32_t size, void* buffer,
                       veskFileStreamerCompletion completion, veskFileStreamerProgress progress, void* context);
    uint32_t GetOffset() override { return m_received; }
    uint32_t GetRelativeOffset() override { return m_received; }
    void OnData(const void* data, uint32_t size) override;
    void Finish() override;
    uint32_t GetEHeaderSize() override { return 0; }
    const veskEncodingHeader* ReleaseEHeader() override { return nullptr; }

private:
    static void OnFinishTask(void* context);

    veskStreamerServices m_services{};
    veskKey m_key{};
    uint32_t m_size = 0;
    unsigned char* m_buffer = nullptr;
    ocMD5 m_md5;
    uint32_t m_received = 0;
    veskResult m_result = veskSuccess;
};

// Decodes one loose file (or a block span of it) as it streams in and writes the decoded bytes into
// the installation folder through a handle of the loose-file storage.
class veskLooseFileStreamer final : public veskFileStreamerBase {
public:
    veskLooseFileStreamer() = default;
    ~veskLooseFileStreamer() override;

    veskResult Prepare(const veskStreamerServices& services, veskLooseFileStorage* storage, const veskLooseFile* file,
                       const veskSpan& span, veskFileStreamerCompletion completion, veskFileStreamerProgress progress,
                       void* context, const veskEncodingHeader* header, bool writeHeader);
    uint32_t GetOffset() override { return m_encodedOffset + m_input.Size(); }
    uint32_t GetRelativeOffset() override { return GetOffset() - m_span.offset; }
    void OnData(const void* data, uint32_t size) override;
    void OnOwnedData(void* data, uint32_t size) override;
    // Block-encoded files only: the blocks that start inside a part are decoded and written at their
    // place as it comes, and recorded as any write is.
    bool AcceptsDataAt() const override { return m_type == veskEncodingBlock; }
    void OnDataAt(uint32_t at, const void* data, uint32_t size) override;
    void Finish() override;
    uint32_t GetEHeaderSize() override { return m_headerSize; }
    const veskEncodingHeader* ReleaseEHeader() override;
    void Cleanup();

private:
    // Bytes that came ahead of the stream, at one place: the blocks that start inside them are
    // decoded there; the first bytes that end a block begun before them wait for that block's
    // start. The stream (or a run before it) that reaches a run's start takes it over.
    struct Run {
        uint32_t start = 0;  // encoded offset of its first byte
        uint32_t next = 0;   // and of the next byte it expects
        bool located = false;
        uint32_t lead = 0;        // its first bytes that end the block before its own
        uint32_t firstStart = 0;  // encoded offset of the first block it decodes
        uint32_t block = 0;       // the next block it decodes, at blockStart
        uint32_t blockStart = 0;
        ocVector<unsigned char> held{g_veskTemporaryMemoryAllocator};   // the lead, or all while no header
        ocVector<unsigned char> input{g_veskTemporaryMemoryAllocator};  // the block being gathered
    };
    void Consume(const unsigned char* data, uint32_t size);
    Run* RunEndingAt(uint32_t at);
    void RunData(Run& run, const unsigned char* data, uint32_t size);
    bool LocateRun(Run& run);
    void PlaceBlock(uint32_t index, uint32_t encodedOffset, unsigned char* block);
    void WriteAt(const unsigned char* data, uint32_t position, uint32_t size);
    // Runs reached by the stream or by another run are taken over; runs the stream passed go.
    void JoinRuns();
    void TakeOver(Run& run);
    void AbsorbRun(Run& into, Run& run);
    void DropRun(uint32_t index);
    void DropRuns();
    void AddUncoveredBad(uint32_t from, uint32_t end);
    void Merge(veskResult r);
    void Fail(veskResult r);
    void FailData();
    void AddBad(uint32_t offset, uint32_t size);
    bool RecordsRuns() const;
    bool OpenHandle();
    void WriteData(const unsigned char* data, uint32_t size);
    void Advance(uint32_t size, veskResult written);
    // Where a block's decoded bytes go: the handle's write buffer when it lends room, else m_decode.
    unsigned char* DecodeTarget(uint32_t size, bool& lent);
    uint32_t GatherHeader(const unsigned char* data, uint32_t size);
    void BlockData(const unsigned char* data, uint32_t size);
    void FullFile(const unsigned char* data, uint32_t size);
    bool CodecByte(const unsigned char*& data, uint32_t& size, unsigned char expected);
    void ZlibStep(const unsigned char* data, uint32_t size);
    void WholeFile(const unsigned char* data, uint32_t size);
    bool ZlibOut(const unsigned char* out, size_t produced);
    // The header gathered from the stream goes to the storage without a wait; the file completes
    // once it is stored.
    void StoreHeader();
    static void OnHeaderStored(void* context, veskResult result);
    void DropHeader();
    // The file's writes end on their own; its completion follows the later of them and Finish.
    void StartFlush();
    static void OnFlushed(void* context);
    static void OnFlushedTask(void* context);
    void Complete();
    static void OnFinishTask(void* context);

    veskStreamerServices m_services{};
    veskLooseFileStorage* m_storage = nullptr;
    const veskLooseFile* m_file = nullptr;
    veskSpan m_span{};
    bool m_v2 = false;
    bool m_writeHeader = false;
    veskLooseFileHandle m_handle;  // opened at the first write
    veskEncodingType m_type = veskEncodingBlock;
    uint32_t m_encodedOffset = 0;
    uint32_t m_writePosition = 0;
    uint32_t m_written = 0;
    veskResult m_result = veskSuccess;
    ocVector<unsigned char> m_input{g_veskTemporaryMemoryAllocator};
    ocVector<unsigned char> m_decode{g_veskTemporaryMemoryAllocator};
    bool m_discarding = false;
    bool m_owned = false;  // the bytes being read are ours to change
    bool m_handleClosed = false;
    bool m_zlibEnded = false;
    uint32_t m_afterEnd = 0;  // bytes after the end of the zlib stream
    ocEmbeddedVector<veskSpan, 2> m_bad{g_veskTemporaryMemoryAllocator};
    veskSpan m_raw{};
    ocVector<unsigned char> m_rawHeader{g_veskTemporaryMemoryAllocator};
    uint32_t m_headerSize = 0;
    const veskEncodingHeader* m_header = nullptr;
    uint8_t m_ownsHeader = 0;
    uint32_t m_blockIndex = 0;
    uint32_t m_endBlock = 0;
    ocMD5 m_md5;
    veskZlibStream* m_zlib = nullptr;
    bool m_flushing = false;
    // Of Finish, the flush and the header's store: those still to come.
    std::atomic<uint8_t> m_ends{1};
    veskResult m_flushResult = veskSuccess;
    veskEHeaderWrite m_headerWrite{};
    veskResult m_headerResult = veskSuccess;
    ocVector<Run*> m_runs{g_veskTemporaryMemoryAllocator};
    // Each block's encoded and decoded offset (and past the last, the ends), once runs need them.
    ocVector<uint32_t> m_blockStarts{g_veskTemporaryMemoryAllocator};
    ocVector<uint32_t> m_decodedStarts{g_veskTemporaryMemoryAllocator};
    uint64_t m_received = 0;  // every byte handed in, in order or at its place
    // Bytes held ahead while the header is not known, and their bound.
    static constexpr uint32_t kMaxHeldAhead = 4u << 20;
    uint32_t m_heldAhead = 0;
};

constexpr size_t veskStreamerMax(size_t a, size_t b) { return a > b ? a : b; }

// One streamer of any kind held in place, so that an owner embeds it without an allocation.
class veskFileStreamerStorage {
public:
    enum Type : uint8_t { kContainer = 0, kLooseFile = 1, kMemory = 2 };

    veskFileStreamerStorage() = default;
    ~veskFileStreamerStorage() { Cleanup(); }
    veskFileStreamerStorage(const veskFileStreamerStorage&) = delete;
    veskFileStreamerStorage& operator=(const veskFileStreamerStorage&) = delete;

    void Cleanup();
    void Initialize(Type type);
    veskFileStreamerBase* Get() const { return m_active; }
    Type GetType() const { return m_type; }

    veskResult PrepareForContainerFile(const veskStreamerServices& services, const veskFileInfo& info,
                                       const veskSpan& span, veskFileStreamerCompletion completion,
                                       const veskEncodingHeader* header, void* destination, uint32_t destinationSize,
                                       uint32_t flags, veskFileStreamerProgress progress, void* context,
                                       qelDynamicWriteHandle* handle);
    veskResult PrepareForPatchFile(const veskStreamerServices& services, const veskFileInfo& info,
                                   veskFileStreamerCompletion completion, uint32_t flags,
                                   veskFileStreamerProgress progress, void* context, qelDynamicWriteHandle* handle);
    veskResult PrepareForLooseFile(const veskStreamerServices& services, veskLooseFileStorage* storage,
                                   const veskLooseFile* file, const veskSpan& span,
                                   veskFileStreamerCompletion completion, veskFileStreamerProgress progress,
                                   void* context, const veskEncodingHeader* header, bool writeHeader);
    veskResult PrepareForMemoryFile(const veskStreamerServices& services, const veskKey& key, uint32_t size,
                                    void* buffer, veskFileStreamerCompletion completion,
                                    veskFileStreamerProgress progress, void* context);

private:
    static constexpr size_t kSize =
        veskStreamerMax(veskStreamerMax(sizeof(veskContainerFileStreamer), sizeof(veskMemoryFileStreamer)),
                        sizeof(veskLooseFileStreamer));
    alignas(16) unsigned char m_storage[kSize];
    veskFileStreamerBase* m_active = nullptr;
    Type m_type = kMemory;
};
