#include "platform/host/terminal_keys.h"

#include <string_view>

namespace platform {
namespace {

constexpr uint8_t kEsc = 0x1B;
constexpr std::size_t kLongestSequence = 16;

// PC scan codes of the keys a terminal sends as sequences: ESC, the lead ('[' or 'O'), for
// ESC [ ... ~ the key's number, and the final byte.
struct Sequence {
    char lead;
    std::string_view number;
    char final_byte;
    uint8_t scan_code;
};
constexpr Sequence kSequences[] = {
    {'[', "", 'A', 0x48},   {'[', "", 'B', 0x50},   {'[', "", 'C', 0x4D},   {'[', "", 'D', 0x4B},
    {'O', "", 'A', 0x48},   {'O', "", 'B', 0x50},   {'O', "", 'C', 0x4D},   {'O', "", 'D', 0x4B},
    {'[', "", 'H', 0x47},   {'[', "", 'F', 0x4F},   {'O', "", 'H', 0x47},   {'O', "", 'F', 0x4F},
    {'[', "1", '~', 0x47},  {'[', "4", '~', 0x4F},  {'[', "7", '~', 0x47},  {'[', "8", '~', 0x4F},
    {'[', "2", '~', 0x52},  {'[', "3", '~', 0x53},  {'[', "5", '~', 0x49},  {'[', "6", '~', 0x51},
    {'O', "", 'P', 0x3B},   {'O', "", 'Q', 0x3C},   {'O', "", 'R', 0x3D},   {'O', "", 'S', 0x3E},
    {'[', "11", '~', 0x3B}, {'[', "12", '~', 0x3C}, {'[', "13", '~', 0x3D}, {'[', "14", '~', 0x3E},
    {'[', "15", '~', 0x3F}, {'[', "17", '~', 0x40}, {'[', "18", '~', 0x41}, {'[', "19", '~', 0x42},
    {'[', "20", '~', 0x43}, {'[', "21", '~', 0x44}, {'[', "23", '~', 0x85}, {'[', "24", '~', 0x86},
};

// Whether `byte` ends a control sequence begun by ESC [ (its final byte).
bool csi_final(uint8_t byte) {
    return byte >= 0x40 && byte <= 0x7E;
}

}  // namespace

void TerminalKeys::feed(uint8_t byte, uint64_t now_ns) {
    decide(now_ns, false);
    m_last_byte_ns = now_ns;
    if (m_sequence.empty()) {
        if (byte == kEsc) {
            m_sequence.push_back(byte);
        } else {
            m_keys.push_back(byte);
        }
        return;
    }
    if (m_sequence.size() == 1) {
        if (byte == '[' || byte == 'O') {
            m_sequence.push_back(byte);
            return;
        }
        // Esc, then a key of its own.
        m_sequence.clear();
        m_keys.push_back(kEsc);
        feed(byte, now_ns);
        return;
    }
    m_sequence.push_back(byte);
    // ESC O takes one more byte; ESC [ runs to its final byte (a terminal's are short).
    if (m_sequence[1] == 'O' || csi_final(byte) || m_sequence.size() >= kLongestSequence) {
        finish_sequence();
    }
}

void TerminalKeys::end_of_input() {
    decide(0, true);
}

void TerminalKeys::decide(uint64_t now_ns, bool ended) {
    if (m_sequence.empty() || (!ended && now_ns - m_last_byte_ns < kSequenceWaitNs)) {
        return;
    }
    if (m_sequence.size() == 1) {
        m_keys.push_back(kEsc);  // nothing followed: the Esc key
        m_sequence.clear();
    } else {
        finish_sequence();  // cut short: still one key
    }
}

void TerminalKeys::finish_sequence() {
    const std::string_view body(reinterpret_cast<const char*>(m_sequence.data()) + 1,
                                m_sequence.size() - 1);
    int key = kExtendedKey;
    if (body.size() >= 2) {
        // A key held with Shift, Alt or Ctrl carries a modifier parameter (ESC [ 1 ; 5 C,
        // ESC [ 1 5 ; 2 ~): it is named as the key itself.
        const char last = body.back();
        std::string_view number;
        if (body[0] == '[' && last == '~') {
            const std::string_view parameters = body.substr(1, body.size() - 2);
            number = parameters.substr(0, parameters.find(';'));
        }
        for (const Sequence& s : kSequences) {
            if (s.lead == body[0] && s.final_byte == last && s.number == number &&
                (s.lead == '[' || body.size() == 2)) {
                key = kExtendedKey + s.scan_code;
                break;
            }
        }
    }
    m_keys.push_back(key);
    m_sequence.clear();
}

std::optional<int> TerminalKeys::next(uint64_t now_ns) {
    decide(now_ns, false);
    if (m_keys.empty()) {
        return std::nullopt;
    }
    const int key = m_keys.front();
    m_keys.pop_front();
    return key;
}

bool TerminalKeys::ready(uint64_t now_ns) {
    decide(now_ns, false);
    return !m_keys.empty();
}

}  // namespace platform
