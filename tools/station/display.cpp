/*
 * Turns the state of runs into text for people and JSON for programs, without changing the runs.
 * The small helpers measure, cut and pad text, and the public functions join their pieces into the
 * live line, the event line and the summary table. Those three share software_text and
 * result_text, so a run reads the same in each of them. JSON takes its own path through run_json,
 * which keeps raw values and uses fixed result words. Widths are counted in characters rather than
 * bytes, so control characters must already be made visible before a text is measured or cut.
 */
#include "display.h"

#include <cmath>
#include <cstdio>

namespace station {
namespace {

constexpr std::size_t kPortColumns = 18;
constexpr std::size_t kPhoneColumns = 10;
constexpr std::size_t kStepColumns = 16;
constexpr std::size_t kBarCells = 20;

// The columns `text` takes: one per character of UTF-8.
std::size_t columns(std::string_view text) {
    // Continuation bytes of UTF-8 have the form 10xxxxxx and are not counted: "é" is the bytes C3
    // A9 and takes one column.
    std::size_t n = 0;
    for (const char c : text) {
        n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    }
    return n;
}

// `text` cut to `width` columns (whole characters).
std::string cut(std::string_view text, std::size_t width) {
    // The cut falls at the first byte of the character after the last one that fits. With width 2,
    // "abc" reaches 'c' with n at 2 and gives "ab". Continuation bytes fail the first test and
    // leave n alone, so a character is never split.
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && n++ == width) {
            return std::string(text.substr(0, i));
        }
    }
    return std::string(text);
}

// `text` in a column of `width`: cut, or padded with spaces, and one space after it.
std::string column(std::string_view text, std::size_t width) {
    // Cutting first keeps the unsigned subtraction below from wrapping, as `out` then has at most
    // `width` columns. The result takes width + 1 columns.
    std::string out = cut(text, width);
    out.append(width - columns(out) + 1, ' ');
    return out;
}

std::string format(const char* pattern, double value) {
    // A result longer than 63 characters is truncated. The pattern must hold exactly one
    // conversion, for a double.
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, pattern, value);
    return buffer;
}

// Units are decimal: 1,500,000 gives "1.50 MB/s" and 11,520 gives "11.5 kB/s".
std::string rate_text(double bytes_per_second) {
    if (bytes_per_second >= 1e6) {
        return format("%.2f MB/s", bytes_per_second / 1e6);
    }
    return format("%.1f kB/s", bytes_per_second / 1e3);
}

