#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// Where the phone is between switching on and the end of the update. Each stage listens at its
// own rate and framing (see the README): the boot ROM at its boot rate, the boot-strap loader
// and the update software at the update rate, the running software at its service bus's rate.
enum class Stage : uint8_t {
    Off,             // not switched on
    BootRom,         // the boot ROM: knock or synchronisation, boot-strap-loader blocks
    Loader,          // the boot-strap loader: takes the update software
    UpdateSoftware,  // the update software: flash commands and the mobile software
    Finished,        // the update is complete and the statistics have been reported
    Aborted,         // the PC aborted the update
    Halted,          // the phone stopped after a fault of its own (a failed RAM test)
    Running,         // the phone runs its own software: the service bus, or AT-command mode
    PowerOn,         // its power-on code: a handshake that starts the phone's software
};

[[nodiscard]] const char* stage_name(Stage stage);

enum class EventKind : uint8_t {
    Stage,     // the phone entered a stage; `what` is its name
    Line,      // the phone's port changed rate or framing; `what` says how ("57600 8E1")
    Received,  // something arrived that the phone understood; `what` names it
    Ignored,   // bytes the phone did not understand or could not use (garbled, unexpected)
    Sent,      // the phone sent something; `what` names it
};

struct Event {
    uint64_t at_ns = 0;
    Stage stage = Stage::Off;
    EventKind kind = EventKind::Received;
    std::string what;
    std::vector<uint8_t> bytes;
};

// What the phone saw and did in one session, in order: stages, what it received (by the name of
// the step: "knock", "boot2", "tsw", "flash_size", "data" ...) and what it answered ("prompt",
// "ack", "nak", "answer", "error" ...), each with its bytes.
class SessionRecord {
public:
    void add(Event event) { m_events.push_back(std::move(event)); }
    void clear() { m_events.clear(); }
    [[nodiscard]] const std::vector<Event>& events() const { return m_events; }

    // The names of all events of one kind, in order.
    [[nodiscard]] std::vector<std::string> names(EventKind kind) const;
    // The events of one kind with this name.
    [[nodiscard]] std::vector<Event> find(EventKind kind, const std::string& what) const;
    // Every stage the phone entered, in order.
    [[nodiscard]] std::vector<Stage> stages() const;
    // One line per event, for a failing test's output and for phonesim.
    [[nodiscard]] std::string text() const;
    [[nodiscard]] static std::string line(const Event& event);

private:
    std::vector<Event> m_events;
};

}  // namespace sim
