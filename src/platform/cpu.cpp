#include "platform/cpu.h"

namespace platform {
namespace {

// Carry, parity, auxiliary carry, zero, sign, trap, interrupt, direction and overflow: every
// processor lets a program change them.
constexpr uint32_t kBasicFlags = 0x0FD5;
// I/O privilege level and nested task (bits 12 to 14), changeable in real mode from the 80386 on.
constexpr uint32_t kIoplAndNt = 0x7000;
// Bits 12 to 15 always read as 1 on the 8086, the V20 and the 80186.
constexpr uint32_t kHighNibble = 0xF000;
constexpr uint32_t kReservedOne = 0x0002;

bool before_80286(CpuKind kind) {
    return kind == CpuKind::I8086 || kind == CpuKind::NecV20 || kind == CpuKind::I80186;
}

uint32_t changeable(CpuKind kind) {
    switch (kind) {
        case CpuKind::I8086:
        case CpuKind::NecV20:
        case CpuKind::I80186:
        case CpuKind::I80286:
            return kBasicFlags;
        case CpuKind::I80386:
            return kBasicFlags | kIoplAndNt;
        case CpuKind::I80486:
            return kBasicFlags | kIoplAndNt | Cpu::kAlignmentCheck;
        case CpuKind::WithCpuid:
            break;
    }
    return kBasicFlags | kIoplAndNt | Cpu::kAlignmentCheck | Cpu::kIdFlag;
}

}  // namespace

uint32_t Cpu::flags(CpuKind kind) const {
    const uint32_t value = (m_flags & changeable(kind) & ~kInterruptFlag) | kReservedOne;
    return before_80286(kind) ? value | kHighNibble : value;
}

void Cpu::set_flags(CpuKind kind, uint32_t value, bool wide) {
    const uint32_t mask = wide ? 0xFFFFFFFFu : 0x0000FFFFu;
    m_flags = (m_flags & ~mask) | (value & mask);
    m_flags &= changeable(kind);
}

uint16_t Cpu::shift_right(CpuKind kind, uint16_t value, uint8_t count) {
    const unsigned n = kind == CpuKind::I8086 || kind == CpuKind::NecV20 ? count : count & 0x1Fu;
    return n >= 16 ? 0 : static_cast<uint16_t>(value >> n);
}

uint16_t Cpu::pushed_sp(CpuKind kind, uint16_t sp) {
    return before_80286(kind) ? static_cast<uint16_t>(sp - 2) : sp;
}

CpuidRegs Cpu::cpuid(const Processor& processor, uint32_t leaf) {
    CpuidRegs regs;
    if (processor.kind != CpuKind::WithCpuid) {
        return regs;  // no such instruction: nothing changes
    }
    if (leaf == 0) {
        regs.eax = 1;
    } else if (leaf == 1) {
        regs.eax = processor.signature;
    }
    return regs;
}

}  // namespace platform
