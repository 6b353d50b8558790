// Set-up the benchmarks share: sample files encoded for the streamers, a dynamic container filled
// with numbered files, the loopback resolver and the bare libcurl range loop.
#pragma once

#include <qelt/dynamic_container.h>
#include <vesk/encoding_header.h>
#include <vesk/instance_params.h>
#include <vesk/key.h>
#include "instance/instance.h"

#include <curl/curl.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace benchsupport {

veskKey KeyOf(const std::string& hex);

// Every host name resolves to 127.0.0.2, where the benchmarks' nginx listens.
void ResolveLoopback(void* context, const char* host, const char* service, veskNetworkAddressFamily family,
                     veskDnsResolvedFunc onResolved, void* request);

// Files of size bytes of compressible text, each encoded by espec, with its parsed header.
struct EncodedFile {
    veskKey key;
    std::vector<unsigned char> encoded;
    veskEncodingHeader* header = nullptr;
};
// Aborts when a file does not encode. The caller destroys the headers.
std::vector<EncodedFile> EncodeSampleFiles(uint32_t count, uint32_t size, const char* espec);

// A key numbered n, tagged so that the benchmarks' containers do not share keys.
qelKey128 NumberedKey(uint32_t n, uint8_t tag);

// A dynamic container in its own folder, over an aio instance that goes through the page cache;
// files of fileSize bytes written under NumberedKey(0..count-1, tag).
struct NumberedContainer {
    std::string dir;
    aioInstance* aio = nullptr;
    qelDynamicContainer* c = nullptr;
    NumberedContainer(const char* prefix, uint32_t count, uint32_t fileSize, uint8_t tag);
    void Close();
    ~NumberedContainer();
};

// An instance over a dynamic container in its own folder (0 archives reserved, 64 buckets), whose
// aio instance goes through the page cache and whose read queue takes 16 reads at once.
struct StoredInstance {
    std::string dir;
    aioInstance* aio = nullptr;
    std::unique_ptr<veskInstance> instance;
    explicit StoredInstance(const char* prefix);
    ~StoredInstance();
};

// One range request for CurlRanges: bytes [first, end) of a data archive of the sample build.
struct CurlRange {
    std::string object;
    uint64_t first = 0, end = 0;
    curl_write_callback write = nullptr;
    void* context = nullptr;
};
// The floor the engine's downloads are measured against: count range requests to nginx on
// 127.0.0.2 at the port through one bare libcurl multi handle, at most parallel at once. start(i)
// gives the i-th request as it is added; done(i, result) runs as it ends, before the next is added.
void CurlRanges(uint16_t port, size_t count, size_t parallel, const std::function<CurlRange(size_t)>& start,
                const std::function<void(size_t, CURLcode)>& done);

}  // namespace benchsupport
