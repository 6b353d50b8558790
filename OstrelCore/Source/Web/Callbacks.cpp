// The usual request callback and the download buffers it fills.
#include <cstring>

#include "Ostrel/Web.h"

namespace Ostrel::URL {

// Grows the buffer ahead of the data without moving m_offset. While data arrives, Count() is the
// room available and m_offset the number of valid bytes.
void RawBuffer::OnContentLength(int64_t length) {
    if (length <= 0) return;
    // A bad or hostile length must not reserve the whole of memory up front.
    const int64_t ahead = length < k_maxReserveAhead ? length : k_maxReserveAhead;
    const uint64_t want = static_cast<uint64_t>(m_offset + ahead);
    if (m_buffer->Count() < want) m_buffer->Resize(want);
}

bool RawBuffer::OnReceivedData(const void* data, int32_t size) {
    // An empty piece is accepted, because HttpCallback passes size 0 once its range is already
    // full.
    if (size <= 0) return true;
    const uint64_t end = static_cast<uint64_t>(m_offset) + static_cast<uint64_t>(size);
    if (m_buffer->Count() < end) {
        // Grow geometrically so that a long body is not copied once per piece.
        uint64_t grown = m_buffer->Count() * 2;
        // With 1000 bytes full and 100 arriving, end is 1100 and the buffer grows to 2000. From an
        // empty buffer doubling gives 0, so end decides.
        m_buffer->Resize(grown > end ? grown : end);
        // The count is read again to learn whether the growth took hold; without that the copy
        // could run past the buffer.
        if (m_buffer->Count() < end) return false;
    }
    std::memcpy(m_buffer->Data() + m_offset, data, static_cast<size_t>(size));
    m_offset += size;
    return true;
}

void RawBuffer::Reset() {
    m_buffer->Resize(0);
    m_offset = 0;
}

// Covers a load that never reached OnComplete. OnComplete sets m_stream to null, so the stream is
// not closed twice.
FileBuffer::~FileBuffer() {
    if (m_stream) Ostrel::File::Close(m_stream);
}

// Must succeed before data arrives, since OnReceivedData refuses everything without a stream. A
// stream left from an earlier run is closed first so its handle is not lost.
bool FileBuffer::InitializeFile() {
    if (m_stream) {
        Ostrel::File::Close(m_stream);
        m_stream = nullptr;
    }
    if (m_path.empty() || !Ostrel::File::EnsureFileDirectoryExists(m_path.c_str())) return false;
    return Ostrel::File::Open(m_path.c_str(), 0x402, m_stream);
}

bool FileBuffer::OnReceivedData(const void* data, int32_t size) {
    if (!m_stream) return false;
    int32_t count = size;
    // count goes in as the wanted size and is compared afterwards, so a short write is a failure.
    // m_offset moves only after a full write.
    if (!Ostrel::File::Write(m_stream, data, m_offset, &count, 0) || count != size) return false;
    m_offset += size;
    return true;
}

void FileBuffer::OnComplete() {
    if (m_stream) Ostrel::File::Close(m_stream);
    m_stream = nullptr;
}

HttpCallback::HttpCallback(uint32_t timeoutMs) : m_timeout(timeoutMs) {
    Ostrel::Lock::EventCreate(m_completion);
}

HttpCallback::~HttpCallback() {
    Ostrel::Lock::EventDestroy(m_completion);
}

std::shared_ptr<HttpCallback> HttpCallback::CreateHttpCallback(const char* verb, const char* postData,
                                                               const char* postContentType,
                                                               std::shared_ptr<IDownloadBuffer> buffer,
                                                               uint32_t timeoutMs) {
    std::shared_ptr<HttpCallback> cb;
    // The presence of post data, not the verb, decides which class is made.
    if (postData) cb = std::make_shared<HttpPostCallback>(postData, postContentType, timeoutMs);
    else cb = std::make_shared<HttpCallback>(timeoutMs);
    cb->SetVerb(verb);
    cb->SetBuffer(std::move(buffer));
    return cb;
}

std::shared_ptr<HttpCallback> HttpCallback::CreateHttpGetCallback(std::shared_ptr<IDownloadBuffer> buffer,
                                                                  uint32_t timeoutMs) {
    return CreateHttpCallback("GET", nullptr, nullptr, std::move(buffer), timeoutMs);
}

std::shared_ptr<HttpCallback> HttpCallback::CreateHttpDeleteCallback(std::shared_ptr<IDownloadBuffer> buffer,
                                                                     uint32_t timeoutMs) {
    return CreateHttpCallback("DELETE", nullptr, nullptr, std::move(buffer), timeoutMs);
}

std::shared_ptr<HttpCallback> HttpCallback::CreateHttpPostCallback(const char* postData, const char* contentType,
                                                                   std::shared_ptr<IDownloadBuffer> buffer,
                                                                   uint32_t timeoutMs) {
    // Null becomes an empty string so that a POST still gets an HttpPostCallback, and
    // BuildTransfer still sends a body.
    return CreateHttpCallback("POST", postData ? postData : "", contentType, std::move(buffer), timeoutMs);
}

// The event is set last: a waiting thread may run at once, and by then the buffer is finished and
// the status stored.
void HttpCallback::OnComplete(Status status) {
    if (m_buffer) m_buffer->OnComplete();
    m_completed = true;
    m_status = status;
    Ostrel::Lock::EventSet(m_completion);
}

void HttpCallback::OnContentLength(int64_t length) {
    if (!m_buffer) return;
    if (m_byteRange.first >= 0) {
        // Both ends of the range are inclusive: 100 to 199 is 199 - 100 + 1 = 100 bytes. A
        // negative first means that no range is set.
        const int64_t wanted = m_byteRange.second - m_byteRange.first + 1;
        if (wanted < length) length = wanted;
    }
    m_buffer->OnContentLength(length);
}

bool HttpCallback::OnReceivedData(const void* data, int32_t size) {
    // Late data is dropped but reported as accepted, so it does not look like a refusal by the
    // buffer.
    if (m_cancel || m_completed) return true;
    if (!m_buffer) return false;
    if (m_byteRange.first >= 0) {
        const int64_t wanted = m_byteRange.second - m_byteRange.first + 1;
        const int64_t offset = m_buffer->GetOffset();
        // For range 0 to 99 with 90 bytes stored, a piece of 30 would reach 120, so only 10 bytes
        // are kept. The offset counts from the start of the range, not of the remote file.
        if (offset + size > wanted) {
            // A server that sends more than the range is cut off at its end.
            m_cancel = true;
            const int64_t keep = wanted - offset;
            size = keep > 0 ? static_cast<int32_t>(keep) : 0;
        }
    }
    return m_buffer->OnReceivedData(data, size);
}

void HttpCallback::WaitForever() {
    Ostrel::Lock::EventWaitForever(m_completion);
}

// Prepares the object for another load, so no load may be in progress on it.
void HttpCallback::Reset() {
    m_status = 0;
    m_cancel = false;
    m_completed = false;
    // A completion nobody waited for must not end the next wait at once.
    Ostrel::Lock::EventWait(0, m_completion);
    if (m_buffer) m_buffer->Reset();
}

}  // namespace Ostrel::URL
