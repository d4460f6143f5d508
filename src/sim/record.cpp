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

std::vector<std::string> SessionRecord::names(EventKind kind) const {
    std::vector<std::string> out;
    for (const Event& e : m_events) {
        if (e.kind == kind) {
            out.push_back(e.what);
        }
    }
    return out;
}

std::vector<Event> SessionRecord::find(EventKind kind, const std::string& what) const {
    std::vector<Event> out;
    for (const Event& e : m_events) {
        if (e.kind == kind && e.what == what) {
            out.push_back(e);
        }
    }
    return out;
}

std::vector<Stage> SessionRecord::stages() const {
    std::vector<Stage> out;
    for (const Event& e : m_events) {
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
    for (const Event& e : m_events) {
        out += line(e);
        out += '\n';
    }
    return out;
}

}  // namespace sim
