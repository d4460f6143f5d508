// The message catalogue: both tables byte for byte as they were, German twins with the same
// conversions, the texts that are fixed in both languages, the arguments a call may pass, and
// language switching.

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <string>

#include "platform/cp437.h"
#include "runtime/format.h"
#include "runtime/messages.h"
#include "runtime/report.h"
#include "support/sim_pc.h"

namespace {

using torv::Language;
using torv::message_text;
using torv::Msg;

TEST(Catalogue, EveryTextIsCodePage437AndEveryGermanTwinHasTheEnglishConversions) {
    for (int n = 0; n < torv::kMessageCount; ++n) {
        const std::string en = message_text(Language::English, static_cast<Msg>(n));
        const std::string de = message_text(Language::German, static_cast<Msg>(n));
        EXPECT_NE(en, "?") << n << ": English text is not code page 437";
        EXPECT_NE(de, "?") << n << ": German text is not code page 437";
        EXPECT_EQ(torv::conversions(de), torv::conversions(en)) << "message " << n;
    }
}

// The tables as they stood when the catalogue became one table (UTF-8, one text a line).
const char* const kEnglishBefore[] = {
#include "runtime/fixtures/catalogue_en.inc"
};
const char* const kGermanBefore[] = {
#include "runtime/fixtures/catalogue_de.inc"
};

TEST(Catalogue, TablesAreTheTextsTheyWereByteForByte) {
    static_assert(std::size(kEnglishBefore) == std::size(kGermanBefore));
    ASSERT_GE(torv::kMessageCount, static_cast<int>(std::size(kEnglishBefore)));
    for (std::size_t n = 0; n < std::size(kEnglishBefore); ++n) {
        const Msg m = static_cast<Msg>(n);
        EXPECT_EQ(message_text(Language::English, m),
                  platform::utf8_to_cp437(kEnglishBefore[n]).value_or("?"))
            << n;
        EXPECT_EQ(message_text(Language::German, m),
                  platform::utf8_to_cp437(kGermanBefore[n]).value_or("?"))
            << n;
    }
}

// Whether these calls compile.
template <Msg M, typename... Args>
concept Shown = requires(const Args&... args) {
    torv::show<M>(args...);
};
template <Msg M, typename... Args>
concept Formatted = requires(const Args&... args) {
    torv::message<M>(args...);
};
template <Msg M, typename... Args>
concept Reported = requires(const Args&... args) {
    torv::report_exit<M>("mod\\x_c", torv::kOperatorError, 1, args...);
};

// trace_to_port takes a port number and a rate (%d, %.1f), update_announcement three
// texts, trace_file_cannot_open nothing.
static_assert(Shown<Msg::trace_to_port, int, double>);
static_assert(Shown<Msg::trace_to_port, uint8_t, float>);
static_assert(Shown<Msg::update_announcement, torv::HostText, std::string, const char*>);
static_assert(Shown<Msg::trace_file_cannot_open>);
static_assert(!Shown<Msg::trace_to_port, int>, "an argument missing");
static_assert(!Shown<Msg::trace_to_port, int, double, int>, "one too many");
static_assert(!Shown<Msg::trace_to_port, double, int>, "in the wrong order");
static_assert(!Shown<Msg::trace_to_port, const char*, double>, "a text for a number");
static_assert(!Shown<Msg::trace_to_port, int, int>, "an integer for a real");
static_assert(!Shown<Msg::trace_to_port, uint64_t, double>, "wider than the conversion");
static_assert(!Shown<Msg::trace_to_port, bool, double>, "a truth value for a number");
static_assert(!Shown<Msg::update_announcement, int, const char*, const char*>,
              "a number for a text");
static_assert(!Shown<Msg::trace_file_cannot_open, int>, "an argument where none is taken");
static_assert(Formatted<Msg::trace_to_port, int, double>);
static_assert(!Formatted<Msg::trace_to_port, const char*, double>);
static_assert(Reported<Msg::com_pair_invalid, int, int>);
static_assert(!Reported<Msg::com_pair_invalid, int>);
static_assert(!Reported<Msg::com_pair_invalid, std::string, int>);

TEST(Catalogue, FixedTextsAreExact) {
    struct Case {
        Language language;
        Msg message;
        const char* text;
    };
    const Case cases[] = {
        {Language::English, Msg::com_port_absent,
         "sorry, COM %d is not available on this PC !\nplease select a different one.\n"},
        {Language::English, Msg::flash_n_erase_hc, "\nerase flash %d HC: %04X = %s wird geloescht"},
        {Language::English, Msg::characters_sent, "succsessful sended characters: %lu \n"},
        {Language::English, Msg::quit_question, "\ndo you really want to quit ??\?(Y/N)\n"},
        {Language::English, Msg::usage, "Syntax: %s /opt /opt \n"},
        {Language::English, Msg::phone_switching_off, "Switching off mobile ...\n"},
        {Language::German, Msg::update_software_reading, "Lese jetzt die Update-Software ein\n"},
        {Language::German, Msg::ini_file_name, "Ini-FILE: %s\n"},
        {Language::German, Msg::ini_file_errors,
         "Konfigurationsdatei konnte nicht fehlerfrei gelesen werden!\n"},
        {Language::German, Msg::windows_nt_cancelled,
         "\nSoftware-Update unter Windows NT wird abgebrochen."},
        {Language::German, Msg::windows_nt_not_possible,
         "\nSoftware-Update unter WINDOWS NT leider nicht moeglich!"},
        {Language::German, Msg::send_internal_error,
         "\nInterner Fehler !\n daten_senden, default, Wert %d  "},
        {Language::German, Msg::phone_error_title, "\nFehler im Mobile aufgetreten:\n"},
        {Language::German, Msg::quit_question, "\nWollen Sie wirklich abbrechen ??? (J/N)\n"},
        {Language::German, Msg::user_aborted, "\nSoftware-update durch den Benutzer abgebrochen!"},
        {Language::German, Msg::internal_error_summary,
         "\nInterner Fehler in Module %s, Zeile %d aufgetreten!\n!!! Exitcode %d !!!\n"},
        {Language::German, Msg::internal_info_summary,
         "\nInterne Info aus Module %s, Zeile %d:\nProgramm normal beendet, Exitcode %d !\n"},
        {Language::German, Msg::phone_error_return, "Programm gab 1000 + %Xh  zurueck\n"},
        {Language::German, Msg::break_handler_failed,
         "Eigene CTRL-C Routine konnte sich nicht installieren !!!\n"},
        {Language::German, Msg::data_check_progress, "\rGetestet:  %3d%% "},
        {Language::German, Msg::usage_appended, "Aufruf: %s /opt /opt \n"},
        {Language::German, Msg::usage, "Aufruf: %s /opt /opt XBI-File\n"},
        {Language::German, Msg::option_unknown_ignored, "unbekannte Option %s wird ignoriert\n"},
        {Language::German, Msg::erase_info_unknown_ei,
         "Unbekannter EI: 0x%02X in der Kommunikation aufgetreten!\n"},
        {Language::German, Msg::phone_switching_off, "Schalte das Mobil-Telefon aus ... \n"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(message_text(c.language, c.message), c.text) << static_cast<int>(c.message);
    }
}

TEST(Catalogue, StatisticsTitleKeepsItsBoxCharacters) {
    const std::string line18(18, '\xCD');
    EXPECT_EQ(std::string(message_text(Language::English, Msg::statistics_title)),
              "\n" + line18 + "  statistic-data  " + std::string(19, '\xCD') + "\n");
    EXPECT_EQ(std::string(message_text(Language::German, Msg::statistics_title)),
              "\n" + line18 + "  Statistik-Daten  " + line18 + "\n");
}

TEST(Catalogue, GermanUmlautsAreCodePage437) {
    // At least one German text uses each of the umlauts the catalogue needs.
    std::string all;
    for (int n = 0; n < torv::kMessageCount; ++n) {
        all += message_text(Language::German, static_cast<Msg>(n));
    }
    for (const char c : {'\x81', '\x84', '\x94'}) {
        EXPECT_NE(all.find(c), std::string::npos) << int(static_cast<unsigned char>(c));
    }
    EXPECT_EQ(all.find("\xC3"), std::string::npos) << "no UTF-8 left in the table";
}

class LanguageTest : public torv::test::SimPcTest {};

TEST_F(LanguageTest, OnlyOneSelectsEnglish) {
    EXPECT_EQ(torv::current_language(), Language::German) << "German until the settings are read";
    const struct {
        int setting;
        Language expected;
    } cases[] = {{1, Language::English},
                 {0, Language::German},
                 {2, Language::German},
                 {-1, Language::German}};
    for (const auto& c : cases) {
        torv::set_language(c.setting);
        EXPECT_EQ(torv::current_language(), c.expected) << c.setting;
        EXPECT_STREQ(torv::message_text(torv::Msg::user_aborted),
                     message_text(c.expected, Msg::user_aborted));
    }
}

TEST_F(LanguageTest, ColourSequencesOnlyWithTheAnsiDriver) {
    torv::detect_ansi();
    torv::ansi_print(torv::ansi::kBrightRed);
    // Without the driver the sequence is dropped entirely, so no stray escape characters reach the
    // output.
    EXPECT_EQ(out(), "");
    host.set_ansi(true);
    // The host's answer has changed, so the detection is run again before the sequence is
    // expected.
    torv::detect_ansi();
    torv::ansi_print(torv::ansi::kBrightRed);
    EXPECT_EQ(out(), "\033[31;1m");
}

}  // namespace
