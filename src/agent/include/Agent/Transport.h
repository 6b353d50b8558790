// One request and its reply between the setup program and a peer: the local Agent over loopback HTTP
// or its named pipe (a Unix-domain socket), or any URL over HTTP. Every call blocks its thread until
// the exchange ends; the exchange is bounded (Settings).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "Ostrel/NamedPipe.h"

namespace Transport {

enum TransportType : int32_t {
    TRANSPORT_CURL = 0,
    TRANSPORT_NAMEDPIPE = 1,
    TRANSPORT_CURL_THEN_NAMEDPIPE = 2,
    TRANSPORT_NAMEDPIPE_THEN_CURL = 3,
};

// Longest URL and header line (without terminator); a longer URL is not sent, a header line is cut.
inline constexpr size_t k_maxUrl = 1023;
inline constexpr size_t k_maxHeaderLine = 1023;
// Largest reply body; a bigger one fails the transfer.
inline constexpr uint64_t k_maxReplyBytes = 256ull << 20;

struct Parameters {
    const char* method = "GET";
    const char* path = "";       // begins with "/"; the whole URL when host is null
    const char* host = nullptr;  // null: path is the URL
    uint16_t port = 0;
    std::map<std::string, std::string> headers;
    const void* body = nullptr;
    uint64_t bodyLength = 0;
    std::string pipeName;
    std::string altPipeName;
    TransportType type = TRANSPORT_CURL;
    // Refuse the peer unless it runs as this effective user or as root (checked before any byte of
    // the request leaves).
    bool checkPeer = false;
    // When it points at a flag that gets set, an HTTP exchange in progress is abandoned (within about
    // a second) and reported as undelivered; none is started once it is set.
    const std::atomic<bool>* abandon = nullptr;
    // The request starts something at the Agent (a launch): once it may have reached the Agent it
    // is not performed again, nor tried over the other transport; only a refused connection is.
    bool once = false;
    mutable std::string urlCache;
    mutable bool usePipeAlt = false;

    const std::string& GetUrl() const;
    const std::string& GetPipeName(bool switchAddress) const;
};

struct Response {
    Response() = default;
    Response(const Response&) = delete;
    Response& operator=(const Response&) = delete;
    ~Response();

    // status 0, no body.
    void Clear();
    // status 0 and an empty body, keeping the allocation for the next reply.
    void Rewind() {
        status = 0;
        bodyLength = 0;
        peerUid = -1;
    }
    // Room for at least bytes in all (at most k_maxReplyBytes); false when it cannot be had.
    bool Reserve(uint64_t bytes);
    std::string Body() const { return body ? std::string(body, bodyLength) : std::string(); }

    int64_t status = 0;
    uint64_t bodyLength = 0;
    char* body = nullptr;  // bodyLength bytes, no terminator
    uint64_t capacity = 0;  // bytes allocated for body
    // The peer's user as the peer check found it (-1: not checked or not found).
    int64_t peerUid = -1;
    // A connection to the peer was made: the request may have reached it, though no reply came.
    bool reached = false;
};

// Bounds and trust of every exchange; process-wide, set before requests are made.
struct Settings {
    long connectTimeoutSeconds = 10;
    long stallSeconds = 30;  // an HTTP transfer without progress this long is abandoned
    int pipeTimeoutMilliseconds = 30000;
    std::string caFile;      // extra trust for https; empty: the system's
};
Settings GetSettings();
void SetSettings(const Settings& settings);

// 1: a reply arrived over the transport tried last; 2: no transport delivered; 0: nothing sent (an
// unknown type, or a request that cannot be sent safely: logged).
int SendRequest(const Parameters& parameters, Response& response);
// The libcurl result of the last of at most 3 performances (0 success); 2 without a handle.
int SendCURLRequest(const Parameters& parameters, Response& response);
// 0 success, else failure.
int SendNamedPipeRequest(const Parameters& parameters, Response& response);
// libcurl's write function; target is the Response. Returns 0 (a write error) when the body cannot
// grow.
size_t WriteMemoryCallback(void* data, size_t size, size_t count, void* target);

// Why a request cannot be sent, or null when it can.
const char* CheckRequest(const Parameters& parameters);

// One named-pipe exchange: the frame out, one reply in.
class ClientDispatcher : public Ostrel::NamedPipe::Dispatcher {
public:
    ClientDispatcher(Response& response, const std::string& pipeName, bool checkPeer);

    void Queue(std::string frame) { m_outgoing.push_back(std::move(frame)); }
    // The reply was complete and well formed.
    bool Succeeded() const { return m_succeeded; }
    // The peer was accepted: the request may have reached it.
    bool Connected() const { return m_accepted; }

    bool HandleIncomingMessage(const uint8_t* data, uint64_t count, bool last) override;
    bool NextOutgoingMessage(std::string& message) override;
    bool ContinueRunning() const override { return m_running; }
    const char* GetPipeName() const override { return m_pipeName.c_str(); }
    bool AcceptPeer(int socket) override;
    void Log(const char*, ...) override {}

private:
    void Fail();

    bool m_running = true;
    bool m_succeeded = false;
    bool m_accepted = false;
    bool m_checkPeer;
    int m_socket = -1;
    std::string m_accumulator;
    std::deque<std::string> m_outgoing;
    Response& m_response;
    const std::string& m_pipeName;
};

// The request frame of the pipe: method, NUL, path, NUL, "name:value\n" per header, NUL, body, NUL.
std::string BuildPipeFrame(const Parameters& parameters);

// Who owns the server side of a TCP connection between the two addresses (from /proc/net/tcp and
// tcp6); false when no such socket is found.
bool FindTcpPeerUid(const std::string& peerIp, long peerPort, const std::string& localIp, long localPort,
                    unsigned& uid);
// This effective user or root.
bool IsTrustedUid(unsigned uid);

}  // namespace Transport
