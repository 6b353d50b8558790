// Locality bitfields in the process or in named shared memory.
#include "Ostrel/Locality.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "Ostrel/File.h"

namespace Ostrel {
namespace Memory {

namespace {

// Header words: the spin lock, the attach count, then the process slots.
constexpr int k_lockWord = 0;
// Counts attaches, not processes: a process that maps the same object twice adds two here but
// holds a single slot.
constexpr int k_countWord = 1;
constexpr int k_firstSlot = 2;

uint32_t* Words(MemoryMappingHandle* h) {
    return static_cast<uint32_t*>(h->header);
}

// Acquire here pairs with the release in Store, so a process that sees a new word value also sees
// what was written before it.
uint32_t Load(const uint32_t* word) {
    return __atomic_load_n(word, __ATOMIC_ACQUIRE);
}

void Store(uint32_t* word, uint32_t value) {
    __atomic_store_n(word, value, __ATOMIC_RELEASE);
}

// Signal 0 delivers nothing and only tests the pid. errno is read only after kill has failed, so a
// stale value cannot matter.
bool ProcessExists(uint32_t pid) {
    // EPERM: the process exists but belongs to someone else.
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace

bool GetMappingName(const char* name, uint64_t bytes, char out[32]) {
    // The size becomes an int32_t below and is part of the digest, so anything larger is refused
    // instead of wrapping. The same name with another size therefore asks for a different digest.
    if (!name || bytes > uint64_t(INT32_MAX)) return false;
    char digest[33];
    if (!GetCanonicalName(name, static_cast<int32_t>(bytes), digest)) return false;
    out[0] = '/';
    // The slash, 30 digest characters and the terminator fill the 32 bytes exactly; the rest of
    // the digest is dropped.
    std::memcpy(out + 1, digest, 30);
    out[31] = '\0';
    return true;
}

// Attaches to the object, creating it if needed, and registers this process in its slots.
// k_mappingFirst tells the caller that nobody else is using the data, so it has to supply the
// contents; k_mappingShared means they are already in use. On failure *out stays null and no
// handle is left to free.
int32_t CreateMemoryMapping(const char* name, uint64_t bytes, MemoryMappingHandle** out) {
    if (out) *out = nullptr;
    if (!name || !out) return k_mappingFailed;
    char objectName[32];
    if (!GetMappingName(name, bytes, objectName)) return k_mappingFailed;

    MemoryMappingHandle* h = AttachToMemory(objectName, bytes);
    if (!h) return k_mappingFailed;
    if (static_cast<int32_t>(Load(&Words(h)[k_lockWord])) < 0) {
        // A damaged header: make the object anew, once.
        shm_unlink(objectName);
        // The name is removed first, so the next attach cannot find the damaged object again.
        // Processes that still map the old one keep their memory.
        DeleteHandle(h);
        h = AttachToMemory(objectName, bytes);
        if (!h) return k_mappingFailed;
        if (static_cast<int32_t>(Load(&Words(h)[k_lockWord])) < 0) {
            DeleteHandle(h);
            return k_mappingFailed;
        }
    }

    int32_t result;
    {
        // The lock word lies in the mapped header, so this scope has to end before DeleteHandle
        // gets the handle below.
        SpinLock lock(*h);
        const uint32_t self = lock.pid;
        uint32_t* slots = Words(h) + k_firstSlot;
        int32_t liveOthers = 0;
        bool own = false;
        int32_t freeSlot = -1;
        for (int32_t i = 0; i < k_mappingSlots; ++i) {
            uint32_t pid = Load(&slots[i]);
            if (pid != 0 && pid != self && !ProcessExists(pid)) {
                // A process that died without detaching leaves its pid behind; the slot is taken
                // back here, and so counts as free in the same pass.
                Store(&slots[i], 0);
                pid = 0;
            }
            if (pid == 0) {
                freeSlot = i;
            } else if (pid == self) {
                own = true;
            } else {
                ++liveOthers;
            }
        }
        if (!own) {
            if (freeSlot < 0) {
                // Every slot belongs to a live process: this one cannot be tracked, so it does
                // not share the object at all.
                result = k_mappingFailed;
            } else {
                Store(&slots[freeSlot], self);
                if (liveOthers == 0) {
                    // With no live process left, the old count can only stem from dead ones, so
                    // counting restarts at 0 and becomes 1 below.
                    Store(&Words(h)[k_countWord], 0);
                    result = k_mappingFirst;
                } else {
                    result = k_mappingShared;
                }
            }
        } else {
            // This process already holds a slot. It is first again only when nobody else is alive
            // and no attach is counted.
            result = (liveOthers == 0 && Load(&Words(h)[k_countWord]) == 0) ? k_mappingFirst : k_mappingShared;
        }
        if (result != k_mappingFailed) Store(&Words(h)[k_countWord], Load(&Words(h)[k_countWord]) + 1);
    }
    if (result == k_mappingFailed) {
        DeleteHandle(h);
        return k_mappingFailed;
    }
    h->name = objectName;
    h->dataLength = bytes;
    *out = h;
    return result;
}

void* GetMemoryMappedAddress(MemoryMappingHandle* handle) {
    return handle ? handle->data : nullptr;
}

// Undoes one CreateMemoryMapping. The handle is freed in every case; the slot and the object's
// name go only with the last counted attach.
void DeleteMemoryMapping(MemoryMappingHandle* h) {
    if (!h) return;
    if (h->header) {
        SpinLock lock(*h);
        uint32_t* words = Words(h);
        const uint32_t count = Load(&words[k_countWord]);
        if (count > 0) Store(&words[k_countWord], count - 1);
        // The slot stays while the count was above 1, because this process may hold another attach
        // that relies on it.
        if (count <= 1) {
            bool anyLeft = false;
            for (int32_t i = 0; i < k_mappingSlots; ++i) {
                uint32_t* slot = &words[k_firstSlot + i];
                if (Load(slot) == lock.pid) Store(slot, 0);
                if (Load(slot) != 0) anyLeft = true;
            }
            // Unlinking happens under the lock and only when no slot is taken; otherwise the name
            // stays, so that others can still attach.
            if (!anyLeft && !h->name.empty()) shm_unlink(h->name.c_str());
        }
    }
    DeleteHandle(h);
}

}  // namespace Memory

namespace Storage {

namespace {

void ReleaseMapping(void* handle) {
    Memory::DeleteMemoryMapping(static_cast<Memory::MemoryMappingHandle*>(handle));
}

}  // namespace

IBitfieldFactory::~IBitfieldFactory() = default;

// Gives null for a negative size or when the bitfield got no storage, so callers need to test only
// the pointer.
Util::BitField* IBitfieldFactory::GetTempLocality(int32_t bits) {
    if (bits < 0) return nullptr;
    auto* bitfield = new Util::BitField(bits);
    if (!bitfield->Data()) {
        delete bitfield;
        return nullptr;
    }
    return bitfield;
}

void IBitfieldFactory::ReleaseSharedLocality(Util::BitField* bitfield) {
    delete bitfield;  // its release function frees or detaches the storage
}

void ReleaseBitfield(Util::BitField* bitfield) {
    if (!bitfield) return;
    // After ShutdownLocalityMap there is no factory, yet bitfields may still be alive; they are
    // then deleted directly.
    if (g_bitfieldFactory) {
        g_bitfieldFactory->ReleaseSharedLocality(bitfield);
    } else {
        delete bitfield;
    }
}

// The temporary itself becomes the result, so the caller keeps one bitfield under either factory:
// use the returned pointer and drop the one passed in.
Util::BitField* LocalBitfieldFactory::GetSharedLocality(const char*, int32_t, Util::BitField* temporary) {
    return temporary;
}

SharedLocalityFactory* SharedLocalityFactory::Create() {
    return new SharedLocalityFactory;
}

// Consumes the temporary on success and on failure alike, and returns null if no mapping came
// about. The name is made absolute first, so processes with different working directories reach
// the same object.
Util::BitField* SharedLocalityFactory::GetSharedLocality(const char* name, int32_t bits,
                                                         Util::BitField* temporary) {
    Util::BitField* result = nullptr;
    char absolute[1024];
    if (name && bits > 0 && Ostrel::File::MakeAbsolutePath(name, absolute, sizeof absolute, false)) {
        // Rounds up to whole bytes: 9 bits need 2 bytes, 8 bits need 1.
        const uint64_t bytes = (uint64_t(bits) + 7) >> 3;
        Memory::MemoryMappingHandle* handle = nullptr;
        const int32_t attached = Memory::CreateMemoryMapping(absolute, bytes, &handle);
        if (attached != Memory::k_mappingFailed) {
            void* data = Memory::GetMemoryMappedAddress(handle);
            // Only the first user seeds the object from its temporary; copying later would
            // overwrite bits that other processes have set. The copy is limited to the smaller of
            // both sizes.
            if (attached == Memory::k_mappingFirst && temporary && temporary->Data()) {
                const int32_t n = temporary->ByteCount() < int32_t(bytes) ? temporary->ByteCount() : int32_t(bytes);
                std::memcpy(data, temporary->Data(), size_t(n));
            }
            // The handle travels with the bitfield, and ReleaseMapping detaches it when the
            // bitfield is deleted.
            result = new Util::BitField(data, bits, handle, ReleaseMapping);
        }
    }
    ReleaseSharedLocality(temporary);
    return result;
}

LocalBitfieldFactory localBitfields;
IBitfieldFactory* g_bitfieldFactory = &localBitfields;

void SetLocalityFactory(IBitfieldFactory* factory) {
    // The setter owns what it is given and deletes the previous factory, except for the static
    // default, which was not allocated with new.
    if (g_bitfieldFactory != &localBitfields) delete g_bitfieldFactory;
    g_bitfieldFactory = factory;
}

void InitializeLocalityMap(LocalityType type) {
    // Private locality keeps whichever factory is installed, at startup localBitfields.
    if (type == k_localityPrivate) return;
    // Every shared bitfield keeps a descriptor open.
    Memory::InitMemoryResources();
    SetLocalityFactory(SharedLocalityFactory::Create());
}

void ShutdownLocalityMap() {
    SetLocalityFactory(nullptr);
}

}  // namespace Storage
}  // namespace Ostrel
