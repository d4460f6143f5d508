#pragma once

// The keys of a terminal, from the bytes it sends. An arrow, function or editing key arrives as
// an escape sequence (ESC [ A, ESC O P, ESC [ 1 5 ~); it is one key, as on the PC, where such a
// key gave no character but its scan code. A lone Esc is Esc: it is told from the start of a
// sequence by what follows within a short time.

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "platform/host/host.h"

namespace platform {

class TerminalKeys {
public:
    // How long after an Esc a sequence may go on; a terminal sends one at once.
    static constexpr uint64_t kSequenceWaitNs = 50'000'000;

    // A byte from the terminal, at `now_ns` (any monotonic clock).
    void feed(uint8_t byte, uint64_t now_ns);
    // The input has ended: what is held back is complete now.
    void end_of_input();
    // The next whole key by `now_ns`: a character, Esc (27), or kExtendedKey plus a scan code.
    std::optional<int> next(uint64_t now_ns);
    // Whether next(now_ns) has a key.
    [[nodiscard]] bool ready(uint64_t now_ns);

private:
    void decide(uint64_t now_ns, bool ended);
    void finish_sequence();

    std::deque<int> m_keys;           // whole keys
    std::vector<uint8_t> m_sequence;  // an escape sequence so far, from its Esc
    uint64_t m_last_byte_ns = 0;
};

}  // namespace platform
