#pragma once

// The JSON torv-station reads (torv's event lines) and writes (the results file): a value, a
// parser for one text, and the writer's quoting.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace station::json {

struct Value;
using Array = std::vector<Value>;
// Members in the order written; of a name given twice the last counts, as for most readers.
using Object = std::vector<std::pair<std::string, Value>>;

struct Value {
    std::variant<std::nullptr_t, bool, double, std::string, Array, Object> data = nullptr;

    [[nodiscard]] bool is_null() const { return std::holds_alternative<std::nullptr_t>(data); }
    [[nodiscard]] const std::string* string() const { return std::get_if<std::string>(&data); }
    [[nodiscard]] const double* number() const { return std::get_if<double>(&data); }
    [[nodiscard]] const Object* object() const { return std::get_if<Object>(&data); }
    [[nodiscard]] const bool* boolean() const { return std::get_if<bool>(&data); }
    // The member `name` of an object; nothing when this is no object or has no such member.
    [[nodiscard]] const Value* member(std::string_view name) const;
    // A whole number from `min` to `max`; nothing for anything else.
    [[nodiscard]] std::optional<int64_t> integer(int64_t min, int64_t max) const;
};

// One JSON text (RFC 8259) with nothing but white space around it; nothing when it is not one, or
// nests deeper than a line of events ever does.
std::optional<Value> parse(std::string_view text);

// `text` as a JSON string, quotes included; bytes that are not UTF-8 become U+FFFD, so that the
// output is always valid JSON.
std::string quoted(std::string_view text);
// The value as compact JSON text.
std::string write(const Value& value);

}  // namespace station::json
