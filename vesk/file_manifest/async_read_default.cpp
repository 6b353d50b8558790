// Stand-in until the file-read operation is linked: without it there is no operation to start, so
// reads are not available. Weak, so that the real definition replaces it. The wait goes to the
// instance's operation table.
#include <vesk/async_read.h>
#include <vesk/async_state.h>

__attribute__((weak)) veskAsyncFileReadState* veskAsyncStartFileRead(veskInstance*, veskAsyncReadCallback, void*) {
    return nullptr;
}

__attribute__((weak)) veskResult veskAsyncWaitFileRead(veskInstance* instance, veskAsyncOp operation,
                                                       uint32_t* bytes) {
    return veskAsyncOpGetResult(instance, operation, bytes);
}
