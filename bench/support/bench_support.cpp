/*
 * Builds the encoded files, on-disk containers and loopback transfers that benchmarks start from,
 * with a fixed seed and numbered keys so that the data repeats from run to run. Both container
 * types make a fresh folder under /tmp, create an aio instance and open storage over it, then undo
 * this in reverse: storage, aio instance, folder. The range loop keeps no state between calls: it
 * drives its transfers on the calling thread and reports through the caller's callbacks.
 */
#include "bench_support.h"

#include <aio/aio.h>
#include <oc/tochars.h>
#include "codec/file_encoder.h"
#include "file_streamer/read_queue.h"

#include <cstdlib>
#include <filesystem>
#include <random>

namespace benchsupport {

// Expects 32 hex digits, two for each of the 16 key bytes.
veskKey KeyOf(const std::string& hex) {
    veskKey k{};
    ocFromHexString(k.bytes, 16, hex.c_str(), 32);
    return k;
}

void ResolveLoopback(void*, const char*, const char*, veskNetworkAddressFamily, veskDnsResolvedFunc onResolved,
                     void* request) {
    // The callback runs before this function returns, and the array lives on its stack, so the
    // receiver can use the address list just during the call.
    const char* a[] = {"127.0.0.2"};
    onResolved(request, a, 1);
}

std::vector<EncodedFile> EncodeSampleFiles(uint32_t count, uint32_t size, const char* espec) {
    std::vector<EncodedFile> files;
    std::mt19937 rng(3);
    std::vector<unsigned char> data(size);
    for (uint32_t i = 0; i < count; ++i) {
        // About one letter in eight is random and the rest cycle through a to k, which keeps the
        // text compressible. The file index shifts the cycle, so files differ: j = 3 in file 2
        // gives (3 + 2) % 11 = 5, an f.
        for (uint32_t j = 0; j < size; ++j)
            data[j] = static_cast<unsigned char>('a' + (rng() % 8 == 0 ? rng() % 26 : (j + i) % 11));
        void* out = nullptr;
        unsigned encodedSize = 0;
        EncodedFile f{};
        if (veskFileEncode(data.data(), size, espec, out, encodedSize, f.key, veskFileEncodeFlagNone, nullptr,
                           nullptr) != veskSuccess)
            std::abort();
        // The encoder hands back a buffer of its own, so the bytes are copied out and the buffer
        // goes back through veskFileEncodeFree.
        f.encoded.assign(static_cast<unsigned char*>(out), static_cast<unsigned char*>(out) + encodedSize);
        veskFileEncodeFree(out);
        veskResult hr;
        unsigned hs = 0;
        f.header = veskEncodingHeaderCreate(f.key, 16, f.encoded.data(), encodedSize, true, hs, &hr);
        if (f.header == nullptr) std::abort();
        // Moving f passes on the vector's heap buffer and the raw header pointer without copying
        // the encoded bytes.
        files.push_back(std::move(f));
    }
    return files;
}

qelKey128 NumberedKey(uint32_t n, uint8_t tag) {
    qelKey128 k{};
    // The number goes into bytes 0 to 3, lowest first, so 258 gives 02 01 00 00. The tag has byte
    // 8 to itself, so two keys are equal just when number and tag both are.
    for (int i = 0; i < 4; ++i) k.bytes[i] = uint8_t(n >> (8 * i));
    k.bytes[8] = tag;
    return k;
}

NumberedContainer::NumberedContainer(const char* prefix, uint32_t count, uint32_t fileSize, uint8_t tag) {
    std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs the writable buffer of tmpl and not
    // a literal.
    dir = mkdtemp(tmpl.data());
    aioResult r;
    // Through the page cache, as the container's own instance would be and as the references run.
    aioInstanceDesc desc;
    desc.useOsCache = true;
    aio = aioInstanceCreate(desc, &r);
    qelDynamicOpenConfig config;
    config.aio = aio;
    qelDynamicOpen(c, dir.c_str(), qelDynamicOpenReadWriteExclusive, config);
    std::vector<uint8_t> data(fileSize, 7);
    for (uint32_t i = 0; i < count; ++i) qelDynamicReserveAndWriteFile(c, NumberedKey(i, tag), data.data(), fileSize);
}

void NumberedContainer::Close() {
    qelDynamicClose(c);
    // The destructor calls Close again even after an early call, and clearing c keeps it from
    // passing on a pointer already closed.
    c = nullptr;
}

NumberedContainer::~NumberedContainer() {
    Close();
    // The container was opened over this aio instance, so it is closed before the instance is
    // destroyed.
    aioInstanceDestroy(aio);
    (void)!std::system(("rm -rf " + dir).c_str());
}

StoredInstance::StoredInstance(const char* prefix) {
    std::string tmpl = std::string("/tmp/") + prefix + "XXXXXX";
    dir = mkdtemp(tmpl.data());
    aioInstanceDesc desc;
    desc.useOsCache = true;
    aioResult ar;
    aio = aioInstanceCreate(desc, &ar);
    instance = std::make_unique<veskInstance>();
    // The aio instance and the storage path are set before the initialize calls below, which work
    // on this same instance and folder.
    instance->aio = aio;
    instance->storagePath.Assign(dir.c_str(), uint32_t(dir.size()));
    veskInstanceInitializeTaskScheduler(instance.get(), 2, ~0ull, ocThreadPriorityNormal);
    veskInstanceInitializeContainerDynamic(*instance, dir.c_str(), 0, 64, 0, 0, false, 0, false);
    instance->readQueue->Initialize(16);
}

StoredInstance::~StoredInstance() {
    // Reset by hand because members are destroyed after the destructor's body, by which time the
    // aio instance and the folder would be gone.
    instance.reset();
    aioInstanceDestroy(aio);
    std::filesystem::remove_all(dir);
}

// parallel must be at least 1, or no request is started. A count of 0 returns without calling
// start or done.
void CurlRanges(uint16_t port, size_t count, size_t parallel, const std::function<CurlRange(size_t)>& start,
                const std::function<void(size_t, CURLcode)>& done) {
    CURLM* multi = curl_multi_init();
    size_t next = 0, running = 0;
    auto add = [&] {
        const size_t i = next++;
        const CurlRange r = start(i);
        CURL* easy = curl_easy_init();
        // The first two pairs of characters become folders, so an object abcdef is asked for under
        // ab/cd/abcdef.
        const std::string url = "http://127.0.0.2:" + std::to_string(port) + "/tpr/product/data/" +
                                r.object.substr(0, 2) + "/" + r.object.substr(2, 2) + "/" + r.object;
        // end is exclusive but an HTTP range is not, so [0, 100) becomes 0-99. end must be above
        // first.
        const std::string range = std::to_string(r.first) + "-" + std::to_string(r.end - 1);
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, r.write);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, r.context);
        // The request's index travels in the handle's private pointer, since transfers may end in
        // another order than they were added.
        curl_easy_setopt(easy, CURLOPT_PRIVATE, reinterpret_cast<void*>(i));
        curl_multi_add_handle(multi, easy);
        ++running;
    };
    while (next < count && running < parallel) add();
    while (running > 0) {
        int still = 0;
        curl_multi_perform(multi, &still);
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
            if (m->msg != CURLMSG_DONE) continue;
            void* index = nullptr;
            curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &index);
            // The result is copied out before the handle is cleaned up, as the message need not
            // outlive it.
            const CURLcode result = m->data.result;
            curl_multi_remove_handle(multi, m->easy_handle);
            curl_easy_cleanup(m->easy_handle);
            --running;
            done(reinterpret_cast<size_t>(index), result);
            // Each finished transfer makes room for one new one, so the number running does not
            // rise above parallel. The new handle gets going at the next curl_multi_perform.
            if (next < count) add();
        }
        // Sleeps until a socket is ready or 100 ms have passed, which keeps the loop from spinning
        // while it waits.
        if (running > 0) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    curl_multi_cleanup(multi);
}

}  // namespace benchsupport
