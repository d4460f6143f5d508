#include "sim/record.h"

#include <cstdio>

namespace sim {

const char* stage_name(Stage stage) {
    switch (stage) {
        case Stage::Off:
            return "off";
        case Stage::BootRom:
            return "boot ROM";
        case Stage::Loader:
            return "boot-strap loader";
        case Stage::UpdateSoftware:
            return "update software";
        case Stage::Finished:
            return "finished";
        case Stage::Aborted:
            return "aborted";
        case Stage::Halted:
            return "halted";
        case Stage::Running:
            return "running";
        case Stage::PowerOn:
            return "power-on";
    }
    return "?";
}

void SessionRecord::add(Event event) {
    ++m_total;
    const auto key = std::make_pair(event.kind, event.what);
    if (const auto it = m_counts.find(key); it != m_counts.end()) {
        ++it->second;
    } else if (m_counts.size() < kCountedNames) {
        m_counts.emplace(key, 1);  // past that many names, a new one is not counted
    }
    if (m_first.size() < kKeptFirst) {
        m_first.push_back(std::move(event));
        return;
    }
    if (m_latest.size() == kKeptLatest) {
        m_latest.pop_front();
    }
    m_latest.push_back(std::move(event));
}

void SessionRecord::clear() {
    m_first.clear();
    m_latest.clear();
    m_total = 0;
    m_counts.clear();
}

const Event* SessionRecord::numbered(uint64_t n) const {
    if (n < m_first.size()) {
        return &m_first[n];
    }
    const uint64_t latest_from = m_total - m_latest.size();
    if (n >= latest_from && n < m_total) {
        return &m_latest[n - latest_from];
    }
    return nullptr;
}

uint64_t SessionRecord::count(EventKind kind, const std::string& what) const {
    const auto it = m_counts.find(std::make_pair(kind, what));
    return it == m_counts.end() ? 0 : it->second;
}

std::vector<std::string> SessionRecord::names(EventKind kind) const {
    std::vector<std::string> out;
    for (const Event& e : events()) {
        if (e.kind == kind) {
            out.push_back(e.what);
        }
    }
    return out;
}

std::vector<Event> SessionRecord::find(EventKind kind, const std::string& what) const {
    std::vector<Event> out;
    for (const Event& e : events()) {
        if (e.kind == kind && e.what == what) {
            out.push_back(e);
        }
    }
    return out;
}

std::vector<Stage> SessionRecord::stages() const {
    std::vector<Stage> out;
    for (const Event& e : events()) {
        if (e.kind == EventKind::Stage) {
            out.push_back(e.stage);
        }
    }
    return out;
}

std::string SessionRecord::line(const Event& e) {
    static const char* const kinds[] = {"stage", "line", "got", "ignored", "sent"};
    char head[64];
    std::snprintf(head, sizeof head, "%10.3f ms %-8s ", static_cast<double>(e.at_ns) / 1e6,
                  kinds[static_cast<int>(e.kind)]);
    std::string out = head + e.what;
    const std::size_t shown = e.bytes.size() > 24 ? 24 : e.bytes.size();
    for (std::size_t i = 0; i < shown; ++i) {
        char hex[4];
        std::snprintf(hex, sizeof hex, " %02X", e.bytes[i]);
        out += hex;
    }
    if (shown < e.bytes.size()) {
        out += " ... (" + std::to_string(e.bytes.size()) + " bytes)";
    }
    return out;
}

std::string SessionRecord::text() const {
    std::string out;
    std::size_t i = 0;
    for (const Event& e : events()) {
        if (i++ == m_first.size() && left_out() > 0) {
            out += "... " + std::to_string(left_out()) + " events not kept ...\n";
        }
        out += line(e);
        out += '\n';
    }
    return out;
}

}  // namespace sim
