#include "driver/host_check.h"

#include <array>
#include <cstdint>
#include <string_view>

#include "platform/pc.h"
#include "runtime/format.h"
#include "runtime/messages.h"
#include "runtime/report.h"
#include "trace/trace.h"

namespace torv {
namespace {

constexpr const char* kModule = "pcboot\\tools";
constexpr int kExitDetectionFailed = 9;

constexpr uint8_t kDos = 0x21;
constexpr uint8_t kMultiplex = 0x2F;
constexpr uint16_t kDosVersion = 0x3000;      // AH = 30h
constexpr uint16_t kTrueDosVersion = 0x3306;  // AX = 3306h
// Multiplex calls of Windows.
constexpr uint16_t kEnhancedModeCheck = 0x1600;
constexpr uint16_t kRealStandardModeCheck = 0x4680;
constexpr uint16_t kStartupBroadcast = 0x1605;
constexpr uint16_t kExitBroadcast = 0x1606;
constexpr uint16_t kWindowsIdentification = 0x160A;
constexpr uint16_t kVirtualMachineTitle = 0x168E;
constexpr uint16_t kGetTitle = 3;           // DX of the title call
constexpr uint16_t kTitleBufferSize = 255;  // CX of the title call
constexpr uint16_t kStandardMode = 2;       // CX of the Windows 3.1 identification

// DOS boxes of OS/2 report DOS 10 or 20.
constexpr int kOs2DosMajor = 10;
constexpr int kFirstWindows95Dos = 7;
constexpr uint16_t kTrueVersionOs2Warp = 0x0A14;    // 20.10
constexpr uint16_t kTrueVersionWindowsNt = 0x3205;  // 5.50

platform::Regs call(uint8_t interrupt, uint16_t ax) {
    platform::Regs regs;
    regs.ax = ax;
    platform::int86(interrupt, regs);
    return regs;
}

// The DOS version: AL major, AH minor.
void dos_version(int& major, int& minor) {
    const platform::Regs regs = call(kDos, kDosVersion);
    major = regs.al();
    minor = regs.ah();
}

// The host behind the DOS version: Windows NT by its true version, a Windows 95 box by its
// virtual machine's title, else plain DOS.
int dos_check(int& major, int& minor) {
    const platform::Regs truth = call(kDos, kTrueDosVersion);
    if (truth.al() == 0xFF || truth.bh() >= 100) {
        dos_version(major, minor);
        return kHostPlainDos;
    }
    if (truth.bx == kTrueVersionOs2Warp) {
        return kHostUnknown;
    }
    if (truth.bx == kTrueVersionWindowsNt) {
        return kHostWindowsNt;
    }
    dos_version(major, minor);
    if (major < kFirstWindows95Dos) {
        return kHostPlainDos;
    }
    std::array<char, 256> title{};
    platform::Regs regs;
    regs.ax = kVirtualMachineTitle;
    regs.dx = kGetTitle;
    regs.cx = kTitleBufferSize;
    regs.buffer = title.data();
    regs.buffer_size = title.size();
    platform::int86(kMultiplex, regs);
    if (regs.ax != 1) {
        return kHostPlainDos;
    }
    title.back() = '\0';  // a title that fills the buffer ends at its last byte
    trace_write(trc::kHostVmTitle, std::string_view(title.data()));
    return kHostWindows95;
}

// Windows 3.0 in real or standard mode answers the old installation check; a driver may refuse
// the start-up broadcast, which leaves CX non-zero.
int old_windows_check() {
    platform::Regs regs;
    regs.ax = kStartupBroadcast;
    regs.dx = 1;
    platform::int86(kMultiplex, regs);
    if (regs.cx != 0) {
        return kHostWindowsEnhanced;
    }
    platform::Regs end;
    end.ax = kExitBroadcast;
    end.dx = 1;
    platform::int86(kMultiplex, end);
    return kHostWindows30;
}

// The records of the Windows kinds that carry no version.
const TraceRecord& windows_record(int kind) {
    switch (kind) {
        case kHostWindows386:
            return trc::kHostWindows386;
        case kHostWindows30:
            return trc::kHostWindows30;
        case kHostWindowsEnhanced:
            return trc::kHostWindowsEnhanced;
        default:
            return trc::kHostWindows95;
    }
}

// Processor names by index; any other index is "unknown ".
constexpr std::array<const char*, 7> kProcessorNames = {"8086",  "80186",   "80286",      "80386",
                                                        "80486", "Pentium", "Pentium Pro"};
// Clock cycles of one DIV r16 by processor index.
constexpr std::array<int, 7> kDivisionCycles = {144, 22, 22, 23, 24, 25, 25};
constexpr const char* kUnknownProcessor = "unknown ";

constexpr uint16_t kFlagsHighNibble = 0xF000;
constexpr uint32_t kAlignmentCheckFlag = 1u << 18;
constexpr uint32_t kIdFlag = 1u << 21;

// Whether a flag bit can be changed: toggled, read back, put back.
bool flag_toggles(uint32_t bit) {
    const uint32_t before = platform::cpu_pushfd();
    platform::cpu_popfd(before ^ bit);
    const uint32_t after = platform::cpu_pushfd();
    platform::cpu_popfd(before);
    return ((before ^ after) & bit) != 0;
}

int processor_index() {
    // Only the 8086/8088 and the NEC V20/V30 shift by the whole count and leave nothing of the
    // bit. (The two differ in how they take the bytes 0Fh 14h C3h, but both are index 0.)
    if (platform::cpu_shr(1, 32) == 0) {
        return 0;
    }
    // The 80186 pushes SP as it is after the push.
    const platform::PushedSp push = platform::cpu_push_sp();
    if (push.pushed != push.sp) {
        return 1;
    }
    // The 80286 in real mode keeps flag bits 12 to 15 clear.
    const uint16_t flags = platform::cpu_pushf();
    platform::cpu_popf(static_cast<uint16_t>(flags | kFlagsHighNibble));
    const bool high_clear = (platform::cpu_pushf() & kFlagsHighNibble) == 0;
    platform::cpu_popf(flags);
    if (high_clear) {
        return 2;
    }
    if (!flag_toggles(kAlignmentCheckFlag)) {
        return 3;
    }
    if (!flag_toggles(kIdFlag)) {
        return 4;  // an 80486 without CPUID
    }
    return static_cast<int>((platform::cpu_cpuid(1).eax >> 8) & 0x0F);
}

// Ports of timer channel 2, its gate and the NMI mask.
constexpr uint16_t kTimerControl = 0x43;
constexpr uint16_t kTimerChannel2 = 0x42;
constexpr uint16_t kSystemControl = 0x61;
constexpr uint16_t kNmiMask = 0x70;
constexpr uint8_t kChannel2OneShot = 0xB0;  // channel 2, low then high byte, mode 0, binary
constexpr uint8_t kLatchChannel2 = 0x80;
constexpr uint8_t kGate2 = 0x01;
constexpr uint8_t kSpeakerData = 0x02;
constexpr uint8_t kNmiOff = 0x80;
constexpr uint8_t kNmiOn = 0x00;
constexpr uint32_t kTimedDivisions = 800;
constexpr double kTimerTickNs = 838.0965152;

// Timer ticks (838 ns each) that 800 divisions take, with interrupts and the NMI held off.
uint16_t time_divisions() {
    platform::outb(kTimerControl, kChannel2OneShot);
    platform::outb(kTimerChannel2, 0xFF);
    platform::outb(kTimerChannel2, 0xFF);
    const uint8_t port61 = static_cast<uint8_t>(platform::inb(kSystemControl) & ~kSpeakerData);
    platform::disable_interrupts();
    platform::outb(kNmiMask, kNmiOff);
    platform::outb(kSystemControl, static_cast<uint8_t>(port61 | kGate2));
    platform::cpu_divide_loop(kTimedDivisions);
    platform::outb(kSystemControl, static_cast<uint8_t>(port61 & ~kGate2));
    platform::outb(kNmiMask, kNmiOn);
    platform::enable_interrupts();
    platform::outb(kTimerControl, kLatchChannel2);
    const uint8_t low = platform::inb(kTimerChannel2);
    const uint8_t high = platform::inb(kTimerChannel2);
    return static_cast<uint16_t>(~(high << 8 | low));
}

template <Msg M>
void bright_red() {
    ansi_print(ansi::kBrightRed);
    show<M>();
    ansi_print(ansi::kReset);
}

}  // namespace

int detect_windows(int& major, int& minor) {
    major = 0;
    minor = 0;
    const platform::Regs enhanced = call(kMultiplex, kEnhancedModeCheck);
    switch (enhanced.al()) {
        case 0x01:
        case 0xFF:
            major = 2;
            minor = 0;
            return kHostWindows386;
        case 0x04:
            major = enhanced.bh();
            minor = enhanced.bl();
            return dos_check(major, minor);
        case 0x00:
        case 0x80:
            break;
        default:
            return kHostUnknown;
    }
    if (call(kMultiplex, kRealStandardModeCheck).ax == 0) {
        return old_windows_check();
    }
    const platform::Regs ident = call(kMultiplex, kWindowsIdentification);
    if (ident.ax != 0) {
        return dos_check(major, minor);
    }
    major = ident.bh();
    minor = ident.bl();
    return ident.cx == kStandardMode ? kHostWindowsStandard : kHostWindowsEnhanced;
}

int check_host() {
    int major = 0;
    int minor = 0;
    dos_version(major, minor);
    if (major >= kOs2DosMajor) {
        trace_write(trc::kHostOs2);
        bright_red<Msg::os2_own_risk>();
        return kHostOs2;
    }
    const int kind = detect_windows(major, minor);
    switch (kind) {
        case kHostPlainDos:
            trace_write(trc::kHostDos, major, minor);
            break;
        case kHostWindows386:
        case kHostWindows30:
        case kHostWindowsEnhanced:
        case kHostWindows95:
            trace_write(windows_record(kind));
            bright_red<Msg::windows_own_risk>();
            break;
        case kHostWindowsStandard:
            trace_write(trc::kHostWindowsStandard, major, minor);
            bright_red<Msg::windows_own_risk>();
            break;
        case kHostWindowsNt:
            trace_write(trc::kHostWindowsNt);
            bright_red<Msg::windows_nt_not_possible>();
            break;
        default:
            trace_write(trc::kHostUnknown);
            report_exit<Msg::os_detection_failed>(kModule, kOperatorError, kExitDetectionFailed);
    }
    return kind;
}

void identify_cpu(ProcessorInfo& info) {
    const int index = processor_index();
    if (index < 0 || index >= static_cast<int>(kProcessorNames.size())) {
        info.name = kUnknownProcessor;
        info.clock = 0;
        return;
    }
    const auto i = static_cast<std::size_t>(index);
    info.name = kProcessorNames[i];
    const uint16_t ticks = time_divisions();
    // Faster than one tick cannot be told from no time at all: no estimate.
    info.clock = ticks == 0
                     ? 0
                     : kDivisionCycles[i] * double{kTimedDivisions} * 1000 / (kTimerTickNs * ticks);
}

}  // namespace torv
