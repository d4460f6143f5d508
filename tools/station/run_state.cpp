#include "run_state.h"

#include <limits>

namespace station {
namespace {

constexpr int64_t kMaxInteger = std::numeric_limits<int64_t>::max() / 2;

std::optional<std::string> text_member(const json::Value& v, std::string_view name) {
    const json::Value* m = v.member(name);
    if (m != nullptr && m->string() != nullptr) {
        return *m->string();
    }
    return std::nullopt;
}

std::optional<int64_t> integer_member(const json::Value& v, std::string_view name, int64_t max) {
    const json::Value* m = v.member(name);
    return m != nullptr ? m->integer(0, max) : std::nullopt;
}

std::optional<Software> software_of(const json::Value* v) {
    if (v == nullptr || v->object() == nullptr) {
        return std::nullopt;
    }
    return Software{text_member(*v, "project"), integer_member(*v, "version", 255),
                    text_member(*v, "date")};
}

std::optional<Shown> shown_of(const json::Value* v) {
    if (v == nullptr) {
        return std::nullopt;
    }
    const auto number = integer_member(*v, "number", kMaxInteger);
    const auto text = text_member(*v, "text");
    if (!number || !text) {
        return std::nullopt;
    }
    return Shown{*number, *text};
}

Change take_end(Run& run, const json::Value& e) {
    const auto code = integer_member(e, "exit_code", kMaxInteger);
    if (!code) {
        return Change::None;
    }
    run.exit_code = code;
    run.ended = true;
    if (const json::Value* s = e.member("seconds"); s != nullptr && s->number() != nullptr) {
        run.seconds = *s->number();
    }
    if (auto m = shown_of(e.member("last_message"))) {
        run.last_message = std::move(m);
    }
    if (const json::Value* s = e.member("statistics"); s != nullptr && s->object() != nullptr) {
        run.statistics = *s;
    }
    if (auto b = software_of(e.member("phone_before"))) {
        run.before = std::move(b);
    }
    if (auto a = software_of(e.member("phone_after"))) {
        run.after = std::move(a);
    }
    return Change::Step;
}

Change take_progress(Run& run, const json::Value& e, double t) {
    const auto step = text_member(e, "step");
    const auto done = integer_member(e, "done", kMaxInteger);
    const auto total = integer_member(e, "total", kMaxInteger);
    if (!step || !done || !total) {
        return Change::None;
    }
    Change change = Change::Shown;
    if (*step != run.step) {
        run.step = *step;
        run.progress_seen = false;
        change = Change::Step;
    }
    if (!run.progress_seen) {
        run.progress_seen = true;
        run.progress_since_t = t;
        run.progress_since_done = static_cast<uint64_t>(*done);
    }
    run.done = static_cast<uint64_t>(*done);
    run.total = static_cast<uint64_t>(*total);
    run.progress_t = t;
    return change;
}

}  // namespace

Change apply_event(Run& run, std::string_view line) {
    const std::optional<json::Value> parsed = json::parse(line);
    if (!parsed || parsed->object() == nullptr) {
        return Change::None;
    }
    const json::Value& e = *parsed;
    const auto kind = text_member(e, "event");
    const json::Value* tv = e.member("t");
    if (!kind || tv == nullptr || tv->number() == nullptr) {
        return Change::None;
    }
    const double t = *tv->number();
    if (*kind == "step") {
        const auto step = text_member(e, "step");
        if (!step) {
            return Change::None;
        }
        if (*step == run.step) {
            return Change::None;
        }
        run.step = *step;
        run.done = 0;
        run.total = 0;
        run.progress_seen = false;
        return Change::Step;
    }
    if (*kind == "progress") {
        return take_progress(run, e, t);
    }
    if (*kind == "message") {
        const auto number = integer_member(e, "number", kMaxInteger);
        const auto text = text_member(e, "text");
        if (!number || !text) {
            return Change::None;
        }
        run.last_message = Shown{*number, *text};
        return Change::Shown;
    }
    if (*kind == "phone") {
        const auto when = text_member(e, "when");
        if (!when || (*when != "before" && *when != "after")) {
            return Change::None;
        }
        (*when == "before" ? run.before : run.after) = software_of(&e);
        return Change::Shown;
    }
    if (*kind == "end") {
        return take_end(run, e);
    }
    return Change::None;
}

std::optional<double> progress_rate(const Run& run) {
    const double seconds = run.progress_t - run.progress_since_t;
    if (!run.progress_seen || seconds <= 0 || run.done <= run.progress_since_done) {
        return std::nullopt;
    }
    return static_cast<double>(run.done - run.progress_since_done) / seconds;
}

std::string first_line(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\n";
    const std::size_t start = text.find_first_not_of(kSpace);
    if (start == std::string_view::npos) {
        return {};
    }
    text.remove_prefix(start);
    const std::string_view line = text.substr(0, text.find('\n'));
    return std::string(line.substr(0, line.find_last_not_of(kSpace) + 1));
}

}  // namespace station
