// Scenario options and files: what they set, and the exact complaint when they are wrong.

#include "sim/scenario.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>

#include "platform/host/sim_host.h"
#include "sim/make_sim_phone.h"

namespace {

using sim::Scenario;

TEST(Scenario, OptionsSetThePhoneAndItsFaults) {
    Scenario sc;
    std::string error;
    ASSERT_TRUE(sim::apply_options(
        "sim:family=3,flash=0x0001:0x2258/0x0004:0x22D7,flash_size=16,mask=0xA5,noise=0.01,"
        "seed=9,error=erase_area@2:0x60:1:2,nak=5:3,silent=#7,own_block=data:0x20,"
        "rom_answer=boot2:0xFF,boot_baud=38400,we_type=3,sw_version=21h,rate_switch=no,"
        "switch_baud=230000,cable=trace,power=on,compression=no",
        sc, error))
        << error;
    EXPECT_EQ(sc.family, 3);
    ASSERT_EQ(sc.chips.size(), 2u);
    EXPECT_EQ(sc.chips[1], (sim::FlashChip{0x0004, 0x22D7}));
    EXPECT_EQ(sc.chips[1].code(), 0xD704);
    EXPECT_EQ(sc.flash_bytes(), 16u * 128 * 1024);
    EXPECT_EQ(sc.mask, 0xA5);
    EXPECT_DOUBLE_EQ(sc.noise, 0.01);
    EXPECT_EQ(sc.seed, 9u);
    ASSERT_EQ(sc.errors.size(), 1u);
    EXPECT_EQ(sc.errors[0].step, (sim::StepRef{"erase_area", 2, 0}));
    EXPECT_EQ(sc.errors[0].code, 0x60);
    EXPECT_EQ(sc.errors[0].info, (std::vector<uint8_t>{1, 2}));
    ASSERT_EQ(sc.naks.size(), 1u);
    EXPECT_EQ(sc.naks[0].block, 5u);
    EXPECT_EQ(sc.naks[0].times, 3u);
    ASSERT_EQ(sc.silent.size(), 1u);
    EXPECT_EQ(sc.silent[0].block, 7u);
    ASSERT_EQ(sc.own_blocks.size(), 1u);
    EXPECT_EQ(sc.own_blocks[0].mi, 0x20);
    ASSERT_EQ(sc.rom_answers.size(), 1u);
    EXPECT_EQ(sc.rom_answers[0].byte, 0xFF);
    EXPECT_EQ(sc.boot_rate(), 38400u);
    EXPECT_EQ(sc.we_type, std::optional<uint8_t>(3));
    EXPECT_EQ(sc.sw_version, 0x21);
    EXPECT_FALSE(sc.rate_switch);
    EXPECT_EQ(sc.switch_baud, 230000u);
    EXPECT_EQ(sc.cable, sim::Cable::Trace);
    EXPECT_EQ(sc.power, sim::Power::Switched);
    EXPECT_FALSE(sc.supports_compression());
}

TEST(Scenario, RatesAndCompressionFollowTheFamilyUnlessSet) {
    struct Case {
        const char* options;
        uint32_t boot, update;
        bool compression;
    };
    const Case cases[] = {
        {"family=0", 28800, 57600, false},
        {"family=1", 28800, 115200, false},
        {"family=2,cable=trace", 28800, 57600, false},
        {"family=3", 57600, 115200, true},
        {"family=5", 57600, 115200, false},
        {"family=1,update_baud=auto", 28800, sim::kRateAuto, false},
        {"family=4,compression=yes", 57600, 115200, true},
    };
    for (const Case& c : cases) {
        Scenario sc;
        std::string error;
        ASSERT_TRUE(sim::apply_options(c.options, sc, error)) << error;
        EXPECT_EQ(sc.boot_rate(), c.boot) << c.options;
        EXPECT_EQ(sc.update_rate(), c.update) << c.options;
        EXPECT_EQ(sc.supports_compression(), c.compression) << c.options;
    }
}

TEST(Scenario, WrongOptionsAreRefusedWithTheirReason) {
    const std::pair<const char*, const char*> cases[] = {
        {"family=6", "sim: bad value '6' for 'family'"},
        {"colour=red", "sim: unknown option 'colour'"},
        {"sim:family", "sim: option 'family' has no value"},
        {"flash=0x1:0x2/0x3:0x4/0x5:0x6", "sim: bad value '0x1:0x2/0x3:0x4/0x5:0x6' for 'flash'"},
        {"flash=0x10000:0x1", "sim: bad value '0x10000:0x1' for 'flash'"},
        {"noise=1.5", "sim: bad value '1.5' for 'noise'"},
        {"sw_date=1.1.01", "sim: bad value '1.1.01' for 'sw_date'"},
        {"project=ABCDEFGHIJKLMNOPQ", "sim: bad value 'ABCDEFGHIJKLMNOPQ' for 'project'"},
        {"error=flash_code", "sim: bad value 'flash_code' for 'error'"},
        {"silent=#0", "sim: bad value '#0' for 'silent'"},
        {"file=/nonexistent/phone.txt", "sim: cannot read scenario file '/nonexistent/phone.txt'"},
        {"flash_size=1,sector_kb=96",
         "sim: the flash must be a whole number of 1 to 256 erase blocks"},
        {"flash_size=512,sector_kb=64",
         "sim: the flash must be a whole number of 1 to 256 erase blocks"},
        {"pulse_min_ms=400", "sim: pulse_min_ms is above pulse_max_ms"},
    };
    platform::SimHost host;
    for (const auto& [options, expected] : cases) {
        std::string error;
        EXPECT_EQ(sim::make_sim_phone(options, host, &error), nullptr) << options;
        EXPECT_EQ(error, expected);
    }
}

TEST(Scenario, AFamilyWithoutARowIsNoPhone) {
    Scenario sc;
    sc.family = sim::kFamilyCount;
    std::string error;
    EXPECT_FALSE(sim::validate(sc, error));
    EXPECT_EQ(error, "sim: no boot family " + std::to_string(sim::kFamilyCount));
}

class ScenarioFile : public ::testing::Test {
protected:
    void SetUp() override {
        m_path = ::testing::TempDir() + "sim_scenario_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt";
    }
    void TearDown() override { std::remove(m_path.c_str()); }
    void write(const std::string& text) { std::ofstream(m_path) << text; }
    std::string m_path;
};

TEST_F(ScenarioFile, ReadsOneOptionALineAndLaterOptionsWin) {
    write(
        "# an E-Plix phone\n"
        "family = 4\n"
        "\n"
        "project = S45, Rev.2\n"
        "mask = 0xA1\n");
    Scenario sc;
    std::string error;
    ASSERT_TRUE(sim::apply_options("file=" + m_path + ",mask=0xA7", sc, error)) << error;
    EXPECT_EQ(sc.family, 4);
    EXPECT_EQ(sc.project, "S45, Rev.2");
    EXPECT_EQ(sc.mask, 0xA7);
}

TEST_F(ScenarioFile, OnlyARegularFileOfAFewLinesIsRead) {
    // Windows has no FIFOs in its file system.
#ifndef _WIN32
    ASSERT_EQ(::mkfifo(m_path.c_str(), 0644), 0);  // would wait for a writer
#endif
    const std::pair<std::string, std::string> cases[] = {
#ifdef _WIN32  // nor a /dev/zero: its device that reads nothing stands for one
        {"NUL", "sim: scenario file 'NUL' is not a regular file"},
#else
        {"/dev/zero", "sim: scenario file '/dev/zero' is not a regular file"},
        {m_path, "sim: scenario file '" + m_path + "' is not a regular file"},
#endif
    };
    for (const auto& [path, expected] : cases) {
        Scenario sc;
        std::string error;
        EXPECT_FALSE(sim::apply_file(path, sc, error));
        EXPECT_EQ(error, expected);
    }
    std::remove(m_path.c_str());
    write(std::string(64 * 1024 + 1, '#'));
    Scenario sc;
    std::string error;
    EXPECT_FALSE(sim::apply_file(m_path, sc, error));
    EXPECT_EQ(error, "sim: cannot read scenario file '" + m_path + "' (at most 65536 bytes)");
}

TEST(Scenario, FaultsActOnlyAtStepsThePhoneHasAndValuesMustBeFinite) {
    const std::pair<std::string, std::string> cases[] = {
        {"rom_answer=bogus:0x15",
         "sim: rom_answer=bogus:0x15: unknown step 'bogus' (knock, switch, boot1 ... boot10)"},
        {"rom_answer=boot11:0x15",
         "sim: rom_answer=boot11:0x15: unknown step 'boot11' (knock, "
         "switch, boot1 ... boot10)"},
        {"rom_answer=sync:0x15",
         "sim: rom_answer=sync:0x15: unknown step 'sync' (knock, switch, boot1 ... boot10)"},
        {"rom_answer=#3:0x15",
         "sim: rom_answer=#3:0x15: '#3': #N counts blocks of the block "
         "protocol, not the boot ROM's steps"},
        {"rom_answer=boot2@0:0x15", "sim: bad value 'boot2@0:0x15' for 'rom_answer'"},
        {"rom_answer=boot2@x:0x15", "sim: bad value 'boot2@x:0x15' for 'rom_answer'"},
        {"silent=bogus",
         "sim: silent=bogus: unknown step 'bogus' (knock, sync, switch, "
         "switch_72h, switch_verdict, switch_end, tsw, tsw_eot, flash_code, "
         "flash_list, simulate_flash, flash_size, timing_a, timing_b, sw_info, "
         "split_id, split_values, map_info_start, map_info_data, map_info_end, "
         "test_area, erase_area, erase_flash, alignment, compression_baud, "
         "compression_on, compression_end, data, eot, abort, boot1 ... boot10, "
         "mi_xx, #N)"},
        {"nak=boot2",
         "sim: nak=boot2: unknown step 'boot2' (tsw, tsw_eot, flash_code, "
         "flash_list, simulate_flash, flash_size, timing_a, timing_b, sw_info, "
         "split_id, split_values, map_info_start, map_info_data, map_info_end, "
         "test_area, erase_area, erase_flash, alignment, compression_baud, "
         "compression_on, compression_end, data, eot, abort, mi_xx, #N)"},
        {"error=mi_32:0x87", "sim: error=mi_32:0x87: step 'mi_32' is called 'flash_code'"},
        {"own_block=mi_zz",
         "sim: own_block=mi_zz: unknown step 'mi_zz' (tsw, tsw_eot, "
         "flash_code, flash_list, simulate_flash, flash_size, timing_a, "
         "timing_b, sw_info, split_id, split_values, map_info_start, "
         "map_info_data, map_info_end, test_area, erase_area, erase_flash, "
         "alignment, compression_baud, compression_on, compression_end, data, "
         "eot, abort, mi_xx, #N)"},
        {"noise=nan", "sim: bad value 'nan' for 'noise'"},
        {"loss=inf", "sim: bad value 'inf' for 'loss'"},
        {"noise=-0.1", "sim: bad value '-0.1' for 'noise'"},
        {"flash_dump=/nonexistent/flash.bin",
         "sim: flash_dump=/nonexistent/flash.bin: cannot write '/nonexistent/flash.bin': No "
         "such file or directory"},
#ifndef _WIN32  // Windows has no /dev/null
        {"flash_dump=/dev/null",
         "sim: flash_dump=/dev/null: cannot write '/dev/null': it is not a regular file"},
#else  // a folder named with Windows's own separator
        {"flash_dump=C:\\nonexistent\\flash.bin",
         "sim: flash_dump=C:\\nonexistent\\flash.bin: cannot write "
         "'C:\\nonexistent\\flash.bin': No such file or directory"},
#endif
    };
    for (const auto& [options, expected] : cases) {
        Scenario sc;
        std::string error;
        EXPECT_FALSE(sim::apply_options(options, sc, error)) << options;
        EXPECT_EQ(error, expected);
    }

    // What the phone has is taken: mi_xx in either case, and a dump in a writable place.
    Scenario sc;
    std::string error;
    const std::string dump = ::testing::TempDir() + "sim_dump_" + std::to_string(::getpid());
    ASSERT_TRUE(
        sim::apply_options("silent=mi_7F,nak=mi_e1@2:3,rom_answer=knock@2:0x5A,"
                           "flash_dump=" +
                               dump,
                           sc, error))
        << error;
    EXPECT_EQ(sc.silent[0], (sim::StepRef{"mi_7f", 1, 0}));
    EXPECT_EQ(sc.naks[0].step, (sim::StepRef{"mi_e1", 2, 0}));
    EXPECT_EQ(sc.rom_answers[0].step, (sim::StepRef{"knock", 2, 0}));
    EXPECT_FALSE(sc.rom_answers[0].every);
    EXPECT_EQ(sc.flash_dump, dump);
}

// A dump that can no longer be written when the phone is put away (its folder went) is said on
// the error stream, not skipped.
TEST(Scenario, AFlashDumpThatCannotBeWrittenIsSaid) {
    const std::string folder = ::testing::TempDir() + "sim_dump_dir_" + std::to_string(::getpid());
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    platform::SimHost host;
    std::string error;
    auto rig = sim::make_sim_phone("family=1,flash_dump=" + folder + "/flash.bin", host, &error);
    ASSERT_NE(rig, nullptr) << error;
    ASSERT_EQ(::rmdir(folder.c_str()), 0);
    testing::internal::CaptureStderr();
    rig.reset();
    EXPECT_EQ(
        testing::internal::GetCapturedStderr(),
        "sim: cannot write the flash to '" + folder + "/flash.bin': No such file or directory\n");
}

// The README's tables are the option table's: a newcomer adds an option in one place, and
// SIM_README_WRITE=1 writes the tables into the README.
TEST(Scenario, TheReadmeListsEveryOptionAsTheTableHasIt) {
    constexpr std::string_view kBegin =
        "<!-- From here to the end mark the tables are sim::option_tables() "
        "(src/sim/scenario_options.cpp). -->\n";
    constexpr std::string_view kEnd = "<!-- The end of the option tables. -->\n";
    std::ifstream in(SIM_README, std::ios::binary);
    std::string readme((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t begin = readme.find(kBegin);
    std::size_t end = readme.find(kEnd);
    ASSERT_NE(begin, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    const std::size_t from = begin + kBegin.size();
    // Appended, not "\n" + ...: GCC 12's optimiser warns falsely (-Wrestrict) on the latter.
    std::string tables(1, '\n');
    tables += sim::option_tables();
    tables += '\n';
    if (std::getenv("SIM_README_WRITE") != nullptr) {
        readme.replace(from, end - from, tables);
        end = from + tables.size();
        std::ofstream(SIM_README, std::ios::binary) << readme;
    }
    EXPECT_EQ(readme.substr(from, end - from), tables)
        << "run SIM_README_WRITE=1 sim_tests --gtest_filter="
        << "Scenario.TheReadme* to write them";
}

TEST_F(ScenarioFile, NamesTheLineOfAWrongOption) {
    write("family = 4\n# fine\nshape = round\n");
    Scenario sc;
    std::string error;
    EXPECT_FALSE(sim::apply_file(m_path, sc, error));
    EXPECT_EQ(error, "sim: " + m_path + ":3: unknown option 'shape'");
}

}  // namespace
