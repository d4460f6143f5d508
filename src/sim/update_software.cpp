// What the boot-strap loader and the update software do with the blocks they accept.

#include <algorithm>

#include "sim/frames.h"
#include "sim/stages.h"

namespace sim {
namespace {

// Time the loader takes to start the update software after the end block.
constexpr uint64_t kTswStartNs = 5'000'000;
// The bytes of the statistics this update software fills.
constexpr std::size_t kStatisticsLayout = 50;

// Overwrites two bytes in place, low byte first, so the vector must already reach at + 1. The code
// 0x5B01 is stored as 01 5B.
void put_le16(std::vector<uint8_t>& out, std::size_t at, uint16_t v) {
    out[at] = static_cast<uint8_t>(v & 0xFF);
    out[at + 1] = static_cast<uint8_t>(v >> 8);
}

// Fills exactly `width` bytes: longer text is cut and shorter text is padded with zeros, without a
// guaranteed terminator. The caller must have sized `out` to at least at + width.
void put_text(std::vector<uint8_t>& out, std::size_t at, const std::string& text,
              std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) {
        out[at + i] = i < text.size() ? static_cast<uint8_t>(text[i]) : 0;
    }
}

}  // namespace

// Routes a block by the running stage first and its form second. Until execute_loader() sets
// m_update_software, a block that is not a control block counts as a piece of the update software;
// afterwards the same form is a flash record.
BlockLink::Outcome BlockLink::execute(const std::vector<uint8_t>& block) {
    if (!m_update_software) {
        return execute_loader(block);
    }
    if (!is_control(block)) {
        return program_record(block);
    }
    return execute_control(block[4], std::vector<uint8_t>(block.begin() + 5, block.end() - 1));
}

// An Outcome starts out as a plain acknowledgement, so paths that return it untouched accept the
// block and send nothing more.
BlockLink::Outcome BlockLink::execute_loader(const std::vector<uint8_t>& block) {
    Outcome out;
    if (!is_control(block)) {
        // A record of the update software, kept in RAM.
        ++m_core.log.tsw_records;
        // Counts the whole block, including its header and trailing byte, not just the payload.
        m_core.log.tsw_bytes += static_cast<uint32_t>(block.size());
        return out;
    }
    if (block[4] != MI_EOT) {
        out.ack = false;
        out.instead = error_block(ERR_NOT_SUPPORTED);
        out.instead_what = "error";
        return out;
    }
    if (m_core.log.tsw_records == 0) {
        // Nothing was loaded, so there is nothing to start: the loader stays where it is.
        m_core.note(EventKind::Ignored, "no update software to start");
        return out;
    }
    // From here on execute() sends every block to the update software, and nothing in these
    // handlers switches back. The running message goes out as an answer after the acknowledgement,
    // 5 ms being allowed for the start.
    m_update_software = true;
    m_core.enter(Stage::UpdateSoftware);
    out.answers.push_back({control_block(MI_TSW_RUNNING), "tsw running", kTswStartNs});
    return out;
}

BlockLink::Outcome BlockLink::program_record(const std::vector<uint8_t>& block) {
    Outcome out;
    const uint32_t address = (uint32_t{block[0]} << 16) | (uint32_t{block[1]} << 8) | block[2];
    const std::vector<uint8_t> data(block.begin() + 4, block.end() - 1);
    m_last_record_data = data;
    if (const auto fault = m_core.flash.program(address, data)) {
        const uint32_t a = fault->address;
        const uint8_t info[] = {fault->number, static_cast<uint8_t>(a >> 16),
                                static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a)};
        out.ack = false;
        out.instead = error_block(ERR_BYTE_PROGRAM, info);
        out.instead_what = "error";
        return out;
    }
    // A cell that takes a wrong value: the chip reports the byte as programmed.
    for (const Scenario::FlashFault& f : m_core.scenario.flash_faults) {
        if (f.address >= address && f.address - address < data.size()) {
            const uint8_t wrong = static_cast<uint8_t>(data[f.address - address] ^ f.mask);
            m_core.flash.store(f.address, std::span<const uint8_t>(&wrong, 1));
        }
    }
    ++m_core.log.records_programmed;
    return out;
}

