// A whole session with the simulated phone of each boot family, driven by a scripted PC: the
// boot, the update software, flash identification, an erase, a short transfer, the date stamp
// and the statistics at the end.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scripted_pc.h"
#include "sim/flash.h"

namespace simtest {
namespace {

using sim::Stage;

// Payloads of the four boot blocks, unframed: plix_boot adds the length and the check byte. The
// length travels as one byte, so a payload may not exceed 255 bytes. The seeds 1 to 4 give the
// blocks different contents.
std::vector<Bytes> plix_blocks() {
    return {filler(254, 1), filler(192, 2), filler(164, 3), filler(250, 4)};
}

// The E-Plix boot dialogue as a PC runs it; the rate the link ends at, or nothing on failure.
std::optional<uint32_t> eplix_boot(ScriptedPc& pc, int family, uint32_t switch_to) {
    pc.open(57600, Parity::None);
    const auto mask = pc.eplix_sync();
    // Just the high half of the answer is compared: A3h passes, since A3h & F0h is A0h. Silence or
    // another high half ends the boot.
    if (!mask || (*mask & 0xF0) != 0xA0) {
        return std::nullopt;
    }
    const std::size_t first = family == 5 ? 244 : 254;
    const std::size_t sizes[] = {first, 242, 208, 170};
    // Each block needs its prompt before the next one goes out. The seeds run from 10 to 13; a
    // 254-byte payload makes 256 bytes on the wire.
    for (std::size_t i = 0; i < 4; ++i) {
        pc.send(boot_block(filler(sizes[i], static_cast<uint8_t>(10 + i))));
        if (pc.read_byte(3000) != PROMPT) {
            return std::nullopt;
        }
    }
    // With `switch_to` at 0 the whole switch is skipped and the link stays at this rate.
    uint32_t rate = 57600;
    if (switch_to != 0) {
        pc.send(boot_block(filler(142, 20)));
        if (pc.read_byte(3000) != PROMPT) {
            return std::nullopt;
        }
        // A trial of the new rate: 72h is sent and its echo awaited at `switch_to`. The PC then
        // returns to 57600 whatever came back, because the verdict is sent at the old rate.
        pc.open(switch_to, Parity::None);
        pc.send({0x72});
        const auto answer = pc.read_byte(3000);
        pc.open(57600, Parity::None);
        // An echo is confirmed with 72h and the PC moves to the new rate for good; otherwise it
        // sends 01h and stays at 57600. The byte after either verdict is read but not checked,
        // which keeps it from being taken for the prompt awaited below.
        if (answer == 0x72) {
            pc.send({0x72});
            pc.read_byte(3000);
            pc.open(switch_to, Parity::None);
            rate = switch_to;
        } else {
            pc.send({0x01});
            pc.read_byte(3000);
        }
        pc.send({0x72});
        if (pc.read_byte(3000) != PROMPT) {
            return std::nullopt;
        }
    }
    pc.send(boot_block(filler(214, 14)));
    if (pc.read_byte(3000) != PROMPT) {
        return std::nullopt;
    }
    // The last block is answered by the greeting, not by a prompt, so a whole block is read here.
    pc.send(boot_block(filler(244, 15)));
    if (pc.read_block(3000) != kGreeting) {
        return std::nullopt;
    }
    return rate;
}

// Leaves out the terminating zero, which would shift whatever is appended after the string.
Bytes text(const char* s) {
    return Bytes(s, s + std::char_traits<char>::length(s));
}

// Builds the complete expected block. The strings must be 8, 8 and 16 characters to fill bytes 0
// to 31. The numbers sit at fixed offsets, low byte first: an `hc` of 0x5B01 puts 01h at 40 and
// 5Bh at 41. Bytes 32 to 39, 46 and 47 stay zero.
Bytes statistics(const char* last_date, const char* last_time, const char* date, uint16_t hc,
                 uint16_t updates, uint16_t pulses, uint16_t interruptions) {
    Bytes s = text(last_date);
    const Bytes t = text(last_time);
    s.insert(s.end(), t.begin(), t.end());
    const Bytes d = text(date);
    s.insert(s.end(), d.begin(), d.end());
    s.resize(50, 0x00);
    s[40] = hc & 0xFF;
    s[41] = hc >> 8;
    s[42] = updates & 0xFF;
    s[43] = updates >> 8;
    s[44] = pulses & 0xFF;
    s[45] = pulses >> 8;
    s[48] = interruptions & 0xFF;
    s[49] = interruptions >> 8;
    return control(0x00, s);
}

// One row of the table at the end of the file. `what` becomes part of the test's name, so it must
// be unique and hold only letters, digits and underscores.
struct FamilyCase {
    const char* what;
    const char* options;
    int family;
    uint32_t boot_rate;
    uint32_t update_rate;  // Plix/V4: the PC's rate after the boot; E-Plix: the rate asked for
    uint32_t expect_rate;  // the rate the link ends at
    bool erase_by_area;
};

class Session : public ::testing::TestWithParam<FamilyCase> {};

TEST_P(Session, BootsTakesTheUpdateSoftwareAndStoresTheSoftware) {
    const FamilyCase& c = GetParam();
    ScriptedPc pc(c.options);
    const Parity parity = c.family <= 2 ? Parity::Even : Parity::None;
    if (c.family <= 2) {
        ASSERT_TRUE(pc.plix_boot(c.boot_rate, parity, plix_blocks())) << pc.record();
        // plix_boot has already read the greeting at the boot rate, so the PC changes its rate
        // only now. eplix_boot leaves the line at its final rate by itself.
        pc.open(c.update_rate, parity);
    } else {
        const auto rate = eplix_boot(pc, c.family, c.update_rate);
        ASSERT_EQ(rate, std::optional<uint32_t>(c.expect_rate)) << pc.record();
    }
    EXPECT_EQ(pc.phone().line().baud, c.expect_rate);
    EXPECT_EQ(pc.phone().line().parity, parity);

    // The update software: the go-ahead, three records and the end block.
    pc.send({ACK});
    for (uint8_t i = 0; i < 3; ++i) {
        EXPECT_EQ(pc.send_block(record(0x200 + 64u * i, filler(64, 30 + i))), ACK) << pc.record();
    }
    EXPECT_EQ(pc.request(kEot), control(0x31));
    EXPECT_EQ(pc.phone().stage(), Stage::UpdateSoftware);
    EXPECT_EQ(pc.phone().update_log().tsw_records, 3u);

    // Flash identification.
    EXPECT_EQ(pc.request(control(0x32, {2})), control(0x33, {1, 0x01, 0x5B, 0x01, 0x5B}));
    EXPECT_EQ(pc.phone().update_log().we_type, std::optional<uint8_t>(2));
    if (c.family >= 3) {
        EXPECT_EQ(pc.request(control(0x35, {0x00})), control(0x36, {0x00, 1}));
        EXPECT_EQ(pc.request(control(0x35, {0x10, 0})),
                  control(0x36, {0x10, 0, 0, 0x01, 0x00, 0x5B, 0x22}));
    }
    EXPECT_EQ(pc.request(control(0x21)), control(0x22, {8, 0}));

    // Erase: one area after its test, or the whole flash.
    if (c.erase_by_area) {
        // Start 0x00010000 and end 0x0001FFFF, high byte first. The answer names the first and
        // last erase block, both 1 here, and these two numbers are what 55h then erases.
        EXPECT_EQ(pc.request(control(0x53, {0, 1, 0, 0, 0, 1, 0xFF, 0xFF})),
                  control(0x54, {0, 1, 1}));
        // The 200 seconds are virtual and apply to the answer block; the ACK must still come
        // within send_block's default of 3 seconds.
        EXPECT_EQ(pc.request(control(0x55, {1, 1}), 200'000), control(0x56, {1, 1}));
    } else {
        EXPECT_EQ(pc.request(control(0x50, {0x10}), 200'000), control(0x51, {0x10}));
    }

    // A short transfer and the date stamp.
    EXPECT_EQ(pc.send_block(control(0xA0, {1, 0})), ACK);
    // Gathers the records exactly as sent, for the comparison with the flash at the end.
    Bytes image;
    for (uint8_t i = 0; i < 3; ++i) {
        const Bytes r = record(0x010000 + 64u * i, filler(64, 40 + i));
        image.insert(image.end(), r.begin(), r.end());
        EXPECT_EQ(pc.send_block(r), ACK) << pc.record();
    }
    // Sixteen characters from 0x01FFF0 end at 0x01FFFF, the last byte of the area erased above.
    const Bytes date = record(0x01FFF0, text("07.02.0116:40:00"));
    image.insert(image.end(), date.begin(), date.end());
    EXPECT_EQ(pc.send_block(date), ACK);

    // End of transfer: the statistics.
    EXPECT_EQ(pc.request(kEot),
              statistics("01.02.01", "10:00:00", "07.02.0116:40:00", 0x5B01, 1, 1, 0));
    EXPECT_EQ(pc.phone().stage(), Stage::Finished);
    EXPECT_EQ(sim::first_difference(pc.phone().flash(), image), std::nullopt);
    // The block just read still carried the previous date, 01.02.01. The kept statistics already
    // hold the new one, split from the stamp into eight characters of date and eight of time.
    EXPECT_EQ(pc.phone().kept_statistics().updates, 1);
    EXPECT_EQ(pc.phone().kept_statistics().last_date, "07.02.01");
    EXPECT_EQ(pc.phone().kept_statistics().last_time, "16:40:00");
    // ElementsAre demands exactly these stages in this order, so a restart on the way would fail
    // here as well.
    EXPECT_THAT(pc.phone().record().stages(),
                ::testing::ElementsAre(Stage::Off, Stage::BootRom, Stage::Loader,
                                       Stage::UpdateSoftware, Stage::Finished));
    if (getenv("SIM_DUMP"))
        printf("%s", pc.record().c_str());
}

INSTANTIATE_TEST_SUITE_P(
    EveryFamily, Session,
    ::testing::Values(
        FamilyCase{"plix", "family=0", 0, 28800, 57600, 57600, true},
        FamilyCase{"v4_boot_box", "family=1", 1, 28800, 115200, 115200, false},
        FamilyCase{"v4_trace_cable", "family=2,cable=trace", 2, 28800, 57600, 57600, true},
        FamilyCase{"v4_fast_card", "family=1,boot_baud=101500,update_baud=203000", 1, 101500,
                   203000, 203000, false},
        FamilyCase{"eplix_115200", "family=3", 3, 57600, 115200, 115200, true},
        FamilyCase{"eplix_200000_on_the_fast_card", "family=4", 4, 57600, 203000, 203000, false},
        FamilyCase{"eplix_plus_no_switch", "family=5", 5, 57600, 0, 57600, true}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace simtest
