// An e-spec and bytes through the one-shot and streaming encoders, then the decoders: the bytes
// come back, or every step answers with a result.
#include "codec/codec_stream.h"
#include "codec/decoding.h"
#include "codec/file_encoder.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {
// Encodes a file in one call and again through the stream encoder, compares the two results where
// they are comparable, then decodes the one-shot output both in one call and in pieces. The
// decoders run only if the one-shot encode succeeded, and they take its content key and bytes. An
// error from a codec is an accepted answer; wrong bytes after a success are not. The key callback
// repeats the 8 id bytes to fill 16 and refuses ids that start with 0xFF, so encrypted specs can
// also meet a missing key.
bool Getter(void*, const veskEncryptionKeyId& id, veskEncryptionKey& key) {
    std::memcpy(key.bytes, id.bytes, 8);
    std::memcpy(key.bytes + 8, id.bytes, 8);
    return id.bytes[0] != 0xFF;
}

// Receives the stream encoder's header through a plain callback, with the object passed as the
// context pointer. The bytes are copied, and a second call would replace the first header.
struct Sink {
    std::vector<uint8_t> header;
    static veskResult Take(void* c, const void* d, unsigned n) {
        auto* s = static_cast<Sink*>(c);
        s->header.assign(static_cast<const uint8_t*>(d), static_cast<const uint8_t*>(d) + n);
        return veskSuccess;
    }
};
}  // namespace

// Input: e-spec text, a NUL, a flags byte, then the file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The NUL must be among the first 200 bytes, so the spec has at most 199 characters.
    const void* nul = std::memchr(data, 0, size < 200 ? size : 200);
    if (nul == nullptr) return 0;
    const std::string espec(reinterpret_cast<const char*>(data), static_cast<const uint8_t*>(nul) - data);
    size_t at = espec.size() + 1;
    if (at >= size) return 0;
    // The same bits steer several sizes. With 0x35 (53), framing is on, the encoder gets 64 + 26 =
    // 90 bytes of room, its visible input grows by 1 + 3 * 97 = 292 per call, and the decoder is
    // fed 7 bytes at a time.
    const uint8_t flags = data[at++];
    std::vector<uint8_t> file(data + at, data + size);
    const bool frame = flags & 1;

    void* out = nullptr;
    unsigned outSize = 0;
    veskKey eKey;
    const veskResult r = veskFileEncode(file.data(), unsigned(file.size()), espec.c_str(), out, outSize, eKey,
                                        frame ? veskFileEncodeFlagFrame : veskFileEncodeFlagNone, Getter, nullptr);
    // Success and a buffer must come together; either one alone is an error.
    if ((r == veskSuccess) != (out != nullptr)) __builtin_trap();

    // The stream encoder in small pieces.
    Sink sink;
    veskFileStreamEncoder enc;
    std::vector<uint8_t> streamed;
    if (enc.Initialize(file.size(), espec.c_str(), frame ? 1u : 0u, Sink::Take, &sink, nullptr, Getter, nullptr,
                       nullptr) == veskSuccess) {
        std::vector<uint8_t> in = file, room(64 + (flags >> 1));
        size_t pos = 0, avail = 0;
        for (int idle = 0, calls = 0; idle < 3 && calls < 100000; ++calls) {
            // avail marks how much of the file the encoder may see so far and pos how much it has
            // consumed, so bytes it left are offered again.
            avail = std::min(in.size(), avail + 1 + (flags >> 4) * 97);
            size_t p = 0, c = 0;
            // Gives the call a valid pointer when there is nothing to offer.
            uint8_t none = 0;
            if (enc.Process(room.data(), room.size(), avail > pos ? in.data() + pos : &none, avail - pos, p, c) !=
                veskSuccess)
                break;
            streamed.insert(streamed.end(), room.begin(), room.begin() + long(p));
            pos += c;
            // Idle rounds count only once the whole file is on offer; before that, no progress may
            // just mean too little input.
            idle = (p == 0 && c == 0 && avail == in.size()) ? idle + 1 : 0;
        }
    }

    if (r == veskSuccess) {
        std::vector<uint8_t> encoded(static_cast<uint8_t*>(out), static_cast<uint8_t*>(out) + outSize);
        // The header went to the sink and the body came from Process, so they are joined before
        // the comparison.
        std::vector<uint8_t> full = sink.header;
        full.insert(full.end(), streamed.begin(), streamed.end());
        const bool blockForm = veskESpecParseEncodingType(espec.c_str()) == veskEncodingBlock;
        // No comparison for framed specs outside block form, for specs that name lz4, or when the
        // stream encoder gave nothing.
        if (!(frame && !blockForm) && full != encoded && !full.empty() && espec.find("lz4") == std::string::npos)
            __builtin_trap();
        if (!encoded.empty()) {
            // The extra byte keeps the buffer non-empty for an empty file, and decoding from a
            // copy leaves the encoded bytes intact for the stream decoder.
            std::vector<uint8_t> back(file.size() + 1), copy = encoded;
            const veskResult d = veskFileDecode(back.data(), file.size(), copy.data(), copy.size(), eKey,
                                                frame && !blockForm ? nullptr : espec.c_str(), 16, false, Getter,
                                                nullptr, true);
            if (d == veskSuccess && !file.empty() && std::memcmp(back.data(), file.data(), file.size()) != 0)
                __builtin_trap();
        }
        veskFileStreamDecoder dec;
        if (dec.Initialize(eKey, file.size(), encoded.size(), espec.c_str(), 16, Getter, nullptr, nullptr, nullptr,
                           frame) == veskSuccess) {
            std::vector<uint8_t> in = encoded, room(33), back;
            size_t pos = 0;
            for (int idle = 0, calls = 0; idle < 3 && calls < 100000; ++calls) {
                size_t p = 0, c = 0;
                uint8_t none = 0;
                const size_t n = std::min(in.size() - pos, size_t(1 + (flags >> 3)));
                if (dec.Process(room.data(), room.size(), n ? in.data() + pos : &none, n, p, c) != veskSuccess) break;
                back.insert(back.end(), room.begin(), room.begin() + long(p));
                pos += c;
                idle = (p == 0 && c == 0) ? idle + 1 : 0;
            }
            if (back.size() > file.size()) __builtin_trap();
            // A short or unfinished decode passes; equality is required only when all input was
            // consumed and the full length came out.
            if (pos == in.size() && back.size() == file.size() && back != file) __builtin_trap();
        }
    }
    veskFileEncodeFree(out);
    return 0;
}
