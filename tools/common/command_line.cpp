#include "command_line.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <new>

#include "runtime/visible_text.h"

namespace tool {
namespace {

// What -h or -V asked for: `parse` ends with it, `run` shows it.
enum class Asked { Help, Version };

const Option* find_long(std::span<const Option> options, std::string_view name) {
    for (const Option& o : options) {
        if (o.long_name == name) {
            return &o;
        }
    }
    return nullptr;
}

const Option* find_short(std::span<const Option> options, char letter) {
    for (const Option& o : options) {
        if (o.short_name != 0 && o.short_name == letter) {
            return &o;
        }
    }
    return nullptr;
}

std::string in_quotes(std::string_view text) {
    // Built by appending: GCC 12's optimiser warns falsely (-Wrestrict) on "'" + std::string.
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted.push_back('\'');
    quoted.append(text);
    quoted.push_back('\'');
    return quoted;
}

// Whether everything written to the standard output has gone out; else says so.
bool output_reached(const Tool& tool) {
    errno = 0;
    if (std::cout.flush() && std::fflush(stdout) == 0) {
        return true;
    }
    std::cerr << tool.name << ": cannot write to the standard output"
              << (errno != 0 ? std::string(": ") + std::strerror(errno) : std::string()) << '\n';
    return false;
}

}  // namespace

std::string_view release() {
    return TORV_RELEASE;
}

void usage_error(std::string text) {
    throw UsageError{std::move(text)};
}

void fail(int status, std::string text) {
    throw Failure{status, std::move(text)};
}

bool Arguments::has(std::string_view name) const {
    return value(name).has_value();
}

std::optional<std::string> Arguments::value(std::string_view name) const {
    std::optional<std::string> found;
    for (const Given& g : options) {
        if (g.name == name) {
            found = g.value;
        }
    }
    return found;
}

Arguments parse(std::span<const std::string> args, std::span<const Option> options) {
    Arguments out;
    bool options_done = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (options_done || arg == "-" || arg.empty() || arg[0] != '-') {
            out.operands.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        if (arg == "-h" || arg == "--help") {
            throw Asked::Help;
        }
        if (arg == "-V" || arg == "--version") {
            throw Asked::Version;
        }
        const Option* option = nullptr;
        std::optional<std::string> value;
        if (arg.starts_with("--")) {
            const std::size_t eq = arg.find('=');
            option = find_long(options, std::string_view(arg).substr(2, eq - 2));
            if (eq != std::string::npos) {
                value = arg.substr(eq + 1);
            }
        } else {
            option = find_short(options, arg[1]);
            if (option != nullptr && arg.size() > 2) {
                if (!option->takes_value) {
                    option = nullptr;  // "-fs": letters are not grouped
                } else {
                    value = arg.substr(2);
                }
            }
        }
        if (option == nullptr) {
            usage_error("unknown option " + in_quotes(arg));
        }
        if (value && !option->takes_value) {
            usage_error("option " + in_quotes("--" + std::string(option->long_name)) +
                        " takes no value");
        }
        if (!value && option->takes_value) {
            if (i + 1 >= args.size()) {
                usage_error("option " + in_quotes(arg) + " needs a value");
            }
            value = args[++i];
        }
        if (!option->repeatable && out.has(option->long_name)) {
            usage_error("option " + in_quotes("--" + std::string(option->long_name)) +
                        " is given twice");
        }
        out.options.push_back({option->long_name, value.value_or("")});
    }
    return out;
}

std::optional<uint64_t> unsigned_number(std::string_view text, uint64_t max) {
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string_view digits = hex ? text.substr(2) : text;
    if (digits.empty()) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (const char c : digits) {
        uint64_t digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<uint64_t>(c - '0');
        } else if (hex && c >= 'a' && c <= 'f') {
            digit = static_cast<uint64_t>(c - 'a' + 10);
        } else if (hex && c >= 'A' && c <= 'F') {
            digit = static_cast<uint64_t>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        const uint64_t base = hex ? 16 : 10;
        if (digit > max || value > (max - digit) / base) {
            return std::nullopt;
        }
        value = value * base + digit;
    }
    return value;
}

uint64_t number_value(std::string_view option, std::string_view text, uint64_t max, uint64_t min) {
    const auto value = unsigned_number(text, max);
    if (!value || *value < min) {
        usage_error(std::string(option) + ": " + in_quotes(text) + " is not a number from " +
                    std::to_string(min) + " to " + std::to_string(max));
    }
    return *value;
}

std::string shown(std::string_view text) {
    return torv::visible_text(text, torv::C1Controls::Utf8);
}

int run(const Tool& tool, int argc, char** argv, const Body& body) {
    const auto show = tool.show != nullptr ? tool.show : shown;
    int status = kExitOk;
    try {
        status = body(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const Asked asked) {
        if (asked == Asked::Help) {
            std::cout << tool.usage;
        } else {
            std::cout << tool.name << " (torv) " << release() << '\n' << tool.version_lines;
        }
    } catch (const UsageError& e) {
        std::cerr << tool.name << ": " << show(e.text) << "\nTry '" << tool.name
                  << " --help' for more information.\n";
        status = tool.usage_status;
    } catch (const Failure& f) {
        std::cerr << tool.name << ": " << show(f.text) << '\n';
        status = f.status != kExitOk ? f.status : tool.error_status;
    } catch (const std::bad_alloc&) {
        std::cerr << tool.name << ": out of memory\n";
        status = tool.error_status;
    }
    return output_reached(tool) ? status : tool.error_status;
}

}  // namespace tool
