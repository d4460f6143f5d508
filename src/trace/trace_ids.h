#pragma once

// Every trace record the program writes: its id, payload format, level and meaning, in one table.
// Modules write their records from these constants (trace_write(trc::kExitCode, code)), and the
// trace decoder reads the payloads back by the same formats. Also the byte layout shared by the
// writer and the reader: the string mask, the serial framing and the EMV frames.
//
// A record's group is the high byte of its id: 1 the run, reporter, host checks, update steps and
// phone checks; 2 the update link, boot dialogues and service link; 4 files, XBI header, update
// software and boot blocks; 8 the rates and ports chosen; 16 the software buffers; 32 the data
// check; 64 the statistics. Group 0 (ids below 256) passes every group mask.

#include <cstddef>
#include <cstdint>
#include <span>

namespace torv {

// Tells how the payload bytes are to be read. The format alone cannot tell: a raw record and a
// record without values, such as kEscPressed, both have the format "", but the first may carry any
// bytes while the second has an empty payload. Code that reads payloads therefore has to look at
// this kind before it applies the format.
enum class TracePayload : uint8_t {
    Formatted,  // values encoded by the format's conversions
    // These bytes have no description in the table beyond the meaning text, so their number comes
    // from the payload length in the record head.
    Raw,        // bytes as they are (trace_write_raw), file only
};

struct TraceRecord {
    // Written to the record head as 16 bits. The constants are brace-initialized, so an id above
    // 65535 in the table is refused by the compiler instead of being cut off. An id is also the
    // key by which stored traces are read back: giving a used id to another record makes existing
    // traces decode under the wrong name and format.
    uint16_t id;
    // Made from the constant's own identifier without its first letter, so renaming a constant
    // also changes the decoder's output: kExitCode is shown as ExitCode.
    const char* name;  // as shown by the decoder
    // A percent sign and one letter stand for one value; the spaces around them take no payload
    // bytes. The letters are not those of printf: l stands alone for a four-byte value, so these
    // strings must not be handed to printf. For " %s  %d " with the text AB and the number 512 the
    // payload is 3 bytes of masked text, its zero included, and 2 bytes of number, 5 in all.
    // Changing a format breaks the reading of existing traces, and unnoticed where the sizes
    // agree: " %d %d " and " %l " both take 4 bytes.
    const char* format;
    // The table uses the values 0 to 3. Raw rows have no level column; their macro enters 0.
    uint16_t level;
    const char* meaning;
    // The default lets the macro for formatted records stop after the meaning; the one for raw
    // records has to name the kind itself. It must stay the last member for that to work.
    TracePayload payload = TracePayload::Formatted;