BlockLink::Outcome BlockLink::execute_control(uint8_t mi, const std::vector<uint8_t>& data) {
    const auto d = [&data](std::size_t i) -> uint8_t { return i < data.size() ? data[i] : 0; };
    const auto be32 = [&d](std::size_t i) {
        return (uint32_t{d(i)} << 24) | (uint32_t{d(i + 1)} << 16) | (uint32_t{d(i + 2)} << 8) |
               d(i + 3);
    };
    const auto le16 = [&d](std::size_t i) { return static_cast<uint16_t>(d(i) | (d(i + 1) << 8)); };
    const auto le32 = [&d](std::size_t i) {
        return uint32_t{d(i)} | (uint32_t{d(i + 1)} << 8) | (uint32_t{d(i + 2)} << 16) |
               (uint32_t{d(i + 3)} << 24);
    };
    UpdateLog& log = m_core.log;
    const Scenario& sc = m_core.scenario;
    Outcome out;
    const auto answer_after = [&out](uint64_t delay_ns, uint8_t answer_mi,
                                     std::vector<uint8_t> bytes) {
        out.answers.push_back({control_block(answer_mi, bytes), "answer", delay_ns});
    };
    const auto answer = [&answer_after, this](uint8_t answer_mi, std::vector<uint8_t> bytes) {
        answer_after(m_core.reply_ns(), answer_mi, std::move(bytes));
    };
    switch (mi) {
        case MI_EOT:
            return end_of_transfer();
        case MI_GIVE_FLASH_CODE:
            return flash_code(data);
        case MI_GIVE_FLASH_LIST:
            return flash_list(data);
        case MI_SIMULATE_FLASH:
            log.simulate = std::array<uint16_t, 2>{le16(0), le16(2)};
            return out;
        case MI_GIVE_FLASH_SIZE:
            answer(MI_FLASH_SIZE, {static_cast<uint8_t>(sc.flash_units & 0xFF),
                                   static_cast<uint8_t>(sc.flash_units >> 8)});
            return out;
        case MI_SET_TIMING_A:
            log.timing_a = d(0);
            return out;
        case MI_SET_TIMING_B:
            log.timing_b = d(0);
            return out;
        case MI_GIVE_SW_INFO: {
            std::vector<uint8_t> info(33, 0xFF);
            if (sc.has_sw_info) {
                put_text(info, 0, sc.sw_date, 8);
                put_text(info, 8, sc.sw_time, 8);
                put_text(info, 16, sc.project, 16);
                info[32] = sc.sw_version;
            }
            answer(MI_SW_INFO, info);
            return out;
        }
        case MI_GIVE_SPLIT_ID:
            answer(MI_SPLIT_ID,
                   {d(0), d(1), d(2), d(3), static_cast<uint8_t>(sc.split_id >> 24),
                    static_cast<uint8_t>(sc.split_id >> 16), static_cast<uint8_t>(sc.split_id >> 8),
                    static_cast<uint8_t>(sc.split_id)});
            answer(MI_SPLIT_ID_END, {});
            return out;
        case MI_SPLIT_VALUES:
            log.split_values = std::array<uint32_t, 4>{le32(0), le32(4), le32(8), le32(12)};
            answer(MI_SPLIT_VALUES_DONE, {});
            // Split software ends here, without an end block or statistics: the update is over
            // and the phone restarts as after the statistics.
            ++m_core.kept.updates;
            m_over = true;
            m_core.enter(Stage::Finished);
            return out;
        case MI_MAP_INFO_START:
            log.map_info_length = le16(0);
            log.map_info.clear();
            return out;
        case MI_MAP_INFO_DATA:
            log.map_info.insert(log.map_info.end(), data.begin(), data.end());
            return out;
        case MI_MAP_INFO_END:
            log.map_info_end.push_back(d(0));
            return out;
        case MI_TEST_AREA: {
            const uint32_t start = be32(0);
            const uint32_t end = be32(4);
            log.tested_areas.push_back({start, end});
            if (start > end || end >= m_core.flash.size()) {
                answer(MI_TEST_AREA_RESULT, {0xFF});
            } else {
                const uint32_t sector = m_core.flash.sector_bytes();
                answer(MI_TEST_AREA_RESULT, {0x00, static_cast<uint8_t>(start / sector),
                                             static_cast<uint8_t>(end / sector)});
            }
            return out;
        }
        case MI_ERASE_FLASH_AREA: {
            const uint8_t first = d(0);
            const uint8_t last = d(1);
            log.erased_areas.push_back({first, last});
            if (!m_core.flash.erase_blocks(first, last)) {
                const uint8_t missing =
                    first > last || first >= m_core.flash.block_count() ? first : last;
                const uint8_t info[] = {kEraseNoSuchBlock, missing};
                out.answers.push_back({error_block(ERR_ERASE, info), "error", m_core.reply_ns()});
                return out;
            }
            answer_after(uint64_t{sc.erase_area_ms} * 1'000'000, MI_AREA_ERASED, {first, last});
            return out;
        }
        case MI_ERASE_FLASH:
            if (d(0) != 0x10) {
                break;
            }
            m_core.flash.erase_all();
            ++log.whole_erases;
            answer_after(uint64_t{sc.erase_flash_ms} * 1'000'000, MI_ERASE_INFO, {sc.erase_info});
            return out;
        case MI_ALIGNMENT_TYPE:
            log.alignment = le16(0);
            return out;
        case MI_COMPRESSION_BAUD:
            log.compression_baud = le32(0);
            return out;
        case MI_COMPRESSION_ON:
            log.compression_parameters = data;
            log.compression_on = sc.supports_compression();
            answer(MI_COMPRESSION_STATE, {static_cast<uint8_t>(log.compression_on ? 1 : 0)});
            return out;
        case MI_COMPRESSION_END:
            log.compression_on = false;
            return out;
        case MI_ABORT:
            m_over = true;
            ++m_core.kept.interruptions;
            m_core.enter(Stage::Aborted);
            return out;
        default:
            break;
    }
    // A message the update software does not know.
    out.ack = false;
    out.instead = error_block(ERR_NOT_SUPPORTED);
    out.instead_what = "error";
    return out;
}

