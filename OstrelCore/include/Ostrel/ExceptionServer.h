// Exception messages of the older core's fault catcher: the layout its port carries, the server's
// demultiplexer and the handler of one exception.
#pragma once

#include <ucontext.h>

#include <cstddef>
#include <cstdint>

#include "Ostrel/MachineState.h"

constexpr uint32_t k_complexBits = 0x80000000u;
constexpr int32_t k_exceptionRaiseId = 2401;
constexpr uint8_t k_portSend = 17;
constexpr uint8_t k_portDescriptor = 0;
constexpr int32_t k_migTypeError = -300;
constexpr int32_t k_migBadArguments = -304;
constexpr int32_t k_migBadId = -303;

struct ExceptionHeader {
    uint32_t bits;
    uint32_t size;
    uint32_t remotePort;  // where a reply goes
    uint32_t localPort;
    uint32_t reserved;
    int32_t id;
};

struct PortDescriptor {
    uint32_t name;
    uint32_t pad1;
    uint16_t pad2;
    uint8_t disposition;
    uint8_t type;
};

struct ExceptionRequest {
    ExceptionHeader header;
    uint32_t descriptorCount;
    PortDescriptor thread;  // the faulting thread's id
    PortDescriptor task;    // the process id
    uint8_t ndr[8];
    int32_t exception;
    uint32_t codeCount;
    int32_t code[2];
};
static_assert(sizeof(ExceptionRequest) == 76);

struct ExceptionReply {
    ExceptionHeader header;
    uint8_t ndr[8];
    int32_t retCode;
};
static_assert(sizeof(ExceptionReply) == 36);

using ExceptionRoutine = void (*)(ExceptionHeader* request, ExceptionHeader* reply);

// False, with reply code -303, for any message but exception_raise (2401).
bool ostrel_core_exc_server(ExceptionHeader* request, ExceptionHeader* reply);
ExceptionRoutine ostrel_core_exc_server_routine(ExceptionHeader* request);
// Checks the request (-304 or -300 for a malformed one) and hands it to the handler.
void _Xexception_raise(ExceptionHeader* request, ExceptionHeader* reply);
// Reports the exception through the fatal error display; does not return.
int32_t ostrel_core_catch_exception_raise(uint32_t port, uint32_t thread, uint32_t task, int32_t type,
                                          const int32_t* codes, uint32_t count);

namespace Ostrel {
namespace Debug {

// "EXC_BAD_ACCESS KERN_INVALID_ADDRESS 0000dead" and the like, cut to size - 1 characters.
void DescribeException(char* text, size_t size, int32_t type, const int32_t* codes, uint32_t count);
// Appends the 21 registers of the thread's saved context and sets sp, bp and ip; always the thread.
void ConvertContext(SContext& context, uint32_t thread, const ucontext_t* uc);

}  // namespace Debug
}  // namespace Ostrel

namespace System_ExceptionServer {
uint32_t Params();
}