    // The shift leaves at most 255, so the cast loses nothing. For id 269 (010Dh) the result is 1,
    // for 2049 (0801h) it is 8, and for 16385 (4001h) it is 64. The groups in the table are
    // distinct powers of two, so each takes one bit of a mask; a new group should keep to a free
    // bit, 128 being the last one that fits, since a value like 3 would overlap groups 1 and 2.
    [[nodiscard]] constexpr uint8_t group() const { return static_cast<uint8_t>(id >> 8); }
};

// X(constant, id, format, level, meaning)
#define TORV_TRACE_RECORDS(X)                                                                     \
    /* group 1: the run, reporter, host checks, update steps, phone checks */                     \
    X(kStartMarker, 257, " %d %d ", 0, "trace start: 0 and 60")                                   \
    X(kProgramVersion, 258, " %d %d ", 0, "program version: major, minor")                        \
    X(kUpdateState, 259, " %s ", 1, "update step begins: state name")                             \
    X(kMswDone, 261, " %d ", 2, "mobile software sent and accepted (10)")                         \
    X(kWaitBlockStart, 262, " %d ", 2, "waiting for an answer block: seconds")                    \
    X(kPhonePortClosed, 265, "", 1, "phone port closed at the end")                               \
    X(kMswTransferStart, 267, "", 1, "mobile-software transmission begins")                       \
    X(kMswNextBlock, 268, "", 2, "data-area block read, more follow")                             \
    X(kExitCode, 269, " %d ", 2, "program ends: exit code")                                       \
    X(kBootAttemptFailed, 270, " %d ", 2, "boot-block attempt failed: attempts so far")           \
    X(kBootBlocksSent, 271, "", 2, "all boot-loader blocks sent")                                 \
    X(kIgnitionPulse, 272, " %d ", 2, "ignition pulse on DTR: length in ms")                      \
    X(kConnectManual, 273, " ", 2, "waiting for the operator to switch the phone on")             \
    X(kEscPressed, 274, "", 1, "Esc pressed during the boot")                                     \
    X(kCpuInfo, 275, "", 1, "processor identification follows")                                   \
    X(kCpuName, 276, " %s ", 1, "processor name")                                                 \
    X(kCpuClock, 277, " %f ", 1, "processor clock estimate in MHz")                               \
    X(kNoContactAnswer, 278, " %d %c  ", 1, "no contact: passes, operator's answer")              \
    X(kIgnitionStuckHigh, 279, "", 1, "ignition line defect: continuously high")                  \
    X(kIgnitionStuckLow, 280, "", 1, "ignition line defect: open or continuously low")            \
    X(kIgnitionGood, 281, "", 1, "ignition line works")                                           \
    X(kBattery, 282, " %d %d ", 1, "battery voltage, threshold")                                  \
    X(kProjectNames, 283, "%s %s ", 1, "project names: phone, file")                              \
    X(kProjectAnswer, 284, " %c ", 1, "answer to the project-name question")                      \
    X(kSwVersions, 285, " %d %d ", 1, "software versions: phone, file")                           \
    X(kSwDates, 286, " %s %s ", 1, "software dates: phone, file")                                 \
    X(kDifferenceAccepted, 287, "", 1, "operator accepted a difference")                          \
    X(kOlderSwShown, 288, "", 1, "older version and date shown (message 159)")                    \
    X(kVersionsInconsistent, 289, "", 1, "inconsistent versions shown (message 160)")             \
    X(kOlderDateAnswer, 290, "", 1, "answer to the older-date question (message 161)")            \
    X(kSwitchOffRepeat, 291, " %d ", 1, "switch-off repeat condition")                            \
    X(kSwitchOffSent, 292, "", 1, "switch-off command sent")                                      \
    X(kStartTime, 293, " %s ", 1, "start time as calendar text")                                  \
    X(kHostOs2, 294, "", 1, "host: DOS box of OS/2")                                              \
    X(kHostDos, 295, " %d %d ", 1, "host: plain DOS, version major, minor")                       \
    X(kHostWindowsNt, 296, "", 1, "host: Windows NT")                                             \
    X(kHostWindows30, 297, "", 1, "host: Windows 3.0 in real or standard mode")                   \
    X(kHostWindowsEnhanced, 298, "", 1, "host: Windows in enhanced mode")                         \
    X(kHostWindows386, 299, "", 1, "host: Windows/386 2.x")                                       \
    X(kHostWindowsStandard, 300, " %d %d ", 1, "host: Windows in standard mode, version")         \
    X(kHostUnknown, 301, "", 1, "host detection failed")                                          \
    X(kDelay, 302, " %d ", 1, "traced delay: milliseconds")                                       \
    X(kSwitchOnPass, 303, "", 1, "switch-on test pass; new software runs")                        \
    X(kSwitchOnExitText, 304, " %s ", 1, "switch-on test: \"EXIT\" text seen")                    \
    X(kSwitchOnFailed, 305, "", 1, "switch-on test: new software does not work")                  \
    X(kSwitchOnDate, 306, " %s ", 1, "switch-on test: new software confirmed, its date")          \
    X(kEraseArea, 307, " %d %d ", 2, "erase a flash area: the two block numbers")                 \
    X(kHostVmTitle, 308, " %s ", 1, "host: Windows 95 virtual machine title")                     \
    X(kHostWindows95, 309, "", 1, "host: DOS box of Windows 95")                                  \
    X(kAreasErased, 310, "", 2, "flash areas tested and erased")                                  \
    X(kEraseValueCount, 311, " %d ", 2, "erase values: their number")                             \
    X(kEraseValuesFollow, 312, "", 1, "erase values follow")                                      \
    X(kEraseValue, 313, " %d ", 2, "erase value")                                                 \
    X(kEraseInfoBad, 314, " %d %d ", 2, "erase info not confirmed: MI, first data byte")          \
    X(kUnexpectedMi, 315, " %d ", 1, "answer block with an unexpected MI")                        \
    X(kFlashSimulation, 316, " %d %d", 1, "flash simulation: simulated code, code used")          \
    X(kLineQuality, 317, " %l %l %l %l ", 1,                                                      \
      "line in the transfer: repeats, NAKs, time-outs, UART errors")                              \
    X(kVerifyStart, 318, " %l %l ", 1, "read-back of the flash begins: spans, bytes")             \
    X(kVerifyReread, 319, " %l %d ", 2, "read-back: bytes differ, read again: address, count")    \
    X(kVerifyDifference, 320, " %l %c %c ", 1, "read-back: byte differs: address, image, flash")  \
    X(kVerifyNoAnswer, 321, " %l %d ", 1, "read-back: memory read unanswered: address, count")    \
    X(kVerifyResult, 322, " %l %l %l ", 1,                                                        \
      "read-back ended: bytes, bytes that differ, first of them")                                 \
    X(kVerifySkipped, 323, " %d ", 1,                                                             \
      "no read-back: 1 VERIFY = NO, 2 no switch-on, 3 type, 4 packed")                            \
    /* group 2: update link, boot dialogues, service link */                                      \
    X(kPlixBootResult, 513, " %d ", 2, "Plix/HiPlix/V4 boot result")                              \
    X(kAnswerBlock, 515, " %d %d ", 2, "answer block: data count, MI")                            \
    X(kAnswerCheckBad, 517, " %c %c ", 1, "answer block check byte: computed, received")          \
    X(kAnswerSyncBad, 518, "", 1, "answer block without its FFh lead bytes")                      \
    X(kAnswerAccepted, 520, " %d ", 3, "block acknowledged (ACK, or A5h from the boot ROM)")      \
    X(kReceiveOverflow, 521, "", 1, "receive ring overflowed")                                    \
    X(kNakReceived, 522, "", 2, "block refused with NAK")                                         \
    X(kPhoneBlockStart, 523, "", 2, "phone began a block of its own")                             \
    X(kInvalidAnswer, 524, " %d ", 1, "unexpected answer byte")                                   \
    X(kLinkCounters, 525, " %l %l ", 1, "link counters: NAK answers, invalid answers")            \
    X(kBlockSent, 526, " %c %c %c %c ", 3, "block sent: its first four bytes")                    \
    X(kBootAnswerBad, 527, " %d ", 1, "boot ROM answered a block with another byte")              \
    X(kContactMade, 528, "", 1, "service link: phone contacted")                                  \
    X(kPowerOnAttempt, 529, "", 1, "service link: phone power-on attempt")                        \
    X(kIgnitionState, 531, " %d ", 1, "ignition state read")                                      \
    X(kIgnitionLine, 532, " %d ", 1, "ignition line (DTR) set: level")                            \
    X(kSwitchOffByMemory, 533, "", 2, "switch-off condition read from memory")                    \
    X(kSwitchOffAnswered, 534, "", 2, "switch-off condition answered by command 05h")             \
    X(kAckTimeout, 535, "", 2, "no answer to a block within 3 s")                                 \
    X(kTimingAdjust, 536, " %d ", 1, "link timings adapted for a multitasking host")              \
    X(kLinkByteSent, 537, " %d ", 1, "single byte sent on the link")                              \
    X(kAreaTestRefused, 538, "", 1, "flash area test refused by the phone")                       \
    X(kFlashSize, 539, " %l ", 1, "flash size in bytes")                                          \
    X(kFlashCodeBad, 540, " %d ", 1, "flash code answer not usable: result")                      \
    X(kEplixMaskNumber, 542, " %d ", 1, "E-Plix boot: mask number")                               \
    X(kEplixMessage, 543, " %s ", 1, "E-Plix boot: message buffer")                               \
    X(kEplixResult, 544, " %d ", 1, "E-Plix boot failed: result")                                 \
    /* group 4: files, XBI header, update software, boot blocks */                                \
    X(kTestSwName, 1025, " %s ", 1, "update software from the file TEST_SW")                      \
    X(kNoTestSw, 1026, "", 1, "built-in update software (no TEST_SW)")                            \
    X(kBootFileLoaded, 1027, " %s ", 1, "boot block loaded from a file")                          \
    X(kBootBlockBuiltIn, 1028, " %s ", 1, "built-in boot block taken")                            \
    X(kSwAppended, 1029, "", 1, "software appended to the program file")                          \
    X(kSwPath, 1030, " %s ", 1, "software from the XBI file")                                     \
    X(kReadError, 1033, " %s ", 1, "read error: file name")                                       \
    X(kReadFailed, 1034, " %d ", 1, "reading the data failed: result")                            \
    X(kReadBlock, 1035, "", 1, "reading the next data-area block")                                \
    X(kBytesRead, 1038, " %d ", 2, "bytes read")                                                  \
    X(kHeaderSeekError, 1041, " %d ", 2, "seek error before the second header pass")              \
    X(kTswFromFile, 1043, "", 1, "reading the update software from a file")                       \
    X(kTswBuiltIn, 1044, "", 1, "selecting the built-in update software")                         \
    X(kTswFile, 1045, " %s  %d ", 2, "update-software file: name, buffer size")                   \
    X(kTswFileResult, 1046, " %d ", 2, "update-software file read: result")                       \
    X(kHeaderSize, 1047, " %l ", 1, "XBI header size in bytes")                                   \
    X(kTswDate, 1048, " %s %s ", 1, "built-in update software: date, time")                       \
    X(kHdrSwDate, 1049, " %s ", 2, "header: software date")                                       \
    X(kHdrSwTime, 1050, " %s ", 2, "header: software time")                                       \
    X(kHdrDate2, 1051, " %s ", 2, "header: second date")                                          \
    X(kHdrTime2, 1052, " %s ", 2, "header: second time")                                          \
    X(kHdrText22, 1053, " %s ", 2, "header: text 22")                                             \
    X(kHdrText23, 1054, " %s ", 2, "header: text 23")                                             \
    X(kHdrMobile, 1055, " %s ", 2, "header: project name")                                        \
    X(kHdrText41, 1056, " %s ", 2, "header: text 41")                                             \
    X(kHdrLg, 1057, " %s ", 2, "header: LG")                                                      \
    X(kHdrDateStampAddress, 1058, " %l %l", 2, "header: date-stamp address, high word and whole") \
    X(kHdrFlashSizeNeeded, 1059, " %l ", 2, "header: flash size needed in KB")                    \
    X(kHdrValue36, 1060, " %l ", 2, "header: value 36")                                           \
    X(kHdrValue27, 1061, " %l ", 2, "header: value 27")                                           \
    X(kHdrValue39, 1062, " %l ", 2, "header: value 39")                                           \
    X(kHdrSvn, 1063, " %d ", 2, "header: official software version")                              \
    X(kHdrText42, 1064, " %s ", 2, "header: text 42")                                             \
    X(kHdrNoEraseAreas, 1065, "", 2, "header: no erase areas")                                    \
    X(kHdrEraseAreaCount, 1067, " %d ", 2, "header: number of erase areas")                       \
    X(kHdrEraseAreaNumber, 1068, " %d ", 2, "header: erase area number")                          \
    X(kHdrEraseAreaFirst, 1069, " %l %l ", 2, "header: erase area start, / 65536 and whole")      \
    X(kHdrEraseAreaSecond, 1070, " %l %l ", 2, "header: erase area end, / 65536 and whole")       \
    X(kMswSendResult, 1071, " %d ", 1, "mobile-software transmission failed: result")             \
    X(kFileInfoFailed, 1072, " %d ", 1, "data-area pass could not be set up: result")             \
    X(kBootTableLindhaven, 1073, " ", 1, "boot blocks: Lindhaven, normal rate")                   \
    X(kBootTableLindhavenDouble, 1074, " ", 1, "boot blocks: Lindhaven, double rate")             \
    X(kBootTableMosbruck, 1075, " ", 1, "boot blocks: Mosbruck, normal rate")                     \
    X(kBootTableMosbruckDouble, 1076, " ", 1, "boot blocks: Mosbruck, double rate")               \
    X(kTswMosbruck13, 1077, " ", 1, "built-in update software V1...3 Mosbruck")                   \
    X(kTswLindhaven13, 1078, " ", 1, "built-in update software V1...3 Lindhaven")                 \
    X(kHdrWeType, 1081, " %d ", 1, "header: write-enable type")                                   \
    X(kHdrAsicType, 1082, " %d ", 1, "header: ASIC type")                                         \
    X(kWeTyp, 1083, " %d ", 1, "write-enable type in use")                                        \
    X(kAsicTyp, 1084, " %d ", 1, "ASIC type in use")                                              \
    X(kTypesFromSettings, 1085, "  ", 1, "ASIC and write-enable types from the settings follow")  \
    X(kTypesResolved, 1086, "  ", 1, "ASIC and write-enable types resolved follow")               \
    X(kBootTableV4LindhavenBox, 1087, " ", 1, "boot blocks: V4 Lindhaven, normal, boot box")      \
    X(kBootTableV4LindhavenDouble, 1088, " ", 1, "boot blocks: V4 Lindhaven, double rate")        \
    X(kBootTableV4MosbruckBox, 1089, " ", 1, "boot blocks: V4 Mosbruck, normal, boot box")        \
    X(kBootTableV4MosbruckDouble, 1090, " ", 1, "boot blocks: V4 Mosbruck, double rate")          \
    X(kTswV4Mosbruck, 1091, " ", 1, "built-in update software V4 Mosbruck")                       \
    X(kBootTableV4MosbruckCable, 1093, " ", 1, "boot blocks: V4 Mosbruck, normal, trace cable")   \
    X(kBootTableV4LindhavenCable, 1094, " ", 1, "boot blocks: V4 Lindhaven, normal, trace cable") \
    X(kTswEplixMosbruck, 1095, " ", 1, "built-in update software E-Plix Mosbruck")                \
    X(kTswEplixPlusMosbruck, 1096, " ", 1, "built-in update software E-Plix-Plus Mosbruck")       \
    /* group 8: rates and ports */                                                                \
    X(kBootDivisor, 2049, " %d ", 1, "boot divisor")                                              \
    X(kDoubleRate, 2050, " %d ", 1, "double rate")                                                \
    X(kUpdateDivisor, 2051, " %d ", 1, "update divisor")                                          \
    X(kBaudrate, 2052, " %f %d", 1, "update rate in kBd, fast boot")                              \
    X(kComPort, 2053, " %d ", 1, "phone COM port")                                                \
    /* group 16: software buffers */                                                              \
    X(kMswBuffer, 4097, " %d ", 2, "MSW buffer taken: size")                                      \
    X(kMswBufferReturned, 4098, " %d ", 2, "MSW buffer given back: size")                         \
    X(kTswBuffer, 4100, " %d ", 1, "TSW buffer taken: size")                                      \
    X(kTswFreed, 4101, "", 1, "TSW buffer released")                                              \
    X(kBufferReleased, 4103, " %d ", 1, "buffer released at the end: MSW state")                  \
    X(kMswFreed, 4104, "", 1, "MSW buffer released")                                              \
    /* group 32: data check */                                                                    \
    X(kPrecheckStart, 8193, "", 1, "data check of the XBI file begins")                           \
    X(kPrecheckOk, 8194, "", 1, "data check passed")                                              \
    X(kDestroyedRecord, 8196, " %l ", 1, "destroyed record: data bytes before it")                \
    X(kRecordAddress, 8197, " %c %c %c ", 3, "data record checked: its address bytes")            \
    /* group 64: statistics */                                                                    \
    X(kStatisticsLength, 16385, " %d ", 1, "statistics received: data bytes")

// X(constant, id, meaning): records written with trace_write_raw (file only, no filter).
#define TORV_TRACE_RAW_RECORDS(X)                       \
    X(kAnswerBlockData, 516, "answer block data bytes") \
    X(kControlBlockSent, 541, "control block sent: length, MI, data")

namespace trc {
// The # operator turns the constant's name into a string literal, and the subscript binds tighter
// than the &, so the result is a pointer to its second character: "kExitCode" becomes "ExitCode".
// Each constant name therefore needs a one-letter prefix, or the shown name loses a real letter.
// Being inline, a constant is one object with one address in all source files that include the
// header.
#define TORV_TRACE_CONSTANT(name, id, format, level, meaning) \
    inline constexpr TraceRecord name{id, &#name[1], format, level, meaning};
// Supplies the columns a raw row lacks: an empty format and level 0. The explicit
// TracePayload::Raw matters, because without it the default would declare the record formatted
// with no values, and its data bytes would not fit.
#define TORV_TRACE_RAW_CONSTANT(name, id, meaning) \
    inline constexpr TraceRecord name{id, &#name[1], "", 0, meaning, TracePayload::Raw};
// Two rows with the same constant name fail here as a redefinition. Two rows with the same id
// compile here and are caught by the static_assert in trace_ids.cpp. The group headings inside the
// table are written between slash and star because the backslashes join the rows to one long line,
// where a two-slash comment would swallow all rows after it. The table macros stay defined for
// further expansions; the two helper macros are removed again.
TORV_TRACE_RECORDS(TORV_TRACE_CONSTANT)
TORV_TRACE_RAW_RECORDS(TORV_TRACE_RAW_CONSTANT)
#undef TORV_TRACE_CONSTANT
#undef TORV_TRACE_RAW_CONSTANT
}  // namespace trc

// Every record, sorted by id.
[[nodiscard]] std::span<const TraceRecord> trace_records();
// The record of an id, or null for an id the program does not write.
[[nodiscard]] const TraceRecord* find_trace_record(uint16_t id);

// Record layout: id (LE16), payload length (LE16), payload.
inline constexpr std::size_t kTraceHeadBytes = 4;
// Counts the head and the payload, but not the three sync bytes, which stand before the record on
// the serial port. A kExitCode record has 4 + 2 = 6 bytes in a file and 9 on the port; a record of
// the full size has 256 and 259.
inline constexpr std::size_t kTraceMaxRecordBytes = 256;
// 256 - 4 = 252 bytes. The limit comes from this constant and not from the length field, whose 16
// bits could state up to 65535. A record with a single %s has room for 251 characters, as the
// terminating zero takes one byte of the payload too.
inline constexpr std::size_t kTraceMaxPayload = kTraceMaxRecordBytes - kTraceHeadBytes;
// Every byte of a %s value, its terminating zero included, is XORed with this mask.
inline constexpr uint8_t kTraceStringMask = 0x5A;
// Before each record on the serial trace port.
inline constexpr uint8_t kTraceSync[3] = {0xB6, 0x6B, 0xB6};

// Payload bytes of one conversion letter (c, d, l, f), 0 for s and for any other letter.
[[nodiscard]] constexpr std::size_t trace_value_bytes(char conversion) {
    // The sizes are part of the stored format and do not follow the host's int or long. Adding
    // them up gives the payload length of a format without %s: " %f %d" of kBaudrate needs 8 + 2 =
    // 10 bytes, " %c %c %c %c " of kBlockSent needs 4.
    switch (conversion) {
        case 'c':
            return 1;
        case 'd':
            // Values above 65535 do not fit, which is why sizes and addresses that can be larger,
            // such as kHeaderSize, use %l. A negative number comes back as its 16-bit pattern, -1
            // as 65535, in the decoder's unsigned value.
            return 2;
        case 'l':
            return 4;
        case 'f':
            return 8;
        default:
            // A caller has to treat s before it takes 0 for an unknown letter. The length of a
            // string is found by looking for its end, and the mask matters there: the terminating
            // zero stands in the payload as 5Ah, while a letter Z (5Ah) in the text is stored as
            // 0. So the search must unmask each byte before comparing it with zero. The text EXIT
            // is stored as 1F 02 13 0E 5A.
            return 0;
    }
}

// EMV test frames on the trace port: L, type, L - 2 data bytes, check byte (XOR of L, type and
// the data).
enum EmvType : uint8_t {
    // Zero is a real type here, so whether a type is known has to be decided by emv_frame_length,
    // not by comparing the type with 0. The complete frame is 02 00 02: L, type, and the check
    // byte 02h XOR 00h. The enum is unscoped so that its values compare directly with a received
    // uint8_t.
    kEmvRunStart = 0x00,            // Ctrl-C handler installed
    kEmvCommandLine = 0x10,         // command line parsed
    kEmvUpdateSoftwareRead = 0x11,  // update software read, phone conditions next
    kEmvMswBegin = 0x20,            // before the mobile software
    kEmvMswEnd = 0x21,              // after the mobile software
    // With 300 blocks sent and 2 repeated the frame is 06 30 2C 01 02 00 19, the last byte being
    // the XOR of the six before it. Each count has 16 bits and can state 65535 at most.
    kEmvStatus = 0x30,              // blocks sent, blocks repeated (LE16 each)
    // A flag of 0 gives the frame 03 40 00 43, a flag of 1 gives 03 40 01 42.
    kEmvRunEnd = 0x40,              // one byte: the EMV error flag
};

// L of a frame type, 0 for a type that is not sent.
[[nodiscard]] constexpr uint8_t emv_frame_length(uint8_t type) {
    // L counts itself, the type and the data but not the check byte, so a frame takes L + 1 bytes
    // on the line. None of the lengths equals B6h, the first sync byte, so at the start of an item
    // one byte tells a frame from a record; inside the data B6h may well occur. A new type needs a
    // case here and in emv_frame_name. As the switch runs over a plain uint8_t, the compiler does
    // not warn when one is forgotten.
    switch (type) {
        case kEmvRunStart:
        case kEmvCommandLine:
        case kEmvUpdateSoftwareRead:
        case kEmvMswBegin:
        case kEmvMswEnd:
            // L and type alone: no data bytes, 3 bytes on the line with the check byte.
            return 2;
        case kEmvStatus:
            // Two for L and type, four for the two counts.
            return 6;
        case kEmvRunEnd:
            return 3;
        default:
            // A real frame has at least L = 2, so 0 cannot be mistaken for a length. Subtracting 2
            // from it to get the number of data bytes would give a negative or wrapped result, so
            // the caller has to test for 0 first.
            return 0;
    }
}

// A short name of a frame type ("" for a type that is not sent).
[[nodiscard]] const char* emv_frame_name(uint8_t type);

}  // namespace torv
