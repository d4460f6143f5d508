#include "runtime/events.h"

#include <array>
#include <cstdio>

#include "platform/cp437.h"
#include "platform/event_sink.h"
#include "platform/pc.h"
#include "runtime/format.h"

namespace torv {
namespace {

constexpr std::array<const char*, 9> kStepNames = {
    "contact", "data_check", "checks",     "boot",           "update_software",
    "erase",   "transfer",   "statistics", "switch_on_test",
};

const char* step_name(RunStep step) {
    return kStepNames[static_cast<std::size_t>(step)];
}

struct Software {
    std::optional<std::string> project;  // UTF-8
    std::optional<unsigned> version;
    std::optional<std::string> date;

    [[nodiscard]] bool known() const { return project || version || date; }
};

constexpr std::array<int64_t, kStepNames.size()> filled(int64_t value) {
    std::array<int64_t, kStepNames.size()> a{};
    a.fill(value);
    return a;
}

struct EventState {
    bool on = false;
    std::optional<RunStep> step;
    bool after_boot = false;
    Software before;
    Software after;
    std::optional<PhoneStatistics> statistics;
    TransferLine (*line)() = nullptr;
    std::optional<std::pair<int, std::string>> last_message;
    // Of each step's progress: the thousandths last written (-1: none yet), and whether its end
    // has been.
    std::array<int64_t, kStepNames.size()> progress_mille = filled(-1);
    std::array<bool, kStepNames.size()> progress_ended{};
};

EventState& state() {
    static EventState s;
    return s;
}

// One JSON object, member by member.
class Json {
public:
    explicit Json(const char* event, uint32_t ms = platform::clock_ms()) {
        m_text = "{\"event\":\"";
        m_text += event;
        m_text += '"';
        number("t", ms / 1000.0);
    }
    Json& text(const char* name, std::string_view utf8) {
        key(name);
        quoted(utf8);
        return *this;
    }
    Json& maybe_text(const char* name, const std::optional<std::string>& utf8) {
        if (!utf8) {
            return null(name);
        }
        return text(name, *utf8);
    }
    Json& integer(const char* name, int64_t value) {
        key(name);
        m_text += std::to_string(value);
        return *this;
    }
    Json& maybe_integer(const char* name, const std::optional<unsigned>& value) {
        if (!value) {
            return null(name);
        }
        return integer(name, int64_t{*value});
    }
    Json& number(const char* name, double value) {
        key(name);
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%.3f", value);
        m_text += buffer;
        return *this;
    }
    Json& boolean(const char* name, bool value) {
        key(name);
        m_text += value ? "true" : "false";
        return *this;
    }
    Json& null(const char* name) {
        key(name);
        m_text += "null";
        return *this;
    }
    // A member whose value is another object, as it stands.
    Json& object(const char* name, const std::string& json) {
        key(name);
        m_text += json;
        return *this;
    }
    void write() {
        m_text += '}';
        platform::write_sink_line(m_text);
    }

    // An object without event and time, for a member.
    static Json inner() { return Json(); }
    [[nodiscard]] std::string done() const { return "{" + m_text + "}"; }

private:
    Json() = default;

    void key(const char* name) {
        if (!m_text.empty() && m_text.back() != '{') {
            m_text += ',';
        }
        m_text += '"';
        m_text += name;
        m_text += "\":";
    }
    void quoted(std::string_view utf8) {
        m_text += '"';
        for (const char c : utf8) {
            const auto u = static_cast<unsigned char>(c);
            switch (c) {
                case '"':
                    m_text += "\\\"";
                    break;
                case '\\':
                    m_text += "\\\\";
                    break;
                case '\n':
                    m_text += "\\n";
                    break;
                case '\r':
                    m_text += "\\r";
                    break;
                case '\t':
                    m_text += "\\t";
                    break;
                default:
                    if (u < 0x20 || u == 0x7F) {
                        char buffer[8];
                        std::snprintf(buffer, sizeof buffer, "\\u%04x", u);
                        m_text += buffer;
                    } else {
                        m_text += c;
                    }
            }
        }
        m_text += '"';
    }

