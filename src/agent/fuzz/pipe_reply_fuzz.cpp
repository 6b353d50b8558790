// A named-pipe reply delivered in arbitrary pieces: the first byte seeds the piece sizes, the rest
// is the reply. The dispatcher must take it whole or fail, never read past it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "Agent/Transport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    uint32_t seed = data[0] * 2654435761u + 1;
    const uint8_t* reply = data + 1;
    const size_t length = size - 1;
    Transport::Response response;
    const std::string name = "fuzz.pipe";
    Transport::ClientDispatcher dispatcher(response, name, false);
    size_t at = 0;
    do {
        seed = seed * 1103515245u + 12345u;
        size_t piece = (seed >> 16) % 9;
        if (piece > length - at) piece = length - at;
        const bool last = at + piece == length;
        dispatcher.HandleIncomingMessage(reply + at, piece, last);
        at += piece;
    } while (at < length && dispatcher.ContinueRunning());
    if (dispatcher.Succeeded()) {
        if (length < 4) __builtin_trap();
        int32_t status;
        std::memcpy(&status, reply, 4);
        size_t body = length - 4;
        if (body && reply[length - 1] == 0) --body;
        if (response.status != status || response.bodyLength != body ||
            (body && std::memcmp(response.body, reply + 4, body) != 0))
            __builtin_trap();
    } else if (length >= 4) {
        __builtin_trap();
    }
    return 0;
}