// Rounds to whole seconds before splitting, so that the fields agree: 3725 gives "1:02:05" and 125
// gives "2:05".
std::string duration_text(double seconds) {
    const long s = std::lround(seconds);
    char buffer[32];
    if (s >= 3600) {
        std::snprintf(buffer, sizeof buffer, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    } else {
        std::snprintf(buffer, sizeof buffer, "%ld:%02ld", s / 60, s % 60);
    }
    return buffer;
}

// The bar, percent, rate and time left of a step that counts its bytes.
std::string progress_text(const Run& run) {
    // A total of zero would make the division below meaningless, so such a step shows no bar.
    if (!run.progress_seen || run.total == 0) {
        return {};
    }
    // Held to 1 even if more bytes are done than announced, as more than kBarCells cells would
    // wrap the subtraction that sizes the rest of the bar.
    const double part =
        std::min(1.0, static_cast<double>(run.done) / static_cast<double>(run.total));
    // Cells and percent are rounded down, so the bar fills and 100% appears only at the end. 50 of
    // 200 bytes give 5 cells and " 25%", while 999 of 1000 give 19 cells and " 99%".
    const auto cells = static_cast<std::size_t>(part * kBarCells);
    std::string out = "[" + std::string(cells, '#') + std::string(kBarCells - cells, '-') + "] ";
    out += format("%3.0f%%", std::floor(part * 100));
    if (const auto rate = progress_rate(run)) {
        out += "  " + rate_text(*rate);
        // Nothing is left once the total is reached, and this test also keeps the difference from
        // going below zero.
        if (run.done < run.total) {
            out +=
                "  " + duration_text(static_cast<double>(run.total - run.done) / *rate) + " left";
        }
    }
    return out;
}

std::string message_text(const std::optional<Shown>& message) {
    return message ? visible(first_line(message->text)) : std::string();
}

// How the process ended, then its last message. An exit code is preferred to a signal, and a
// signal to a status. Code 81 with a message gives "exit 81: <message>", a message alone stands
// without the colon, and with neither the text is empty, which result_text relies on.
std::string exit_text(const Run& run) {
    std::string out;
    if (run.exit_code) {
        out = "exit " + std::to_string(*run.exit_code);
    } else if (run.signal) {
        out = "ended by signal " + std::to_string(*run.signal);
    } else if (run.status) {
        out = "status " + std::to_string(*run.status);
    }
    if (const std::string m = message_text(run.last_message); !m.empty()) {
        out += (out.empty() ? "" : ": ") + m;
    }
    return out;
}

json::Value text_or_null(const std::optional<std::string>& text) {
    return text ? json::Value{*text} : json::Value{};
}

// JSON numbers are doubles here, so integers beyond 2^53 may lose their last digits.
json::Value number_or_null(const std::optional<int64_t>& n) {
    return n ? json::Value{static_cast<double>(*n)} : json::Value{};
}

json::Value software_json(const std::optional<Software>& s) {
    if (!s) {
        return {};
    }
    return json::Value{json::Object{{"project", text_or_null(s->project)},
                                    {"version", number_or_null(s->version)},
                                    {"date", text_or_null(s->date)}}};
}

// One fixed word per outcome, where result_text gives prose. The order matters: an update that
// succeeded wins over the flags below it, and a time-out wins over a stop.
const char* result_word(const Run& run) {
    if (run.updated()) {
        return "updated";
    }
    if (!run.not_started.empty() || run.phase != Phase::Finished) {
        return "not_started";
    }
    if (run.timed_out) {
        return "timed_out";
    }
    return run.stopped ? "stopped" : "failed";
}

// Members are written in the order listed. Texts go in raw and whole, without visible() or
// first_line(), because the JSON writer does its own escaping. A value that is absent keeps its
// name with an empty Value, so each object has the same names.
json::Value run_json(const Run& run) {
    json::Object o{
        {"port", json::Value{run.port}},
        {"folder", json::Value{run.folder}},
        {"phone", json::Value{static_cast<double>(run.phone)}},
        {"result", json::Value{std::string(result_word(run))}},
        {"exit_code", number_or_null(run.exit_code)},
        {"status", run.status ? json::Value{static_cast<double>(*run.status)} : json::Value{}},
        {"signal", run.signal ? json::Value{static_cast<double>(*run.signal)} : json::Value{}},
        {"seconds", json::Value{std::round(run.wall_seconds * 1000) / 1000}},
        {"message",
         run.last_message
             ? json::Value{json::Object{
                   {"number", json::Value{static_cast<double>(run.last_message->number)}},
                   {"text", json::Value{run.last_message->text}}}}
             : json::Value{}},
        {"phone_before", software_json(run.before)},
        {"phone_after", software_json(run.after)},
        {"statistics", run.statistics ? *run.statistics : json::Value{}},
        {"error", run.not_started.empty() ? json::Value{} : json::Value{run.not_started}},
    };
    return json::Value{std::move(o)};
}

}  // namespace

// Flipping bit 6 gives the usual caret letter: 0x1B becomes "^[", a newline "^J" and 0x7F "^?".
// Bytes from 0x80 up pass unchanged, which keeps UTF-8 whole. A '^' in the input is not marked, so
// the result can't be turned back.
std::string visible(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) {
            out += '^';
            out += static_cast<char>(b ^ 0x40);
        } else {
            out += c;
        }
    }
    return out;
}

// Underscores become spaces, as in "data_check" to "data check". The switch-on test is set apart
// because it needs a hyphen.
std::string step_title(std::string_view step) {
    if (step == "switch_on_test") {
        return "switch-on test";
    }
    std::string out(step);
    for (char& c : out) {
        c = c == '_' ? ' ' : c;
    }
    return out;
}

std::string software_text(const std::optional<Software>& software) {
    if (!software) {
        return {};
    }
    // Project and version are each optional: "S25" with 42 gives "S25 v42", and 42 alone gives
    // "v42".
    std::string out = software->project ? visible(first_line(*software->project)) : "";
    if (software->version) {
        out += (out.empty() ? "v" : " v") + std::to_string(*software->version);
    }
    // The switch-on test asks the new software for its date alone.
    if (out.empty() && software->date) {
        out = visible(first_line(*software->date));
    }
    return out;
}

