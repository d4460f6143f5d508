#include "config/ini_statements.h"

namespace torv::ini {
namespace {

constexpr Statement kStatements[] = {
    {"COM", "COM = 1|2|3|4", "1",
     "The COM port of the phone. Another number gives COM1. On Linux the port is the device "
     "TORV_COMn names, else /dev/ttyS<n-1>.",
     "COM = 2"},
    {"LANGUAGE", "LANGUAGE = DEUTSCH|ENGLISH", "DEUTSCH", "The language of torv's messages.",
     "LANGUAGE = ENGLISH"},
    {"SWITCH_ON", "SWITCH_ON = YES|NO", "YES",
     "Switch the phone on after the update and test that the new software runs (exit code 350 "
     "when it does not).",
     "SWITCH_ON = NO"},
    {"IGNITION", "IGNITION = AUTOMATIC|MANUAL", "AUTOMATIC",
     "AUTOMATIC pulses the ignition line (DTR) to boot a Plix, HiPlix or V4 phone; with MANUAL "
     "torv asks you to switch the phone on.",
     "IGNITION = MANUAL"},
    {"CHECK_FILE", "CHECK_FILE = YES|NO", "YES",
     "Check every data record of an XBI file before the update. An image appended to the "
     "program, and the EMV test, are always checked.",
     "CHECK_FILE = NO"},
    {"VERIFY", "VERIFY = AUTO|YES|NO", "AUTO",
     "Read the flash back over the service bus after the switch-on test and compare it with the "
     "image: AUTO only when the line was in doubt during the transfer, YES always (the phone is "
     "switched on for it whatever SWITCH_ON says), NO never (exit codes 360 and 361).",
     "VERIFY = YES"},
    {"EXT_ERROR_INFO", "EXT_ERROR_INFO = YES|NO", "NO",
     "Extended error output: every end of the run also prints the module, the line and the "
     "whole exit code.",
     "EXT_ERROR_INFO = YES"},
    {"BAUDRATE", "BAUDRATE = number", "0",
     "The update rate in baud; 0 lets torv choose it by the phone's boot family, which also "
     "overrides some values (for development only).",
     "BAUDRATE = 57600"},
    {"DOUBLERATE", "DOUBLERATE = YES|NO", "NO",
     "Boot at half the update rate (for development only).", "DOUBLERATE = YES"},
    {"FASTBOOT", "FASTBOOT = YES|NO", "NO",
     "The port is the fast serial card, whose clock makes 406000 baud where a plain port makes "
     "115200.",
     "FASTBOOT = YES"},
    {"IGNORE_WIN", "IGNORE_WIN = YES|NO", "NO",
     "Allow the fast boot rate of 203000 baud under Windows too.", "IGNORE_WIN = YES"},
    {"IGNORE_NT", "IGNORE_NT = YES|NO", "NO",
     "Try the update under Windows NT anyway (an XBI file only).", "IGNORE_NT = YES"},
    {"CHECKBOOTBOX", "CHECKBOOTBOX = YES|NO", "YES",
     "Test RTS and CTS of the phone's port for the boot box or trace cable before the boot; NO "
     "where a line monitor sits on the port.",
     "CHECKBOOTBOX = NO"},
    {"TEST_SW", "TEST_SW = \"FILE\"", "none (the built-in update software)",
     "A file of update software to load into the phone's RAM in place of the built-in one.",
     "TEST_SW = \"TSW.BIN\""},
    {"BOT_FILES", "BOT_FILES n = \"FILE\"", "none (the built-in boot blocks)",
     "A file that replaces boot-strap-loader block n (1 to 10).", "BOT_FILES 3 = \"B3.BOT\""},
    {"SIMULATE_FLASH", "SIMULATE_FLASH code WITH_FLASH code", "none",
     "A flash code the phone reports that torv does not know, and the known one whose "
     "algorithms are used for it (no equals sign).",
     "SIMULATE_FLASH 0x1234 WITH_FLASH 0xE220"},
    {"ASIC_TYP", "ASIC_TYP = LINDHAVEN|MOSBRUCK", "the type the XBI header names",
     "The phone's ASIC type.", "ASIC_TYP = MOSBRUCK"},
    {"WE_TYP",
     "WE_TYP = WE_HIGH|WE_LOW|WE_UNUSED|WE_EPLIX|WE_EPLIXLOW|WE_EPLIXHIGH|WE_EPLIXOLDLOW|"
     "WE_EPLIXOLDHIGH",
     "the type the XBI header names", "The phone's write-enable type.", "WE_TYP = WE_LOW"},
    {"TRACEMODUS", "TRACEMODUS = DISABLED|TO_FILE|SERIAL", "DISABLED",
     "Where the trace goes: nowhere, to a file traceNN.trc (in TMP, else TMPDIR, else beside "
     "the program), or to the TRACEPORT.",
     "TRACEMODUS = TO_FILE"},
    {"TRACELEVEL", "TRACELEVEL = number", "1", "The highest level of trace record written.",
     "TRACELEVEL = 2"},
    {"TRACEGROUP", "TRACEGROUP = number", "1", "The mask of trace record groups written.",
     "TRACEGROUP = 255"},
    {"TRACEPORT", "TRACEPORT = 1|2|3|4", "2",
     "The COM port of the serial trace. Another number gives COM2.", "TRACEPORT = 4"},
    {"TRACERATE", "TRACERATE = number", "0", "The rate of the serial trace in baud; 0 means 57600.",
     "TRACERATE = 115200"},
    {"EMVTEST", "EMVTEST = YES|NO", "NO",
     "The EMV test for the certification of adapters: status frames on the TRACEPORT.",
     "EMVTEST = YES"},
    {"COM_IRQ", "COM_IRQ = number", "0", "Read and kept; torv does not use it.", "COM_IRQ = 4"},
    {"COM_ADRESS", "COM_ADRESS = number", "0", "Read and kept; torv does not use it.",
     "COM_ADRESS = 0x3F8"},
};

}  // namespace

std::span<const Statement> statements() {
    return kStatements;
}

}  // namespace torv::ini