// Answers a result byte followed by two ID pairs. The write-enable line is checked first, so a
// wrong line hides the chip whatever flash_known says.
BlockLink::Outcome BlockLink::flash_code(const std::vector<uint8_t>& data) {
    const Scenario& sc = m_core.scenario;
    const uint8_t we = data.empty() ? 0 : data[0];
    m_core.log.we_type = we;
    const FlashChip& chip = sc.chips.front();
    const auto mid = static_cast<uint8_t>(chip.manufacturer & 0xFF);
    const auto did = static_cast<uint8_t>(chip.device & 0xFF);
    std::vector<uint8_t> answer;
    if (sc.we_type && *sc.we_type != we) {
        // Without its write-enable line the chip does not answer either identification.
        answer = {3, 0xFF, 0xFF, 0xFF, 0xFF};
    } else {
        switch (sc.flash_known) {
            case FlashKnown::Supported:
                answer = {1, mid, did, mid, did};
                break;
            case FlashKnown::Unsupported:
                answer = {2, mid, did, mid, did};
                break;
            case FlashKnown::Unknown:
                // For manufacturer 0x0001 and device 0x225B the short code is 0x5B01. If the PC
                // asked for that code to be treated as 0x4904, the answer is 04, 04 49, then the
                // real 01 5B.
                if (m_core.log.simulate && (*m_core.log.simulate)[0] == chip.code()) {
                    const uint16_t with = (*m_core.log.simulate)[1];
                    answer = {4, static_cast<uint8_t>(with & 0xFF), static_cast<uint8_t>(with >> 8),
                              mid, did};
                } else {
                    answer = {3, mid, did, mid, did};
                }
                break;
        }
    }
    if (sc.flash_code_result) {
        // Replaces the result byte alone; the ID bytes still follow from the cases above.
        answer[0] = *sc.flash_code_result;
    }
    Outcome out;
    out.answers.push_back({control_block(MI_FLASH_CODE, answer), "answer", m_core.reply_ns()});
    return out;
}

