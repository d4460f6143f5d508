#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <map>
#include <string>
#include <utility>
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
//
// A session can run for ever (a boot ROM that never answers a PC that keeps knocking), so the
// record keeps the first kKeptFirst events and the latest kKeptLatest in full, and counts every
// event by kind and name; what lies between is counted only.
class SessionRecord {
public:
    static constexpr std::size_t kKeptFirst = 20'000;
    static constexpr std::size_t kKeptLatest = 20'000;
    // Names counted one by one; a name first noted after this many is not counted (count() is 0).
    static constexpr std::size_t kCountedNames = 4096;

    // The kept events in order, the first ones, then the latest.
    class Events {
    public:
        class iterator {
        public:
            using iterator_category = std::forward_iterator_tag;
            using value_type = Event;
            using difference_type = std::ptrdiff_t;
            using pointer = const Event*;
            using reference = const Event&;
            iterator() = default;
            iterator(const SessionRecord* record, std::size_t at) : m_record(record), m_at(at) {}
            reference operator*() const { return m_record->kept(m_at); }
            pointer operator->() const { return &m_record->kept(m_at); }
            iterator& operator++() {
                ++m_at;
                return *this;
            }
            iterator operator++(int) {
                iterator was = *this;
                ++m_at;
                return was;
            }
            friend bool operator==(const iterator& a, const iterator& b) {
                return a.m_at == b.m_at;
            }

        private:
            const SessionRecord* m_record = nullptr;
            std::size_t m_at = 0;
        };
        explicit Events(const SessionRecord& record) : m_record(record) {}
        [[nodiscard]] iterator begin() const { return {&m_record, 0}; }
        [[nodiscard]] iterator end() const { return {&m_record, size()}; }
        [[nodiscard]] std::size_t size() const {
            return m_record.m_first.size() + m_record.m_latest.size();
        }
        [[nodiscard]] bool empty() const { return size() == 0; }
        [[nodiscard]] const Event& operator[](std::size_t i) const { return m_record.kept(i); }
        [[nodiscard]] const Event& back() const { return m_record.kept(size() - 1); }

    private:
        const SessionRecord& m_record;
    };

    void add(Event event);
    void clear();
    [[nodiscard]] Events events() const { return Events(*this); }
    // Events noted in the whole session, kept or not.
    [[nodiscard]] uint64_t total() const { return m_total; }
    // Events noted between the first and the latest kept ones, counted only.
    [[nodiscard]] uint64_t left_out() const { return m_total - events().size(); }
    // The kept event with this number in the session (0 for the first), if it is kept.
    [[nodiscard]] const Event* numbered(uint64_t n) const;
    // How many events of one kind with this name the whole session noted.
    [[nodiscard]] uint64_t count(EventKind kind, const std::string& what) const;

    // The names of all kept events of one kind, in order.
    [[nodiscard]] std::vector<std::string> names(EventKind kind) const;
    // The kept events of one kind with this name.
    [[nodiscard]] std::vector<Event> find(EventKind kind, const std::string& what) const;
    // Every stage the phone entered (as far as the events are kept), in order.
    [[nodiscard]] std::vector<Stage> stages() const;
    // One line per kept event, for a failing test's output and for phonesim.
    [[nodiscard]] std::string text() const;
    [[nodiscard]] static std::string line(const Event& event);

private:
    [[nodiscard]] const Event& kept(std::size_t i) const {
        return i < m_first.size() ? m_first[i] : m_latest[i - m_first.size()];
    }

    std::vector<Event> m_first;
    std::deque<Event> m_latest;
    uint64_t m_total = 0;
    std::map<std::pair<EventKind, std::string>, uint64_t> m_counts;
};

}  // namespace sim