    std::string m_text;
};

// Text the phone or the catalogue gave (code page 437) as UTF-8, without the line breaks and
// blanks around it and from its first zero byte on.
std::string shown(std::string_view cp437) {
    cp437 = cp437.substr(0, cp437.find('\0'));
    const auto first = cp437.find_first_not_of(" \r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = cp437.find_last_not_of(" \r\n");
    return platform::cp437_to_utf8(cp437.substr(first, last - first + 1));
}

std::string software_json(const Software& sw) {
    Json j = Json::inner();
    j.maybe_text("project", sw.project)
        .maybe_integer("version", sw.version)
        .maybe_text("date", sw.date);
    return j.done();
}

std::string statistics_json(const PhoneStatistics& s) {
    Json last = Json::inner();
    last.text("date", shown(s.last_date)).text("time", shown(s.last_time));
    Json now = Json::inner();
    now.text("date", shown(s.this_date)).text("time", shown(s.this_time));
    Json j = Json::inner();
    j.object("last_programming", last.done())
        .object("this_programming", now.done())
        .maybe_integer("flash_code", s.flash_code)
        .integer("update_operations", int64_t{s.update_operations})
        .maybe_integer("erase_pulses", s.erase_pulses)
        .integer("interruptions", int64_t{s.interruptions});
    return j.done();
}

Software& current_software() {
    EventState& s = state();
    return s.after_boot ? s.after : s.before;
}

void write_phone() {
    EventState& s = state();
    const Software& sw = current_software();
    Json("phone")
        .text("when", s.after_boot ? "after" : "before")
        .maybe_text("project", sw.project)
        .maybe_integer("version", sw.version)
        .maybe_text("date", sw.date)
        .write();
}

void on_shown(int number, const ConsoleText& text) {
    EventState& s = state();
    std::string utf8 = shown(text.bytes());
    Json("message").integer("number", number).text("text", utf8).write();
    s.last_message.emplace(number, std::move(utf8));
}

void on_exit(int code) {
    EventState& s = state();
    if (!s.on) {
        return;
    }
    const uint32_t ms = platform::clock_ms();
    Json end("end", ms);
    end.integer("exit_code", code)
        .integer("status", platform::process_status(code))
        .number("seconds", ms / 1000.0);
    if (s.last_message) {
        Json m = Json::inner();
        m.integer("number", s.last_message->first).text("text", s.last_message->second);
        end.object("last_message", m.done());
    } else {
        end.null("last_message");
    }
    if (s.statistics) {
        end.object("statistics", statistics_json(*s.statistics));
    } else {
        end.null("statistics");
    }
    if (s.line) {
        const TransferLine line = s.line();
        Json j = Json::inner();
        j.integer("blocks_repeated", int64_t{line.blocks_repeated})
            .integer("naks", int64_t{line.naks})
            .integer("answer_timeouts", int64_t{line.answer_timeouts})
            .integer("uart_errors", int64_t{line.uart_errors});
        end.object("line_quality", j.done());
    } else {
        end.null("line_quality");
    }
    for (const auto& [name, sw] :
         {std::pair<const char*, const Software*>{"phone_before", &s.before},
          {"phone_after", &s.after}}) {
        if (sw->known()) {
            end.object(name, software_json(*sw));
        } else {
            end.null(name);
        }
    }
    end.write();
    platform::close_line_sink();
    s.on = false;
}

}  // namespace

void open_events() {
    const std::optional<std::string> target = platform::get_env("TORV_EVENTS");
    if (!target || target->empty()) {
        return;
    }
    std::string why;
    if (!platform::open_line_sink(*target, why)) {
        eprint("torv: TORV_EVENTS=%s: cannot open it: %s; the run goes on without events\n",
               HostText{*target}, HostText{why});
        return;
    }
    state().on = true;
    set_shown_hook(&on_shown);
    platform::set_exit_observer(&on_exit);
}

bool events_on() {
    return state().on;
}

void event_start(const RunStart& start) {
    if (!state().on) {
        return;
    }
    const std::optional<std::string> device = platform::serial_port_name(start.com);
    Json("start")
        .text("version", start.version)
        .text("port", "COM" + std::to_string(start.com))
        .maybe_text("device", device)
        .text("image", start.image)
        .text("mode", start.appended ? "appended" : "file")
        .boolean("check_phone", start.check_phone)
        .write();
}

void event_step(RunStep step) {
    EventState& s = state();
    if (step == RunStep::Boot) {
        s.after_boot = true;  // what the bus reports from now on is the new software
    }
    if (!s.on || s.step == step) {
        return;
    }
    s.step = step;
    Json("step").text("step", step_name(step)).write();
}

void event_progress(RunStep step, uint64_t done, uint64_t total) {
    EventState& s = state();
    if (!s.on) {
        return;
    }
    const auto i = static_cast<std::size_t>(step);
    const bool at_end = total != 0 && done >= total;
    const auto mille = total == 0 ? 0 : static_cast<int64_t>(done * 1000 / total);
    if (s.progress_ended[i] || (!at_end && mille <= s.progress_mille[i])) {
        return;
    }
    s.progress_mille[i] = mille;
    s.progress_ended[i] = at_end;
    Json("progress")
        .text("step", step_name(step))
        .integer("done", static_cast<int64_t>(done))
        .integer("total", static_cast<int64_t>(total))
        .write();
}

void event_phone_project(std::string_view project) {
    current_software().project = shown(project);
    if (state().on) {
        write_phone();
    }
}

void event_phone_version(unsigned version) {
    current_software().version = version;
    if (state().on) {
        write_phone();
    }
}

void event_phone_date(std::string_view date) {
    current_software().date = shown(date);
    if (state().on) {
        write_phone();
    }
}

void event_statistics(const PhoneStatistics& statistics) {
    state().statistics = statistics;
}

void event_transfer_line(TransferLine (*counts)()) {
    state().line = counts;
}

void reset_events() {
    if (state().on) {
        set_shown_hook(nullptr);
        platform::set_exit_observer(nullptr);
        platform::close_line_sink();
    }
    state() = {};
}

}  // namespace torv
