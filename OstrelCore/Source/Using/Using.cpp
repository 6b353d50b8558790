/*
 * Tracks which modules are in use and runs a module's shutdown once its count is down to zero.
 * Intern turns a name into a record through the hash table; registration, dependency links and
 * scoped uses go through it. A ScopedUse or a link raises a count. When a ScopedUse ends,
 * ShutdownAny runs what has become free and drops the links it held, which may free more modules.
 */
#include "Ostrel/Module.h"

#include <cstring>

// The registry runs before main and at exit on one thread, so it takes no lock and never allocates.
namespace System_Using {

namespace {

use s_use[k_maxModules];
Depend s_depends[k_maxDepends];
int s_dependsCount = 0;
Hash s_Using;
char s_UsingNames[k_nameBytes];
char* s_UsingNamesTail = nullptr;
int16_t s_NextUsingID = 0;

}  // namespace

uint32_t Hash::Hash32(const char* name) {
    uint32_t h = 0x01000193u;
    if (name) {
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
            h ^= *p;
            h *= 0x01000193u;
        }
    }
    // Zero marks an empty slot, so a name that hashes to zero gets 1.
    return h ? h : 1;
}

// Linear probing on the 32-bit hash alone; the name text is not compared. On false, slot is where
// the name belongs, or k_hashSlots when the table is full.
bool Hash::FindSlot(const char* name, uint32_t& slot) const {
    const uint32_t h = Hash32(name);
    uint32_t s = h % k_hashSlots;
    // Bounded so that a full table cannot probe forever.
    for (int n = 0; n < k_hashSlots; ++n) {
        if (slots[s].hash == h) {
            slot = s;
            return true;
        }
        if (slots[s].hash == 0) {
            slot = s;
            return false;
        }
        s = (s + 1) % k_hashSlots;
    }
    slot = k_hashSlots;
    return false;
}

bool Hash::Find(const char* name, int16_t& id) const {
    uint32_t slot;
    if (!FindSlot(name, slot)) return false;
    id = slots[slot].id;
    return true;
}

bool Hash::Insert(const char* name, int16_t id) {
    uint32_t slot;
    if (FindSlot(name, slot) || slot >= k_hashSlots) return false;
    slots[slot].hash = Hash32(name);
    slots[slot].id = id;
    ++used;
    return true;
}

// Start with cursor at 0. It is left one past the returned slot, so the next call resumes there.
bool Hash::Next(uint32_t& cursor, int16_t& id) const {
    for (; cursor < k_hashSlots; ++cursor) {
        if (slots[cursor].hash != 0) {
            id = slots[cursor].id;
            ++cursor;
            return true;
        }
    }
    return false;
}

// Default shutdown. A null shutdown means already run, so a module without its own needs this to
// pass through ShutdownAny and release its dependencies.
void RegisterNull() {}

use* Intern(const char* name) {
    if (!name) name = "";
    uint32_t slot;
    if (s_Using.FindSlot(name, slot)) return &s_use[s_Using.slots[slot].id];
    if (s_NextUsingID >= k_maxModules || slot >= k_hashSlots) return nullptr;

    if (!s_UsingNamesTail) s_UsingNamesTail = s_UsingNames;
    const char* end = s_UsingNames + k_nameBytes;
    use& u = s_use[s_NextUsingID];
    u.id = s_NextUsingID++;
    if (s_UsingNamesTail < end) {
        // Cut at the end of the store; the last byte always stays a terminator.
        size_t room = static_cast<size_t>(end - s_UsingNamesTail) - 1;
        size_t n = std::strlen(name);
        if (n > room) n = room;
        std::memcpy(s_UsingNamesTail, name, n);
        s_UsingNamesTail[n] = '\0';
        u.name = s_UsingNamesTail;
        s_UsingNamesTail += n + 1;
    } else {
        // The store is used up: the name points at its last terminator and reads as empty. Lookups
        // still work, as they use the hash.
        u.name = end - 1;
    }
    u.count = 0;
    u.shutdown = RegisterNull;
    u.dependCount = 0;
    u.depends = nullptr;

    s_Using.slots[slot].hash = Hash::Hash32(name);
    s_Using.slots[slot].id = u.id;
    ++s_Using.used;
    return &u;
}

use* Find(const char* name) {
    int16_t id;
    return s_Using.Find(name ? name : "", id) ? &s_use[id] : nullptr;
}

// Repeats until a whole pass runs nothing, because slot order is not dependency order. If A
// depends on B and B's slot comes first, pass one skips B (count 1) and runs A, B drops to 0, and
// pass two runs B.
void ShutdownAny() {
    bool ran = true;
    while (ran) {
        ran = false;
        uint32_t cursor = 0;
        int16_t id;
        while (s_Using.Next(cursor, id)) {
            use& u = s_use[id];
            if (!u.shutdown || u.count > 0) continue;
            ShutdownFunction fn = u.shutdown;
            // Cleared before the call, so a nested ShutdownAny cannot run it twice.
            u.shutdown = nullptr;
            fn();
            // Released only after fn returns, so the dependencies are still up while it runs.
            for (Depend* d = u.depends; d; d = d->next) --s_use[d->id].count;
            u.dependCount = 0;
            u.depends = nullptr;
            ran = true;
        }
    }
}

// The base class counts the global use first; the two links then hold File and Memory until that
// count is dropped at exit.
GlobalUsing::GlobalUsing() : ScopedUse("Ostrel::Using::GlobalUse") {
    Ostrel::Using::DependsOn("Ostrel::Using::GlobalUse", "Ostrel::File");
    Ostrel::Using::DependsOn("Ostrel::Using::GlobalUse", "Ostrel::Memory");
}

}  // namespace System_Using

namespace Ostrel::Using {

using System_Using::use;

use* Register(const char* name, System_Using::ShutdownFunction shutdown) {
    use* u = System_Using::Intern(name);
    if (u) u->shutdown = shutdown;
    return u;
}

void DependsOn(const char* module, const char* dependency) {
    use* a = System_Using::Intern(module);
    use* b = System_Using::Intern(dependency);
    if (!a || !b) return;
    System_Using::Depend** tail = &a->depends;
    for (; *tail; tail = &(*tail)->next) {
        if ((*tail)->id == b->id) return;
    }
    // Out of links: the dependency is not recorded rather than overwriting another one.
    if (System_Using::s_dependsCount >= System_Using::k_maxDepends) return;
    System_Using::Depend* link = &System_Using::s_depends[System_Using::s_dependsCount++];
    link->id = b->id;
    link->next = nullptr;
    *tail = link;
    ++a->dependCount;
    ++b->count;
}

ScopedUse::ScopedUse(const char* name) : m_name(name) {
    if (use* u = System_Using::Intern(name)) ++u->count;
}

ScopedUse::~ScopedUse() {
    if (use* u = System_Using::Intern(m_name)) --u->count;
    System_Using::ShutdownAny();
}

}  // namespace Ostrel::Using
