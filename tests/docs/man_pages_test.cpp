// The manual pages' lists that come from the program's tables: torv(1)'s exit codes and
// torv.ini(5)'s statements. Each list stands in its page between two comment lines; on a
// difference the test prints the list to put in its place.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "config/ini_statements.h"
#include "platform/pc.h"
#include "runtime/exit_codes.h"

namespace {

std::string read_page(const std::string& name) {
    std::ifstream in(std::string(TORV_MAN_DIR) + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Text as roff reads it: a backslash is the escape character, a "-" that starts a word (an
// option) is a minus sign, and a line must not start with a control character.
std::string roff(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\') {
            out += "\\e";
        } else if (c == '-' && (i == 0 || text[i - 1] == ' ' || text[i - 1] == '(' ||
                                text[i - 1] == '-' || text[i - 1] == ',')) {
            out += "\\-";
        } else {
            out += c;
        }
    }
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) {
        out.insert(0, "\\&");
    }
    return out;
}

std::string exit_code_list() {
    std::string list;
    for (const torv::ExitCodeRange& r : torv::exit_code_ranges()) {
        const int first = platform::process_status(r.first);
        const int last = platform::process_status(r.last);
        const std::string codes = r.first == r.last
                                      ? std::to_string(r.first)
                                      : std::to_string(r.first) + " to " + std::to_string(r.last);
        const std::string statuses =
            first == last ? "status " + std::to_string(first)
                          : "statuses " + std::to_string(first) + " to " + std::to_string(last);
        list += ".TP\n.B " + codes + "\n" + statuses + ": " + roff(r.meaning) + "\n";
    }
    return list + ".PP\n" + roff(torv::shared_statuses_text()) + "\n";
}

std::string statement_list() {
    std::string list;
    for (const torv::ini::Statement& st : torv::ini::statements()) {
        list += ".TP\n.B " + roff(st.form) + "\n" + roff(st.meaning) +
                "\n.br\nDefault: " + roff(st.default_value) + ".\n";
    }
    return list;
}

void expect_list(const std::string& page, const std::string& what, const std::string& list) {
    const std::string text = read_page(page);
    const std::string begin = ".\\\" " + what + ": generated from ";
    const std::string end = ".\\\" end of the " + what + "\n";
    const auto from = text.find(begin);
    const auto to = text.find(end);
    ASSERT_NE(from, std::string::npos) << page << " has no list of " << what;
    ASSERT_NE(to, std::string::npos) << page;
    const auto first = text.find('\n', from) + 1;
    EXPECT_EQ(text.substr(first, to - first), list)
        << page << ": the " << what << " differ from the program's; put these in their place:\n"
        << list;
}

TEST(ManPages, TorvListsEveryExitCode) {
    expect_list("torv.1", "exit codes", exit_code_list());
}

TEST(ManPages, TorvIniListsEveryStatement) {
    expect_list("torv.ini.5", "statements", statement_list());
}

}  // namespace
