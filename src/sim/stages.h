#pragma once

// The stages of the phone that talk on the line. Each keeps its own state and reacts to the
// bytes the phone's port receives and to the passing of time.

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "sim/core.h"

namespace sim {

// Rate and framing of the phone's port in a stage.
[[nodiscard]] platform::LineConfig framing(uint32_t baud, bool even_parity);
// True when the UART saw neither a parity nor a framing error.
[[nodiscard]] inline bool clean(const platform::ReceivedByte& b) {
    return !b.parity_error && !b.framing_error;
}
// The errors the UART saw, for the record: "", " (parity error)", " (framing error)" or both.
[[nodiscard]] inline std::string uart_errors(bool parity_error, bool framing_error) {
    return std::string(parity_error ? " (parity error)" : "") +
           (framing_error ? " (framing error)" : "");
}
// Notes a byte the phone could not use, with the errors the UART saw.
void note_garbled(PhoneCore& core, const platform::ReceivedByte& byte, const std::string& where);

// A block arriving byte by byte: its bytes, whether any of them came with a parity or framing
// error, and when the last one came.
struct IncomingBlock {
    std::vector<uint8_t> bytes;
    bool parity_error = false;
    bool framing_error = false;
    uint64_t last_byte_at = 0;

    void add(const platform::ReceivedByte& byte, uint64_t now) {
        if (bytes.empty()) {
            clear();
        }
        bytes.push_back(byte.value);
        parity_error = parity_error || byte.parity_error;
        framing_error = framing_error || byte.framing_error;
        last_byte_at = now;
    }
    // A byte of the block came with a parity or framing error.
    [[nodiscard]] bool garbled() const { return parity_error || framing_error; }
    // What the UART saw in the block's bytes, for the record: "", " (parity error)" ...
    [[nodiscard]] std::string errors() const { return uart_errors(parity_error, framing_error); }
    // True when a block was begun and no byte has come for `timeout_ns`.
    [[nodiscard]] bool stalled(PhoneCore& core, uint64_t timeout_ns) const {
        return !bytes.empty() && core.passed(last_byte_at, timeout_ns);
    }
    // The bytes received, leaving the block empty (`garbled()` still tells about them).
    std::vector<uint8_t> take() {
        std::vector<uint8_t> taken = std::move(bytes);
        bytes.clear();
        return taken;
    }
    void clear() {
        bytes.clear();
        parity_error = false;
        framing_error = false;
    }
};

// Time a boot ROM waits for the next byte of a block before it drops the block.
inline constexpr uint64_t kRomByteTimeoutNs = 500'000'000;

// The boot ROM of Plix, HiPlix and V4 phones: wakes on a zero byte, then takes the boot-strap
// loader block by block (length, data, XOR of the data), prompting with A5h for each block but
// the last; after the last it starts the loader, which greets the PC with a control block.
class PlixRom {
public:
    explicit PlixRom(PhoneCore& core) : m_core(core) {}
    void start();
    void on_byte(const platform::ReceivedByte& byte);
    void on_time();

private:
    enum class State : uint8_t { Starting, Knock, Block, Done };
    void knock();
    void block_complete();

    PhoneCore& m_core;
    State m_state = State::Starting;
    uint64_t m_ready_at = 0;
    uint32_t m_block = 1;  // number of the block being received
    IncomingBlock m_in;
};

// The boot ROM of E-Plix and E-Plix-Plus phones: while the ignition is on it answers 55h with its
// mask number, then takes six blocks with A5h prompts, tests its RAM after block 2, can change
// its rate between blocks 4 and 5, and reports "boot ready" after block 6.
class EplixRom {
public:
    explicit EplixRom(PhoneCore& core) : m_core(core) {}
    void start();
    void on_byte(const platform::ReceivedByte& byte);
    void on_time();

private:
    enum class State : uint8_t {
        Starting,
        Sync,
        Block,
        SwitchBusy,  // the acknowledgement of the switch block is on its way
        SwitchWait,  // at the new rate: the PC's 72h is answered 72h, or 01h when refused
        Verdict,     // back at the boot rate: the PC confirms (72h) or calls the switch off
        Final,       // at the rate agreed: waiting for the PC's last 72h
        Done,
    };
    void block_complete();
    void begin_switch();
    [[nodiscard]] bool can_run_at(uint32_t baud) const;