BlockLink::Outcome BlockLink::flash_list(const std::vector<uint8_t>& data) {
    const Scenario& sc = m_core.scenario;
    Outcome out;
    if (!sc.family_row().flash_list) {
        // The update software of Plix and V4 phones reports one flash, with the flash code.
        out.ack = false;
        out.instead = error_block(ERR_NOT_SUPPORTED);
        out.instead_what = "error";
        return out;
    }
    std::vector<uint8_t> answer{0xFF};
    const auto count = static_cast<uint8_t>(sc.chips.size());
    if (data.size() == 1 && data[0] == 0x00) {
        answer = {0x00, count};
    } else if (data.size() == 2 && data[0] == 0x10) {
        const uint8_t i = data[1];
        if (i < count) {
            const FlashChip& chip = sc.chips[i];
            answer = {0x10,
                      i,
                      0x00,
                      static_cast<uint8_t>(chip.manufacturer & 0xFF),
                      static_cast<uint8_t>(chip.manufacturer >> 8),
                      static_cast<uint8_t>(chip.device & 0xFF),
                      static_cast<uint8_t>(chip.device >> 8)};
        } else {
            answer = {0xFF, i};
        }
    }
    out.answers.push_back({control_block(MI_FLASH_LIST, answer), "answer", m_core.reply_ns()});
    return out;
}

std::vector<uint8_t> BlockLink::statistics() const {
    const KeptStatistics& kept = m_core.kept;
    // An update software of another version sends more or fewer bytes of the same layout: the
    // layout is filled in at its full length and the answer then cut to the length it sends.
    const std::size_t length = m_core.scenario.statistics_bytes.value_or(0);
    // The buffer is at least 50 bytes, so the fixed offsets below stay in range even when fewer
    // are sent. A length of 44 drops the counters from offset 44 on; a length of 60 ends in ten
    // zero bytes.
    std::vector<uint8_t> s(std::max<std::size_t>(length, kStatisticsLayout), 0x00);
    put_text(s, 0, kept.last_date, 8);
    put_text(s, 8, kept.last_time, 8);
    // The new date and time sit beside the previous ones, and are FFh when the last record was not
    // 16 bytes long.
    for (std::size_t i = 0; i < 16; ++i) {
        s[16 + i] = m_last_record_data.size() == 16 ? m_last_record_data[i] : 0xFF;
    }
    put_le16(s, 40, m_core.scenario.chips.front().code());
    // Adds the update now ending, because end_of_transfer() raises the stored count only after
    // this block is built.
    put_le16(s, 42, static_cast<uint16_t>(kept.updates + 1));
    put_le16(s, 44, kept.erase_pulses);
    put_le16(s, 48, kept.interruptions);
    s.resize(length);
    return s;
}

// Ends the update. When no statistics length is set, the end block is just acknowledged, but the
// kept values and the stage still change.
BlockLink::Outcome BlockLink::end_of_transfer() {
    Outcome out;
    // The record before the end block carries the date and time of this programming.
    if (m_last_record_data.size() == 16) {
        m_core.log.programming_date = m_last_record_data;
    }
    if (m_core.scenario.statistics_bytes) {
        // Must be built before the kept values change below; otherwise the block would report this
        // update's date as the previous one and count the update twice.
        out.answers.push_back(
            {control_block(MI_STATISTICS, statistics()), "statistics", m_core.reply_ns()});
    }
    KeptStatistics& kept = m_core.kept;
    ++kept.updates;
    if (m_last_record_data.size() == 16) {
        // The 16 bytes split into eight of date and eight of time. With another record length the
        // old date and time stay, though the update is still counted.
        kept.last_date.assign(m_last_record_data.begin(), m_last_record_data.begin() + 8);
        kept.last_time.assign(m_last_record_data.begin() + 8, m_last_record_data.end());
    }
    m_over = true;
    m_core.enter(Stage::Finished);
    return out;
}

}  // namespace sim
