// Thread handles, naming, priorities, sleeping, and a few facts of the host and environment.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "oc/clock.h"
#include "oc/result.h"

struct ocThread {
    pthread_t handle = 0;  // 0 while no thread is held
};

using ocThreadId = uint64_t;

// 0 lowest to 7 highest.
enum ocThreadPriority : uint32_t {
    ocThreadPriorityLowest = 0,
    ocThreadPriorityVeryLow = 1,
    ocThreadPriorityLow = 2,
    ocThreadPriorityNormal = 3,
    ocThreadPriorityAboveNormal = 4,
    ocThreadPriorityHigh = 5,
    ocThreadPriorityVeryHigh = 6,
    ocThreadPriorityHighest = 7,
};

using ocThreadEntry = void* (*)(void*);

// stackSize 0 takes the system's default.
ocResult ocCreateThread(ocThread& thread, ocThreadEntry entry, void* argument, uint32_t stackSize);
void ocJoinThread(ocThread& thread);
void ocDetachThread(ocThread& thread);
bool ocIsThreadAttached(const ocThread& thread);
ocThreadId ocGetThreadId(const ocThread& thread);
ocThreadId ocGetCurrentThreadId();

// Keeps up to 63 characters; the kernel sees the first 15.
void ocSetCurrentThreadName(const char* name);
ocResult ocGetThreadName(char* buffer, size_t size, ocThreadId thread);

int ocSetThreadPriority(ocThread& thread, ocThreadPriority priority);

uint64_t ocGetValidThreadAffinities();
ocResult ocSetThreadAffinity(ocThread& thread, uint64_t mask);
ocResult ocSetCurrentThreadAffinity(uint64_t mask);

void ocYield();
void ocSleep(ocDuration d);

ocResult ocGetComputerName(char* buffer, size_t size);
ocResult ocGetUserName(char* buffer, size_t size);
ocResult ocGetEnvironmentVariable(char* buffer, size_t size, const char* name);
// A null value removes the variable.
int ocSetEnvironmentVariable(const char* name, const char* value);
uint32_t ocGetAllocationGranularity();
bool ocIsRemoteDesktopSession();
