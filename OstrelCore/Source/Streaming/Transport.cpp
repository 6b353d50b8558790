// The streaming transport: byte ranges of manifest-listed files, read from disk for "file://"
// servers or fetched over HTTP through the manifest's server list, with the framed layout (an MD5
// record after every block) checked and stripped and split parts stitched together.
#include <strings.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "Ostrel/File.h"
#include "Ostrel/Log.h"
#include "Ostrel/Manifest.h"
#include "Ostrel/Time.h"
#include "StreamingInternal.h"

namespace Ostrel::Streaming::Transport {

namespace {

// A record is a 16-byte MD5 digest written as 32 hex characters.
constexpr int32_t k_record = 32;
constexpr int k_logClass = 5;
constexpr const char* k_logKey = "Logs/Streaming.log";

// One string per thread, kept between reads so that its capacity is reused. All TransportBuffers
// made on a thread share it, so a fetch must copy its data out before the next one starts on that
// thread.
thread_local std::unique_ptr<std::string> s_buffer;

std::string& ThreadString() {
    if (!s_buffer) s_buffer = std::make_unique<std::string>();
    return *s_buffer;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

// Data bytes in n framed bytes that start at a block boundary.
int64_t DataIn(int64_t n, int32_t md5Size) {
    if (md5Size <= 0) return n;
    const int64_t unit = md5Size + k_record;
    // A partial last block still has a full record, so the block count rounds up. With md5Size
    // 1000, 1564 framed bytes are two blocks: 1564 - 64 = 1500 data bytes.
    return n - ((n + unit - 1) / unit) * k_record;
}

}  // namespace

TransportGlobals& GetTransportGlobals() {
    // Allocated once and not deleted, so transport calls made during process exit still find it.
    static TransportGlobals* globals = new TransportGlobals;
    return *globals;
}

TransportBuffer::TransportBuffer() : m_text(&ThreadString()) {}

int64_t TransportBuffer::GetOffset() {
    return static_cast<int64_t>(m_text->size());
}

void TransportBuffer::OnContentLength(int64_t length) {
    if (length <= 0) return;
    // The announced length comes from the server, so the memory reserved ahead is capped. A longer
    // body still fits, as append grows the string.
    const int64_t ahead = length < Ostrel::URL::k_maxReserveAhead ? length : Ostrel::URL::k_maxReserveAhead;
    m_text->reserve(m_text->size() + static_cast<size_t>(ahead));
}

bool TransportBuffer::OnReceivedData(const void* data, int32_t size) {
    if (size <= 0) return true;
    m_text->append(static_cast<const char*>(data), static_cast<size_t>(size));
    // Counts bytes as received, so MD5 records and repeated attempts are included.
    GetTransportGlobals().streamedBytes += size;
    return true;
}

void TransportBuffer::Reset() {
    m_text->clear();
}

// Turns an inclusive logical range into the inclusive framed range of the whole blocks around it,
// since a block can be checked only in full. The result is how many data bytes to skip at the
// front. With md5Size 1000 and a file of 2500, 1200..1799 becomes 1032..2063 with skip 200.
int32_t GetByteRanges(int64_t& start, int64_t& end, int32_t md5Size, int64_t fileSize) {
    const int64_t o = start;
    const int64_t w = end;
    if (md5Size <= 0) {
        // Unframed: the physical range is the logical one.
        end = fileSize - 1 < w ? fileSize - 1 : w;
        return 0;
    }
    const int64_t d = md5Size;
    const int32_t skip = static_cast<int32_t>(o % d);
    start = o - o % d + (o / d) * k_record;
    const int64_t blockEnd = (w / d + 1) * d - 1;
    // The last block may be short, so its data ends with the file. In that same file a range
    // ending at 2499 gives 2499 + 3 * 32 = 2595, the last byte of the third record.
    const int64_t lastData = fileSize - 1 < blockEnd ? fileSize - 1 : blockEnd;
    end = lastData + (w / d + 1) * k_record;
    return skip;
}

void GetSplitFileURL(const std::string& remotePath, int64_t first, int64_t last, int32_t skip, int32_t splitSize,
                     int32_t md5Size, int32_t count, std::vector<URL_INFO>& out) {
    if (splitSize <= 0) return;
    // Size of one part as stored, records included: splitSize 4000 with md5Size 1000 gives 4000 +
    // 4 * 32 = 4128. The incoming range is framed, so it must be divided by this and not by
    // splitSize.
    const int64_t s = md5Size > 0 ? splitSize + static_cast<int64_t>(splitSize / md5Size) * k_record : splitSize;
    const int64_t firstPart = first / s;
    const int64_t offset = first % s;
    const int64_t lastPart = (last - 1) / s;
    if (lastPart < firstPart) return;
    char name[2048];
    auto partName = [&](int64_t part) {
        std::snprintf(name, sizeof name, "%s.%lld", remotePath.c_str(), static_cast<long long>(part));
        return std::string(name);
    };
    URL_INFO head;
    head.url = partName(firstPart);
    head.first = offset;
    // Only a range that ends in its first part stops inside it.
    head.last = lastPart == firstPart && last % s >= offset ? last % s : s - 1;
    const int64_t n = head.last - head.first + 1;
    // Lengths count the data bytes a piece delivers, without records or the skipped front. This
    // may exceed count when the range ends inside a block; ReadHttp trims it when copying.
    head.length = static_cast<int32_t>(DataIn(n, md5Size) - skip);
    if (md5Size <= 0) head.length = static_cast<int32_t>(n - skip);
    out.push_back(head);
    int64_t before = head.length;
    for (int64_t part = firstPart + 1; part <= lastPart; ++part) {
        URL_INFO piece;
        piece.url = partName(part);
        piece.first = 0;
        if (part < lastPart) {
            // A middle part is fetched whole.
            piece.last = s - 1;
            piece.length = static_cast<int32_t>(DataIn(s, md5Size));
        } else {
            piece.last = last % s;
            // The last part gets what the earlier ones leave, so the lengths add up to count even
            // though whole blocks are fetched.
            piece.length = static_cast<int32_t>(count - before);
        }
        before += piece.length;
        out.push_back(piece);
    }
}

// Checks each block against its record and closes the gaps in place. The string keeps its framed
// length, and ReadHttp works out the data length from that, so resizing it here would break the
// caller. After a failure earlier blocks may already have moved, so the text cannot be checked
// again.
bool MD5_Data(std::string& text, int32_t md5Size) {
    if (text.empty() || md5Size <= 0) return false;
    const size_t d = static_cast<size_t>(md5Size);
    size_t in = 0;
    size_t out = 0;
    while (in < text.size()) {
        const size_t remain = text.size() - in;
        if (remain < static_cast<size_t>(k_record)) return false;
        // A full block is taken while one fits; otherwise everything before the final record is
        // data. With md5Size 1000, 1564 bytes split into 1000 and then 532 - 32 = 500.
        const size_t dataLength = remain >= d + k_record ? d : remain - k_record;
        Ostrel::Util::Digest<16> actual;
        Ostrel::Util::MD5::Hash(actual, text.data() + in, static_cast<uint32_t>(dataLength));
        const char* record = text.data() + in + dataLength;
        for (int i = 0; i < 16; ++i) {
            const uint8_t b = static_cast<uint8_t>(HexValue(record[2 * i]) << 4 | HexValue(record[2 * i + 1]));
            if (b != actual.bytes[i]) return false;
        }
        // Source and target can overlap, hence memmove. The first block is already in place.
        if (out != in) std::memmove(text.data() + out, text.data() + in, dataLength);
        out += dataLength;
        in += dataLength + k_record;
    }
    return true;
}

bool ReadFile(const Manifests::TransportInfo& info, void* buffer, int64_t, int64_t offset, int32_t count) {
    if (info.url.size() < 7) return false;
    Ostrel::File::StreamRecord* stream = nullptr;
    if (!Ostrel::File::Open(info.url.c_str() + 7, 0x1005, stream)) return false;
    int32_t got = count;
    const bool ok = Ostrel::File::Read(stream, buffer, offset, &got, 0) && got == count;
    Ostrel::File::Close(stream);
    return ok;
}

void AddRateSample(int64_t copied, int64_t elapsedNs) {
    if (copied <= 0 || elapsedNs <= 0) return;
    TransportGlobals& g = GetTransportGlobals();
    // Bytes per second: 5,000,000 bytes in 2,000,000,000 ns give 2,500,000. Values beyond the
    // 32-bit range are clamped before the cast.
    const double rate = static_cast<double>(copied) * 1e9 / static_cast<double>(elapsedNs);
    // The samples form a ring in which the newest replaces the oldest once it is full. The
    // published rate is the mean of the filled slots only.
    g.rateSamples[g.rateCount % g.rateCapacity] = rate > 2147483647.0 ? 2147483647 : static_cast<int32_t>(rate);
    ++g.rateCount;
    const int32_t n = g.rateCount < g.rateCapacity ? g.rateCount : g.rateCapacity;
    int64_t sum = 0;
    for (int32_t i = 0; i < n; ++i) sum += g.rateSamples[i];
    g.downloadRate = static_cast<int32_t>(sum / n);
}

bool ReadHttp(const Manifests::TransportInfo& info, void* buffer, int64_t fileSize, int64_t offset, int32_t count) {
    TransportGlobals& g = GetTransportGlobals();
    auto transportBuffer = std::make_shared<TransportBuffer>();
    std::shared_ptr<Ostrel::URL::HttpCallback> callback = Ostrel::URL::HttpCallback::CreateHttpCallback(
        "GET", nullptr, nullptr, transportBuffer, static_cast<uint32_t>(g.httpTimeout));

    // Without a transport item the file is neither framed nor split, and the range is asked for
    // unchanged as one piece.
    const Manifests::TransportItem* transport = info.transport;
    const int32_t md5Size = transport ? transport->m_md5Size : 0;
    std::vector<URL_INFO> pieces;
    int32_t skip = 0;
    if (transport) {
        int64_t first = offset;
        int64_t last = offset + count - 1;
        skip = GetByteRanges(first, last, md5Size, fileSize);
        GetSplitFileURL(info.remotePath, first, last, skip, transport->m_splitSize, md5Size, count, pieces);
    } else {
        pieces.push_back({info.remotePath, offset, offset + count - 1, count});
    }

    const int64_t start = Ostrel::Time::GetTimestamp();
    int64_t copied = 0;
    int errorKind = 0;
    bool lastOk = false;
    char* out = static_cast<char*>(buffer);
    for (size_t index = 0; index < pieces.size(); ++index) {
        const URL_INFO& piece = pieces[index];
        callback->Reset();
        callback->SetByteRange(piece.first, piece.last);
        if (!g.cookieName.empty() && !g.cookieValue.empty())
            callback->SetCookie(g.cookieName.c_str(), g.cookieValue.c_str());
        // The tried servers are forgotten once per piece, not per attempt, so retries of a piece
        // still see what its earlier attempts recorded.
        if (info.serverList) {
            info.serverList->Lock();
            info.serverList->m_tried.clear();
            info.serverList->Unlock();
        }
        lastOk = false;
        // errorKind keeps the latest failure and later picks the message. Failed requests pause 10
        // ms before the next attempt; a wrong size or checksum is retried at once.
        for (int32_t attempt = 0; attempt < info.retryLimit; ++attempt) {
            if (attempt > 0) callback->Reset();
            const bool sent = g.downloadCallback
                                  ? g.downloadCallback(piece.url.c_str(), info.serverList, callback)
                                  : Ostrel::URL::DownloadURL(info.serverList, piece.url.c_str(), callback, 1000);
            const int32_t status = callback->GetStatus();
            if (!sent) {
                errorKind = 1;
                usleep(10 * 1000);
                continue;
            }
            // A cancelled transfer is let through to the size check, so it counts as good if all
            // the requested bytes had arrived.
            if (status != Ostrel::URL::k_Success && status != Ostrel::URL::k_Cancelled) {
                errorKind = 3;
                usleep(10 * 1000);
                continue;
            }
            std::string& text = transportBuffer->Text();
            // The comparison is with the framed range, so it has to come before the records are
            // stripped. For 1032..2063 the text must hold exactly 1032 bytes.
            if (static_cast<int64_t>(text.size()) != piece.last - piece.first + 1) {
                errorKind = 2;
                continue;
            }
            if (transport && md5Size > 0 && !MD5_Data(text, md5Size)) {
                errorKind = 4;
                continue;
            }
            lastOk = true;
            break;
        }
        if (!lastOk) continue;
        const std::string& text = transportBuffer->Text();
        const int64_t plain = transport ? DataIn(static_cast<int64_t>(text.size()), md5Size) : text.size();
        // Only the first piece can begin inside a block; later ones start at the beginning of a
        // part.
        const int64_t from = transport && index == 0 ? skip : 0;
        int64_t n = piece.length < count - copied ? piece.length : count - copied;
        // Three limits apply: the piece's share, the room left in the buffer and the data really
        // present. For 600 bytes at 1200 the piece offers 800, the buffer takes 600, and they are
        // copied from position 200.
        if (n > plain - from) n = plain - from;
        if (n > 0) {
            std::memcpy(out + copied, text.data() + from, static_cast<size_t>(n));
            copied += n;
        }
    }

    // Incomplete reads are sampled as well, and the time includes retries and pauses, so the rate
    // reflects what callers experience.
    if (copied > 0) AddRateSample(copied, Ostrel::Time::GetTimestamp() - start);
    // Both tests are needed: lastOk speaks only for the last piece, and an earlier failure shows
    // up as a short total. On failure the buffer may be partly filled.
    if (lastOk && copied == count) return true;

    const char* message = "Unknown error";
    const int32_t status = callback->GetStatus();
    if (lastOk) {
        message = "Copied smaller than expected";
    } else if (errorKind == 1) {
        message = "DownloadURL failed with no error";
    } else if (errorKind == 2) {
        message = "Downloaded smaller than expected";
    } else if (errorKind == 3) {
        message = status == Ostrel::URL::k_TimedOut  ? "DownloadURL failed - Timed out"
                  : status == Ostrel::URL::k_NotFound ? "DownloadURL failed - File not found"
                                                      : "DownloadURL failed";
    } else if (errorKind == 4) {
        message = "MD5 check failed";
    }
    const int32_t http = callback->GetHttpStatusCode();
    Ostrel::Log::Printf(k_logClass, k_logKey, "    ERROR: %d (%d) - %s - %s\n", status, http, message,
                        info.url.c_str());
    char text[2048];
    // The URL is cut at 1900 characters so that the message and HTTP code still fit in the buffer.
    std::snprintf(text, sizeof text, "%s - %.1900s (%d)", message, info.url.c_str(), http);
    Ostrel::Storage::PushError(status, text, 21);
    return false;
}

bool Read(const Manifests::TransportInfo& info, void* buffer, int64_t fileSize, int64_t offset, int32_t count) {
    if (NetworkReadsDisabled() || info.url.empty() || count < 0 || offset < 0) return false;
    if (strncasecmp(info.url.c_str(), "file://", 7) == 0) return ReadFile(info, buffer, fileSize, offset, count);
    if (strncasecmp(info.url.c_str(), "http://", 7) == 0) return ReadHttp(info, buffer, fileSize, offset, count);
    return false;
}

void SetFileTransportHTTPTimeOut(int32_t ms) {
    // ReadHttp takes the timeout when it creates its callback, so a change affects later reads and
    // not one in progress.
    GetTransportGlobals().httpTimeout = ms;
}

void SetDownloadCallback(DownloadCallback callback) {
    // Replaces DownloadURL for all HTTP attempts; an empty callback brings DownloadURL back.
    GetTransportGlobals().downloadCallback = std::move(callback);
}

DownloadCallback GetDownloadCallback() {
    return GetTransportGlobals().downloadCallback;
}

void SetCookie(const char* name, const char* value) {
    // A null argument keeps the stored value, so name and value can be set separately. ReadHttp
    // sends the cookie only when both are non-empty.
    if (name) GetTransportGlobals().cookieName = name;
    if (value) GetTransportGlobals().cookieValue = value;
}

void SetBlockDownload(bool block) {
    GetTransportGlobals().blockDownload = block;
}

void ResetDownloadRateAndStreamedBytes() {
    TransportGlobals& g = GetTransportGlobals();
    // Old samples need no clearing: with the count at zero the mean covers only slots written
    // after this.
    g.rateCount = 0;
    g.downloadRate = 0;
    g.streamedBytes = 0;
}

int32_t GetDownloadRate() {
    return GetTransportGlobals().downloadRate;
}

int32_t GetStreamedBytes() {
    return GetTransportGlobals().streamedBytes;
}

}  // namespace Ostrel::Streaming::Transport
