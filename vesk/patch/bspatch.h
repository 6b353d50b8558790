// "ZBSDIFF1" binary-diff patches: a 32-byte header (magic, control length, difference length, new
// size, each a 64-bit sign-magnitude number), then three zlib streams: control triples (x, y, z),
// difference bytes and extra bytes. Applied to whole buffers, or as a stream fed piece by piece
// within a memory budget.
#pragma once

#include <vesk/result.h>
#include "codec/codec_stream_impl.h"

#include <cstdint>

struct veskBsPatchHeader {
    int64_t controlOffset;
    int64_t controlLength;
    int64_t differenceOffset;
    int64_t differenceLength;
    int64_t extraOffset;
    int64_t extraLength;
    int64_t newSize;
};

enum veskBsPatchStreamType : uint8_t {
    veskBsPatchStreamControl = 0,
    veskBsPatchStreamBase = 1,
    veskBsPatchStreamDifference = 2,
    veskBsPatchStreamExtra = 3,
};

// Counters that veskBsPatchStreamExtract adds to; the caller zeroes them.
struct veskBsPatchStreamResult {
    uint32_t outputBytes;
    uint32_t controlBytesConsumed;  // compressed, added when a triple completes
    uint32_t baseBytesConsumed;
    uint32_t differenceBytesConsumed;  // compressed
    uint32_t extraBytesConsumed;       // compressed
};

struct veskBsPatchStream;

// Header check shared by every form; patchSize is the whole patch, bytesAvailable what is at hand.
// A malformed header is veskDataError with one log line.
veskResult _veskBsReadHeader(const void* patch, uint64_t bytesAvailable, uint64_t patchSize,
                             veskBsPatchHeader& header);

// The new file into out; 4 when it does not fit (nothing decoded), 8 for a malformed patch.
veskResult veskBsPatchApply(void* out, uint32_t outCapacity, const void* base, uint32_t baseSize, const void* patch,
                            uint32_t patchSize);
// The new size, 0 when the header check fails.
uint32_t veskBsPatchGetResultSize(const void* patch, uint32_t patchSize);

uint32_t veskBsPatchStreamHeaderGetSize();
veskBsPatchHeader* veskBsPatchStreamHeaderCreate(const void* bytes, uint32_t bytesAvailable, uint32_t patchSize,
                                                 veskResult* result);
void veskBsPatchStreamHeaderDestroy(veskBsPatchHeader* header);

// The stream remembers the header, which must outlive it.
veskBsPatchStream* veskBsPatchStreamCreate(const veskBsPatchHeader* header, veskResult* result);
void veskBsPatchStreamDestroy(veskBsPatchStream* stream);
veskResult veskBsPatchStreamInsert(veskBsPatchStream* stream, uint8_t type, const void* data, uint32_t size);
// The base span of the next triple; 7 while a triple is loaded or its control bytes are not there.
veskResult veskBsPatchStreamNextBaseSpan(veskBsPatchStream* stream, int64_t& offset, int64_t& size);
// Output of the loaded triple; 7 when none is loaded, 0 also when it stopped for lack of input.
veskResult veskBsPatchStreamExtract(veskBsPatchStream* stream, void* dst, uint32_t dstSize,
                                    veskBsPatchStreamResult* result);
// Inserted bytes of a type not yet used (base: the window), so that a reader never runs ahead.
uint32_t _veskBsPatchStreamPendingInput(veskBsPatchStream* stream, uint8_t type);
bool _veskBsPatchStreamTripleLoaded(veskBsPatchStream* stream);

// Divides a memory budget into read buffers and names the patch and base ranges to read next.
// Its owner calls it from one thread at a time.
class veskBsDiffPatcher {
public:
    struct ReadRequest {
        uint8_t type;
        unsigned char* buffer;
        uint32_t offset;  // within the patch, or within the base for the base
        uint32_t size;
    };
    struct Span {
        uint32_t offset;
        uint32_t length;
    };

    veskBsDiffPatcher() = default;
    ~veskBsDiffPatcher();
    veskBsDiffPatcher(const veskBsDiffPatcher&) = delete;
    veskBsDiffPatcher& operator=(const veskBsDiffPatcher&) = delete;

    veskResult Prepare(uint32_t baseSize, uint32_t budget, const void* headerBytes, uint32_t headerSize,
                       uint32_t patchSize, uint32_t& allocated);
    veskResult ParseHeaderAndCreateStream(const void* headerBytes, uint32_t headerSize, uint32_t patchSize);
    veskResult AllocateBuffers(uint32_t& allocated);
    // Up to four requests in the order control, base, difference, extra.
    veskResult GetReadRequests(ReadRequest* requests, uint32_t& count);
    veskResult GetNextRead(uint8_t type, ReadRequest& request);
    veskResult CalculateNextBaseRead();
    veskResult OnReadComplete(const ReadRequest& request);
    veskResult Process(void* dst, uint32_t dstSize, uint32_t& produced);
    Span GetStreamSpan(uint8_t type) const { return type < 4 ? m_streams[type].span : Span{0, 0}; }
    bool HasWorkRemaining() const;
    const veskBsPatchHeader* Header() const { return m_header; }
    uint32_t BufferSize(uint8_t type) const { return type < 4 ? m_streams[type].bufferSize : 0; }

private:
    struct StreamRead {
        Span span;
        uint32_t position;
        unsigned char* buffer;
        uint32_t bufferSize;
    };
    void FillRequest(uint8_t type, ReadRequest& request) const;

    uint32_t m_budget = 0;
    veskBsPatchHeader* m_header = nullptr;
    veskBsPatchStream* m_stream = nullptr;
    StreamRead m_streams[4] = {};
    void* m_allocation = nullptr;
    uint32_t m_controlConsumed = 0;
    uint64_t m_outputProduced = 0;
    uint32_t m_nextBaseOffset = 0;
    uint32_t m_basePending = 0;
};