    PhoneCore& m_core;
    State m_state = State::Starting;
    uint64_t m_ready_at = 0;
    uint32_t m_block = 1;
    bool m_switch_done = false;
    uint32_t m_new_rate = 0;
    IncomingBlock m_in;
};

// The boot-strap loader and the update software: the block protocol. Every block the PC sends
// is checked by its check byte and acknowledged (ACK) or refused (NAK); the loader keeps the
// update-software records until the end block, then the update software takes the control
// blocks and the data records of the mobile software.
class BlockLink {
public:
    explicit BlockLink(PhoneCore& core) : m_core(core) {}
    // The loader runs: it has greeted the PC and waits for the go-ahead (ACK).
    void start_loader();
    void on_byte(const platform::ReceivedByte& byte);
    void on_time();

private:
    enum class State : uint8_t { WaitGo, Ready, Busy, AwaitAck };

    // A control block of the phone that the PC acknowledges.
    struct Answer {
        std::vector<uint8_t> bytes;
        std::string what;
        uint64_t delay_ns = 0;
    };
    // What a block makes the phone do: acknowledge it, or send something else instead, then send
    // its answers.
    struct Outcome {
        bool ack = true;
        std::vector<uint8_t> instead;  // sent in place of the ACK, when `ack` is false
        std::string instead_what;
        std::vector<Answer> answers;
    };

    void take(const platform::ReceivedByte& byte);
    void block_complete();
    [[nodiscard]] std::string step_name(const std::vector<uint8_t>& block) const;
    void carry_out(const Outcome& outcome);
    void next_answer();
    void resend_answer();

    // Loader and update software (update_software.cpp).
    Outcome execute(const std::vector<uint8_t>& block);
    Outcome execute_loader(const std::vector<uint8_t>& block);
    Outcome execute_control(uint8_t mi, const std::vector<uint8_t>& data);
    Outcome program_record(const std::vector<uint8_t>& block);
    Outcome flash_code(const std::vector<uint8_t>& data);
    Outcome flash_list(const std::vector<uint8_t>& data);
    Outcome end_of_transfer();
    [[nodiscard]] std::vector<uint8_t> statistics() const;

    // A phone that answers as a trace recorded (replay_answers.cpp). Whether it withholds the
    // acknowledgement of this block (the traced phone left it unacknowledged, or refused it);
    // the answers the traced phone gave in place of the update software's own.
    bool replay_withholds(const std::vector<uint8_t>& block);
    Outcome replay_answers(const std::vector<uint8_t>& block, Outcome own);
    void replay_skip_greeting();

    PhoneCore& m_core;
    State m_state = State::WaitGo;
    bool m_update_software = false;  // false: still the loader
    bool m_over = false;             // the update ended (statistics sent, or aborted)
    std::vector<uint8_t> m_greeting;
    IncomingBlock m_in;

    std::deque<Answer> m_answers;
    uint32_t m_answer_tries = 0;
    uint32_t m_answer_generation = 0;
    uint64_t m_ack_deadline = 0;

    uint32_t m_blocks = 0;  // good blocks received, repeats not counted
    std::vector<uint8_t> m_prev;
    bool m_prev_done = false;
    uint32_t m_prev_number = 0;
    std::string m_prev_name;
    uint32_t m_prev_occurrence = 0;
    std::vector<Answer> m_prev_answers;
    std::vector<std::pair<uint32_t, uint32_t>> m_naks_given;  // block number, NAKs so far

    std::vector<uint8_t> m_last_record_data;

    std::size_t m_replay_at = 0;          // the next item of the trace
    bool m_replay_on_trace = false;       // the PC's last control block is the trace's
    std::vector<uint8_t> m_replay_block;  // that block
    bool m_replay_pending = false;        // it has not been taken yet
    uint32_t m_replay_unanswered = 0;
    uint32_t m_replay_refused = 0;
};

}  // namespace sim
