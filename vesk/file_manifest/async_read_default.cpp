// Stand-ins until the asynchronous operations engine is linked: without it there is no operation to
// start, so reads are not available. Weak, so that the engine's definitions replace them; delete this
// file once the engine defines them.
#include <vesk/async_read.h>

namespace veskAsync {

template <>
__attribute__((weak)) veskAsyncFileReadState* Start<veskAsyncFileReadState>(veskInstance*, veskAsyncCallback, void*) {
    return nullptr;
}

__attribute__((weak)) veskResult GetResult(veskInstance*, veskAsyncOp, uint32_t* bytes) {
    if (bytes) *bytes = 0;
    return veskNotAvailable;
}

}  // namespace veskAsync
