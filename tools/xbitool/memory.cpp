#include "memory.h"

#include <algorithm>

namespace xbitool {

std::optional<uint32_t> Memory::put(uint32_t address, std::span<const uint8_t> bytes,
                                    bool replace) {
    if (bytes.empty()) {
        return std::nullopt;
    }
    const uint64_t end = uint64_t{address} + bytes.size();
    auto after = m_runs.upper_bound(address);
    if (!replace) {
        // The run before the address may reach into it; the run after may start inside.
        if (after != m_runs.begin()) {
            const auto& [start, data] = *std::prev(after);
            if (start + data.size() > address) {
                return address;
            }
        }
        if (after != m_runs.end() && after->first < end) {
            return after->first;
        }
    }
    // Extend the run that reaches or touches the address, or start one.
    Runs::iterator run;
    if (after != m_runs.begin() &&
        std::prev(after)->first + std::prev(after)->second.size() >= address) {
        run = std::prev(after);
    } else {
        run = m_runs.emplace_hint(after, address, std::vector<uint8_t>{});
    }
    std::vector<uint8_t>& data = run->second;
    if (run->first + data.size() < end) {
        data.resize(end - run->first);
    }
    std::copy(bytes.begin(), bytes.end(), data.begin() + (address - run->first));
    // Runs that now overlap or touch the extended one join it; the new bytes win.
    for (auto next = std::next(run);
         next != m_runs.end() && next->first <= run->first + data.size();) {
        const uint64_t covered = run->first + data.size();
        const uint64_t next_end = next->first + next->second.size();
        if (next_end > covered) {
            data.insert(data.end(), next->second.begin() + (covered - next->first),
                        next->second.end());
        }
        next = m_runs.erase(next);
    }
    return std::nullopt;
}

uint64_t Memory::size() const {
    uint64_t total = 0;
    for (const auto& [start, data] : m_runs) {
        total += data.size();
    }
    return total;
}

uint64_t Memory::end() const {
    const auto& [start, data] = *m_runs.rbegin();
    return start + data.size();
}

}  // namespace xbitool
