// The statements torv.ini(5) lists, held to what the settings reader takes.

#include "config/ini_statements.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

#include "config/ini_parser.h"
#include "config/ini_scanner.h"
#include "support/sim_pc.h"

namespace {

class IniStatementsTest : public torv::test::SimPcTest {};

TEST_F(IniStatementsTest, EveryStatementsExampleIsReadAndSetsAnotherValueThanTheDefault) {
    for (const torv::ini::Statement& st : torv::ini::statements()) {
        torv::Settings settings;
        EXPECT_EQ(torv::ini::parse_settings(st.example, settings), torv::ini::ParseResult::Accepted)
            << st.example;
        EXPECT_FALSE(settings == torv::Settings{}) << st.example << " sets nothing";
        EXPECT_TRUE(std::string(st.example).starts_with(st.keyword)) << st.example;
        EXPECT_TRUE(std::string(st.form).starts_with(st.keyword)) << st.form;
    }
    EXPECT_EQ(err(), "");
}

TEST_F(IniStatementsTest, TheScannersKeywordsAreTheStatementsAndTheirValues) {
    std::set<std::string> keywords;
    std::set<std::string> words_of_forms;
    for (const torv::ini::Statement& st : torv::ini::statements()) {
        EXPECT_TRUE(keywords.insert(std::string(st.keyword)).second) << st.keyword << " twice";
        std::string word;
        for (const char c : std::string(st.form) + " ") {
            if (std::isupper(static_cast<unsigned char>(c)) != 0 || c == '_') {
                word += c;
            } else if (!word.empty()) {
                words_of_forms.insert(word);
                word.clear();
            }
        }
    }
    std::set<std::string> scanned;
    for (const std::string_view w : torv::ini::keyword_words()) {
        scanned.emplace(w);
        EXPECT_TRUE(keywords.contains(std::string(w)) || words_of_forms.contains(std::string(w)))
            << w << " is a keyword of TORV.INI that no statement of the list names";
    }
    for (const std::string& k : keywords) {
        EXPECT_TRUE(scanned.contains(k)) << k << " is listed but the reader does not know it";
    }
}

}  // namespace
