#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/cpu.h"
#include "platform/host/host.h"
#include "platform/pc.h"
#include "platform/pic.h"
#include "platform/pit.h"

namespace platform {

class Uart16550;

// A device on the port bus (a UART model). poll() runs at every interrupt point, before
// interrupts are delivered; it returns true when it moved data.
class PortDevice {
public:
    virtual ~PortDevice() = default;
    virtual uint8_t read(uint16_t port) = 0;
    virtual void write(uint16_t port, uint8_t value) = 0;
    virtual bool poll() { return false; }
};

// The virtual PC: port bus, interrupt flag and vectors, 8259, 8253, port 61h and 70h, the BIOS
// data area, the keyboard, DOS services and the console, over one host. One machine is current at a
// time; the free functions of pc.h act on it.
class Machine {
public:
    explicit Machine(Host& host);
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    [[nodiscard]] Host& host() { return m_host; }
    [[nodiscard]] Pic& pic() { return m_pic; }
    [[nodiscard]] Pit& pit() { return m_pit; }
    [[nodiscard]] Cpu& cpu() { return m_cpu; }

    // Devices occupy `count` ports from `first`. The machine does not own them.
    void attach(uint16_t first, uint16_t count, PortDevice* device);
    void detach(PortDevice* device);

    uint8_t in(uint16_t port);
    void out(uint16_t port, uint8_t value);

    // Runs the interrupt point: devices poll their lines, the host runs, pending interrupts are
    // delivered, a waiting Ctrl-C runs its handler.
    void interrupt_point();

    bool interrupt_flag() const { return m_if; }
    void set_interrupt_flag(bool on);

    InterruptHandler vector(uint8_t number) const { return m_vectors[number]; }
    void set_vector(uint8_t number, InterruptHandler handler) { m_vectors[number] = handler; }

    uint8_t peek(uint16_t segment, uint16_t offset);
    uint32_t peek32(uint16_t segment, uint16_t offset);
    void poke(uint16_t segment, uint16_t offset, uint8_t value);
    // Sets entry `index` (0..3) of the BIOS COM base table at 0040:0000.
    void set_com_base(int index, uint16_t base);

    // Puts a 16550A at the standard ports of every COM port whose host line is there, and fills
    // the BIOS COM table with their base addresses in the order COM1..COM4, as a BIOS does; the
    // other entries are 0. Runs when the machine is made; again whenever the host's lines change.
    void install_serial_ports();
    // The UART of COM `com` (1..4), or null when that port has no line.
    [[nodiscard]] Uart16550* uart(int com);
    // Whether the serial port is the special fast card, whose fast clock (selected by MCR OUT1)
    // gives 406000 instead of 400000 baud at divisor 1 (115200 with OUT1 off).
    void set_fast_card(bool present);
    [[nodiscard]] bool fast_card() const { return m_fast_card; }

    void software_interrupt(uint8_t number, Regs& regs);

    SignalHandler set_signal(int signal, SignalHandler handler);
    LineRefusedHandler set_line_refused_handler(LineRefusedHandler handler);
    // A UART's line refused the setting: the handler hears of it at the next interrupt point.
    void line_refused(int com, uint32_t baud);
    bool break_checking() const { return m_break_checking; }

    // Input clocks of the 8253 since the machine started, and milliseconds likewise.
    uint64_t pit_clock();
    uint32_t elapsed_ms();

    bool nmi_enabled() const { return !m_nmi_masked; }

private:
    void deliver_interrupts();
    void handle_break();
    void report_line_refused();
    uint32_t bios_ticks();

    struct Mapping {
        uint16_t first;
        uint16_t count;
        PortDevice* device;
    };

    Host& m_host;
    uint64_t m_start_ns;
    Pic m_pic;
    Pit m_pit;
    Cpu m_cpu;
    std::vector<Mapping> m_devices;
    std::array<InterruptHandler, 256> m_vectors{};
    std::array<uint8_t, 256> m_bda{};  // segment 0040h
    uint32_t m_ticks_at_start = 0;
    bool m_if = true;
    uint8_t m_port61 = 0;
    bool m_nmi_masked = false;
    uint8_t m_cmos_index = 0;
    SignalHandler m_break_handler = kSignalDefault;
    bool m_break_checking = false;
    int m_delivery_depth = 0;
    bool m_in_break = false;
    bool m_break_pending = false;
    LineRefusedHandler m_refused_handler = nullptr;
    struct Refusal {
        int com;
        uint32_t baud;
    };
    std::vector<Refusal> m_refusals;  // not yet handed to the handler
    bool m_in_refusal = false;
    bool m_fast_card = false;
    std::array<std::unique_ptr<Uart16550>, 4> m_uarts;
};

// The current machine; the free functions of pc.h act on it. Installing one replaces the previous.
Machine& current_machine();
void install_machine(Machine* machine);

// Makes a machine current for a scope, restoring the previous one after.
class MachineScope {
public:
    explicit MachineScope(Machine& machine);
    ~MachineScope();
    MachineScope(const MachineScope&) = delete;
    MachineScope& operator=(const MachineScope&) = delete;

private:
    Machine* m_previous;
};

}  // namespace platform
