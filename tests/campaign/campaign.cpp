#include "campaign/campaign.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "driver/run.h"
#include "files/memory.h"
#include "files/xbi_image.h"
#include "link/uart.h"
#include "runtime/format.h"
#include "runtime/messages.h"
#include "service/kdl.h"
#include "sim/flash.h"
#include "sim/steps.h"

namespace campaign {
namespace {

namespace fs = std::filesystem;
using torv::test::Bytes;
using torv::test::ImageBuilder;
using S = torv::Scrambling;

bool g_long = false;

// The mobile software: six records of 64 bytes from 010000h on, in the first erase area.
constexpr uint32_t kRecords = 6;
constexpr uint32_t kSplitId = 0xCAFE0001;

// Each step's end when the phone fails there: it falls silent (or loses power), refuses the
// block ten times, or sends a text block of its own in place of the acknowledgement. A value of
// 0 for the storm: the step's result is not looked at, and the update goes on.
struct StepEnd {
    const char* step;
    int silent;
    int storm;
    std::optional<int> own;
};
const StepEnd kEnds[] = {
    // The update software: 71/72 for no acknowledgement / refused; a block of the phone's own in
    // the middle of it leaves the loader with a part of it (75).
    {"tsw", 71, 72, 75},
    {"tsw_eot", 124, 124, {}},
    // The flash code: 127 for every failure of the request; an answer that is not one (the
    // text block) is an invalid answer, 33, and for the flash list 60.
    {"flash_code", 127, 127, 33},
    {"flash_list", 127, 127, 60},
    {"flash_size", 35, 35, {}},
    // Split identifier and values, the programming date and the statistics: 85.
    {"split_id", 85, 85, 85},
    // Area test 36, area erase 38, whole erase 37; an answer that is not one: 31 and 32.
    {"test_area", 36, 36, 31},
    {"erase_area", 38, 38, {}},
    {"erase_flash", 37, 37, 32},
    // Alignment type and compression pass the send result on (1 no acknowledgement, 2 refused);
    // the compression rate's result is not looked at, so a phone silent from there fails at the
    // compression's start. A compression state that is not 1 (the text block) is refused, 400.
    {"alignment", 1, 2, {}},
    {"compression_baud", 1, 0, {}},
    {"compression_on", 1, 2, 400},
    // The mobile software: 81 no acknowledgement, 82 refused, 85 a block of the phone's own.
    {"data", 81, 82, 85},
    {"compression_end", 1, 2, {}},
    {"split_values", 85, 85, {}},
    {"eot", 85, 85, 85},
};
// The programming date's record, a data record of the completion.
const StepEnd kDateStamp{"data", 85, 85, {}};

const StepEnd* step_end(const Scenario& s) {
    if (s.step == "data" && s.date_stamp) {
        return &kDateStamp;
    }
    for (const StepEnd& e : kEnds) {
        if (s.step == e.step) {
            return &e;
        }
    }
    return nullptr;
}

}  // namespace

bool boot_step(const std::string& step) {
    for (const sim::StepName& s : sim::kStepNames) {
        if (s.name == step) {
            return s.place != sim::StepPlace::Block;
        }
    }
    return step.starts_with("boot") && step.size() <= 6 &&
           step.find_first_not_of("0123456789", 4) == std::string::npos;
}

namespace {

// The E-Plix rate switch's handshake as the phone's record names it, and as its faults do.
std::string step_of_event(const std::string& what) {
    if (what == "switch 72h") {
        return "switch_72h";
    }
    if (what == "switch confirmed" || what == "switch called off") {
        return "switch_verdict";
    }
    if (what == "switch done") {
        return "switch_end";
    }
    return what;
}

// The error codes the phone reports, with the information bytes their texts read.
struct PhoneError {
    uint8_t code;
    const char* info;
};
const PhoneError kErrors[] = {
    {0x11, ""}, {0x42, ""}, {0x60, ":0x01:0x02"}, {0x70, ":1:0x01:0:0"}, {0x86, ""},
    {0xFF, ""}, {0x00, ""}};

const PhoneError& error_of(uint32_t seed) {
    return kErrors[seed % std::size(kErrors)];
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

bool long_run() {
    return g_long;
}

void set_long_run(bool on) {
    g_long = on;
}

const char* fault_name(Fault f) {
    switch (f) {
        case Fault::None:
            return "none";
        case Fault::Silent:
            return "silent";
        case Fault::NakStorm:
            return "NAK storm";
        case Fault::NakOnce:
            return "NAK once";
        case Fault::Error:
            return "error block";
        case Fault::OwnBlock:
            return "own block";
        case Fault::Refusal:
            return "refusal";
        case Fault::PowerCut:
            return "power cut";
        case Fault::PowerCutIn:
            return "power cut in the step";
        case Fault::Burst:
            return "noise burst";
        case Fault::Noise:
            return "noise";
        case Fault::LowBattery:
            return "low battery";
        case Fault::IgnitionLow:
            return "defective ignition line";
        case Fault::NeverRestarts:
            return "new software never starts";
        case Fault::ReadsStop:
            return "memory reads stop";
        case Fault::BadCell:
            return "bad flash cell";
    }
    return "?";
}

std::string Scenario::phone_options() const {
    std::string o = "family=" + std::to_string(family);
    if (settings.sw_type == 4) {
        o += ",flash_init=erased";  // split software goes into flash that is kept
    }
    if (settings.sw_type == 4 || settings.sw_type == 5) {
        o += ",split_id=" + std::to_string(kSplitId);
    }
    const std::string at = step + "@" + std::to_string(occurrence);
    switch (fault) {
        case Fault::None:
            break;
        case Fault::Silent:
            o += ",silent=" + at;
            break;
        case Fault::NakStorm:
            o += ",nak=" + at + ":10";
            break;
        case Fault::NakOnce:
            o += ",nak=" + at;
            break;
        case Fault::Error: {
            const PhoneError& e = error_of(seed);
            o += ",error=" + at + ":" + std::to_string(e.code) + e.info;
            break;
        }
        case Fault::OwnBlock:
            o += ",own_block=" + at;
            break;
        case Fault::Refusal:
            o += step == "sync" ? std::string(",mask=0x15") : ",rom_answer=" + step + ":0x15";
            break;
        case Fault::PowerCut:
            o += ",power_cut=" + at;
            break;
        case Fault::PowerCutIn:
            // Half-way through the erase: acknowledged, and never answered.
            o += ",power_cut=" + at + (step == "erase_flash" ? ":4000" : ":500");
            break;
        case Fault::Burst:
            o += ",burst=" + at + ",seed=" + std::to_string(seed);
            break;
        case Fault::LowBattery:
            o += ",battery_mv=3000";
            break;
        case Fault::IgnitionLow:
            o += ",ignition_line=low";
            break;
        case Fault::NeverRestarts:
            o += ",restart=never";
            break;
        case Fault::ReadsStop:
            o += ",memory_reads=3";
            break;
        case Fault::BadCell:
            o += ",flash_fault=0x010085:0x10";
            break;
        case Fault::Noise:
            o += ",noise=0." + std::string(seed % 2 == 0 ? "001" : "003") +
                 ",seed=" + std::to_string(seed);
            break;
    }
    return o;
}

std::string Scenario::text() const {
    std::string t = "seed " + std::to_string(seed) + ": family " + std::to_string(family) + ", " +
                    settings.name + ", " + fault_name(fault);
    if (fault != Fault::None && fault != Fault::Noise && !step.empty()) {
        t += " at " + step + "@" + std::to_string(occurrence) + (date_stamp ? " (the date)" : "");
    }
    return t + "  [sim:" + phone_options() + "]";
}

std::optional<int> expected_code(const Scenario& s) {
    switch (s.fault) {
        case Fault::None:
        case Fault::NakOnce:
            return 0;
        case Fault::Noise:
            return std::nullopt;
        default:
            break;
    }
    // The running phone. Its conditions are checked only with the phone checks, and not for
    // split software (34 when they fail); the new software is tested when SWITCH_ON or VERIFY =
    // YES asks for it (350 when it does not run); the flash is read back with VERIFY = YES, but
    // not for a compressed image, which the phone stores decompressed (361 when the reads stop,
    // 360 when it differs).
    const Settings& st = s.settings;
    const bool checked = st.phone_checks && st.sw_type != 4 && st.sw_type != 5;
    const bool tested = st.switch_on || st.verify == "YES";
    const bool read_back = st.verify == "YES" && !st.compressed;
    switch (s.fault) {
        case Fault::LowBattery:
        case Fault::IgnitionLow:
            return checked ? 34 : 0;
        case Fault::NeverRestarts:
            return tested ? 350 : 0;
        case Fault::ReadsStop:
            return read_back ? 361 : 0;
        case Fault::BadCell:
            // Without a read-back nothing can see the cell: a false success the campaign
            // shows as known.
            return read_back ? std::optional<int>(360) : std::nullopt;
        default:
            break;
    }
    if (boot_step(s.step)) {
        if (s.fault == Fault::Burst) {
            // A Plix/V4 boot tries again after a block the ROM refused, an E-Plix boot does
            // not: judged by the rules that hold for every end.
            return std::nullopt;
        }
        if (s.family <= 2) {
            // The Plix/V4 boot waits for the prompt and for each block's answer without a limit
            // (Esc: 302 while connecting, 301 after a block); after the last block the greeting
            // is awaited for 3 s and its absence ends the boot (1); a block refused in all four
            // attempts too (1).
            const bool last = s.step == "boot" + std::to_string(kPlixBootBlocks);
            if (s.step == "knock") {
                return 302;
            }
            if (s.fault == Fault::Refusal) {
                return last ? std::nullopt : std::optional<int>(1);
            }
            return last ? 1 : 301;
        }
        // The E-Plix boot ends every failure with its result (1).
        return 1;
    }
    // A burst: judged against the ends it may have (burst_ends).
    if (s.fault == Fault::Burst) {
        return std::nullopt;
    }
    if (s.fault == Fault::Error) {
        const uint8_t code = error_of(s.seed).code;
        return code == 0 ? 999 : 1000 + code;
    }
    const StepEnd* end = step_end(s);
    if (end == nullptr) {
        return std::nullopt;
    }
    switch (s.fault) {
        case Fault::Silent:
        case Fault::PowerCut:
        case Fault::PowerCutIn:
            return end->silent;
        case Fault::NakStorm:
            return end->storm;
        case Fault::OwnBlock:
            return end->own;
        default:
            return std::nullopt;
    }
}

std::vector<int> burst_ends(const Scenario& s) {
    if (s.fault != Fault::Burst || boot_step(s.step)) {
        return {};
    }
    // The block protocol repeats what a burst struck, so the update goes on; but where the
    // burst strikes the acknowledgement of a request whose answer follows at once, the PC's
    // repeat of the request meets the rest of that answer, takes it for a refusal and repeats
    // again, and the phone answers every repeat anew: ten of them end the step as a refused
    // block does.
    static const char* const kAnswered[] = {
        "tsw_eot",    "flash_code",  "flash_list",     "flash_size", "split_id",    "test_area",
        "erase_area", "erase_flash", "compression_on", "eot",        "split_values"};
    std::vector<int> ends{0};
    const StepEnd* end = step_end(s);
    if (end != nullptr && std::any_of(std::begin(kAnswered), std::end(kAnswered),
                                      [&](const char* a) { return s.step == a; })) {
        ends.push_back(end->storm);
    }
    return ends;
}

std::vector<Settings> settings_for(int family) {
    std::vector<Settings> all = {
        {.name = "the defaults", .tsw_file = false},
        {.name = "NOCHECK, CHECK_FILE = NO, SWITCH_ON = NO, VERIFY = YES, whole erase, TEST_SW",
         .phone_checks = false,
         .check_file = false,
         .switch_on = false,
         .verify = "YES",
         .erase_areas = false},
        {.name = "NOCHECK, VERIFY = NO, split software erased first, TEST_SW",
         .phone_checks = false,
         .verify = "NO",
         .sw_type = 5},
        {.name = "split software into kept flash, SWITCH_ON = NO, TEST_SW",
         .switch_on = false,
         .sw_type = 4},
    };
    if (family == 3) {
        all.push_back({.name = "NOCHECK, VERIFY = YES, compressed, TEST_SW",
                       .phone_checks = false,
                       .verify = "YES",
                       .compressed = true});
    }
    return all;
}

void CampaignTest::put_image(int family, const Settings& st) {
    ImageBuilder b(*torv::xbi_key());
    b.record(torv::kTagXbiVersion, {0, 99})
        .record(torv::kTagRequiredToolVersion, {1, 90})
        .date_time(torv::kTagSwDateTime, "12.03.01", "10:20:30", S::Full)
        .text(torv::kTagMobile, "S25", S::Full)
        .record(torv::kTagSvn, torv::test::be16(0x20))  // newer than the phone's 10h
        .record(torv::kTagBootFamily, {static_cast<uint8_t>(family)})
        .record(torv::kTagAsicType, {1})
        .record(torv::kTagSwType, {st.sw_type})
        .record(torv::kTagDateStampAddress, torv::test::be32(0x0F0000))
        .record(torv::kTagFlashSizeNeeded, torv::test::be32(512 * 1024));
    if (st.erase_areas) {
        for (const auto& [first, last] :
             {std::pair{0x010000u, 0x01FFFFu}, {0x0F0000u, 0x0FFFFFu}}) {
            b.record(torv::kTagEraseArea,
                     torv::test::cat({torv::test::be32(first), torv::test::be32(last)}));
        }
    }
    if (st.sw_type == 4 || st.sw_type == 5) {
        b.record(torv::kTagSplitId,
                 torv::test::cat({torv::test::be32(0x0007FFE0), torv::test::be32(kSplitId)}))
            .record(torv::kTagSplitValues, Bytes(16, 0x11));
    }
    if (st.compressed) {
        b.record(torv::kTagCompressionType, {3})
            .record(torv::kTagCompression, Bytes{0, 1, 0, 50, 2, 2, 0, 3, 0, 4, 0, 5});
    }
    b.end();
    m_records.clear();
    for (uint32_t i = 0; i < kRecords; ++i) {
        Bytes data(64);
        for (std::size_t j = 0; j < data.size(); ++j) {
            data[j] = static_cast<uint8_t>(i * 37 + j + family);
        }
        const Bytes r = torv::test::data_record(0x010000 + 64 * i, data);
        m_records.insert(m_records.end(), r.begin(), r.end());
    }
    b.raw(m_records);
    // The update software from a file: two records, sent far quicker than a built-in one.
    const Bytes tsw = torv::test::cat({torv::test::data_record(0x200, Bytes(64, 0x5A)),
                                       torv::test::data_record(0x240, Bytes(64, 0xA5))});
    put_file("TSW.BIN", std::string(tsw.begin(), tsw.end()));
    const Bytes image = b.bytes();
    put_file("NEW.XBI", std::string(image.begin(), image.end()));
}

std::map<std::string, std::string> CampaignTest::user_files() const {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.is_regular_file()) {
            files[fs::relative(e.path(), dir).string()] = read_file(e.path());
        }
    }
    return files;
}

CampaignTest::Outcome CampaignTest::run(const Scenario& s) {
    torv::reset_system_state();
    torv::set_language(1);
    host.clear_console();
    const Settings& st = s.settings;
    put_ini(std::string("LANGUAGE = ENGLISH\n") + "CHECK_FILE = " + (st.check_file ? "YES" : "NO") +
            "\nSWITCH_ON = " + (st.switch_on ? "YES" : "NO") + "\nVERIFY = " + st.verify + "\n" +
            (st.tsw_file ? "TEST_SW = \"TSW.BIN\"\n" : ""));
    const auto before = user_files();
    std::vector<std::string> args;
    if (!st.phone_checks) {
        args.emplace_back("/nocheck");
    }
    args.emplace_back("new.xbi");
    // A boot that waits for a phone that never answers ends with Esc.
    watchdog.arm(300'000);
    Outcome o;
    o.code = run_torv(args);
    watchdog.disarm();
    o.out = out();
    o.record = phone->record().text();
    o.flash_holds_image = !sim::first_difference(phone->flash(), m_records).has_value();
    o.warned = o.out.find("an error can pass the block check") != std::string::npos;

    // What holds for every end.
    EXPECT_TRUE(o.code.has_value()) << "the run returned";
    EXPECT_EQ(torv::uart_is_open(0), 0) << "the phone's port is closed";
    EXPECT_FALSE(torv::kdl_is_open(0)) << "the service link's port is closed";
    EXPECT_FALSE(host.raw_keyboard()) << "the terminal is restored";
    EXPECT_FALSE(torv::software_buffers_held()) << "no software buffer is held";
    EXPECT_EQ(user_files(), before) << "no file of the user's changed";
    return o;
}

CampaignTest::Outcome CampaignTest::run_scenario(const Scenario& s) {
    put_image(s.family, s.settings);
    phone = &attach_phone(s.phone_options());
    return run(s);
}

CampaignTest::Outcome CampaignTest::run_again(const Scenario& s) {
    phone->power_cycle();
    Scenario healthy = s;
    healthy.fault = Fault::None;
    return run(healthy);
}

std::vector<Step> CampaignTest::steps_of(int family, const Settings& settings) {
    const Scenario clean{.family = family, .settings = settings, .seed = 0};
    const Outcome o = run_scenario(clean);
    judge(clean, o);
    std::vector<Step> steps;
    for (const std::string& what : phone->record().names(sim::EventKind::Received)) {
        const std::string name = step_of_event(what);
        const bool known =
            boot_step(name) || std::any_of(std::begin(kEnds), std::end(kEnds),
                                           [&](const StepEnd& e) { return name == e.step; });
        if (!known) {
            continue;
        }
        auto it = std::find_if(steps.begin(), steps.end(),
                               [&](const Step& st) { return st.name == name; });
        if (it == steps.end()) {
            steps.push_back({name, 1});
        } else {
            ++it->count;
        }
    }
    return steps;
}

void CampaignTest::judge(const Scenario& s, const Outcome& o) {
    const std::optional<int> expected = expected_code(s);
    // TORV_CAMPAIGN_ROWS=1 lists every run with its end.
    if (std::getenv("TORV_CAMPAIGN_ROWS") != nullptr) {
        std::printf("%s: %d (expected %s)\n", s.text().c_str(), o.code.value_or(-1),
                    expected ? std::to_string(*expected).c_str() : "any");
    }
    // The run's output and the end of the phone's record.
    std::size_t from = o.record.size();
    const bool whole = std::getenv("TORV_CAMPAIGN_SEED") != nullptr;
    for (int lines = 0; !whole && lines < 30 && from > 0; ++lines) {
        from = o.record.rfind('\n', from - 1);
        from = from == std::string::npos ? 0 : from;
    }
    const std::string why = s.text() + "\n" + o.out + "\n..." + o.record.substr(from);
    // On a noisy line the block check can miss an error; a success that says the line was in
    // doubt and nothing was read back has told the user so.
    if (o.code == 0) {
        const auto at = sim::first_difference(phone->flash(), m_records);
        const std::string false_success = "a false success, the flash differs from " +
                                          torv::format("%06lXh", at.value_or(0)) + " on: " + why;
        const bool read_back = o.out.find("flash verified: ") != std::string::npos;
        if (!o.flash_holds_image && (s.fault == Fault::Noise || s.fault == Fault::BadCell) &&
            !o.warned && !read_back) {
            // Known: two errors in one bit of a block pass its check byte, and a cell that stores
            // a wrong value is acknowledged all the same; a line that showed no doubt is not read
            // back under VERIFY = AUTO (nor ever under NO, nor where the update cannot be read
            // back). Shown, not failed.
            std::printf("known: what only a read-back sees: %s\n", s.text().c_str());
        } else {
            EXPECT_TRUE(o.flash_holds_image || (s.fault == Fault::Noise && o.warned))
                << false_success;
        }
    }
    const std::vector<int> ends = burst_ends(s);
    if (expected) {
        EXPECT_EQ(o.code, expected) << why;
    } else if (!ends.empty()) {
        EXPECT_NE(std::find(ends.begin(), ends.end(), o.code.value_or(-1)), ends.end()) << why;
    } else {
        EXPECT_TRUE(o.code.has_value()) << why;
    }
}

}  // namespace campaign
