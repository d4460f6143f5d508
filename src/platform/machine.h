#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/cpu.h"
#include "platform/host/host.h"
#include "platform/pc.h"
#include "platform/pic.h"
#include "platform/pit.h"

namespace platform {

class Uart16550;

// What a device found at an interrupt point: nothing, its own work under way (a byte on its way
// out), or work for the PC (data moved, an interrupt requested).
enum class Activity : uint8_t { Idle, InFlight, Work };

// A device on the port bus (a UART model). poll() runs at every interrupt point, before
// interrupts are delivered; `before_access` when the point comes before an access to one of the
// device's own ports.
class PortDevice {
public:
    virtual ~PortDevice() = default;
    virtual uint8_t read(uint16_t port) = 0;
    virtual void write(uint16_t port, uint8_t value) = 0;
    virtual Activity poll(bool before_access) {
        (void)before_access;
        return Activity::Idle;
    }
    // For a host that waits while the PC only polls: the host time at which the device next
    // changes by itself what the PC sees (nothing when it waits only for the PC or its line), and
    // a descriptor that becomes readable when its line brings something it takes now (-1: none).
    [[nodiscard]] virtual std::optional<uint64_t> next_event_ns() { return std::nullopt; }
    [[nodiscard]] virtual int wait_descriptor() { return -1; }
};

// The virtual PC: port bus, interrupt flag and vectors, 8259, 8253, port 61h and 70h, the BIOS
// data area, the keyboard, DOS services and the console, over one host. One machine is current at a
// time; the free functions of pc.h act on it.
class Machine : private DeviceWaits {
public:
    explicit Machine(Host& host);
    virtual ~Machine();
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

    // Runs the interrupt point: devices poll their lines, the host runs (and waits, when the
    // point found nothing to do), pending interrupts are delivered, a waiting Ctrl-C runs its
    // handler. `accessed` is the device whose port the access that follows is for.
    void interrupt_point(const PortDevice* accessed = nullptr);

    // The program's waits (WaitHint): the innermost deadline is in force, except while an
    // interrupt routine or the Ctrl-C handler runs.
    void push_wait(Deadline deadline);
    void pop_wait();
    [[nodiscard]] Deadline timer_deadline(uint32_t counts) const;
    [[nodiscard]] Deadline clock_deadline(uint32_t ms) const;
    [[nodiscard]] Deadline tick_deadline(uint32_t ticks);
    // The program polls the keyboard (until the next point that finds work).
    void note_keyboard_poll() { m_keyboard_polled = true; }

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
    // The program starts or stops using the serial port at `base` (its UART driver opens it, the
    // serial library installs it): the host opens its device at the first start and closes it
    // after the last stop. A device that cannot be opened is said on the error stream, and the
    // port-unavailable handler hears of it at the next interrupt point.
    bool open_serial_port(uint16_t base);
    void close_serial_port(uint16_t base);
    PortUnavailableHandler set_port_unavailable_handler(PortUnavailableHandler handler);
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
    PortDevice* device_at(uint16_t port);
    Activity poll_devices(const PortDevice* accessed);
    // What the PC waits for at a point that found nothing to do.
    void describe_wait(PointState& point);
    std::optional<uint64_t> next_device_event_ns() override;
    std::array<int, 4> wait_descriptors() override;
    // The host time of an input clock of the 8253 (the first nanosecond it has come).
    [[nodiscard]] uint64_t clock_ns(uint64_t clock) const;
    void deliver_interrupts();
    void handle_break();
    void handle_termination();
    void report_line_refused();
    void report_port_unavailable();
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
    // The ending signals' handlers (SIGHUP, SIGQUIT, SIGTERM), the signal waiting for its
    // handler, and whether one runs.
    std::array<SignalHandler, 3> m_end_handlers{kSignalDefault, kSignalDefault, kSignalDefault};
    int m_termination = 0;
    bool m_in_termination = false;
    LineRefusedHandler m_refused_handler = nullptr;
    struct Refusal {
        int com;
        uint32_t baud;
    };
    std::vector<Refusal> m_refusals;  // not yet handed to the handler
    PortUnavailableHandler m_unavailable_handler = nullptr;
    std::vector<int> m_unavailable;  // COM numbers not yet handed to the handler
    bool m_in_refusal = false;
    bool m_fast_card = false;
    std::vector<Deadline> m_waits;
    // The waits below this one belong to the flow that an interrupt routine, the Ctrl-C handler
    // or the handler of a request to end interrupted: they do not bind it, its own waits do.
    std::size_t m_waits_floor = 0;
    struct WaitsApart {
        Machine& m;
        std::size_t floor;
        explicit WaitsApart(Machine& machine)
            : m(machine), floor(std::exchange(machine.m_waits_floor, machine.m_waits.size())) {}
        ~WaitsApart() { m.m_waits_floor = floor; }
        WaitsApart(const WaitsApart&) = delete;
        WaitsApart& operator=(const WaitsApart&) = delete;
    };
    bool m_keyboard_polled = false;
    bool m_wrote_device = false;
    // The host waited at the last point: the program looks before the host may wait again.
    bool m_woken = false;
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
