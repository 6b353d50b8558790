// An asynchronous operation as callers see it: the id they poll, cancel and collect, and the
// callback that tells them it has resolved.
#pragma once

#include <vesk/key.h>  // veskAsyncOp
#include <vesk/result.h>

#include <cstdint>

struct veskInstance;
using veskAsyncCallback = void (*)(void* context, veskInstance* instance, veskAsyncOp op);

// The public calls on one operation.
veskResult veskAsyncOpGetResult(veskInstance* instance, veskAsyncOp op, uint32_t* bytes);
void veskAsyncOpCancel(veskInstance* instance, veskAsyncOp op);
bool veskAsyncOpIsComplete(veskInstance* instance, veskAsyncOp op);
