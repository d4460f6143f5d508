// The message catalogue: both tables complete, German twins with the same conversions, the texts
// that are fixed in both languages, and language switching.

#include <gtest/gtest.h>

#include <string>

#include "runtime/format.h"
#include "runtime/messages.h"
#include "support/sim_pc.h"

namespace {

using torv::Language;
using torv::message_text;

TEST(Catalogue, EveryTextIsCodePage437AndEveryGermanTwinHasTheEnglishConversions) {
    for (int n = 0; n < torv::kMessageCount; ++n) {
        const std::string en = message_text(Language::English, n);
        const std::string de = message_text(Language::German, n);
        // A lone question mark as the whole text is what this test takes as the sign of a text
        // that did not fit the code page.
        EXPECT_NE(en, "?") << n << ": English text is not code page 437";
        EXPECT_NE(de, "?") << n << ": German text is not code page 437";
        // Callers pass the same arguments whichever language is set, so the conversions must agree
        // in kind, width and order. A %s facing a number, for example, would print only a question
        // mark.
        EXPECT_EQ(torv::conversions(de), torv::conversions(en)) << "message " << n;
    }
}

TEST(Catalogue, FixedTextsAreExact) {
    struct Case {
        Language language;
        int number;
        const char* text;
    };
    // The comparison is exact, with spelling, trailing spaces and line ends included. The
    // backslash in the English text 112 keeps the compiler from reading two question marks and a
    // bracket as a trigraph. The German text has a space there and needs none.
    const Case cases[] = {
        {Language::English, 0,
         "sorry, COM %d is not available on this PC !\nplease select a different one.\n"},
        {Language::English, 32, "\nerase flash %d HC: %04X = %s wird geloescht"},
        {Language::English, 99, "succsessful sended characters: %lu \n"},
        {Language::English, 112, "\ndo you really want to quit ??\?(Y/N)\n"},
        {Language::English, 182, "Syntax: %s /opt /opt \n"},
        {Language::English, 206, "Switching off mobile ...\n"},
        {Language::German, 3, "Lese jetzt die Update-Software ein\n"},
        {Language::German, 62, "Ini-FILE: %s\n"},
        {Language::German, 63, "Konfigurationsdatei konnte nicht fehlerfrei gelesen werden!\n"},
        {Language::German, 84, "\nSoftware-Update unter Windows NT wird abgebrochen."},
        {Language::German, 96, "\nSoftware-Update unter WINDOWS NT leider nicht moeglich!"},
        {Language::German, 103, "\nInterner Fehler !\n daten_senden, default, Wert %d  "},
        {Language::German, 110, "\nFehler im Mobile aufgetreten:\n"},
        {Language::German, 112, "\nWollen Sie wirklich abbrechen ??? (J/N)\n"},
        {Language::German, 113, "\nSoftware-update durch den Benutzer abgebrochen!"},
        {Language::German, 116,
         "\nInterner Fehler in Module %s, Zeile %d aufgetreten!\n!!! Exitcode %d !!!\n"},
        {Language::German, 117,
         "\nInterne Info aus Module %s, Zeile %d:\nProgramm normal beendet, Exitcode %d !\n"},
        {Language::German, 118, "Programm gab 1000 + %Xh  zurueck\n"},
        {Language::German, 120, "Eigene CTRL-C Routine konnte sich nicht installieren !!!\n"},
        {Language::German, 138, "\rGetestet:  %3d%% "},
        {Language::German, 167, "Aufruf: %s /opt /opt \n"},
        {Language::German, 182, "Aufruf: %s /opt /opt XBI-File\n"},
        {Language::German, 199, "unbekannte Option %s wird ignoriert\n"},
        {Language::German, 200, "Unbekannter EI: 0x%02X in der Kommunikation aufgetreten!\n"},
        {Language::German, 206, "Schalte das Mobil-Telefon aus ... \n"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(message_text(c.language, c.number), c.text) << c.number;
    }
}

TEST(Catalogue, StatisticsTitleKeepsItsBoxCharacters) {
    // 0xCD is the double horizontal line of code page 437. The English title is 18 characters wide
    // with its spaces and has 19 lines on its right. The German one is 19 wide with 18 on its
    // right, so both rows come to 55 characters.
    const std::string line18(18, '\xCD');
    EXPECT_EQ(std::string(message_text(Language::English, 47)),
              "\n" + line18 + "  statistic-data  " + std::string(19, '\xCD') + "\n");
    EXPECT_EQ(std::string(message_text(Language::German, 47)),
              "\n" + line18 + "  Statistik-Daten  " + line18 + "\n");
}

TEST(Catalogue, GermanUmlautsAreCodePage437) {
    // At least one German text uses each of the umlauts the catalogue needs.
    std::string all;
    for (int n = 0; n < torv::kMessageCount; ++n) {
        all += message_text(Language::German, n);
    }
    // These are the code page 437 bytes of the small u, a and o umlauts. The cast in the message
    // prints 129 for the first one, where a signed char would give a negative number.
    for (const char c : {'\x81', '\x84', '\x94'}) {
        EXPECT_NE(all.find(c), std::string::npos) << int(static_cast<unsigned char>(c));
    }
    // In UTF-8 the German umlauts start with the byte 0xC3, so finding it would mean that a text
    // was stored without conversion.
    EXPECT_EQ(all.find("\xC3"), std::string::npos) << "no UTF-8 left in the table";
}

class LanguageTest : public torv::test::SimPcTest {};

TEST_F(LanguageTest, OnlyOneSelectsEnglish) {
    EXPECT_EQ(torv::current_language(), Language::German) << "German until the settings are read";
    // The English case comes first, so that the 0 after it has to switch back to German and cannot
    // pass just because German was the starting state.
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
        // get_message() has to follow the language just set, while message_text() is told its
        // language and serves as the reference.
        EXPECT_STREQ(torv::get_message(113), message_text(c.expected, 113));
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
