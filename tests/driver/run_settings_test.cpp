// The run reads TORV.INI right after the banner and then switches the language.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "driver/run.h"
#include "runtime/messages.h"
#include "runtime/report.h"
#include "support/run_fixture.h"

namespace {

using RunSettingsTest = torv::test::RunTest;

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
    put_ini("LANGUAGE = ENGLISH\nEXT_ERROR_INFO = YES\nSWITCH_ON = NO\n");
    put_demo_xbi();
    EXPECT_EQ(run_torv({"demo.xbi"}), 0);
    EXPECT_EQ(torv::current_language(), torv::Language::English);
    EXPECT_TRUE(torv::ext_error_info());
    // Extended error output shows the normal end's summary.
    EXPECT_NE(after_banner().find("normal program termination, exitcode 0 !"), std::string::npos);
}

TEST_F(RunSettingsTest, ADefaultFileKeepsGermanAndQuietEnds) {
    put_ini("COM = 1\n");
    put_demo_xbi();
    // Phone checks and the switch-on test are on by default.
    EXPECT_EQ(run_torv({"demo.xbi"}), 0) << out();
    EXPECT_EQ(torv::current_language(), torv::Language::German);
    EXPECT_FALSE(torv::ext_error_info());
    EXPECT_EQ(after_banner().find("Ini-FILE: .\\TORV.INI\n"), 0u);
    EXPECT_EQ(after_banner().find("normal program termination"), std::string::npos);
}

}  // namespace
