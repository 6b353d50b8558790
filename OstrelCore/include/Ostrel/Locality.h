// Chunk locality bitfields: one bit per chunk of a streamed file, kept in the process or in named
// shared memory so that every process streaming the same file sees the same bits.
#pragma once

#include <cstdint>

#include "Ostrel/Containers.h"
#include "Ostrel/Memory.h"

namespace Ostrel {
namespace Memory {

// Results of CreateMemoryMapping.
enum : int32_t {
    k_mappingFailed = 0,
    k_mappingFirst = 1,   // the only live attacher: the caller initialises the contents
    k_mappingShared = 2,  // other live processes hold it: its contents stand
};

// Slots of live attachers in the header of a shared object.
inline constexpr int32_t k_mappingSlots = 64;

// Attaches to the shared object named after `name` and the byte count.
int32_t CreateMemoryMapping(const char* name, uint64_t bytes, MemoryMappingHandle** out);
void* GetMemoryMappedAddress(MemoryMappingHandle* handle);
// Detaches; the last live attacher removes the object's name. Null does nothing.
void DeleteMemoryMapping(MemoryMappingHandle* handle);
// The shared-memory object name for a path and byte count ("/" and 30 hexadecimal digits).
bool GetMappingName(const char* name, uint64_t bytes, char out[32]);

}  // namespace Memory

namespace Storage {

class IBitfieldFactory {
public:
    virtual ~IBitfieldFactory();
    // A bitfield of `bits` bits under `name`, or null. `temporary` (when given) is always released;
    // its bits seed the shared bits when no other process holds them.
    virtual Util::BitField* GetSharedLocality(const char* name, int32_t bits, Util::BitField* temporary) = 0;
    // A zeroed private bitfield.
    virtual Util::BitField* GetTempLocality(int32_t bits);
    virtual void ReleaseSharedLocality(Util::BitField* bitfield);
};

// Nothing is shared: the temporary bitfield is the result.
class LocalBitfieldFactory : public IBitfieldFactory {
public:
    Util::BitField* GetSharedLocality(const char* name, int32_t bits, Util::BitField* temporary) override;
};

class SharedLocalityFactory : public IBitfieldFactory {
public:
    static SharedLocalityFactory* Create();
    Util::BitField* GetSharedLocality(const char* name, int32_t bits, Util::BitField* temporary) override;
};

extern LocalBitfieldFactory localBitfields;
extern IBitfieldFactory* g_bitfieldFactory;

using LocalityType = int32_t;
inline constexpr LocalityType k_localityPrivate = 1;
inline constexpr LocalityType k_localityShared = 2;

void SetLocalityFactory(IBitfieldFactory* factory);
void InitializeLocalityMap(LocalityType type);
void ShutdownLocalityMap();

// Releases a bitfield through its own release function, whichever factory is installed (or none).
void ReleaseBitfield(Util::BitField* bitfield);

}  // namespace Storage
}  // namespace Ostrel
