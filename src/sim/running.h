#pragma once

// The phone running its own software: the service bus (frames of types 02h, 09h and 0Eh: the
// alive check, memory reads, the service commands, text lines), and an AT-command mode that only
// the AT wake turns into service-bus mode. What it reports about its software it reads from its
// flash, so that an updated phone reports the new software.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/core.h"
#include "sim/stages.h"

namespace sim {

// Where the software keeps its information in the flash (offsets into the flash, which the
// phone's address decoding repeats every flash size): date and time (8 characters each), the
// project name (16 bytes, zero-padded) and the software version byte.
inline constexpr uint32_t kInfoDateOffset = 0x07FF00;
inline constexpr uint32_t kInfoProjectOffset = 0x07FF70;
inline constexpr uint32_t kInfoVersionOffset = 0x07FF80;
// The flash in the processor's address space: from the family's flash_base on, in a window of
// 8 MB (or of the flash, when it is larger) that repeats the flash. The switch-off state word is
// at 00FFC0h: in the flash, where the flash lies there (the previous software keeps it), else in
// RAM.
inline constexpr uint32_t kFlashWindow = 0x800000;
inline constexpr uint32_t kOffStateAddress = 0x00FFC0;

// Puts the scenario's software information where the previous software has it.
void store_software_info(Flash& flash, const Scenario& scenario);

class RunningPhone {
public:
    explicit RunningPhone(PhoneCore& core) : m_core(core) {}

    // The software starts: in AT-command mode or on the service bus, as the scenario says;
    // `updated` when it is the software of an update the phone has just finished.
    void start(bool updated);
    void on_byte(const platform::ReceivedByte& byte);
    void on_time();

    // What the processor reads at an address (memory reads of the service bus).
    [[nodiscard]] uint8_t read_memory(uint32_t address) const;

private:
    enum class Mode : uint8_t { AtCommands, Bus };

    void at_byte(const platform::ReceivedByte& byte);
    void at_line(const std::string& line);
    void bus_byte(const platform::ReceivedByte& byte);
    void frame(uint8_t type, const std::vector<uint8_t>& payload);
    void memory_frame(const std::vector<uint8_t>& payload);
    void service_frame(const std::vector<uint8_t>& payload);
    void answer(uint8_t type, const std::vector<uint8_t>& payload, const std::string& what);
    [[nodiscard]] bool answers(Query query) const;
    [[nodiscard]] std::vector<uint8_t> flash_bytes(uint32_t offset, uint32_t count) const;
    void write_texts();

    PhoneCore& m_core;
    Mode m_mode = Mode::Bus;
    bool m_updated = false;
    std::string m_at_line;
    IncomingBlock m_in;
    uint32_t m_off_commands = 0;
    std::optional<uint64_t> m_off_at;
    uint64_t m_next_text_at = 0;
    bool m_texts_done = false;
    uint32_t m_memory_reads = 0;  // answered, over the whole session
};

}  // namespace sim
