// The phone's own software on the service bus.

#include "sim/running.h"

#include <algorithm>
#include <cctype>

namespace sim {
namespace {

// Frame types and the commands of each.
constexpr uint8_t kMemoryFrame = 0x02;
constexpr uint8_t kTextFrame = 0x09;
constexpr uint8_t kServiceFrame = 0x0E;
constexpr uint8_t kMemAlive = 0x14;
constexpr uint8_t kAliveAnswer = 0xAA;
constexpr uint8_t kMemRead = 0x02;
constexpr uint8_t kSvcIgnition = 0x01;
constexpr uint8_t kSvcBattery = 0x02;
constexpr uint8_t kSvcVersion = 0x03;
constexpr uint8_t kSvcSwitchOff = 0x04;
constexpr uint8_t kSvcOffRepeat = 0x05;
constexpr uint8_t kSvcProject = 0x07;
constexpr uint8_t kSvcDate = 0x08;

// A memory read gives at most this many bytes: the software's answer buffer.
constexpr uint32_t kMemoryReadLimit = 31;
// A frame whose bytes stop coming for this long is dropped.
constexpr uint64_t kFrameByteTimeoutNs = 100'000'000;
// An AT command line longer than this is thrown away.
constexpr std::size_t kAtLineLimit = 64;
// Bit 7 of the switch-off state word: the switch-off must be repeated.
constexpr uint8_t kOffRepeatBit = 0x80;

std::vector<uint8_t> bytes_of(const std::string& text) {
    return {text.begin(), text.end()};
}

// A frame of the service bus: type, length, their XOR, the payload.
std::vector<uint8_t> frame_of(uint8_t type, const std::vector<uint8_t>& payload) {
    const auto length = static_cast<uint8_t>(payload.size());
    std::vector<uint8_t> frame;
    frame.reserve(payload.size() + 3);
    frame.push_back(type);
    frame.push_back(length);
    frame.push_back(static_cast<uint8_t>(type ^ length));
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

// The switch-off state word, low byte first.
std::vector<uint8_t> off_state_word(const Scenario& sc) {
    return {static_cast<uint8_t>(sc.off_repeat ? kOffRepeatBit : 0), 0};
}

std::string upper(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

}  // namespace

void store_software_info(Flash& flash, const Scenario& sc) {
    std::vector<uint8_t> date(16, 0);
    std::copy(sc.sw_date.begin(), sc.sw_date.end(), date.begin());
    std::copy(sc.sw_time.begin(), sc.sw_time.end(), date.begin() + 8);
    std::vector<uint8_t> project(16, 0);
    std::copy(sc.project.begin(), sc.project.begin() + std::min<std::size_t>(sc.project.size(), 16),
              project.begin());
    const uint32_t size = flash.size();
    flash.store(kInfoDateOffset % size, date);
    flash.store(kInfoProjectOffset % size, project);
    flash.store(kInfoVersionOffset % size, std::vector<uint8_t>{sc.sw_version});
    // Where the flash lies under the switch-off word, the previous software keeps it there.
    if (sc.family_row().flash_base <= kOffStateAddress) {
        flash.store(kOffStateAddress % size, off_state_word(sc));
    }
}

void RunningPhone::start(bool updated) {
    m_updated = updated;
    m_mode = m_core.scenario.at_mode ? Mode::AtCommands : Mode::Bus;
    m_at_line.clear();
    m_in.clear();
    m_off_commands = 0;
    m_off_at.reset();
    m_texts_done = false;
    m_next_text_at = m_core.now + uint64_t{m_core.scenario.text_ms} * 1'000'000;
    m_core.follow_far_rate(false);
    m_core.set_line(framing(
        m_mode == Mode::AtCommands ? m_core.scenario.at_baud : m_core.scenario.bus_baud, false));
}

void RunningPhone::on_byte(const platform::ReceivedByte& byte) {
    if (m_mode == Mode::AtCommands) {
        at_byte(byte);
    } else {
        bus_byte(byte);
    }
}

void RunningPhone::on_time() {
    if (m_off_at && m_core.reached(*m_off_at)) {
        m_off_at.reset();
        m_core.drop_output();
        m_core.note(EventKind::Received, "switched itself off");
        m_core.enter(Stage::Off);
        return;
    }
    if (m_in.stalled(m_core, kFrameByteTimeoutNs)) {
        m_core.note(EventKind::Ignored, "frame broken off", m_in.bytes);
        m_in.clear();
    }
    if (m_mode == Mode::Bus && !m_texts_done && m_core.reached(m_next_text_at)) {
        write_texts();
    }
}

void RunningPhone::write_texts() {
    const std::vector<std::string>& lines =
        m_updated ? m_core.scenario.updated_texts : m_core.scenario.texts;
    for (const std::string& line : lines) {
        m_core.send(frame_of(kTextFrame, bytes_of(line)), "text", 0);
    }
    const uint32_t every = m_core.scenario.text_ms;
    if (every == 0 || lines.empty()) {
        m_texts_done = true;
    } else {
        m_next_text_at = m_core.now + uint64_t{every} * 1'000'000;
    }
}

// AT-command mode: every clean character is echoed; a line ends at CR.
void RunningPhone::at_byte(const platform::ReceivedByte& byte) {
    if (!clean(byte)) {
        note_garbled(m_core, byte, "not an AT character");
        return;
    }
    m_core.send_byte(byte.value, "echo", m_core.reply_ns());
    if (byte.value == '\r') {
        const std::string line = m_at_line;
        m_at_line.clear();
        at_line(line);
    } else if (byte.value != '\n') {
        m_at_line += static_cast<char>(byte.value);
        // A command begins with "AT": whatever came before it on the line is dropped.
        const std::size_t n = m_at_line.size();
        if (n >= 2 && upper(m_at_line.substr(n - 2)) == "AT") {
            m_at_line.erase(0, n - 2);
        }
        if (m_at_line.size() > kAtLineLimit) {
            m_at_line.clear();
        }
    }
}

void RunningPhone::at_line(const std::string& line) {
    const std::string command = upper(line);
    const AtWake wake = m_core.scenario.at_wake;
    const bool hqwe = command == "AT^HQWE=1" && (wake == AtWake::Any || wake == AtWake::Hqwe);
    const bool hkdl = command == "AT^HKDL=1" && (wake == AtWake::Any || wake == AtWake::Hkdl);
    m_core.note(EventKind::Received, "at " + line);
    if (hqwe || hkdl) {
        m_core.send(bytes_of("\r\nOK\r\n"), "OK", m_core.reply_ns());
        m_core.note(EventKind::Received, "service bus on");
        m_mode = Mode::Bus;
        m_core.set_line(framing(m_core.scenario.bus_baud, false));
        return;
    }
    if (command == "AT" || command.empty()) {
        m_core.send(bytes_of("\r\nOK\r\n"), "OK", m_core.reply_ns());
        return;
    }
    m_core.send(bytes_of("\r\nERROR\r\n"), "ERROR", m_core.reply_ns());
}

// Service-bus mode: frames found by their header check, as on the PC's side.
void RunningPhone::bus_byte(const platform::ReceivedByte& byte) {
    if (!clean(byte)) {
        // A byte the UART could not read breaks the frame it belongs to.
        note_garbled(m_core, byte, "not a frame byte");
        m_in.clear();
        return;
    }
    m_in.add(byte, m_core.now);
    std::vector<uint8_t>& in = m_in.bytes;
    while (in.size() >= 3 && (static_cast<uint8_t>(in[0] ^ in[1]) != in[2] || in[1] == 0)) {
        m_core.note(EventKind::Ignored, "not a frame", std::span<const uint8_t>(in.data(), 1));
        in.erase(in.begin());
    }
    if (in.size() < 3 || in.size() < std::size_t{in[1]} + 3) {
        return;
    }
    const std::vector<uint8_t> bytes = m_in.take();
    frame(bytes[0], std::vector<uint8_t>(bytes.begin() + 3, bytes.end()));
}

void RunningPhone::frame(uint8_t type, const std::vector<uint8_t>& payload) {
    switch (type) {
        case kMemoryFrame:
            memory_frame(payload);
            return;
        case kServiceFrame:
            service_frame(payload);
            return;
        default:
            m_core.note(EventKind::Ignored, "frame of type " + std::to_string(type), payload);
    }
}

bool RunningPhone::answers(Query query) const {
    const auto& silent = m_core.scenario.no_answer;
    return std::find(silent.begin(), silent.end(), query) == silent.end();
}

void RunningPhone::answer(uint8_t type, const std::vector<uint8_t>& payload,
                          const std::string& what) {
    m_core.send(frame_of(type, payload), what, uint64_t{m_core.scenario.answer_ms} * 1'000'000);
}

void RunningPhone::memory_frame(const std::vector<uint8_t>& payload) {
    if (payload.size() == 1 && payload[0] == kMemAlive) {
        m_core.note(EventKind::Received, "alive");
        if (answers(Query::Alive)) {
            answer(kMemoryFrame, {kMemAlive, kAliveAnswer}, "alive");
        }
        return;
    }
    if (payload.size() == 7 && payload[0] == kMemRead) {
        const uint32_t address = uint32_t{payload[1]} | uint32_t{payload[2]} << 8 |
                                 uint32_t{payload[3]} << 16 | uint32_t{payload[4]} << 24;
        const uint32_t count =
            std::min<uint32_t>(uint32_t{payload[5]} | uint32_t{payload[6]} << 8, kMemoryReadLimit);
        m_core.note(EventKind::Received, "memory read", payload);
        if (!answers(Query::Memory) ||
            (m_core.scenario.memory_reads && m_memory_reads >= *m_core.scenario.memory_reads)) {
            return;
        }
        ++m_memory_reads;
        std::vector<uint8_t> data{kMemRead};
        for (uint32_t i = 0; i < count; ++i) {
            data.push_back(read_memory(address + i));
        }
        answer(kMemoryFrame, data, "memory");
        return;
    }
    m_core.note(EventKind::Ignored, "unknown memory command", payload);
}

void RunningPhone::service_frame(const std::vector<uint8_t>& payload) {
    const Scenario& sc = m_core.scenario;
    const uint8_t cmd = payload.empty() ? 0 : payload[0];
    switch (cmd) {
        case kSvcIgnition: {
            m_core.note(EventKind::Received, "ignition");
            bool on = m_core.ignition_on;
            if (sc.ignition_line == IgnitionLine::StuckHigh) {
                on = true;
            } else if (sc.ignition_line == IgnitionLine::StuckLow) {
                on = false;
            } else if (const auto dtr = m_core.port.ignition()) {
                on = *dtr;
            }
            if (answers(Query::Ignition)) {
                answer(kServiceFrame, {kSvcIgnition, static_cast<uint8_t>(on ? 1 : 0)}, "answer");
            }
            return;
        }
        case kSvcBattery:
            m_core.note(EventKind::Received, "battery");
            if (answers(Query::Battery)) {
                answer(kServiceFrame,
                       {kSvcBattery, static_cast<uint8_t>(sc.battery_mv),
                        static_cast<uint8_t>(sc.battery_mv >> 8)},
                       "answer");
            }
            return;
        case kSvcVersion:
            m_core.note(EventKind::Received, "version");
            if (answers(Query::Version)) {
                answer(kServiceFrame, {kSvcVersion, flash_bytes(kInfoVersionOffset, 1)[0]},
                       "answer");
            }
            return;
        case kSvcSwitchOff:
            m_core.note(EventKind::Received, "switch off");
            if (++m_off_commands >= sc.off_commands && !m_off_at) {
                m_off_at = m_core.now + uint64_t{sc.off_ms} * 1'000'000;
            }
            return;
        case kSvcOffRepeat:
            m_core.note(EventKind::Received, "off repeat");
            if (answers(Query::OffRepeat)) {
                answer(kServiceFrame, {kSvcOffRepeat, static_cast<uint8_t>(sc.off_repeat ? 1 : 0)},
                       "answer");
            }
            return;
        case kSvcProject:
        case kSvcDate: {
            const bool project = cmd == kSvcProject;
            m_core.note(EventKind::Received, project ? "project name" : "software date");
            if (answers(project ? Query::Name : Query::Date)) {
                std::vector<uint8_t> data{cmd};
                for (const uint8_t b :
                     flash_bytes(project ? kInfoProjectOffset : kInfoDateOffset, 16)) {
                    data.push_back(b);
                }
                answer(kServiceFrame, data, "answer");
            }
            return;
        }
        default:
            m_core.note(EventKind::Ignored, "unknown service command", payload);
    }
}

std::vector<uint8_t> RunningPhone::flash_bytes(uint32_t offset, uint32_t count) const {
    std::vector<uint8_t> out;
    for (uint32_t i = 0; i < count; ++i) {
        out.push_back(m_core.flash.at((offset + i) % m_core.flash.size()));
    }
    return out;
}

uint8_t RunningPhone::read_memory(uint32_t address) const {
    const uint32_t base = m_core.scenario.family_row().flash_base;
    const uint32_t window = std::max(kFlashWindow, m_core.flash.size());
    if (address >= base && address - base < window) {
        return m_core.flash.at((address - base) % m_core.flash.size());
    }
    if (address == kOffStateAddress || address == kOffStateAddress + 1) {
        return off_state_word(m_core.scenario)[address - kOffStateAddress];
    }
    return 0x00;  // RAM and registers: nothing the model keeps
}

}  // namespace sim
