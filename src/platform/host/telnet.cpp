/*
 * Splits an incoming Telnet stream into data, negotiations and subnegotiations, encodes the
 * outgoing side, and keeps the state of each option. Decoder holds its place between feed() calls,
 * so a command may be cut at any byte; command() picks the state that follows an IAC. The decoder
 * answers nothing itself: a handler gets the verb and option, the same pair that
 * Options::receive() takes to update its tables and append a reply. Nothing here sends; encoders
 * and Options only extend the caller's buffer.
 */
#include "platform/host/telnet.h"

namespace platform::telnet {

void Decoder::feed(std::span<const uint8_t> bytes, Handler& handler) {
    for (const uint8_t byte : bytes) {
        switch (m_state) {
            case State::Data:
                if (byte == kIac) {
                    m_state = State::Iac;
                } else {
                    handler.data(byte);
                }
                break;
            case State::Iac:
                // Set before command() runs, because command() may move on to Verb or Sub; done
                // afterwards, it would undo that choice.
                m_state = State::Data;
                if (byte == kIac) {
                    handler.data(byte);
                } else {
                    command(byte);
                }
                break;
            case State::Verb:
                m_state = State::Data;
                // The option byte is taken as it is, so even 255 counts as an option here and not
                // as an IAC.
                handler.negotiation(m_verb, byte);
                break;
            case State::Sub:
                if (byte == kIac) {
                    m_state = State::SubIac;
                } else if (m_sub.size() < kMaxSubnegotiation) {
                    m_sub.push_back(byte);
                } else {
                    m_too_long = true;
                }
                break;
            case State::SubIac:
                if (byte == kIac) {
                    m_state = State::Sub;
                    if (m_sub.size() < kMaxSubnegotiation) {
                        m_sub.push_back(byte);
                    } else {
                        m_too_long = true;
                    }
                } else if (byte == kSe) {
                    m_state = State::Data;
                    // An empty subnegotiation is dropped too, so the handler can count on at least
                    // the option byte. The span points into m_sub, which is cleared right after,
                    // so a handler must copy what it wants to keep.
                    if (!m_too_long && !m_sub.empty()) {
                        handler.subnegotiation(m_sub);
                    }
                    m_sub.clear();
                } else {
                    // A subnegotiation that never ends: the sender moved on to a command.
                    m_sub.clear();
                    m_state = State::Data;
                    command(byte);
                }
                break;
        }
    }
}

void Decoder::command(uint8_t byte) {
    switch (byte) {
        case kDo:
        case kDont:
        case kWill:
        case kWont:
            m_verb = byte;
            m_state = State::Verb;
            break;
        case kSb:
            m_sub.clear();
            // The flag is cleared only here, so one left by an oversized or broken-off
            // subnegotiation cannot spoil the next.
            m_too_long = false;
            m_state = State::Sub;
            break;
        default:
            break;  // NOP, GA, DM, BRK, AYT ...: nothing for a serial port
    }
}

uint8_t parity_code(Parity parity) {
    switch (parity) {
        case Parity::Odd:
            return kParityOdd;
        case Parity::Even:
            return kParityEven;
        case Parity::Mark:
            return kParityMark;
        case Parity::Space:
            return kParitySpace;
        case Parity::None:
            break;
    }
    return kParityNone;
}

// Code 0, the request for the current setting, gives nothing, just as an unknown code does; a
// caller that answers requests must check for 0 itself.
std::optional<Parity> parity_of(uint8_t code) {
    switch (code) {
        case kParityNone:
            return Parity::None;
        case kParityOdd:
            return Parity::Odd;
        case kParityEven:
            return Parity::Even;
        case kParityMark:
            return Parity::Mark;
        case kParitySpace:
            return Parity::Space;
        default:
            return std::nullopt;
    }
}

// 115200 is 0x0001C200 and becomes 00 01 C2 00.
std::array<uint8_t, 4> baud_value(uint32_t baud) {
    return {static_cast<uint8_t>(baud >> 24), static_cast<uint8_t>(baud >> 16),
            static_cast<uint8_t>(baud >> 8), static_cast<uint8_t>(baud)};
}

std::optional<uint32_t> baud_of(std::span<const uint8_t> value) {
    if (value.size() != 4) {
        return std::nullopt;
    }
    // Each byte is widened before its shift, so a first byte of 0x80 or more does not run into the
    // sign bit of an int. Four zero bytes give a rate of 0, not an empty result.
    return (uint32_t{value[0]} << 24) | (uint32_t{value[1]} << 16) | (uint32_t{value[2]} << 8) |
           uint32_t{value[3]};
}

void append_data(std::vector<uint8_t>& out, uint8_t byte) {
    out.push_back(byte);
    if (byte == kIac) {
        out.push_back(kIac);
    }
}

void append_negotiation(std::vector<uint8_t>& out, uint8_t verb, uint8_t option) {
    out.insert(out.end(), {kIac, verb, option});
}

// Only the command and value need doubling, as the option is never 255. Command 1 with baud 255
// goes out as FF FA 2C 01 00 00 00 FF FF FF F0.
void append_com_port(std::vector<uint8_t>& out, uint8_t command, std::span<const uint8_t> value) {
    out.insert(out.end(), {kIac, kSb, kComPortOption});
    append_data(out, command);
    for (const uint8_t byte : value) {
        append_data(out, byte);
    }
    out.insert(out.end(), {kIac, kSe});
}

// Sends only from No, so a repeated request adds nothing. The option must also be allowed through
// allow_local(), or receive() meets the answering DO with WONT.
void Options::request_local(uint8_t option, std::vector<uint8_t>& out) {
    if (m_local[option] == State::No) {
        m_local[option] = State::WantYes;
        append_negotiation(out, kWill, option);
    }
}

void Options::request_remote(uint8_t option, std::vector<uint8_t>& out) {
    if (m_remote[option] == State::No) {
        m_remote[option] = State::WantYes;
        append_negotiation(out, kDo, option);
    }
}

void Options::receive(uint8_t verb, uint8_t option, std::vector<uint8_t>& out) {
    switch (verb) {
        case kDo:
            if (!m_allow_local[option]) {
                append_negotiation(out, kWont, option);  // refused; the state stays No
            } else if (m_local[option] == State::No) {
                m_local[option] = State::Yes;
                append_negotiation(out, kWill, option);
            } else {
                m_local[option] = State::Yes;  // the answer to our WILL, or a repeat
            }
            break;
        case kDont:
            if (m_local[option] == State::Yes) {
                append_negotiation(out, kWont, option);
            }
            m_local[option] = State::No;  // a WantYes is refused without an answer
            break;
        // The mirror of DO and DONT: the other end's offers change m_remote and are answered with
        // DO or DONT.
        case kWill:
            if (!m_allow_remote[option]) {
                append_negotiation(out, kDont, option);
            } else if (m_remote[option] == State::No) {
                m_remote[option] = State::Yes;
                append_negotiation(out, kDo, option);
            } else {
                m_remote[option] = State::Yes;
            }
            break;
        case kWont:
            if (m_remote[option] == State::Yes) {
                append_negotiation(out, kDont, option);
            }
            m_remote[option] = State::No;
            break;
        default:
            break;
    }
}

}  // namespace platform::telnet
