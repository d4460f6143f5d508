#pragma once

// Telnet (RFC 854, 855, 856, 858) as a network serial port speaks it, with the COM-PORT-OPTION
// of RFC 2217: the byte values, a decoder for the stream that arrives, the encoding of what goes
// out, and the negotiation of options. Shared by the client line and the simulated phone's
// server.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/host/serial_line.h"

namespace platform::telnet {

// Commands (RFC 854).
constexpr uint8_t kIac = 255;
constexpr uint8_t kDont = 254;
constexpr uint8_t kDo = 253;
constexpr uint8_t kWont = 252;
constexpr uint8_t kWill = 251;
constexpr uint8_t kSb = 250;
constexpr uint8_t kSe = 240;

// Options.
constexpr uint8_t kBinary = 0;           // RFC 856
constexpr uint8_t kEcho = 1;             // RFC 857
constexpr uint8_t kSuppressGoAhead = 3;  // RFC 858
constexpr uint8_t kComPortOption = 44;   // RFC 2217

// COM-PORT-OPTION commands, client to server. The server answers each with its number plus
// kServerOffset.
enum class ComPort : uint8_t {
    Signature = 0,
    SetBaudrate = 1,
    SetDatasize = 2,
    SetParity = 3,
    SetStopsize = 4,
    SetControl = 5,
    NotifyLinestate = 6,
    NotifyModemstate = 7,
    FlowcontrolSuspend = 8,
    FlowcontrolResume = 9,
    SetLinestateMask = 10,
    SetModemstateMask = 11,
    PurgeData = 12,
};
constexpr uint8_t kServerOffset = 100;
constexpr std::size_t kComPortCommands = 13;

// SET-PARITY and SET-STOPSIZE values (0 asks for the current one, for every setting).
constexpr uint8_t kParityNone = 1;
constexpr uint8_t kParityOdd = 2;
constexpr uint8_t kParityEven = 3;
constexpr uint8_t kParityMark = 4;
constexpr uint8_t kParitySpace = 5;
constexpr uint8_t kStopOne = 1;
constexpr uint8_t kStopTwo = 2;
constexpr uint8_t kStopOneAndHalf = 3;

// SET-CONTROL values.
constexpr uint8_t kControlAskFlow = 0;
constexpr uint8_t kControlNoFlow = 1;
constexpr uint8_t kControlXonXoff = 2;
constexpr uint8_t kControlHardwareFlow = 3;
constexpr uint8_t kControlAskBreak = 4;
constexpr uint8_t kControlBreakOn = 5;
constexpr uint8_t kControlBreakOff = 6;
constexpr uint8_t kControlAskDtr = 7;
constexpr uint8_t kControlDtrOn = 8;
constexpr uint8_t kControlDtrOff = 9;
constexpr uint8_t kControlAskRts = 10;
constexpr uint8_t kControlRtsOn = 11;
constexpr uint8_t kControlRtsOff = 12;
constexpr uint8_t kControlAskInboundFlow = 13;
constexpr uint8_t kControlNoInboundFlow = 14;

// NOTIFY-MODEMSTATE bits, as a 16550's MSR has them.
constexpr uint8_t kModemCd = 0x80;
constexpr uint8_t kModemRi = 0x40;
constexpr uint8_t kModemDsr = 0x20;
constexpr uint8_t kModemCts = 0x10;
constexpr uint8_t kModemDeltaCd = 0x08;
constexpr uint8_t kModemTrailingRi = 0x04;
constexpr uint8_t kModemDeltaDsr = 0x02;
constexpr uint8_t kModemDeltaCts = 0x01;

// PURGE-DATA values: the access server's receive buffer (what the serial port received and has
// not yet sent to the client), its transmit buffer, or both.
constexpr uint8_t kPurgeReceive = 1;
constexpr uint8_t kPurgeTransmit = 2;
constexpr uint8_t kPurgeBoth = 3;

// What a decoded stream holds besides data.
class Handler {
public:
    virtual ~Handler() = default;
    virtual void data(uint8_t byte) = 0;
    // DO, DONT, WILL or WONT for an option.
    virtual void negotiation(uint8_t verb, uint8_t option) = 0;
    // The bytes between IAC SB and IAC SE, the option first, IAC IAC undone.
    virtual void subnegotiation(std::span<const uint8_t> bytes) = 0;
};

// Takes a Telnet stream in pieces cut anywhere and hands data, negotiations and subnegotiations
// to a handler. Other commands (NOP, GA, DM, BRK ...) carry nothing for a serial port and are
// dropped. A subnegotiation longer than kMaxSubnegotiation is dropped whole; an IAC followed by
// anything but IAC or SE inside one ends it unfinished and counts as that command.
class Decoder {
public:
    static constexpr std::size_t kMaxSubnegotiation = 64;

    void feed(std::span<const uint8_t> bytes, Handler& handler);

private:
    enum class State : uint8_t { Data, Iac, Verb, Sub, SubIac };
    void command(uint8_t byte);

    State m_state = State::Data;
    uint8_t m_verb = 0;
    bool m_too_long = false;
    std::vector<uint8_t> m_sub;
};

// The SET-PARITY value of a parity, and the parity a value names (nothing for none).
[[nodiscard]] uint8_t parity_code(Parity parity);
[[nodiscard]] std::optional<Parity> parity_of(uint8_t code);
// SET-BAUDRATE's value: the rate in four bytes, the most significant first; and back (nothing
// for a value of another length).
[[nodiscard]] std::array<uint8_t, 4> baud_value(uint32_t baud);
[[nodiscard]] std::optional<uint32_t> baud_of(std::span<const uint8_t> value);

// Appends a data byte, doubling IAC.
void append_data(std::vector<uint8_t>& out, uint8_t byte);
void append_negotiation(std::vector<uint8_t>& out, uint8_t verb, uint8_t option);
// IAC SB COM-PORT-OPTION command value... IAC SE, with IAC doubled in the value.
void append_com_port(std::vector<uint8_t>& out, uint8_t command, std::span<const uint8_t> value);

// Which options each side may enable, and the state each has reached, after the Q method of
// RFC 1143 without the states for turning an option off: neither side here ever disables one it
// has agreed to. "Local" is this end (WILL/WONT from here), "remote" the other (DO/DONT from
// here). Answers to the other side are appended to an output buffer.
class Options {
public:
    enum class State : uint8_t { No, WantYes, Yes };

    void allow_local(uint8_t option) { m_allow_local[option] = true; }
    void allow_remote(uint8_t option) { m_allow_remote[option] = true; }
    // Asks the other side to let this end use the option (WILL), or to use it (DO).
    void request_local(uint8_t option, std::vector<uint8_t>& out);
    void request_remote(uint8_t option, std::vector<uint8_t>& out);
    // Handles DO, DONT, WILL or WONT from the other side.
    void receive(uint8_t verb, uint8_t option, std::vector<uint8_t>& out);

    [[nodiscard]] State local(uint8_t option) const { return m_local[option]; }
    [[nodiscard]] State remote(uint8_t option) const { return m_remote[option]; }

private:
    std::array<bool, 256> m_allow_local{};
    std::array<bool, 256> m_allow_remote{};
    std::array<State, 256> m_local{};
    std::array<State, 256> m_remote{};
};

}  // namespace platform::telnet
