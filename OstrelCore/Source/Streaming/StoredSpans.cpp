// Stored ranges of files inside streamed archives, mapped onto their archive's file with the chunk MD5
// records that cover them.
#include "Ostrel/StoredSpans.h"

#include <algorithm>

#include "Ostrel/StorageUnit.h"
#include "Ostrel/Streaming.h"

namespace Ostrel {
namespace Streaming {

// Turns a range of a stored file into at most two byte spans of the archive: the stored bytes, and
// the 16-byte records that lie straight after them. The locality check, the amount count and the
// fetch all start from StoredRangeSpans, so they agree on which archive bytes a range needs. A
// range that gives no span counts as local and is fetched with success.
int64_t Md5Bytes(int64_t n, int32_t md5ChunkSize) {
    if (n <= 0 || md5ChunkSize <= 0) return 0;
    // Rounds up to one record for each chunk begun: with chunks of 100, 100 bytes give 16 and 101
    // bytes give 32.
    return ((n - 1) / md5ChunkSize) * 16 + 16;
}

int64_t PhysicalSpanLength(const StoredFileSpan& file) {
    return file.storedSize + Md5Bytes(file.storedSize, file.md5ChunkSize);
}

int StoredRangeSpans(const StoredFileSpan& file, int64_t offset, int64_t length, ByteSpan out[2]) {
    if (offset < 0 || length <= 0 || offset >= file.storedSize) return 0;
    // The length is cut to what is left before it is added, so a huge length cannot overflow.
    const int64_t end = offset + std::min(length, file.storedSize - offset);
    out[0] = ByteSpan{file.position + offset, end - offset};
    if (file.md5ChunkSize <= 0) return 1;
    // The records of the chunks the range touches, in the list after the stored bytes.
    const int64_t first = offset / file.md5ChunkSize;
    // The end is exclusive: with chunks of 100, bytes 50 to 200 touch chunks 0 and 1, while end /
    // 100 would add chunk 2.
    const int64_t last = (end - 1) / file.md5ChunkSize;
    const ByteSpan records{file.position + file.storedSize + first * 16, (last - first + 1) * 16};
    // True only when the range starts in the first chunk and runs to the last stored byte.
    if (out[0].offset + out[0].length == records.offset) {
        out[0].length += records.length;
        return 1;
    }
    out[1] = records;
    return 2;
}

bool IsStoredRangeLocal(Ostrel::File::StreamRecord* archive, const StoredFileSpan& file, int64_t offset,
                        int64_t length) {
    ByteSpan spans[2];
    const int n = StoredRangeSpans(file, offset, length, spans);
    for (int i = 0; i < n; ++i)
        if (IsLocal(archive, spans[i].offset, spans[i].length) != 1) return false;
    return true;
}

void GetStoredRangeLocalAmount(Ostrel::File::StreamRecord* archive, const StoredFileSpan& file, int64_t offset,
                               int64_t length, long long& local, long long& total) {
    ByteSpan spans[2];
    const int n = StoredRangeSpans(file, offset, length, spans);
    const bool streamed = IsStreamedFile(archive);
    for (int i = 0; i < n; ++i) {
        // A plain stream has no unit and would answer -1, so its spans count as wholly local.
        local += streamed ? GetIsLocalAmount(archive, spans[i].offset, spans[i].length) : spans[i].length;
        total += spans[i].length;
    }
}

bool MakeStoredRangeLocal(Ostrel::File::StreamRecord* archive, const StoredFileSpan& file, int64_t offset,
                          int64_t length, bool blocking, MakeLocalParams* params, CompletionCallback* callback,
                          void* userData) {
    ByteSpan spans[2];
    const int n = StoredRangeSpans(file, offset, length, spans);
    // The caller's callback runs once, after the last span's request, with a failure kept.
    if (callback) callback->Acquire();
    bool ok = true;
    for (int i = 0; i < n && ok; ++i) {
        ok = blocking ? MakeLocalBlocking(archive, spans[i].offset, spans[i].length, params, userData)
                      : MakeLocal(archive, spans[i].offset, spans[i].length, callback, userData);
    }
    if (callback) {
        if (!ok) callback->m_result = false;
        callback->Release();
    }
    return ok;
}

}  // namespace Streaming
}  // namespace Ostrel
