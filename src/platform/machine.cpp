#include "platform/machine.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <utility>

#include "platform/uart16550.h"
#include "platform/uart_registers.h"

namespace platform {
namespace {

// Sets a flag for the scope it lives in.
struct FlagScope {
    bool& flag;
    explicit FlagScope(bool& f) : flag(f) { flag = true; }
    ~FlagScope() { flag = false; }
    FlagScope(const FlagScope&) = delete;
    FlagScope& operator=(const FlagScope&) = delete;
};

Machine* g_machine = nullptr;
ExitObserver g_exit_observer = nullptr;

constexpr uint16_t kTickOffset = 0x6C;
constexpr uint16_t kMidnightOffset = 0x70;
// BIOS ticks in a day: 1573040 (18.2065 Hz x 86400 s).
constexpr uint32_t kTicksPerDay = 0x1800B0;
constexpr uint16_t kPort61 = 0x61;
constexpr uint16_t kCmosIndex = 0x70;
constexpr uint16_t kCmosData = 0x71;
constexpr uint8_t kPort61Gate2 = 0x01;
constexpr uint8_t kPort61Out2 = 0x20;

// The largest allocation DOS can refuse and report: FFFFh paragraphs.
constexpr uint16_t kDosErrorInsufficientMemory = 8;
constexpr uint16_t kDosErrorInvalidFunction = 1;
constexpr uint16_t kDosErrorInvalidHandle = 6;
// Device information words of IOCTL 4400h: bit 7 a character device, bits 0 and 1 console input
// and output; a file has bit 7 clear and its drive number (2 for C) below.
constexpr uint16_t kDeviceInfoConsole = 0x80D3;
constexpr uint16_t kDeviceInfoFileOnC = 0x0002;

uint32_t ticks_since_midnight(const LocalTime& t) {
    const uint64_t seconds = uint64_t(t.hour) * 3600 + uint64_t(t.minute) * 60 + uint64_t(t.second);
    return static_cast<uint32_t>(seconds * Pit::kInputHz / 65536 % kTicksPerDay);
}

}  // namespace

Machine::Machine(Host& host) : m_host(host), m_start_ns(host.now_ns()) {
    m_ticks_at_start = ticks_since_midnight(host.local_time());
    install_serial_ports();
}

Machine::~Machine() {
    for (auto& uart : m_uarts) {
        if (uart) {
            detach(uart.get());
        }
    }
    if (g_machine == this) {
        g_machine = nullptr;
    }
}

void Machine::attach(uint16_t first, uint16_t count, PortDevice* device) {
    m_devices.push_back({first, count, device});
}

void Machine::detach(PortDevice* device) {
    std::erase_if(m_devices, [device](const Mapping& m) { return m.device == device; });
}

uint64_t Machine::pit_clock() {
    const uint64_t ns = m_host.now_ns() - m_start_ns;
    // ns * kInputHz / 10^9 in 64 bits: whole seconds and the rest apart.
    return ns / 1'000'000'000u * Pit::kInputHz +
           ns % 1'000'000'000u * Pit::kInputHz / 1'000'000'000u;
}

uint32_t Machine::elapsed_ms() {
    return static_cast<uint32_t>((m_host.now_ns() - m_start_ns) / 1'000'000u);
}

uint32_t Machine::bios_ticks() {
    const uint64_t ticks = m_ticks_at_start + pit_clock() / 65536;
    if (ticks >= kTicksPerDay) {
        m_bda[kMidnightOffset] = 1;
    }
    return static_cast<uint32_t>(ticks % kTicksPerDay);
}

PortDevice* Machine::device_at(uint16_t port) {
    for (const Mapping& m : m_devices) {
        if (port >= m.first && port < m.first + m.count) {
            return m.device;
        }
    }
    return nullptr;
}

Activity Machine::poll_devices(const PortDevice* accessed) {
    Activity most = Activity::Idle;
    for (const Mapping& m : m_devices) {
        most = std::max(most, m.device->poll(m.device == accessed));
    }
    return most;
}

uint64_t Machine::clock_ns(uint64_t clock) const {
    if (clock == Pit::kNever) {
        return ~uint64_t{0};
    }
    // The first nanosecond at which pit_clock() shows `clock`: ceil(clock * 10^9 / kInputHz), in
    // 64 bits with whole seconds of clocks and the rest apart.
    const uint64_t ns =
        clock / Pit::kInputHz * 1'000'000'000u +
        (clock % Pit::kInputHz * 1'000'000'000u + Pit::kInputHz - 1) / Pit::kInputHz;
    return m_start_ns + ns;
}

void Machine::describe_wait(PointState& point) {
    if (m_waits.size() > m_waits_floor) {
        const Deadline& d = m_waits.back();
        point.modem_lines = d.modem_lines;
        if (d.kind == Deadline::Kind::Clock) {
            point.deadline_ns = d.at;
        } else {
            const uint64_t clock = pit_clock();
            point.deadline_ns = clock_ns(std::min(d.at, m_pit.channel0_next_look(clock)));
        }
    }
    point.keyboard = m_keyboard_polled;
    point.devices = this;
}

std::optional<uint64_t> Machine::next_device_event_ns() {
    std::optional<uint64_t> next;
    for (const Mapping& m : m_devices) {
        if (const auto at = m.device->next_event_ns()) {
            next = std::min(next.value_or(*at), *at);
        }
    }
    return next;
}

std::array<int, 4> Machine::wait_descriptors() {
    std::array<int, 4> fds{-1, -1, -1, -1};
    std::size_t count = 0;
    for (const Mapping& m : m_devices) {
        const int fd = m.device->wait_descriptor();
        if (fd >= 0 && count < fds.size()) {
            fds[count++] = fd;
        }
    }
    return fds;
}

void Machine::push_wait(Deadline deadline) {
    m_waits.push_back(deadline);
    m_keyboard_polled = false;
}

void Machine::pop_wait() {
    if (!m_waits.empty()) {
        m_waits.pop_back();
    }
    m_keyboard_polled = false;
}

Deadline Machine::timer_deadline(uint32_t counts) const {
    return {Deadline::Kind::Timer, m_pit.channel0_after(counts)};
}

Deadline Machine::clock_deadline(uint32_t ms) const {
    return {Deadline::Kind::Clock, m_start_ns + uint64_t{ms} * 1'000'000u};
}

Deadline Machine::tick_deadline(uint32_t ticks) {
    // A tick every 65536 input clocks of the 8253, counted from the machine's start.
    const uint64_t tick = pit_clock() / 65536 + ticks;
    return {Deadline::Kind::Clock, clock_ns(tick * 65536)};
}

void Machine::interrupt_point(const PortDevice* accessed) {
    PointState point;
    const Activity activity = poll_devices(accessed);
    // An interrupt routine at work is work, whatever its accesses find.
    // So is the first point after the host waited: what ended the wait (a transmitter that has
    // emptied, a modem line) may be something the program sees only at its next look, which
    // this point may come before.
    point.busy = activity == Activity::Work || (m_if && m_pic.pending() >= 0) ||
                 m_delivery_depth > 0 || std::exchange(m_woken, false);
    point.in_flight = activity == Activity::InFlight;
    if (point.busy) {
        m_keyboard_polled = false;
    } else {
        describe_wait(point);
    }
    point.after_write = std::exchange(m_wrote_device, false);
    if (m_host.interrupt_point(point)) {
        (void)poll_devices(accessed);  // what woke the host goes in before the PC runs on
        m_woken = true;
    }
    deliver_interrupts();
    if (m_host.take_break()) {
        m_break_pending = true;
    }
    // An ignored Ctrl-C is dropped, also while the handler runs; a handled one waits until the
    // handler has returned and no interrupt routine is running.
    if (m_break_pending && m_break_handler == kSignalIgnore) {
        m_break_pending = false;
    } else if (m_break_pending && m_delivery_depth == 0 && !m_in_break) {
        m_break_pending = false;
        handle_break();
    }
    if (const int signal = m_host.take_termination(); signal != 0) {
        m_termination = signal;
    }
    if (m_termination != 0 && m_delivery_depth == 0 && !m_in_termination) {
        handle_termination();
    }
    if (!m_refusals.empty() && m_refused_handler != nullptr && m_delivery_depth == 0 &&
        !m_in_refusal) {
        report_line_refused();
    }
    if (!m_unavailable.empty() && m_unavailable_handler != nullptr && m_delivery_depth == 0 &&
        !m_in_refusal) {
        report_port_unavailable();
    }
}

bool Machine::open_serial_port(uint16_t base) {
    for (auto& uart : m_uarts) {
        if (!uart || uart->base() != base) {
            continue;
        }
        std::string why;
        const SerialLine::Acquired acquired = uart->line().acquire(why);
        if (acquired == SerialLine::Acquired::Opened) {
            uart->line_opened();
        }
        if (acquired != SerialLine::Acquired::Failed) {
            return true;
        }
        m_host.write(Stream::Err, "torv: COM" + std::to_string(uart->com()) + ": " + why + "\n");
        m_unavailable.push_back(uart->com());
        return false;
    }
    return true;  // no UART there: nothing to hold
}

void Machine::close_serial_port(uint16_t base) {
    for (auto& uart : m_uarts) {
        if (uart && uart->base() == base) {
            uart->line().release();
        }
    }
}

PortUnavailableHandler Machine::set_port_unavailable_handler(PortUnavailableHandler handler) {
    const PortUnavailableHandler previous = m_unavailable_handler;
    m_unavailable_handler = handler;
    return previous;
}

void Machine::report_port_unavailable() {
    const int com = m_unavailable.front();
    m_unavailable.erase(m_unavailable.begin());
    const FlagScope in_refusal(m_in_refusal);
    m_unavailable_handler(com);
}

LineRefusedHandler Machine::set_line_refused_handler(LineRefusedHandler handler) {
    const LineRefusedHandler previous = m_refused_handler;
    m_refused_handler = handler;
    return previous;
}

void Machine::line_refused(int com, uint32_t baud) {
    m_refusals.push_back({com, baud});
}

void Machine::report_line_refused() {
    const Refusal refusal = m_refusals.front();
    m_refusals.erase(m_refusals.begin());
    // The handler may itself program a UART (closing the port); that reaches it at a later point.
    const FlagScope in_refusal(m_in_refusal);
    m_refused_handler(refusal.com, refusal.baud);
}

void Machine::deliver_interrupts() {
    while (m_if) {
        const int irq = m_pic.pending();
        if (irq < 0) {
            return;
        }
        const uint8_t vector = m_pic.acknowledge(irq);
        const InterruptHandler handler = m_vectors[vector];
        // An interrupt gate clears IF; the return restores it. A routine may also end the run
        // (the process exit unwinds in tests), so the state is put back either way.
        struct Delivery {
            Machine& m;
            WaitsApart apart;
            explicit Delivery(Machine& machine) : m(machine), apart(machine) {
                ++m.m_delivery_depth;
                m.m_if = false;
            }
            ~Delivery() {
                m.m_if = true;
                --m.m_delivery_depth;
            }
        } delivery(*this);
        if (handler != nullptr) {
            handler();
        } else {
            m_pic.write(Pic::kCommandPort, Pic::kNonSpecificEoi);  // the BIOS's default routine
        }
    }
}

void Machine::handle_break() {
    const SignalHandler handler = m_break_handler;
    if (handler == kSignalDefault) {
        // DOS ends a program that has not taken Ctrl-C over.
        console_write(Stream::Out, "^C\n");
        exit_process(130);
    }
    struct InBreak {
        Machine& m;
        WaitsApart apart;
        explicit InBreak(Machine& machine) : m(machine), apart(machine) { m.m_in_break = true; }
        ~InBreak() { m.m_in_break = false; }
    } in_break(*this);
    handler(kSigInt);
}

namespace {

// The slot of an ending signal's handler, or -1.
int end_slot(int signal) {
    switch (signal) {
        case kSigHup:
            return 0;
        case kSigQuit:
            return 1;
        case kSigTerm:
            return 2;
        default:
            return -1;
    }
}

}  // namespace

void Machine::handle_termination() {
    const int signal = std::exchange(m_termination, 0);
    const int slot = end_slot(signal);
    if (slot < 0) {
        return;
    }
    const SignalHandler handler = m_end_handlers[static_cast<std::size_t>(slot)];
    if (handler == kSignalIgnore) {
        return;
    }
    if (handler == kSignalDefault) {
        exit_process(128 + signal);
    }
    struct Leave {
        Machine& m;
        WaitsApart apart;
        ~Leave() { m.m_in_termination = false; }
    } leave{*this, WaitsApart(*this)};
    m_in_termination = true;
    handler(signal);
}

void Machine::set_interrupt_flag(bool on) {
    m_if = on;
}

uint8_t Machine::in(uint16_t port) {
    PortDevice* const device = device_at(port);
    interrupt_point(device);
    if (port == Pic::kCommandPort || port == Pic::kDataPort) {
        return m_pic.read(port);
    }
    if (port >= Pit::kChannel0 && port <= Pit::kControl) {
        return m_pit.read(port, pit_clock());
    }
    if (port == kPort61) {
        uint8_t value = static_cast<uint8_t>(m_port61 & 0x0F);
        if (m_pit.out2(pit_clock())) {
            value |= kPort61Out2;
        }
        return value;
    }
    if (port == kCmosData) {
        return 0;
    }
    if (device != nullptr) {
        return device->read(port);
    }
    return 0xFF;  // nothing decodes the port: the bus floats high
}

void Machine::out(uint16_t port, uint8_t value) {
    PortDevice* const device = device_at(port);
    interrupt_point(device);
    if (port == Pic::kCommandPort || port == Pic::kDataPort) {
        m_pic.write(port, value);
        deliver_interrupts();  // an end of interrupt or an unmask may release a request
        return;
    }
    if (port >= Pit::kChannel0 && port <= Pit::kControl) {
        m_pit.write(port, value, pit_clock());
        return;
    }
    if (port == kPort61) {
        m_port61 = value;
        m_pit.set_gate2((value & kPort61Gate2) != 0, pit_clock());
        return;
    }
    if (port == kCmosIndex) {
        m_nmi_masked = (value & 0x80) != 0;
        m_cmos_index = static_cast<uint8_t>(value & 0x7F);
        return;
    }
    if (device != nullptr) {
        device->write(port, value);
        m_wrote_device = true;
    }
}

uint8_t Machine::peek(uint16_t segment, uint16_t offset) {
    interrupt_point();
    const uint32_t linear = uint32_t{segment} * 16 + offset;
    if (linear < 0x400 || linear >= 0x500) {
        return 0;  // only the BIOS data area is modelled
    }
    const uint16_t bda = static_cast<uint16_t>(linear - 0x400);
    if (bda >= kTickOffset && bda < kTickOffset + 4) {
        const uint32_t ticks = bios_ticks();
        return static_cast<uint8_t>(ticks >> (8 * (bda - kTickOffset)));
    }
    return m_bda[bda];
}

uint32_t Machine::peek32(uint16_t segment, uint16_t offset) {
    interrupt_point();
    if (uint32_t{segment} * 16 + offset == 0x400u + kTickOffset) {
        return bios_ticks();  // one reading, so that no carry between the words is seen half-done
    }
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = value << 8 | peek(segment, static_cast<uint16_t>(offset + i));
    }
    return value;
}

void Machine::poke(uint16_t segment, uint16_t offset, uint8_t value) {
    interrupt_point();
    const uint32_t linear = uint32_t{segment} * 16 + offset;
    if (linear >= 0x400 && linear < 0x500) {
        m_bda[linear - 0x400] = value;
    }
}

void Machine::set_com_base(int index, uint16_t base) {
    m_bda[static_cast<std::size_t>(index) * 2] = static_cast<uint8_t>(base);
    m_bda[static_cast<std::size_t>(index) * 2 + 1] = static_cast<uint8_t>(base >> 8);
}

void Machine::install_serial_ports() {
    for (auto& uart : m_uarts) {
        if (uart) {
            detach(uart.get());
            uart.reset();
        }
    }
    int entry = 0;
    for (int com = 1; com <= 4; ++com) {
        SerialLine* line = m_host.serial_line(com);
        if (line == nullptr) {
            continue;
        }
        auto uart = std::make_unique<Uart16550>(*this, com, *line);
        attach(uart->base(), uart::kRegisterCount, uart.get());
        set_com_base(entry++, uart->base());
        m_uarts[static_cast<std::size_t>(com - 1)] = std::move(uart);
    }
    for (; entry < 4; ++entry) {
        set_com_base(entry, 0);
    }
}

Uart16550* Machine::uart(int com) {
    return com >= 1 && com <= 4 ? m_uarts[static_cast<std::size_t>(com - 1)].get() : nullptr;
}

void Machine::set_fast_card(bool present) {
    m_fast_card = present;
    for (auto& uart : m_uarts) {
        if (uart) {
            uart->clock_changed();
        }
    }
}

void Machine::software_interrupt(uint8_t number, Regs& regs) {
    interrupt_point();
    regs.carry = false;
    if (number == 0x2F) {
        if (regs.ax == 0x1A00) {  // ANSI.SYS installation check
            regs.set_al(m_host.ansi_console() ? 0xFF : 0x00);
            return;
        }
        m_host.multiplex(regs);
        return;
    }
    if (number != 0x21) {
        return;
    }
    if (regs.ah() == 0x30) {  // DOS version
        const uint16_t version = m_host.dos_version();
        regs.ax = version;
        regs.bx = 0;
        regs.cx = 0;
        return;
    }
    if (regs.ah() == 0x48) {  // allocate memory: only the refusal that reports the largest block
        const uint16_t free = m_host.free_paragraphs();
        if (regs.bx > free) {
            regs.carry = true;
            regs.ax = kDosErrorInsufficientMemory;
            regs.bx = free;
        } else {
            regs.ax = 0x1000;
        }
        return;
    }
    switch (regs.ax) {
        case 0x3300:  // get extended break checking
            regs.dx = static_cast<uint16_t>((regs.dx & 0xFF00) | (m_break_checking ? 1 : 0));
            return;
        case 0x3301:  // set extended break checking
            m_break_checking = (regs.dx & 0xFF) != 0;
            return;
        case 0x4400:  // device information of a handle
            if (regs.bx > 2) {
                regs.carry = true;
                regs.ax = kDosErrorInvalidHandle;
                return;
            }
            // Standard output redirected to a file reads as a file on drive C; the console as
            // the CON device (character device, console input and output).
            regs.dx = regs.bx == 1 && !m_host.console_is_terminal() ? kDeviceInfoFileOnC
                                                                    : kDeviceInfoConsole;
            regs.ax = regs.dx;
            return;
        case 0x3306:  // true version
            if (const auto tv = m_host.dos_true_version()) {
                regs.bx = *tv;
                regs.dx = 0;
            } else {
                regs.set_al(0xFF);
            }
            return;
        default:
            regs.carry = true;
            regs.ax = kDosErrorInvalidFunction;
    }
}

SignalHandler Machine::set_signal(int signal, SignalHandler handler) {
    if (handler == nullptr) {
        return nullptr;
    }
    if (const int slot = end_slot(signal); slot >= 0) {
        return std::exchange(m_end_handlers[static_cast<std::size_t>(slot)], handler);
    }
    if (signal != kSigInt) {
        return nullptr;
    }
    const SignalHandler previous = m_break_handler;
    m_break_handler = handler;
    return previous;
}

Machine& current_machine() {
    assert(g_machine != nullptr && "no virtual PC installed");
    return *g_machine;
}

void install_machine(Machine* machine) {
    g_machine = machine;
}

MachineScope::MachineScope(Machine& machine) : m_previous(g_machine) {
    g_machine = &machine;
}

MachineScope::~MachineScope() {
    g_machine = m_previous;
}

// The free functions of pc.h.

uint8_t inb(uint16_t port) {
    return current_machine().in(port);
}

void outb(uint16_t port, uint8_t value) {
    current_machine().out(port, value);
}

InterruptState save_and_disable() {
    Machine& m = current_machine();
    const bool was = m.interrupt_flag();
    m.set_interrupt_flag(false);
    return was;
}

void restore_interrupts(InterruptState state) {
    Machine& m = current_machine();
    m.set_interrupt_flag(state);
    if (state) {
        m.interrupt_point();
    }
}

void disable_interrupts() {
    current_machine().set_interrupt_flag(false);
}

void enable_interrupts() {
    Machine& m = current_machine();
    m.set_interrupt_flag(true);
    m.interrupt_point();
}

bool interrupts_enabled() {
    return current_machine().interrupt_flag();
}

namespace {

// SP of the program while it identifies the processor (any value serves; only the difference
// PUSH SP makes is looked at).
constexpr uint16_t kProgramSp = 0xFFF0;

uint32_t pushed_flags(Machine& m) {
    return m.cpu().flags(m.host().processor().kind) |
           (m.interrupt_flag() ? Cpu::kInterruptFlag : 0);
}

void popped_flags(Machine& m, uint32_t flags, bool wide) {
    m.cpu().set_flags(m.host().processor().kind, flags, wide);
    m.set_interrupt_flag((flags & Cpu::kInterruptFlag) != 0);
}

}  // namespace

uint16_t cpu_pushf() {
    return static_cast<uint16_t>(pushed_flags(current_machine()));
}

void cpu_popf(uint16_t flags) {
    popped_flags(current_machine(), flags, false);
}

uint32_t cpu_pushfd() {
    return pushed_flags(current_machine());
}

void cpu_popfd(uint32_t flags) {
    popped_flags(current_machine(), flags, true);
}

uint16_t cpu_shr(uint16_t value, uint8_t count) {
    return Cpu::shift_right(current_machine().host().processor().kind, value, count);
}

PushedSp cpu_push_sp() {
    return {Cpu::pushed_sp(current_machine().host().processor().kind, kProgramSp), kProgramSp};
}

CpuidRegs cpu_cpuid(uint32_t leaf) {
    return Cpu::cpuid(current_machine().host().processor(), leaf);
}

void cpu_divide_loop(uint32_t count) {
    current_machine().host().run_divisions(count);
}

InterruptHandler get_vector(uint8_t number) {
    return current_machine().vector(number);
}

void set_vector(uint8_t number, InterruptHandler handler) {
    current_machine().set_vector(number, handler);
}

uint8_t peekb(uint16_t segment, uint16_t offset) {
    return current_machine().peek(segment, offset);
}

uint16_t peekw(uint16_t segment, uint16_t offset) {
    Machine& m = current_machine();
    const uint8_t low = m.peek(segment, offset);
    const uint8_t high = m.peek(segment, static_cast<uint16_t>(offset + 1));
    return static_cast<uint16_t>(high << 8 | low);
}

uint32_t peekl(uint16_t segment, uint16_t offset) {
    return current_machine().peek32(segment, offset);
}

void pokeb(uint16_t segment, uint16_t offset, uint8_t value) {
    current_machine().poke(segment, offset, value);
}

void pokew(uint16_t segment, uint16_t offset, uint16_t value) {
    Machine& m = current_machine();
    m.poke(segment, offset, static_cast<uint8_t>(value));
    m.poke(segment, static_cast<uint16_t>(offset + 1), static_cast<uint8_t>(value >> 8));
}

void int86(uint8_t number, Regs& regs) {
    current_machine().software_interrupt(number, regs);
}

bool kbhit() {
    Machine& m = current_machine();
    m.note_keyboard_poll();
    m.interrupt_point();
    Host& host = m.host();
    host.keyboard_raw(true);
    const bool waiting = host.key_waiting();
    host.keyboard_raw(false);
    return waiting;
}

bool keyboard_ended() {
    Machine& m = current_machine();
    m.interrupt_point();
    return m.host().keyboard_ended();
}

int getch() {
    Machine& m = current_machine();
    Host& host = m.host();
    struct RawScope {
        Host& host;
        explicit RawScope(Host& h) : host(h) { host.keyboard_raw(true); }
        ~RawScope() { host.keyboard_raw(false); }
    } raw(host);
    // Once no key was there, only a key (or what else arrives) ends the wait.
    std::optional<WaitHint> hint;
    for (;;) {
        m.note_keyboard_poll();
        m.interrupt_point();
        if (const auto key = host.poll_key()) {
            return *key;
        }
        if (!hint) {
            hint.emplace(no_deadline());
        }
    }
}

void signal_ignore(int) {}
void signal_default(int) {}

SignalHandler set_signal(int signal, SignalHandler handler) {
    return current_machine().set_signal(signal, handler);
}

LineRefusedHandler set_line_refused_handler(LineRefusedHandler handler) {
    return current_machine().set_line_refused_handler(handler);
}

bool open_serial_port(uint16_t base) {
    return current_machine().open_serial_port(base);
}

void close_serial_port(uint16_t base) {
    current_machine().close_serial_port(base);
}

PortUnavailableHandler set_port_unavailable_handler(PortUnavailableHandler handler) {
    return current_machine().set_port_unavailable_handler(handler);
}

bool break_checking() {
    return current_machine().break_checking();
}

Deadline timer_deadline(uint32_t counts) {
    return current_machine().timer_deadline(counts);
}

Deadline clock_deadline(uint32_t ms) {
    return current_machine().clock_deadline(ms);
}

WaitHint::WaitHint(Deadline deadline) : m_machine(&current_machine()) {
    m_machine->push_wait(deadline);
}

WaitHint::~WaitHint() {
    m_machine->pop_wait();
}

Deadline tick_deadline(uint32_t ticks) {
    return current_machine().tick_deadline(ticks);
}

Deadline no_deadline() {
    return {Deadline::Kind::Clock, ~uint64_t{0}};
}

uint32_t clock_ms() {
    Machine& m = current_machine();
    m.interrupt_point();
    return m.elapsed_ms();
}

int64_t dos_time() {
    Machine& m = current_machine();
    m.interrupt_point();
    return m.host().wall_seconds();
}

LocalTime dos_local_time() {
    Machine& m = current_machine();
    m.interrupt_point();
    return m.host().local_time();
}

std::optional<std::string> get_env(std::string_view name) {
    return current_machine().host().env(name);
}

std::string own_path() {
    return current_machine().host().own_path();
}

void set_fast_card(bool present) {
    current_machine().set_fast_card(present);
}

void explain_absent_line(int com) {
    Host& host = current_machine().host();
    const std::string note = host.absent_line_note(com);
    if (!note.empty()) {
        host.write(Stream::Err, note + "\n");
    }
}

ExitObserver set_exit_observer(ExitObserver observer) {
    const ExitObserver previous = g_exit_observer;
    g_exit_observer = observer;
    return previous;
}

std::optional<std::string> serial_port_name(int com) {
    const SerialLine* line = current_machine().host().serial_line(com);
    if (line == nullptr) {
        return std::nullopt;
    }
    return line->name();
}

void exit_process(int code) {
    if (const ExitObserver observer = std::exchange(g_exit_observer, nullptr)) {
        observer(code);
    }
    current_machine().host().exit(code);
    std::abort();  // a host's exit does not return
}

}  // namespace platform
