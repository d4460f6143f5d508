#pragma once

#include <cstdint>

#include "platform/host/host.h"

namespace platform {

struct CpuidRegs {
    uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

// The parts of the processor that a DOS program's identification tests look at: the flags
// register as PUSHF/POPF and PUSHFD/POPFD see it, SHR with a count in CL, PUSH SP and CPUID, each
// as the processor kind behind the virtual PC answers them. The interrupt flag (bit 9) is the
// machine's; the other flags live here.
class Cpu {
public:
    static constexpr uint32_t kInterruptFlag = 1u << 9;
    static constexpr uint32_t kAlignmentCheck = 1u << 18;
    static constexpr uint32_t kIdFlag = 1u << 21;

    // The flags without the interrupt flag, as the processor kind shows them.
    [[nodiscard]] uint32_t flags(CpuKind kind) const;
    // POPF (16 bits) or POPFD (32 bits, from the 80386 on): keeps what the processor lets a
    // program change in real mode.
    void set_flags(CpuKind kind, uint32_t value, bool wide);

    // SHR r16, CL: the 8086 and the V20 take the whole count, later processors its low 5 bits.
    [[nodiscard]] static uint16_t shift_right(CpuKind kind, uint16_t value, uint8_t count);
    // The value PUSH SP stores: SP after the decrement on the 8086, V20 and 80186, the value
    // before it from the 80286 on.
    [[nodiscard]] static uint16_t pushed_sp(CpuKind kind, uint16_t sp);
    // CPUID: leaf 0 gives the highest leaf (1), leaf 1 the signature; nothing else is modelled.
    [[nodiscard]] static CpuidRegs cpuid(const Processor& processor, uint32_t leaf);

private:
    uint32_t m_flags = 0;
};

}  // namespace platform
