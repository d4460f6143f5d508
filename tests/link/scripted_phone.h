/*
 * Two callbacks from the simulated host drive the script. Each run() empties the line into a
 * queue, then works through the steps in order until one has to wait; next_event_ns() reports when
 * that step can go on by itself, or that it needs incoming bytes. Steps take bytes from the front
 * of the queue, so bytes that come early wait for the step that wants them. A test chains the
 * builder calls first, lets virtual time pass, then reads the results, naming steps by their index
 * from 0.
 */
#pragma once

// A scripted phone for protocol tests: it sits on the phone's end of a simulated cable and plays
// a list of steps in virtual time (expect these bytes, send those, pause, drop what comes for a
// while). It records every byte it receives with its arrival time and every mismatch, and keeps
// the bytes that arrive after the script has ended.

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "platform/host/sim_host.h"
#include "platform/host/sim_line.h"
#include "runtime/format.h"

namespace torv::test {

class ScriptedPhone final : public platform::SimPeer {
public:
    // The time is that of the run() call that picked the byte up from the line.
    struct Received {
        uint64_t at_ns;
        uint8_t byte;
    };

    // Keeps a reference, so the line must outlive the phone.
    explicit ScriptedPhone(platform::SimLineEnd& line) : m_line(line) {}

    // The next bytes to arrive must be these.
    ScriptedPhone& expect(std::vector<uint8_t> bytes) {
        return add({Step::Expect, std::move(bytes), 0});
    }
    ScriptedPhone& send(std::vector<uint8_t> bytes) {
        return add({Step::Send, std::move(bytes), 0});
    }
    ScriptedPhone& pause_ms(double ms) { return add({Step::Pause, {}, to_ns(ms)}); }
    // Drops whatever arrives during the time given.
    ScriptedPhone& drain_ms(double ms) { return add({Step::Drain, {}, to_ns(ms)}); }
    // Drops what arrives up to and including `byte`.
    ScriptedPhone& skip_until(uint8_t byte) { return add({Step::SkipUntil, {byte}, 0}); }

    void run(uint64_t now_ns) override {
        // The line is emptied before the steps look at the queue. The log keeps each byte for
        // good; the queue loses them as steps consume them.
        while (auto b = m_line.receive()) {
            m_received.push_back({now_ns, *b});
            m_pending.push_back(*b);
        }
        // Several steps can end in one call: when an Expect is satisfied, the Send after it starts
        // at the same now_ns.
        while (m_next < m_steps.size()) {
            Step& step = m_steps[m_next];
            // Durations count from the moment the script reaches the step, not from when it was
            // added.
            if (!step.started) {
                step.started = true;
                step.started_ns = now_ns;
            }
            if (!advance(step, now_ns)) {
                return;
            }
            step.ended_ns = now_ns;
            ++m_next;
        }
    }

    [[nodiscard]] uint64_t next_event_ns(uint64_t now_ns) override {
        // Also keeps the index below inside m_steps.
        if (done()) {
            return kNoEvent;
        }
        const Step& step = m_steps[m_next];
        if (!step.started) {
            return now_ns;
        }
        switch (step.kind) {
            case Step::Send:
                return m_line.tx_free_at();
            case Step::Pause:
            case Step::Drain:
                // A pause begun at 5 ms for 20 ms asks for 25 ms, just when advance() finds it
                // over.
                return step.started_ns + step.duration_ns;
            default:
                return kNoEvent;  // waits for bytes
        }
    }

    [[nodiscard]] bool done() const { return m_next == m_steps.size(); }
    [[nodiscard]] const std::vector<std::string>& mismatches() const { return m_mismatches; }
    [[nodiscard]] const std::vector<Received>& received() const { return m_received; }
    // Bytes received and not consumed by a step: after the script, or before a step took them.
    [[nodiscard]] std::vector<uint8_t> unexpected() const {
        return {m_pending.begin(), m_pending.end()};
    }
    // 0 for a step not yet reached; at() throws for an index past the script.
    [[nodiscard]] uint64_t step_start_ns(std::size_t step) const {
        return m_steps.at(step).started_ns;
    }
    [[nodiscard]] uint64_t step_end_ns(std::size_t step) const { return m_steps.at(step).ended_ns; }
    [[nodiscard]] std::size_t dropped(std::size_t step) const { return m_steps.at(step).dropped; }
    [[nodiscard]] std::size_t steps() const { return m_steps.size(); }

private:
    struct Step {
        enum Kind { Expect, Send, Pause, Drain, SkipUntil } kind;
        std::vector<uint8_t> bytes;
        uint64_t duration_ns;
        bool started = false;
        uint64_t started_ns = 0;
        uint64_t ended_ns = 0;
        std::size_t sent = 0;
        std::size_t dropped = 0;
    };

    // Fractions of a nanosecond are cut off: 0.5 ms gives 500000. The time must not be negative.
    static uint64_t to_ns(double ms) { return static_cast<uint64_t>(ms * 1e6); }

    ScriptedPhone& add(Step step) {
        m_steps.push_back(std::move(step));
        return *this;
    }

    // Returns true once the step is finished. It is called again for a waiting step, so partial
    // progress is kept in the step itself.
    bool advance(Step& step, uint64_t now_ns) {
        switch (step.kind) {
            case Step::Expect: {
                // Nothing is compared until the full length is there: two of three expected bytes
                // stay queued, even if already wrong.
                if (m_pending.size() < step.bytes.size()) {
                    return false;
                }
                std::vector<uint8_t> got(m_pending.begin(),
                                         m_pending.begin() + static_cast<long>(step.bytes.size()));
                // As many bytes as expected are taken even when they differ, and the script goes
                // on. One extra byte on the line therefore shifts what the next Expect sees.
                m_pending.erase(m_pending.begin(),
                                m_pending.begin() + static_cast<long>(step.bytes.size()));
                if (got != step.bytes) {
                    m_mismatches.push_back(format("step %u: expected %s, got %s",
                                                  static_cast<unsigned>(m_next), hex(step.bytes),
                                                  hex(got)));
                }
                return true;
            }
            case Step::Send:
                // The line may take one byte at a time, so a Send can span many calls, with
                // step.sent marking the place. It ends when the last byte is handed over, not when
                // it has left the line.
                while (step.sent < step.bytes.size() && m_line.tx_idle()) {
                    m_line.transmit(step.bytes[step.sent++]);
                }
                return step.sent == step.bytes.size();
            case Step::Pause:
                return now_ns - step.started_ns >= step.duration_ns;
            case Step::SkipUntil:
                // With 01 02 7E 05 queued and 7E wanted, two bytes count as dropped, 7E is taken
                // uncounted, and 05 stays for the next step.
                while (!m_pending.empty()) {
                    const uint8_t b = m_pending.front();
                    m_pending.pop_front();
                    if (b == step.bytes[0]) {
                        return true;
                    }
                    ++step.dropped;
                }
                return false;
            case Step::Drain:
                // Bytes queued before the drain began go too, as do those picked up by the call
                // that ends it.
                step.dropped += m_pending.size();
                m_pending.clear();
                return now_ns - step.started_ns >= step.duration_ns;
        }
        return true;
    }

    static std::string hex(const std::vector<uint8_t>& bytes) {
        std::string s;
        for (const uint8_t b : bytes) {
            s += format("%02X ", unsigned{b});
        }
        return s;
    }

    platform::SimLineEnd& m_line;
    std::vector<Step> m_steps;
    std::size_t m_next = 0;
    std::deque<uint8_t> m_pending;
    std::vector<Received> m_received;
    std::vector<std::string> m_mismatches;
};

}  // namespace torv::test
