// A read's priority and flags.
#pragma once

#include <cstdint>

enum veskReadPriority : uint32_t {
    veskReadPriorityLow = 0,
    veskReadPriorityNormal = 1,
    veskReadPriorityHigh = 2,
};

enum veskReadFlag : uint32_t {
    veskReadFlagNone = 0,
    veskReadFlagWriteOnly = 1,  // the destination is written in order only
    veskReadFlagNoVerify = 2,
};

// The read operation's own flags, beside the queue's 0x1 (write in order) and 0x2 (no verification).
enum : uint32_t {
    veskReadFlagNoGpuDirect = 0x4,
    veskReadFlagHeaderDownload = 0x8,  // the header may come from the CDN; its failure ends the read
    veskReadFlagLocalOnly = 0x10,
    veskReadFlagTryBlocking = 0x20,
};
