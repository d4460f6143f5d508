// TORV.INI: scanning, the grammar and its stored values, the token buffer, the diagnostics and
// the places the file is looked for.

#include "config/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "runtime/messages.h"
#include "support/sim_pc.h"

namespace {

namespace fs = std::filesystem;
using torv::Settings;

// ini_file_errors as the reporter prints it before the language is switched.
constexpr const char* kIniErrors = "Konfigurationsdatei konnte nicht fehlerfrei gelesen werden!\n";

class SettingsTextTest : public torv::test::SimPcTest {
protected:
    // Reads `text` as the contents of TORV.INI; the exit code when reading ended the program.
    std::optional<int> read(const std::string& text) {
        settings = Settings{};
        host.clear_console();
        return exit_code_of([&] { torv::read_settings_text(settings, text); });
    }
    Settings settings;
};

struct Case {
    const char* what;
    std::string text;
    std::function<int64_t(const Settings&)> field;
    int64_t expected;
    const char* err;  // the whole error stream
};

int64_t com_port(const Settings& s) {
    return s.com_port;
}

TEST_F(SettingsTextTest, AcceptedFilesStoreTheirValues) {
    const std::string comment97 = "//" + std::string(97, 'x') + "\n";
    const Case cases[] = {
        {"lower case", "com = 3", com_port, 3, ""},
        {"no blanks", "COM=3", com_port, 3, ""},
        {"hexadecimal", "COM = 0x3", com_port, 3, ""},
        {"base 2", "COM = %11", com_port, 3, ""},
        {"COM above 4", "COM = 7", com_port, 1, ""},
        {"COM 0", "COM = 0", com_port, 0, ""},
        {"COM beyond 16 bits", "COM = 65539", com_port, 1, ""},
        {"COM all bits set", "COM = 0xFFFFFFFF", com_port, 1, ""},
        {"COM beyond 32 bits", "COM = 4294967299", com_port, 1, ""},
        {"TRACEPORT above 4", "TRACEPORT = 9", [](const Settings& s) { return s.trace_port; }, 2,
         ""},
        {"TRACEPORT 4", "TRACEPORT = 4", [](const Settings& s) { return s.trace_port; }, 4, ""},
        {"minus sign", "COM = -2\n", com_port, 2, "Zeile 1: Unbekanntes Zeichen\n"},
        {"over several lines", "// the port\nCOM\n  =\n\t3\n", com_port, 3, ""},
        {"keyword runs into a letter", "\nCOMX = 3", com_port, 3, "Zeile 2: Unbekanntes Zeichen\n"},
        {"last one wins", "COM = 2 COM = 4\nCOM = 3", com_port, 3, ""},
        {"DOS line ends", "COM = 3\r\nLANGUAGE = ENGLISH\r\n", com_port, 3, ""},
        {"Ctrl-Z ends the text", "COM = 3\r\n\x1A COM = 4", com_port, 3, ""},
        {"MODUS ends the input", "COM = 3\nMODUS = 1\nCOM = 4\n", com_port, 3, ""},
        {"TRACEFILE ends the input", "COM = 3 TRACEFILE COM = 4 =", com_port, 3, ""},
        {"comment of 97 characters", comment97 + "COM = 3", com_port, 3, ""},
        {"99 blank lines", std::string(99, '\n') + "COM = 3", com_port, 3, ""},
        {"number of 99 digits", "COM = " + std::string(98, '0') + "3", com_port, 3, ""},
        {"string of 100 characters", "TEST_SW = \"" + std::string(98, 'a') + "\" COM = 3", com_port,
         3, ""},
        {"empty file", "", com_port, 1, ""},
        {"only comments", "// COM = 3\n\n// COM = 4\n", com_port, 1, ""},
        {"COM_IRQ is one keyword", "COM_IRQ = 5", [](const Settings& s) { return s.com_irq; }, 5,
         ""},
        {"low 16 bits", "TRACELEVEL = 0x12345", [](const Settings& s) { return s.trace_level; },
         0x2345, ""},
        {"BAUDRATE keeps 32 bits", "BAUDRATE = 203000",
         [](const Settings& s) { return s.baudrate; }, 203000, ""},
        {"decimal beyond 32 bits", "BAUDRATE = 99999999999",
         [](const Settings& s) { return s.baudrate; }, 2147483647, ""},
        {"hexadecimal into 32 bits", "TRACERATE = 0xFFFFFFFF",
         [](const Settings& s) { return s.trace_rate; }, -1, ""},
        {"strings are upper-cased", "TEST_SW = \"upd\nate.bin\"",
         [](const Settings& s) { return s.test_sw_name == "UPD\nATE.BIN" ? 1 : 0; }, 1, ""},
        {"line count after a string", "TEST_SW = \"a\nb\"\n$ COM = 3", com_port, 3,
         "Zeile 3: Unbekanntes Zeichen\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(read(c.text), std::nullopt);
        EXPECT_EQ(c.field(settings), c.expected);
        EXPECT_EQ(err(), c.err);
    }
}

struct Failure {
    const char* what;
    std::string text;
    int exit_code;
    const char* err;
};

TEST_F(SettingsTextTest, RefusedFilesEndTheProgram) {
    const char* overflow = "yylex: Token buffer overflow\n";
    const Failure cases[] = {
        {"equals sign after SIMULATE_FLASH", "SIMULATE_FLASH = 1 WITH_FLASH 2", 205,
         "Zeile 1: Syntax error\n"},
        {"value on a later line", "COM =\n\nYES", 205, "Zeile 3: Syntax error\n"},
        {"line of the token, not of its end", "\nTEST_SW \"A\nB\"", 205, "Zeile 2: Syntax error\n"},
        {"incomplete at the end", "COM = 3\nCOM =\n", 205, "Zeile 3: Syntax error\n"},
        {"a value keyword opens no statement", "YES", 205, "Zeile 1: Syntax error\n"},
        {"comma is a token", "COM , 3", 205, "Zeile 1: Syntax error\n"},
        {"string where a number belongs", "COM = \"3\"", 205, "Zeile 1: Syntax error\n"},
        {"comment without a line feed at the end", "COM = 3\n// COM 4", 205,
         "Zeile 2: Unbekanntes Zeichen\nZeile 2: Unbekanntes Zeichen\nZeile 2: Syntax error\n"},
        {"BOT_FILES 0", "BOT_FILES 0 = \"A.BOT\"", 205, "Zeile 1: Syntax error\n"},
        {"BOT_FILES 11", "BOT_FILES 11 = \"A.BOT\"", 205, "Zeile 1: Syntax error\n"},
        {"comment of 98 characters", "//" + std::string(98, 'x') + "\nCOM = 3", 1, overflow},
        {"100 blank lines", "COM = 3" + std::string(100, '\n') + "COM = 2", 1, overflow},
        {"100 blanks at the end", "COM = 3" + std::string(100, ' '), 1, overflow},
        {"number of 100 digits", "COM = " + std::string(99, '0') + "3", 1, overflow},
        {"string of 101 characters", "TEST_SW = \"" + std::string(99, 'a') + "\"", 1, overflow},
        {"open string", "TEST_SW = \"" + std::string(200, 'a'), 1, overflow},
    };
    for (const Failure& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(read(c.text), c.exit_code);
        EXPECT_EQ(err(), c.err);
        // The reporter explains a syntax error; an overflow ends without it.
        EXPECT_EQ(out(), c.exit_code == 205 ? kIniErrors : "");
    }
}

TEST_F(SettingsTextTest, RetiredKeywordsPrintTheirNotice) {
    EXPECT_EQ(read("COM = 3\nMODUS = 1\nCOM = 4\n"), std::nullopt);
    EXPECT_EQ(out(), "Please Erase Line MODUS in TORV.INI, is no longer needed/supported.\n");
    EXPECT_EQ(read("tracefile"), std::nullopt);
    EXPECT_EQ(out(), "Please Erase Line TRACEFILE in TORV.INI, is no longer needed/supported.\n");
    // The end comes in the middle of a statement.
    EXPECT_EQ(read("COM =\nMODUS"), 205);
    EXPECT_EQ(err(), "Zeile 2: Syntax error\n");
    EXPECT_EQ(out(),
              std::string("Please Erase Line MODUS in TORV.INI, is no longer needed/supported.\n") +
                  kIniErrors);
}

TEST_F(SettingsTextTest, EveryStatementStoresItsField) {
    const char* text =
        "TEST_SW = \"tsw.bin\"\n"
        "BAUDRATE = 57600\n"
        "DOUBLERATE = YES\n"
        "COM = 2\n"
        "BOT_FILES 1 = \"one.bot\"\n"
        "BOT_FILES 10 = \"ten.bot\"\n"
        "FASTBOOT = YES\n"
        "EXT_ERROR_INFO = YES\n"
        "SWITCH_ON = NO\n"
        "LANGUAGE = ENGLISH\n"
        "IGNITION = MANUAL\n"
        "COM_IRQ = 4\n"
        "COM_ADRESS = 0x3F8\n"
        "ASIC_TYP = MOSBRUCK\n"
        "WE_TYP = WE_EPLIXOLDHIGH\n"
        "IGNORE_WIN = YES\n"
        "CHECK_FILE = NO\n"
        "SIMULATE_FLASH 0x00B0 WITH_FLASH %10001001\n"
        "TRACEMODUS = SERIAL\n"
        "TRACELEVEL = 3\n"
        "TRACEGROUP = 0x40\n"
        "TRACERATE = 115200\n"
        "TRACEPORT = 3\n"
        "EMVTEST = YES\n"
        "CHECKBOOTBOX = NO\n"
        "IGNORE_NT = YES\n";
    ASSERT_EQ(read(text), std::nullopt);
    EXPECT_EQ(err(), "");
    const Settings& s = settings;
    EXPECT_EQ(s.test_sw_name, "TSW.BIN");
    EXPECT_EQ(s.test_sw_given, 1);
    EXPECT_EQ(s.baudrate, 57600);
    EXPECT_EQ(s.double_rate, 1);
    EXPECT_EQ(s.com_port, 2);
    EXPECT_EQ(s.bot_files[0].name, "ONE.BOT");
    EXPECT_EQ(s.bot_files[0].given, 1);
    EXPECT_EQ(s.bot_files[9].name, "TEN.BOT");
    EXPECT_EQ(s.bot_files[9].given, 1);
    for (int i = 1; i < 9; ++i) {
        EXPECT_FALSE(s.bot_files[static_cast<std::size_t>(i)].name.has_value());
        EXPECT_EQ(s.bot_files[static_cast<std::size_t>(i)].given, 0);
    }
    EXPECT_EQ(s.fast_boot, 1);
    EXPECT_EQ(s.ext_error_info, 1);
    EXPECT_EQ(s.switch_on, 0);
    EXPECT_EQ(s.language, 1);
    EXPECT_EQ(s.ignition, 1);
    EXPECT_EQ(s.com_irq, 4);
    EXPECT_EQ(s.com_adress, 0x3F8);
    EXPECT_EQ(s.asic_typ, 1);
    EXPECT_EQ(s.we_typ, 8);
    EXPECT_EQ(s.ignore_win, 1);
    EXPECT_EQ(s.check_file, 0);
    EXPECT_EQ(s.simulate_flash, 0xB0);
    EXPECT_EQ(s.with_flash, 0x89);
    EXPECT_EQ(s.simulate_given, 1);
    EXPECT_EQ(s.trace_mode, 2);
    EXPECT_EQ(s.trace_level, 3);
    EXPECT_EQ(s.trace_group, 0x40);
    EXPECT_EQ(s.trace_rate, 115200);
    EXPECT_EQ(s.trace_port, 3);
    EXPECT_EQ(s.emv_test, 1);
    EXPECT_EQ(s.check_boot_box, 0);
    EXPECT_EQ(s.ignore_nt, 1);
}

TEST_F(SettingsTextTest, ChoicesGiveTheirValues) {
    const std::pair<const char*, int> we_types[] = {
        {"WE_HIGH", 0},     {"WE_LOW", 1},       {"WE_UNUSED", 2},      {"WE_EPLIX", 4},
        {"WE_EPLIXLOW", 5}, {"WE_EPLIXHIGH", 6}, {"WE_EPLIXOLDLOW", 7}, {"WE_EPLIXOLDHIGH", 8},
    };
    for (const auto& [word, value] : we_types) {
        SCOPED_TRACE(word);
        ASSERT_EQ(read(std::string("WE_TYP = ") + word), std::nullopt);
        EXPECT_EQ(settings.we_typ, value);
    }
    const std::pair<const char*, int> verify_modes[] = {{"AUTO", 0}, {"YES", 1}, {"NO", 2}};
    for (const auto& [word, value] : verify_modes) {
        SCOPED_TRACE(word);
        ASSERT_EQ(read(std::string("VERIFY = NO VERIFY = ") + word), std::nullopt);
        EXPECT_EQ(settings.verify, value);
    }
    const std::pair<const char*, int> trace_modes[] = {
        {"DISABLED", 0}, {"TO_FILE", 1}, {"SERIAL", 2}};
    for (const auto& [word, value] : trace_modes) {
        SCOPED_TRACE(word);
        ASSERT_EQ(read(std::string("TRACEMODUS = SERIAL TRACEMODUS = ") + word), std::nullopt);
        EXPECT_EQ(settings.trace_mode, value);
    }
    ASSERT_EQ(read("LANGUAGE = ENGLISH LANGUAGE = DEUTSCH ASIC_TYP = LINDHAVEN IGNITION = "
                   "AUTOMATIC SWITCH_ON = YES"),
              std::nullopt);
    EXPECT_EQ(settings.language, 0);
    EXPECT_EQ(settings.asic_typ, 0);
    EXPECT_EQ(settings.ignition, 0);
    EXPECT_EQ(settings.switch_on, 1);
}

TEST_F(SettingsTextTest, DefaultsStandForWhatTheFileLeavesOut) {
    ASSERT_EQ(read("COM = 3"), std::nullopt);
    const Settings& s = settings;
    EXPECT_FALSE(s.test_sw_name.has_value());
    EXPECT_EQ(s.test_sw_given, 0);
    EXPECT_EQ(s.baudrate, 0);
    EXPECT_EQ(s.trace_mode, 0);
    EXPECT_EQ(s.trace_level, 1);
    EXPECT_EQ(s.trace_group, 1);
    EXPECT_EQ(s.trace_rate, 0);
    EXPECT_EQ(s.trace_port, 2);
    EXPECT_EQ(s.switch_on, 1);
    EXPECT_EQ(s.language, 0);
    EXPECT_EQ(s.check_file, 1);
    EXPECT_EQ(s.verify, torv::kVerifyAuto);
    EXPECT_EQ(s.asic_typ, 2);
    EXPECT_EQ(s.we_typ, 9);
    EXPECT_EQ(s.check_boot_box, 1);
    EXPECT_EQ(s.simulate_given, 0);
}

// TORV.INI in the current directory, the KDLINI directory and the program's directory.
class SettingsSearchTest : public torv::test::SimPcTest {
protected:
    SettingsSearchTest() {
        dir = fs::temp_directory_path() / ("torv_ini_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        for (const char* sub : {"work", "kdl", "bin", "installed"}) {
            fs::create_directories(dir / sub);
        }
        host.set_working_dir((dir / "work").string());
        host.set_own_path((dir / "installed" / "torv").string());
    }
    ~SettingsSearchTest() override { fs::remove_all(dir); }

    void put(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

    std::optional<int> read(const std::string& program_path) {
        host.clear_console();
        return exit_code_of([&] { torv::read_settings(settings, program_path); });
    }

    std::string program() const { return (dir / "bin" / "torv").string(); }

    fs::path dir;
    Settings settings;
};

TEST_F(SettingsSearchTest, TheFirstPlaceWithTheFileServes) {
    put(dir / "work" / "torv.ini", "COM = 2\n");
    put(dir / "kdl" / "TORV.INI", "COM = 3\n");
    put(dir / "bin" / "TORV.INI", "COM = 4\n");
    host.set_env("KDLINI", (dir / "kdl").string());

    ASSERT_EQ(read(program()), std::nullopt);
    EXPECT_EQ(out(), "Ini-FILE: .\\TORV.INI\n");
    EXPECT_EQ(settings.com_port, 2);

    fs::remove(dir / "work" / "torv.ini");
    ASSERT_EQ(read(program()), std::nullopt);
    EXPECT_EQ(out(), "Ini-FILE: " + (dir / "kdl").string() + "\\TORV.INI\n");
    EXPECT_EQ(settings.com_port, 3);

    host.unset_env("KDLINI");
    ASSERT_EQ(read(program()), std::nullopt);
    EXPECT_EQ(out(), "Ini-FILE: " + (dir / "bin" / "TORV.INI").string() + "\n");
    EXPECT_EQ(settings.com_port, 4);

    // Started through the search path: the installed program's directory.
    put(dir / "installed" / "Torv.Ini", "COM = 0\n");
    ASSERT_EQ(read("torv"), std::nullopt);
    EXPECT_EQ(out(), "Ini-FILE: " + (dir / "installed" / "TORV.INI").string() + "\n");
    EXPECT_EQ(settings.com_port, 0);
}

TEST_F(SettingsSearchTest, WhatIsNoFileIsPassedOverWithAWordWhy) {
    const fs::path here = dir / "work" / "TORV.INI";
    struct Case {
        const char* what;
        std::function<void()> make;
        const char* reason;
    };
    const Case cases[] = {
        {"a directory", [&] { fs::create_directories(here); }, "is a directory, not a file"},
#ifndef _WIN32  // Windows has no FIFOs in its file system, and no /dev/zero to link to
        {"a FIFO, which would wait for a writer for ever",
         [&] { ASSERT_EQ(::mkfifo(here.c_str(), 0644), 0); },
         "not a regular file (a device, a pipe or a socket)"},
        {"a device without end", [&] { fs::create_symlink("/dev/zero", here); },
         "not a regular file (a device, a pipe or a socket)"},
#endif
    };
    put(dir / "bin" / "TORV.INI", "COM = 4\n");
    std::vector<Case> all(std::begin(cases), std::end(cases));
    if (::geteuid() != 0) {  // permissions do not hold root back
        all.push_back({"a file this user may not read",
                       [&] {
                           put(here, "COM = 3\n");
                           fs::permissions(here, fs::perms::none);
                       },
                       "permission denied"});
    }
    for (const Case& c : all) {
        SCOPED_TRACE(c.what);
        fs::remove_all(here);
        c.make();
        ASSERT_EQ(read(program()), std::nullopt);
        EXPECT_EQ(settings.com_port, 4);
        // The name as opened, ".\\TORV.INI" in the working directory, shown with the host's
        // own separator.
        EXPECT_EQ(err(), "torv: cannot open " + (dir / "work" / "." / "TORV.INI").string() + ": " +
                             c.reason + "\n");
    }
}

TEST_F(SettingsSearchTest, AFileLongerThanASettingsFileCanBeIsRefused) {
    put(dir / "work" / "TORV.INI", "");
    fs::resize_file(dir / "work" / "TORV.INI", (1 << 20) + 1);  // a megabyte of zero bytes, sparse
    EXPECT_EQ(read(program()), 205);
    EXPECT_EQ(err(), "torv: " + (dir / "work" / "." / "TORV.INI").string() +
                         ": longer than 1048576 bytes, which no settings file is\n");
}

TEST_F(SettingsSearchTest, NoFileAnywhereEndsWithTheNotice) {
    host.set_env("KDLINI", (dir / "kdl").string());
    put(dir / "work" / "OTHER.INI", "COM = 3\n");
    host.set_ansi(true);
    torv::detect_ansi();
    settings.com_port = 4;
    EXPECT_EQ(read(program()), 206);
    EXPECT_EQ(out(),
              "\n\033[33;1mAchtung !!! attention !!!\n\033[0m"
              "\"TORV.INI\" nicht gefunden. Bitte Install-Programm \"VUDIVERA.EXE\" aufrufen. \n"
              "Could not find \"TORV.INI\". Please run installer \"VUDIVERA.EXE\".\n"
              "\033[33;1mAchtung !!! attention !!!\n\033[0m");
    EXPECT_EQ(err(), "");
    // The defaults are in place before the file is looked for.
    EXPECT_EQ(settings.com_port, 1);
}

}  // namespace
