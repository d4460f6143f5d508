#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "platform/host/host.h"
#include "platform/host/serial_line.h"
#include "platform/host/sim_peer.h"

namespace platform {

// Where an end's CTS input comes from.
enum class CtsSource : uint8_t {
    Off,      // not connected: CTS stays low
    OwnRts,   // looped back from the end's own RTS (a trace cable)
    PeerRts,  // from the other end's RTS (a null-modem cable)
};

// How the two ends of a simulated cable are wired. DSR and DCD of each end follow the other end's
// DTR; RI is never driven.
struct Wiring {
    CtsSource a_cts = CtsSource::PeerRts;
    CtsSource b_cts = CtsSource::PeerRts;
    bool modem_lines = true;  // false: like a pty, no modem lines at all

    static Wiring null_modem() { return {}; }
    // End A (the PC) sees its own RTS on CTS.
    static Wiring trace_cable() { return {CtsSource::OwnRts, CtsSource::Off, true}; }
    // End A's CTS does not follow RTS: the boot box sits between PC and phone.
    static Wiring boot_box() { return {CtsSource::Off, CtsSource::Off, true}; }
};

// Faults on one direction of the line, drawn from a seeded generator so that a run repeats.
// Noise strikes the frame on the wire: one of its bits (start, data, parity or stop bit, each as
// likely) is flipped before the receiver samples it, so that the receiver finds what a real UART
// finds (see SimLinePair::decode).
struct LineNoise {
    double change_probability = 0;  // a frame has one of its bits flipped on the wire
    double loss_probability = 0;    // a byte never arrives
    uint32_t seed = 1;
};

class SimLinePair;

// One end of a simulated cable. Bytes take their line time at the sender's rate and framing and
// are sampled by the receiver at its own, bit by bit: a byte sent at another rate or framing than
// the receiver uses arrives garbled (or as several bytes, or with parity and framing errors), as
// on a real line.
class SimLineEnd final : public SerialLine {
public:
    bool configure(const LineConfig& config) override;
    [[nodiscard]] LineConfig config() const override { return m_config; }
    void transmit(uint8_t byte) override;
    [[nodiscard]] bool tx_idle() override;
    [[nodiscard]] std::optional<uint64_t> tx_wait_ns() override;
    std::optional<uint8_t> receive() override;
    void set_dtr(bool on) override { m_dtr = on; }
    void set_rts(bool on) override { m_rts = on; }
    [[nodiscard]] ModemInputs modem_inputs() override;
    [[nodiscard]] bool has_modem_lines() const override;
    [[nodiscard]] std::string name() const override { return m_name; }

    // The next received byte with its error flags.
    std::optional<ReceivedByte> receive_frame() override;
    // Bytes that have arrived and wait to be read.
    [[nodiscard]] std::size_t pending();
    // Virtual time at which the transmitter is free again.
    [[nodiscard]] uint64_t tx_free_at() const { return m_tx_free_at; }
    // The next virtual time after `now_ns` at which the cable changes by itself: a byte arrives
    // at either end, or either end's transmitter becomes free; SimPeer::kNoEvent when none will.
    [[nodiscard]] uint64_t next_change_ns(uint64_t now_ns) const;
    [[nodiscard]] bool dtr() const { return m_dtr; }
    [[nodiscard]] bool rts() const { return m_rts; }
    void set_noise(const LineNoise& noise);
    // Sends a byte whose frame has this bit flipped on the wire (0 the start bit).
    void transmit_struck(uint8_t byte, unsigned bit);

private:
    friend class SimLinePair;
    SimLineEnd(SimLinePair& pair, std::string name) : m_pair(pair), m_name(std::move(name)) {}
    [[nodiscard]] uint64_t own_next_change_ns(uint64_t now_ns) const;
    void send_frame(uint8_t byte, std::optional<unsigned> flipped);

    struct Arrival {
        uint64_t at_ns;
        ReceivedByte byte;
    };

    SimLinePair& m_pair;
    std::string m_name;
    LineConfig m_config{};
    bool m_dtr = false;
    bool m_rts = false;
    uint64_t m_tx_free_at = 0;
    std::deque<Arrival> m_inbox;  // bytes on their way to this end
    LineNoise m_noise{};
    std::optional<std::mt19937> m_rng;  // drawn from only once noise is set
};

// A cable between two simulated ends, in the virtual time of a host. End A is the PC's side by
// convention, end B the phone's.
class SimLinePair {
public:
    explicit SimLinePair(Host& clock, Wiring wiring = Wiring::null_modem());
    SimLinePair(const SimLinePair&) = delete;
    SimLinePair& operator=(const SimLinePair&) = delete;

    [[nodiscard]] SimLineEnd& a() { return *m_a; }
    [[nodiscard]] SimLineEnd& b() { return *m_b; }
    [[nodiscard]] const Wiring& wiring() const { return m_wiring; }
    void set_wiring(const Wiring& wiring) { m_wiring = wiring; }
    [[nodiscard]] uint64_t now() { return m_clock.now_ns(); }

    // How a byte sent with `sender` framing at `sent` is read by a receiver with `receiver`
    // framing: one byte when both agree, otherwise what the receiver's sampling makes of the
    // waveform. Each result carries its offset from the start bit, in nanoseconds.
    //
    // `flipped_bit` (0 the start bit, then the data bits, the parity bit and the stop bits) is a
    // bit that noise inverted on the wire. A hit data bit is a changed byte, which a receiver
    // with parity sees as a parity error; a hit parity bit is a parity error on a good byte; a
    // hit (first) stop bit is a framing error. A hit start bit leaves the line idle where the
    // frame began: the receiver starts at the frame's first low data bit and reads a byte
    // shifted by that many bits (the line after the frame read as idle), often with a parity or
    // framing error; a frame with no low bit after its start bit is not seen at all. After a
    // framing error the receiver waits for the line to go high before it looks for a start bit.
    struct Decoded {
        uint64_t offset_ns;
        ReceivedByte byte;
    };
    // A receiver makes at most this many bytes of one sent frame.
    static constexpr std::size_t kMostDecoded = 4;
    // What one frame decodes to, held in place: a byte crosses the cable without allocating.
    class Decodings {
    public:
        void push_back(const Decoded& d) { m_items[m_count++] = d; }
        [[nodiscard]] std::size_t size() const { return m_count; }
        [[nodiscard]] const Decoded& operator[](std::size_t i) const { return m_items[i]; }
        [[nodiscard]] const Decoded* begin() const { return m_items.data(); }
        [[nodiscard]] const Decoded* end() const { return m_items.data() + m_count; }

    private:
        std::array<Decoded, kMostDecoded> m_items{};
        std::size_t m_count = 0;
    };
    static Decodings decode(uint8_t sent, const LineConfig& sender, const LineConfig& receiver,
                            std::optional<unsigned> flipped_bit = std::nullopt);

private:
    friend class SimLineEnd;
    SimLineEnd& peer_of(const SimLineEnd& end) { return &end == m_a.get() ? *m_b : *m_a; }
    CtsSource cts_of(const SimLineEnd& end) const {
        return &end == m_a.get() ? m_wiring.a_cts : m_wiring.b_cts;
    }

    Host& m_clock;
    Wiring m_wiring;
    std::unique_ptr<SimLineEnd> m_a;
    std::unique_ptr<SimLineEnd> m_b;
};

}  // namespace platform
