// Drives a streaming coder the way a caller does: input arrives in random pieces, output room is
// random, unconsumed bytes are presented again unchanged (they stay where they are, since some
// coders decrypt in place), output lands contiguously.
#pragma once

#include "codec/codec_stream.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace streamfeed {

using Bytes = std::vector<unsigned char>;

struct Options {
    size_t maxPiece = 1 << 20;
    size_t maxRoom = 1 << 20;
    uint32_t seed = 1;
};

struct Outcome {
    veskResult result = veskSuccess;
    Bytes output;
    size_t consumed = 0;
    unsigned calls = 0;
};

// The input is copied: coders may change the bytes they were shown.
inline Outcome Run(veskCodecStreamer& coder, const Bytes& input, const Options& o) {
    Outcome out;
    Bytes in = input;
    std::mt19937 rng(o.seed);
    auto pick = [&](size_t most) { return size_t(1) + rng() % most; };
    size_t avail = 0, pos = 0;
    int idle = 0;
    while (idle < 3) {
        if (avail < in.size()) avail = std::min(in.size(), avail + pick(o.maxPiece));
        const size_t room = pick(o.maxRoom);
        const size_t at = out.output.size();
        out.output.resize(at + room);
        size_t produced = 0, consumed = 0;
        unsigned char none = 0;
        unsigned char* src = avail > pos ? in.data() + pos : &none;
        const veskResult r =
            coder.Process(out.output.data() + at, room, src, avail - pos, produced, consumed);
        ++out.calls;
        out.output.resize(at + (r == veskSuccess ? produced : 0));
        if (r != veskSuccess) {
            out.result = r;
            break;
        }
        pos += consumed;
        if (produced == 0 && consumed == 0 && avail == in.size())
            ++idle;
        else
            idle = 0;
    }
    out.consumed = pos;
    return out;
}

}  // namespace streamfeed
