#include "platform/function_hook.h"

#include <Zydis/Zydis.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace platform::function_hook {

namespace {

constexpr size_t kJumpSize = 5;           // jmp rel32
constexpr size_t kAbsoluteJumpSize = 14;  // jmp [rip+0]; .quad target
constexpr size_t kMaxDisplaced = 32;
constexpr int64_t kReach = 0x7fff0000;

bool fits_rel32(int64_t value) {
    return value >= INT32_MIN && value <= INT32_MAX;
}

size_t page_size() {
    return static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

void write_absolute_jump(uint8_t* at, uint64_t target) {
    at[0] = 0xff;
    at[1] = 0x25;
    memset(at + 2, 0, 4);
    memcpy(at + 6, &target, 8);
}

// One page within rel32 reach of the routine.
uint8_t* allocate_island(uintptr_t near) {
    const size_t page = page_size();
    const uintptr_t base = near & ~(page - 1);
    for (uintptr_t step = 1u << 20; step < static_cast<uintptr_t>(kReach) - (1u << 20); step += 1u << 20) {
        for (int direction = -1; direction <= 1; direction += 2) {
            uintptr_t hint = direction < 0 ? base - step : base + step;
            if (direction < 0 && step > base) continue;
            void* p = mmap(reinterpret_cast<void*>(hint), page, PROT_READ | PROT_WRITE | PROT_EXEC,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
            if (p == MAP_FAILED) continue;
            if (fits_rel32(static_cast<int64_t>(reinterpret_cast<uintptr_t>(p) - near)))
                return static_cast<uint8_t*>(p);
            munmap(p, page);
        }
    }
    return nullptr;
}

void fail(const char* what, const void* routine) {
    fprintf(stderr, "function_hook: %s at %p\n", what, routine);
}

ZydisDecoder make_decoder() {
    ZydisDecoder decoder;
    ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    return decoder;
}

}  // namespace

void* ResolveJumpStubs(void* address) {
    uint8_t* p = static_cast<uint8_t*>(address);
    for (int hop = 0; hop < 8 && p; ++hop) {
        uint8_t* q = p;
        if (q[0] == 0xf3 && q[1] == 0x0f && q[2] == 0x1e && q[3] == 0xfa) q += 4;  // endbr64
        if (q[0] == 0xf2) ++q;                                                     // bnd prefix
        if (q[0] == 0xe9) {
            int32_t rel;
            memcpy(&rel, q + 1, 4);
            p = q + 5 + rel;
        } else if (q[0] == 0xeb) {
            p = q + 2 + static_cast<int8_t>(q[1]);
        } else if (q[0] == 0xff && q[1] == 0x25) {
            int32_t rel;
            memcpy(&rel, q + 2, 4);
            void* target;
            memcpy(&target, q + 6 + rel, sizeof target);
            p = static_cast<uint8_t*>(target);
        } else {
            break;
        }
    }
    return p;
}

Result Override(void* routine, const void* replacement, void** reentry) {
    if (!routine || !replacement || !reentry) return Result::InvalidArgument;
    uint8_t* target = static_cast<uint8_t*>(ResolveJumpStubs(routine));
    const uintptr_t address = reinterpret_cast<uintptr_t>(target);

    // Whole instructions covering the jump that will replace them.
    ZydisDecoder decoder = make_decoder();
    ZydisDecodedInstruction instructions[kMaxDisplaced];
    size_t count = 0;
    size_t displaced = 0;
    while (displaced < kJumpSize) {
        ZydisDecodedInstruction& in = instructions[count];
        if (!ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&decoder, nullptr, target + displaced, 15, &in))) {
            fail("cannot decode instruction", target + displaced);
            return Result::UndecodableInstruction;
        }
        const bool ends = in.meta.category == ZYDIS_CATEGORY_RET ||
                          (in.meta.category == ZYDIS_CATEGORY_UNCOND_BR && displaced + in.length < kJumpSize);
        if (ends) {
            fail("routine too short to redirect", target);
            return Result::UndecodableInstruction;
        }
        displaced += in.length;
        ++count;
    }

    uint8_t* island = allocate_island(address);
    if (!island) {
        fail("no memory within reach", target);
        return Result::NoIsland;
    }
    // The island: a jump to the replacement, then the re-entry code.
    write_absolute_jump(island, reinterpret_cast<uint64_t>(replacement));
    uint8_t* code = island + 32;
    size_t offset = 0;
    for (size_t i = 0; i < count; ++i) {
        const ZydisDecodedInstruction& in = instructions[i];
        const uint8_t* from = target + offset;
        uint8_t* to = code + offset;
        memcpy(to, from, in.length);
        if (in.attributes & ZYDIS_ATTRIB_IS_RELATIVE) {
            // A displacement or branch offset relative to the instruction's end moves with it.
            const int64_t shift = static_cast<int64_t>(from - to);
            uint8_t fieldOffset = 0;
            uint8_t fieldSize = 0;
            if (in.raw.disp.size == 32 && in.raw.modrm.mod == 0 && in.raw.modrm.rm == 5) {
                fieldOffset = in.raw.disp.offset;
                fieldSize = 32;
            } else if (in.raw.imm[0].is_relative) {
                fieldOffset = in.raw.imm[0].offset;
                fieldSize = in.raw.imm[0].size;
            }
            if (fieldSize != 32) {
                munmap(island, page_size());
                fail("cannot move a short relative instruction", from);
                return Result::UndecodableInstruction;
            }
            int32_t value;
            memcpy(&value, to + fieldOffset, 4);
            const int64_t moved = static_cast<int64_t>(value) + shift;
            if (!fits_rel32(moved)) {
                munmap(island, page_size());
                fail("relative target out of reach", from);
                return Result::NoIsland;
            }
            const int32_t narrow = static_cast<int32_t>(moved);
            memcpy(to + fieldOffset, &narrow, 4);
        }
        offset += in.length;
    }
    write_absolute_jump(code + displaced, static_cast<uint64_t>(address + displaced));
    mprotect(island, page_size(), PROT_READ | PROT_EXEC);

    // Rewrite the routine's entry.
    const size_t page = page_size();
    uintptr_t first = address & ~(page - 1);
    uintptr_t last = (address + displaced - 1) & ~(page - 1);
    size_t span = last - first + page;
    if (mprotect(reinterpret_cast<void*>(first), span, PROT_READ | PROT_WRITE | PROT_EXEC) != 0) {
        munmap(island, page);
        fail("cannot make the routine writable", target);
        return Result::ProtectionFailed;
    }
    uint8_t patch[kMaxDisplaced * 15];
    memset(patch, 0x90, displaced);
    patch[0] = 0xe9;
    const int32_t rel =
        static_cast<int32_t>(reinterpret_cast<intptr_t>(island) - static_cast<intptr_t>(address + kJumpSize));
    memcpy(patch + 1, &rel, 4);
    memcpy(target, patch, displaced);
    __builtin___clear_cache(reinterpret_cast<char*>(target), reinterpret_cast<char*>(target + displaced));
    mprotect(reinterpret_cast<void*>(first), span, PROT_READ | PROT_EXEC);
    *reentry = code;
    static_assert(kAbsoluteJumpSize <= 32, "the replacement jump fits before the re-entry code");
    return Result::Ok;
}

}  // namespace platform::function_hook
