// Span residency checks and make-resident starters.
#include <vesk/log.h>
#include <vesk/vesk.h>

namespace {
bool Initialized(const veskInstance* instance, const char* message) {
    if (instance != nullptr && instance->initialized) return true;
    VESK_LOG_ERROR("%s", message);
    return false;
}
constexpr char kResidencyInvalid[] = "Unable to check file residency. Invalid vesk instance.";
constexpr char kMakeResidentInvalid[] = "Unable to make file resident. Invalid vesk instance.";
constexpr char kSpanMakeResidentInvalid[] = "Unable to make file span resident. Invalid vesk instance.";
}  // namespace

veskAsyncOp veskFileSpanIsResidentAsync(veskInstance* instance, const char*, uint64_t, uint32_t) {
    if (!Initialized(instance, kResidencyInvalid)) return veskAsyncOp{0};
    return veskAsyncOp{0};
}

veskAsyncOp veskFileSpanIsResidentWithKeyAsync(veskInstance* instance, const veskKey&, uint8_t, uint64_t, uint32_t) {
    if (!Initialized(instance, kResidencyInvalid)) return veskAsyncOp{0};
    return veskAsyncOp{0};
}

veskAsyncOp veskFileMakeResidentAsync(veskInstance* instance, const char*, veskFileMakeResidentProgressCallback,
                                      veskAsyncCallback, void*) {
    if (!Initialized(instance, kMakeResidentInvalid)) return veskAsyncOp{0};
    return veskAsyncOp{0};
}

veskAsyncOp veskFileMakeResidentWithKeyAsync(veskInstance* instance, const veskKey&, uint8_t,
                                             veskFileMakeResidentProgressCallback, veskAsyncCallback, void*) {
    if (!Initialized(instance, kMakeResidentInvalid)) return veskAsyncOp{0};
    return veskAsyncOp{0};
}

veskAsyncOp veskFileHandleMakeResidentAsync(veskFileHandle* handle, veskFileMakeResidentProgressCallback,
                                            veskAsyncCallback, void*) {
    if (!Initialized(handle != nullptr ? handle->instance : nullptr, kMakeResidentInvalid)) return veskAsyncOp{0};
    return veskAsyncOp{0};
}

veskAsyncOp veskFileSpanMakeResidentAsync(veskInstance* instance, const char*, uint64_t, uint32_t,
                                          veskFileMakeResidentProgressCallback, veskAsyncCallback, void*) {
    if (!Initialized(instance, kSpanMakeResidentInvalid)) return veskAsyncOp{0};
    return veskAsyncOp{0};
}

veskAsyncOp veskFileSpanMakeResidentWithKeyAsync(veskInstance* instance, const veskKey&, uint8_t, uint64_t, uint32_t,
                                                 veskFileMakeResidentProgressCallback, veskAsyncCallback, void*) {
    if (!Initialized(instance, kSpanMakeResidentInvalid)) return veskAsyncOp{0};
    return veskAsyncOp{0};
}

veskAsyncOp veskFileHandleSpanMakeResidentAsync(veskFileHandle* handle, uint64_t, uint32_t,
                                                veskFileMakeResidentProgressCallback, veskAsyncCallback, void*) {
    if (!Initialized(handle != nullptr ? handle->instance : nullptr, kSpanMakeResidentInvalid))
        return veskAsyncOp{0};
    return veskAsyncOp{0};
}
