#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "platform/host/sim_peer.h"
#include "sim/flash.h"
#include "sim/phone_port.h"
#include "sim/record.h"
#include "sim/scenario.h"

namespace sim {

// The statistics the phone keeps from one update to the next.
struct KeptStatistics {
    std::string last_date;  // previous programming, 8 characters each
    std::string last_time;
    uint16_t updates = 0;
    uint16_t erase_pulses = 0;
    uint16_t interruptions = 0;
};

// What the PC told the boot-strap loader and the update software, for tests to look at.
struct UpdateLog {
    uint32_t tsw_records = 0;
    uint32_t tsw_bytes = 0;
    std::optional<uint8_t> we_type;
    std::optional<std::array<uint16_t, 2>> simulate;  // flash code simulated, code used
    std::optional<uint8_t> timing_a;
    std::optional<uint8_t> timing_b;
    std::optional<uint16_t> alignment;
    std::optional<uint32_t> compression_baud;
    std::vector<uint8_t> compression_parameters;
    bool compression_on = false;
    std::optional<uint16_t> map_info_length;
    std::vector<uint8_t> map_info;
    std::vector<uint8_t> map_info_end;  // the byte of each MI_MAP_INFO_END
    std::vector<std::array<uint32_t, 2>> tested_areas;
    std::vector<std::array<uint8_t, 2>> erased_areas;
    uint32_t whole_erases = 0;
    uint32_t records_programmed = 0;
    std::optional<std::array<uint32_t, 4>> split_values;
    std::vector<uint8_t> programming_date;  // the 16 bytes of this programming, once stored
};

// What every stage of the phone works with: the scenario, the port with its output queue, the
// flash, the statistics and the session record. The output queue keeps the phone's answers in
// order with the line changes and actions between them, and paces them by the transmitter.
class PhoneCore {
public:
    PhoneCore(const Scenario& scenario, PhonePort& port);

    const Scenario& scenario;
    PhonePort& port;
    SessionRecord record;
    Flash flash;
    KeptStatistics kept;
    UpdateLog log;
    uint64_t now = 0;
    Stage stage = Stage::Off;
    // The rate the boot-strap loader runs at, or kRateAuto: it takes the rate of the PC's
    // go-ahead.
    uint32_t loader_rate = kRateAuto;

    // A step of the phone begins at `now_ns`: the moments its stages wait for are gathered anew.
    void begin_step(uint64_t now_ns) {
        now = now_ns;
        m_wake = platform::SimPeer::kNoEvent;
    }
    // Whether the phone's clock has reached `at_ns`. Every timer of the phone is tested this
    // way, so a moment still to come is kept as the next time the phone acts by itself.
    bool reached(uint64_t at_ns) {
        if (now >= at_ns) {
            return true;
        }
        m_wake = std::min(m_wake, at_ns);
        return false;
    }
    // Whether more than `span_ns` has passed since `since_ns`.
    bool passed(uint64_t since_ns, uint64_t span_ns) { return reached(since_ns + span_ns + 1); }
    // The earliest moment a timer tested in this step runs out; SimPeer::kNoEvent when none.
    [[nodiscard]] uint64_t wake_at() const { return m_wake; }

    // The phone's reaction time to a byte or a block.
    [[nodiscard]] uint64_t reply_ns() const { return uint64_t{scenario.reply_us} * 1000; }

    // Queues bytes that leave `delay_ns` from now at the earliest, after what was queued before;
    // they are noted in the record as `what` when the first of them goes out.
    void send(std::span<const uint8_t> bytes, const std::string& what, uint64_t delay_ns);
    void send_byte(uint8_t byte, const std::string& what, uint64_t delay_ns) {
        send(std::span<const uint8_t>(&byte, 1), what, delay_ns);
    }
    // Queues a change of rate and framing, made once everything queued before has been handed
    // to the line (the byte in the shift register still leaves at the old rate).
    void set_line(const platform::LineConfig& config);
    // Queues an action that runs once everything queued before has been handed to the line.
    void then(std::function<void()> action);
    // Hands what is due to the port.
    void pump();
    [[nodiscard]] bool output_idle() const { return m_out.empty(); }
    void drop_output() { m_out.clear(); }

