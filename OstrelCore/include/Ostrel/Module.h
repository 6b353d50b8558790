// Process-wide registry of the older core's modules: named use counts, shutdown functions and
// dependencies, so that at exit every module shuts down once, after everything that depends on it.
#pragma once

#include <cstdint>

namespace System_Using {

using ShutdownFunction = void (*)();

// One dependency link: the module depended on and the next link of the same list.
struct Depend {
    int16_t id;
    Depend* next;
};

// One module record.
struct use {
    const char* name;
    int16_t id;
    int16_t count;
    ShutdownFunction shutdown;  // RegisterNull when the module has none; null once it has run
    int16_t dependCount;
    Depend* depends;
};

constexpr int k_maxModules = 32;
constexpr int k_hashSlots = 64;
constexpr int k_nameBytes = 1024;
constexpr int k_maxDepends = 128;

// Open-addressed table from name hash to module id.
struct Hash {
    struct Slot {
        uint32_t hash;  // 0 = empty
        int16_t id;
    };
    Slot slots[k_hashSlots];
    uint32_t used;

    static uint32_t Hash32(const char* name);
    bool Find(const char* name, int16_t& id) const;
    bool FindSlot(const char* name, uint32_t& slot) const;
    bool Insert(const char* name, int16_t id);
    bool Next(uint32_t& cursor, int16_t& id) const;
};

// The module's record, made on first use. Null only when the registry is full (32 modules).
use* Intern(const char* name);
void RegisterNull();
// Runs the shutdown sweep without giving back a use.
void ShutdownAny();

// Look-up for tests and diagnostics: the record of a name already interned, else null.
use* Find(const char* name);

}  // namespace System_Using

namespace Ostrel::Using {

System_Using::use* Register(const char* name, System_Using::ShutdownFunction shutdown);
void DependsOn(const char* module, const char* dependency);
// Interns the module and adds one use.
System_Using::use* StartUsing(const char* name);

// Holds one use of a module for its lifetime.
class ScopedUse {
public:
    explicit ScopedUse(const char* name);
    ~ScopedUse();
    ScopedUse(const ScopedUse&) = delete;
    ScopedUse& operator=(const ScopedUse&) = delete;

protected:
    const char* m_name;
};

}  // namespace Ostrel::Using

namespace System_Using {

// The process's global use: while it exists neither "Ostrel::File" nor "Ostrel::Memory" shuts down.
class GlobalUsing : public Ostrel::Using::ScopedUse {
public:
    GlobalUsing();
};
extern GlobalUsing s_globalusing;

}  // namespace System_Using
