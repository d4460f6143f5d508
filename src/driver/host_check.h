#pragma once

// What the program runs on: plain DOS, a DOS box of OS/2, of one of the Windows generations or of
// Windows NT (the serial timing of the update depends on it), and the processor with its clock,
// for the trace.

#include <string>

namespace torv {

// Host kinds.
enum HostKind : int {
    kHostUnknown = 0,          // detection failed
    kHostPlainDos = 1,         // no Windows, OS/2 or NT found
    kHostOs2 = 2,              // DOS box of OS/2
    kHostWindows386 = 3,       // Windows/386 2.x
    kHostWindows30 = 4,        // Windows 3.0 in real or standard mode
    kHostWindowsEnhanced = 5,  // enhanced mode, or Windows 3.0 refusing the start-up broadcast
    kHostWindowsStandard = 6,  // standard mode, by the Windows 3.1 identification
    kHostWindows95 = 7,        // DOS box of Windows 95
    kHostWindowsNt = 8,        // Windows NT (true DOS version 5.50)
};

// Asks DOS and the multiplex interrupt which host this is; `major` and `minor` get the Windows or
// DOS version where the host tells it (else they stay 0). Prints nothing.
[[nodiscard]] int detect_windows(int& major, int& minor);

// The detection with its trace record and warnings: OS/2 and Windows are warned about, Windows NT
// too (the run decides whether to stop); a failed detection ends the run with exit code 9.
[[nodiscard]] int check_host();

struct ProcessorInfo {
    std::string name;  // at most 19 characters
    double clock = 0;  // estimated clock in MHz; 0 where no estimate can be made
};

// The processor's type by the classic flag and instruction tests, its name, and its clock from
// timing 800 divisions with timer channel 2.
void identify_cpu(ProcessorInfo& info);

}  // namespace torv
