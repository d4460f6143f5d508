// printf-style formatting of catalogue texts with typed arguments.

#include "runtime/format.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "runtime/visible_text.h"

namespace {

using torv::format;

TEST(Format, ConversionsOfTheCatalogue) {
    EXPECT_EQ(format("%d|%ld|%lu|%s", -5, 70000L, 4000000000UL, "x"), "-5|70000|4000000000|x");
    // A zero in the width pads with zeros and a plain width with spaces: 7 becomes 07 under %02X
    // and a space and 7 under %2X.
    EXPECT_EQ(format("%X|%02X|%2X|%4X|%04X|%08lX", 255, 7, 7, 0xAB, 0xAB, 0x1234ABCDUL),
              "FF|07| 7|  AB|00AB|1234ABCD");
    EXPECT_EQ(format("%6u|%02u|%.1f|%3d%%", 42u, 3u, 57.6, 7), "    42|03|57.6|  7%");
    EXPECT_EQ(format("%c%c|%02x ", 'o', 'k', 0xE), "ok|0e ");
}

TEST(Format, ArgumentsNeverActAsFormats) {
    // The percent signs in the argument are copied as they are and not read as conversions, so a
    // file name cannot ask for further arguments.
    EXPECT_EQ(format("sorry, could not find  %s \n", "%s%n%d.xbi"),
              "sorry, could not find  %s%n%d.xbi \n");
    EXPECT_EQ(format("a%nb%d", 7, 8), "ab8") << "%n takes its argument and prints nothing";
}

TEST(Format, MismatchesAndMissingArgumentsAreHarmless) {
    EXPECT_EQ(format("%s", 5), "?");
    EXPECT_EQ(format("%d", "text"), "?");
    // With no argument left a conversion prints nothing, while one of the wrong type prints a
    // question mark.
    EXPECT_EQ(format("[%d][%s]"), "[][]");
    EXPECT_EQ(format("100%"), "100%") << "a lone percent sign is text";
    EXPECT_EQ(format("%X", -1), "FFFFFFFF") << "32-bit, as the program's long";
    // The h narrows the value to 16 bits, so -1 gives four digits where %X gives eight.
    EXPECT_EQ(format("%hX", -1), "FFFF");
    // The explicit lengths keep the zero byte in both strings. A plain literal would end at it.
    EXPECT_EQ(format("%s|", std::string("a\0b", 3)), std::string("a\0b|", 4));
}

TEST(Format, ConversionListIgnoresPercentLiterals) {
    EXPECT_EQ(torv::conversions("\r%4d kByte (ca. %4d kB)  (%3d%%)"),
              (std::vector<std::string>{"%4d", "%4d", "%3d"}));
    EXPECT_TRUE(torv::conversions("100%% done").empty());
}

TEST(VisibleText, ControlsAnywhereAreShownAndTheTextAroundThemKept) {
    using torv::C1Controls;
    struct Case {
        std::string_view text;
        C1Controls c1;
        std::string_view shown;
    };
    // A control is shown as a caret and its code with bit 0x40 flipped: 0x1B becomes the bracket
    // 0x5B, and 0x7F becomes the question mark 0x3F. A C1 control gets M- in front and is treated
    // as its code less 0x80. Carriage return, line feed and tab stay. U+00A0 lies just past the C1
    // range and stays too.
    const Case cases[] = {
        {"", C1Controls::None, ""},
        {"plain text\r\n\tkept", C1Controls::None, "plain text\r\n\tkept"},
        {"\x1B[2J", C1Controls::None, "^[[2J"},        // at the start
        {"bell\x07", C1Controls::None, "bell^G"},      // at the end
        {"\x1B\x07\x7F", C1Controls::None, "^[^G^?"},  // one after another
        {std::string_view("a\0b", 3), C1Controls::None, "a^@b"},
        {"a\x9Bok", C1Controls::Bytes, "aM-^[ok"},
        {"a\x9Bok", C1Controls::None, "a\x9Bok"},            // code page 437: a character
        {"a\xC2\x9Bok", C1Controls::Utf8, "aM-^[ok"},        // both bytes of U+009B
        {"\xC2\xA0\xC2", C1Controls::Utf8, "\xC2\xA0\xC2"},  // no C1 control, a cut-off one
    };
    for (const Case& c : cases) {
        EXPECT_EQ(torv::visible_text(c.text, c.c1), c.shown) << c.text;
    }
}

TEST(QuotedText, EveryByteButPrintableAsciiIsEscaped) {
    struct Case {
        std::string_view text;
        std::string_view quoted;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"S25 v1.0", R"("S25 v1.0")"},
        {"say \"hi\" \\ there", R"("say \"hi\" \\ there")"},
        {"\n\r\t", R"("\n\r\t")"},
        {"\x1B[2J\x7F\x81\xFF", R"("\x1B[2J\x7F\x81\xFF")"},
        {std::string_view("a\0b", 3), R"("a\x00b")"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(torv::quoted_text(c.text), c.quoted) << c.quoted;
    }
}

}  // namespace
