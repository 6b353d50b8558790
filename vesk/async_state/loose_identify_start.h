// Starting the identification of an install-folder file without its state's header, for the build
// update's identification queue. Registers a new operation, hands its id to registered (to record it
// where a cancellation finds it, before the operation can complete), then starts it.
#pragma once

#include <vesk/async_op.h>

struct veskInstance;
struct veskLooseFile;
class veskLooseFileStorage;

using veskAsyncRegisteredFunc = void (*)(void* context, veskAsyncOp op);
using veskLooseFileDeleteCallback = bool (*)(void* context, veskInstance* instance, const char* path);

// As veskAsyncLooseFileIdentifyState::Start: the verdict is left in the record's action byte.
void veskAsyncStartLooseFileIdentify(veskInstance* instance, veskAsyncCallback callback, void* context,
                                     veskAsyncRegisteredFunc registered, void* registeredContext,
                                     veskLooseFileStorage* storage, veskLooseFile* file, bool readOnly,
                                     veskLooseFileDeleteCallback deleteCallback, void* deleteContext);