// Falls back to the software from before the update while the one after has no text to show.
std::string phone_text(const Run& run) {
    const std::string after = software_text(run.after);
    return after.empty() ? software_text(run.before) : after;
}

// A run that has not finished is reported as not started here, so callers with a run in progress
// must test the phase first, as live_line does. A finished run that failed shows its exit text
// alone, and "failed" only when there is none.
std::string result_text(const Run& run) {
    if (!run.not_started.empty()) {
        return "not started: " + visible(run.not_started);
    }
    if (run.phase != Phase::Finished) {
        return "not started";
    }
    if (run.updated()) {
        return "updated";
    }
    const std::string why = exit_text(run);
    if (run.timed_out) {
        return "timed out" + (why.empty() ? "" : ": " + why);
    }
    if (run.stopped) {
        return "stopped" + (why.empty() ? "" : ": " + why);
    }
    return why.empty() ? "failed" : why;
}

// The port and phone columns take 19 and 11 columns with their spaces, so the third part starts
// after 30, and the progress after 47.
std::string live_line(const Run& run, std::size_t width, std::string_view waiting_text) {
    std::string line =
        column(visible(run.port), kPortColumns) + column(phone_text(run), kPhoneColumns);
    if (run.phase == Phase::Waiting) {
        line += waiting_text;
    } else if (run.phase == Phase::Finished) {
        line += result_text(run);
    } else {
        line += column(run.step.empty() ? "starting" : step_title(run.step), kStepColumns) +
                progress_text(run);
    }
    // Cut as the last step, when all parts are joined. Trailing spaces come from the padding, for
    // example of a step that shows no progress.
    line = cut(line, width);
    while (!line.empty() && line.back() == ' ') {
        line.pop_back();
    }
    return line;
}

// Unlike live_line, nothing is cut or padded to columns after the time, as the line doesn't have
// to fit a terminal.
std::string event_line(const Run& run, double elapsed) {
    std::string line = format("%7.1f s  ", elapsed) + visible(run.port);
    if (const std::string phone = phone_text(run); !phone.empty()) {
        line += "  " + phone;
    }
    line += "  ";
    line += run.phase == Phase::Finished ? result_text(run) : step_title(run.step);
    return line;
}

std::string summary(const std::vector<const Run*>& runs) {
    // At least as wide as the heading "PORT". The visible form is measured because it is what the
    // rows print: an Esc takes two columns there.
    std::size_t port_width = 4;
    for (const Run* r : runs) {
        port_width = std::max(port_width, columns(visible(r->port)));
    }
    std::string out = column("PORT", port_width) + column("BEFORE", 12) + column("AFTER", 12) +
                      column("SECONDS", 8) + "RESULT\n";
    std::size_t updated = 0;
    for (const Run* r : runs) {
        // Counts runs, so a phone updated twice adds two to both numbers of the closing line.
        updated += r->updated() ? 1 : 0;
        std::string row = column(visible(r->port), port_width) +
                          column(software_text(r->before), 12) +
                          column(software_text(r->after), 12) +
                          column(format("%.1f", r->wall_seconds), 8) + result_text(*r);
        out += row + "\n";
    }
    out += std::to_string(updated) + " of " + std::to_string(runs.size()) +
           (runs.size() == 1 ? " phone" : " phones") + " updated\n";
    return out;
}

json::Value results(const std::vector<std::vector<const Run*>>& ports, bool repeat) {
    json::Array list;
    for (const auto& updates : ports) {
        // back() below needs at least one update, so a port without any gets no object.
        if (updates.empty()) {
            continue;
        }
        // The fields of the port's object are those of its last update. With `repeat` and two
        // updates, "updates" holds both, the last one included again.
        json::Value last = run_json(*updates.back());
        if (repeat) {
            json::Array all;
            for (const Run* r : updates) {
                all.push_back(run_json(*r));
            }
            // run_json always returns an object, so this get does not throw.
            std::get<json::Object>(last.data).emplace_back("updates", json::Value{std::move(all)});
        }
        list.push_back(std::move(last));
    }
    return json::Value{json::Object{{"runs", json::Value{std::move(list)}}}};
}

}  // namespace station