    // Fault: from now on nothing leaves the phone.
    void fall_silent();
    [[nodiscard]] bool silent() const { return m_silent; }

    // While on, the phone's receiver takes the rate the PC transmits at (autobauding).
    void follow_far_rate(bool on) { m_follow = on; }
    void apply_follow();

    // The next received byte, after the line noise of the scenario.
    std::optional<platform::ReceivedByte> receive();

    void note(EventKind kind, std::string what, std::span<const uint8_t> bytes = {});

    // Faults on cue. Steps are counted over the whole session: `occurrence` counts one more of
    // a step and gives its number (1 for the first).
    uint32_t occurrence(const std::string& step);
    [[nodiscard]] static bool matches(const StepRef& ref, const std::string& step,
                                      uint32_t occurrence, uint32_t block);
    // Falls silent, or loses power, when the scenario says so for this step (where a burst of
    // noise may begin too); true when the phone can no longer answer it.
    bool silence_at(const std::string& step, uint32_t occurrence, uint32_t block = 0);
    // A power cut the scenario placed a while after a step takes effect once its moment has come.
    void check_power_cut();
    // True from a power cut until the phone is switched on again.
    [[nodiscard]] bool powerless() const { return m_powerless; }
    void restore_power() {
        m_powerless = false;
        m_cut_at.reset();
    }
    [[nodiscard]] const ErrorFault* error_at(const std::string& step, uint32_t occurrence,
                                             uint32_t block) const;
    [[nodiscard]] const OwnBlockFault* own_block_at(const std::string& step, uint32_t occurrence,
                                                    uint32_t block) const;
    // The byte the boot ROM answers in place of its prompt at this step, if the scenario says so.
    [[nodiscard]] std::optional<uint8_t> rom_answer(const std::string& step,
                                                    uint32_t occurrence) const;

    // The ignition as the boot ROM sees it: the PC's DTR, or held on when the phone was switched
    // on by hand or the cable has no modem lines.
    bool ignition_on = false;
    // Asks for a change of stage; the phone makes it after the current step.
    void enter(Stage next) { m_next_stage = next; }
    std::optional<Stage> take_next_stage();

private:
    struct Item {
        enum class Kind : uint8_t { Byte, Line, Action } kind;
        uint64_t not_before = 0;
        uint8_t byte = 0;
        platform::LineConfig config{};
        std::function<void()> action;
        std::optional<Event> event;  // noted when the byte is handed to the line
    };
    void lose_power();
    // A bit of a frame at the port's framing, drawn from the noise's generator.
    unsigned frame_bit();
    // The frame with that bit flipped, as the receiver reads it; nothing when it reads nothing.
    std::optional<platform::ReceivedByte> strike(uint8_t byte, unsigned bit);
    // Where the port has no wire of its own: whether the noise of the scenario strikes one
    // frame (lost, or struck) and what the receiver then reads.
    std::optional<platform::ReceivedByte> through_noise(uint8_t byte);

    std::deque<Item> m_out;
    uint64_t m_wake = platform::SimPeer::kNoEvent;
    bool m_silent = false;
    bool m_powerless = false;
    uint32_t m_burst_left = 0;  // bytes a burst of noise still strikes
    std::optional<uint64_t> m_cut_at;
    bool m_follow = false;
    bool m_noise_on_wire = false;  // the port's cable carries the scenario's noise
    std::mt19937 m_rng;
    std::optional<Stage> m_next_stage;
    std::vector<std::pair<std::string, uint32_t>> m_occurrences;
};

[[nodiscard]] std::string line_text(const platform::LineConfig& config);

}  // namespace sim
