#include "platform/host/sim_host.h"

#include <algorithm>
#include <filesystem>

namespace platform {

SimHost::SimHost() = default;

bool SimHost::interrupt_point(const PointState& point) {
    m_last_deadline_ns = point.deadline_ns;
    // Work, or a byte on its way out of a wait without a deadline: one quantum.
    if (point.busy || (point.in_flight && !point.deadline_ns)) {
        m_step_ns = m_quantum_ns;
        advance(m_step_ns);
        return false;
    }
    m_step_ns =
        std::min(std::max(m_step_ns * 2, m_quantum_ns), std::max(m_idle_limit_ns, m_quantum_ns));
    if (point.deadline_ns && point.after_write) {
        // The peers first see what the PC just did (a modem line it set), at the time it did.
        advance(0);
    }
    const NextEvent next = next_event(point);
    if (const auto target = next.jump(point)) {
        advance(*target - m_now_ns);
        return true;
    }
    // A step never passes over an event that is known to come.
    advance(std::min(m_step_ns, next.next() - m_now_ns));
    return false;
}

NextEvent SimHost::next_event(const PointState& point) {
    NextEvent next(m_now_ns);
    next.point(point);
    for (SimPeer* peer : m_peers) {
        next.peer(*peer);
    }
    for (std::size_t i = 0; i < m_lines.size(); ++i) {
        next.line(m_lines[i], m_sim_ends[i]);
    }
    for (const Key& key : m_keys) {
        if (key.at_ns > m_now_ns) {
            next.at(key.at_ns);
            break;
        }
    }
    for (const uint64_t at : m_breaks) {
        if (at > m_now_ns) {
            next.at(at);
            break;
        }
    }
    if (!m_terminations.empty() && m_terminations.front().at_ns > m_now_ns) {
        next.at(m_terminations.front().at_ns);
    }
    return next;
}

void SimHost::advance(uint64_t ns) {
    m_now_ns += ns;
    if (m_peers.size() == 1) {
        m_peers.front()->run(m_now_ns);
        return;
    }
    // A peer may add or remove peers while it runs; work on a copy (kept, so that a step does
    // not allocate).
    m_running = m_peers;
    // A peer removed by one before it still runs from the copy, so it must stay alive until the
    // step ends; an added one waits for the next step.
    for (SimPeer* peer : m_running) {
        peer->run(m_now_ns);
    }
}

void SimHost::run_divisions(uint32_t count) {
    advance(uint64_t{count} * m_division_ns);
    m_step_ns = m_quantum_ns;  // the processor was busy: the next idle step starts short
}

void SimHost::remove_peer(SimPeer* peer) {
    std::erase(m_peers, peer);
}

void SimHost::keyboard_raw(bool on) {
    m_raw_depth += on ? 1 : -1;
    ++m_raw_switches;
}

void SimHost::press_text(std::string_view keys, uint64_t at_ns) {
    for (const char c : keys) {
        // Where char is signed, byte 0xFF would otherwise become -1, which poll_key() returns for
        // end of input.
        press(static_cast<unsigned char>(c), at_ns);
    }
}

bool SimHost::key_waiting() {
    return !m_keys.empty() && m_keys.front().at_ns <= m_now_ns;
}

// Looks at the front key only, which holds back those behind it even if they are due: script keys
// in time order.
std::optional<int> SimHost::poll_key() {
    if (m_keys.empty()) {
        return -1;  // the script has ended: end of input
    }
    if (m_keys.front().at_ns > m_now_ns) {
        return std::nullopt;
    }
    const int key = m_keys.front().key;
    m_keys.pop_front();
    return key;
}

int SimHost::take_termination() {
    if (!m_terminations.empty() && m_terminations.front().at_ns <= m_now_ns) {
        const int signal = m_terminations.front().signal;
        m_terminations.pop_front();
        return signal;
    }
    return 0;
}

bool SimHost::take_break() {
    if (!m_breaks.empty() && m_breaks.front() <= m_now_ns) {
        m_breaks.pop_front();
        return true;
    }
    return false;
}

void SimHost::write(Stream stream, std::string_view bytes) {
    (stream == Stream::Out ? m_out : m_err).append(bytes);
}

void SimHost::multiplex(Regs& regs) {
    if (m_multiplex) {
        m_multiplex(regs);
    }
    // Plain DOS: nothing answers, the registers stay as they were.
}

int64_t SimHost::wall_seconds() {
    const int64_t start =
        days_from_civil(m_start_time.year, m_start_time.month, m_start_time.day) * 86400 +
        m_start_time.hour * 3600 + m_start_time.minute * 60 + m_start_time.second;
    return start + static_cast<int64_t>(m_now_ns / 1'000'000'000u);
}

LocalTime SimHost::local_time() {
    return civil_from_seconds(wall_seconds());
}

std::optional<std::string> SimHost::env(std::string_view name) {
    const auto it = m_env.find(name);
    if (it == m_env.end()) {
        return std::nullopt;
    }
    return it->second;
}

void SimHost::put_memory_file(const std::string& path, std::vector<uint8_t> bytes) {
    // Resolved against the working directory of this moment: under /w, a/../b.txt is stored as
    // /w/b.txt, and a later change of directory does not move it.
    const std::string full = path.empty() || path[0] == '/' || m_working_dir.empty()
                                 ? path
                                 : m_working_dir + (m_working_dir.back() == '/' ? "" : "/") + path;
    m_files[std::filesystem::path(full).lexically_normal().string()] =
        std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
}

SerialLine* SimHost::serial_line(int com) {
    return com >= 1 && com <= 4 ? m_lines[static_cast<std::size_t>(com - 1)] : nullptr;
}

void SimHost::set_serial_line(int com, SerialLine* line) {
    // Throws std::out_of_range for a number outside 1 to 4, where serial_line() answers null. Both
    // arrays change together because next_event() pairs them by index.
    m_lines.at(static_cast<std::size_t>(com - 1)) = line;
    m_sim_ends.at(static_cast<std::size_t>(com - 1)) = dynamic_cast<const SimLineEnd*>(line);
}

void SimHost::exit(int code) {
    // Stored before the throw, so exit_code() has it after the unwinding.
    m_exit_code = code;
    throw ProcessExit{code};
}

}  // namespace platform
