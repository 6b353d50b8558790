// Framed text with MD5 records: verified and stripped in place for any block size.
#include <cstring>
#include <string>

#include "Ostrel/Manifest.h"

// The first two bytes serve as the block size for the text after them, then also shape a byte
// range whose computed skip is handed on to the splitting into pieces. No result is checked.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    uint16_t block;
    std::memcpy(&block, data, 2);
    std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);
    // Values from 32768 up arrive negative: 65535 becomes -1.
    Ostrel::Streaming::Transport::MD5_Data(text, static_cast<int16_t>(block));
    int64_t first = static_cast<int64_t>(block) * 3, last = first + static_cast<int64_t>(size) * 7;
    // Ranges from -10 to 289; block 310 gives 0 and is skipped, 311 gives 1.
    const int32_t d = (block % 300) - 10;
    if (d > 0) {
        const int32_t skip = Ostrel::Streaming::Transport::GetByteRanges(first, last, d, 1 << 20);
        std::vector<Ostrel::Streaming::Transport::URL_INFO> pieces;
        Ostrel::Streaming::Transport::GetSplitFileURL("f", first, last, skip, static_cast<int32_t>(size), d,
                                                      static_cast<int32_t>(size) * 7 + 1, pieces);
    }
    return 0;
}
