// The run reads TORV.INI right after the banner and then switches the language.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "driver/messages.h"
#include "driver/report.h"
#include "driver/run.h"
#include "platform/host/sim_line.h"
#include "support/sim_pc.h"

namespace {

namespace fs = std::filesystem;

class RunSettingsTest : public torv::test::SimPcTest {
protected:
    RunSettingsTest() {
        dir = fs::temp_directory_path() / ("torv_run_ini_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir / "bin");
        host.set_working_dir(dir.string());
        program = (dir / "bin" / "torv").string();
        host.set_own_path(program);
        // The run checks that the phone's port COM1 is there.
        host.set_serial_line(1, &phone_cable.a());
        machine.install_serial_ports();
    }
    ~RunSettingsTest() override { fs::remove_all(dir); }

    void put_ini(const std::string& text) { std::ofstream(dir / "TORV.INI") << text; }

    std::optional<int> run_torv() {
        char* argv[] = {program.data(), nullptr};
        return exit_code_of([&] { torv::run(1, argv); });
    }

    // What the run printed after its banner line.
    std::string after_banner() const { return out().substr(out().find('\n') + 1); }

    fs::path dir;
    std::string program;
    platform::SimLinePair phone_cable{host};
};

TEST_F(RunSettingsTest, WithoutTorvIniTheRunEndsWith206) {
    EXPECT_EQ(run_torv(), 206);
    EXPECT_EQ(after_banner(),
              "\nAchtung !!! attention !!!\n"
              "\"TORV.INI\" nicht gefunden. Bitte Install-Programm \"VUDIVERA.EXE\" aufrufen. \n"
              "Could not find \"TORV.INI\". Please run installer \"VUDIVERA.EXE\".\n"
              "Achtung !!! attention !!!\n");
}

TEST_F(RunSettingsTest, ASyntaxErrorEndsTheRunWith205InGerman) {
    put_ini("LANGUAGE = ENGLISH\nCOM = 3\nCOM 4\n");
    EXPECT_EQ(run_torv(), 205);
    EXPECT_EQ(err(), "Zeile 3: Syntax error\n");
    EXPECT_EQ(after_banner(),
              "Ini-FILE: .\\TORV.INI\n"
              "Konfigurationsdatei konnte nicht fehlerfrei gelesen werden!\n");
    EXPECT_EQ(torv::current_language(), torv::Language::German);
}

TEST_F(RunSettingsTest, TheLanguageAndExtendedErrorsTakeEffectAfterReading) {
    put_ini("LANGUAGE = ENGLISH\nEXT_ERROR_INFO = YES\n");
    EXPECT_EQ(run_torv(), 0);
    EXPECT_EQ(torv::current_language(), torv::Language::English);
    EXPECT_TRUE(torv::ext_error_info());
    // Extended error output shows the normal end's summary.
    EXPECT_NE(after_banner().find("normal program termination, exitcode 0 !"), std::string::npos);
}

TEST_F(RunSettingsTest, ADefaultFileKeepsGermanAndQuietEnds) {
    put_ini("COM = 1\n");
    EXPECT_EQ(run_torv(), 0);
    EXPECT_EQ(torv::current_language(), torv::Language::German);
    EXPECT_FALSE(torv::ext_error_info());
    EXPECT_EQ(after_banner().find("Ini-FILE: .\\TORV.INI\n"), 0u);
    EXPECT_EQ(after_banner().find("normal program termination"), std::string::npos);
}

}  // namespace
