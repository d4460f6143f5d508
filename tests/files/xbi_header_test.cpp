// The header half of the XBI reader: marker check, every tag into its field, the two passes of
// old formats, the info-text and map-information rules, framing faults, appended images, the key.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "files/xbi.h"
#include "files/xbi_image.h"
#include "runtime/messages.h"

namespace torv::test {
namespace {

using S = Scrambling;

// Base of the header tests. `read` leaves its outcome in `header` and `header_bytes`, and the form
// that takes an image first writes it to t.xbi. Both members live as long as the test, so a second
// `read` works on a header that is already filled and has to replace its contents. `header_bytes`
// counts from the start of the image to the end of its end record, without bytes that precede an
// appended image.
class XbiHeaderTest : public XbiFileTest {
protected:
    int16_t read(const std::string& name) { return ReadXbiHeader(name, header, header_bytes); }
    int16_t read(const Bytes& image) {
        write("t.xbi", image);
        return read("t.xbi");
    }
    XbiHeader header;
    uint32_t header_bytes = 0;
};

// --- marker check ---------------------------------------------------------------------------

struct MarkerCase {
    // `appended` tells whether the marker was found. Its absence is no error: `result` is 0 either
    // way and becomes 2 only when the file is shorter than the marker.
    const char* content;
    int16_t result;
    uint16_t appended;
};

class MarkerCheck : public XbiHeaderTest, public ::testing::WithParamInterface<MarkerCase> {};

TEST_P(MarkerCheck, LooksAtTheLastNineBytes) {
    write("f.bin", bytes_of(GetParam().content));
    // The 7 is neither of the two valid answers, so the test notices if a failing call leaves the
    // variable untouched.
    uint16_t appended = 7;
    EXPECT_EQ(ReadKennung("f.bin", appended), GetParam().result);
    EXPECT_EQ(appended, GetParam().appended);
    if (GetParam().result == 2) {
        EXPECT_EQ(xbi_error_text(), "\nfseek meldet den Fehler -1");
    }
}

// "HAG_QT_P" is one byte short of the nine, so the seek back from the end fails. The marker alone
// is enough for a file to count as appended, but it must stand at the very end: with other text
// behind it the file is taken as not appended.
INSTANTIATE_TEST_SUITE_P(Files, MarkerCheck,
                         ::testing::Values(MarkerCase{"", 2, 0}, MarkerCase{"HAG_QT_P", 2, 0},
                                           MarkerCase{"HAG_QT_PV", 0, 1},
                                           MarkerCase{"program bytes HAG_QT_PV", 0, 1},
                                           MarkerCase{"program bytes HAG_QT_PW", 0, 0},
                                           MarkerCase{"HAG_QT_PV and more", 0, 0}));

TEST_F(XbiHeaderTest, MissingFilesAreReportedWithTheirName) {
    uint16_t appended = 0;
    EXPECT_EQ(ReadKennung("nix.xbi", appended), 1);
    EXPECT_EQ(xbi_error_text(), "\nDas File nix.xbi konnte nicht geoeffnet werden!");
    // ReadXbiHeader returns the same code for both failures of ReadKennung. Only the number inside
    // the text, 1 for a file that cannot be opened and 2 for one that is too short, tells them
    // apart.
    EXPECT_EQ(read("nix.xbi"), kXbiMarkerCheck);
    EXPECT_EQ(xbi_error_text(), "\nReadKennung gibt Fehler1zurueck!");
    EXPECT_FALSE(OpenForReading("nix.xbi").is_open());
    EXPECT_EQ(xbi_error_text(), "\naccess: Das File nix.xbi wurde nicht gefunden!");
    write("empty.xbi", {});
    EXPECT_EQ(read("empty.xbi"), kXbiMarkerCheck);
    EXPECT_EQ(xbi_error_text(), "\nReadKennung gibt Fehler2zurueck!");
    EXPECT_EQ(platform::open_file_count(), 0u);
}

// --- every tag ------------------------------------------------------------------------------

// A header with every tag of the format. `version` is written as tag 16 when given; the texts
// marked "per version" are scrambled as a writer of that version scrambles them.
Bytes every_tag(std::optional<uint16_t> version, S per_version) {
    // The builder scrambles with the key in force at this moment, so a test that changes
    // TORV_XBI_KEY must mind whether it builds its image before or after that. A key of the wrong
    // length gives no value to dereference here.
    ImageBuilder b(*xbi_key());
    if (version) {
        // A version is stored as hundreds and remainder: 99 becomes 0, 99, and the tool version 1,
        // 90 below reads back as 190.
        b.record(kTagXbiVersion, {uint8_t(*version / 100), uint8_t(*version % 100)});
    }
    // Several sizes matter to the checks. Text 22 has exactly the 44 characters its field takes
    // and the mobile text exactly 16. The info text announces 20 bytes but its pieces bring 11 + 6
    // = 17, which is allowed, while the map pieces must add up to the announced 5. Library
    // information and texts 59 to 62 are scrambled in full whatever the version.
    b.record(kTagRequiredToolVersion, {1, 90})
        .date_time(kTagSwDateTime, "24.05.01", "12:30:45", per_version)
        .date_time(kTagDateTime2, "01.02.03", "04:05:06", per_version)
        .record(kTagLocaterEntry, cat({be16(1), be16(2), be16(3), be16(4)}))
        .record(kTagLocaterEntry, cat({be16(5), be16(6), be16(7), be16(0xFFFF)}))
        .record(kTagLocaterList, {})
        .text(kTagText22, "text twenty-two, forty-four characters long!", per_version)
        .text(kTagText23, "t23", per_version)
        .text(kTagLg, "LG 7", per_version)
        .record(kTagValue27, be32(0x12345678))
        .record(kTagSvn, be16(42))
        .record(kTagInfoTextSize, be32(20))
        .text(kTagInfoTextPiece, "first line\n", per_version)
        .text(kTagInfoTextPiece, "second", per_version)
        .record(kTagInfoTextEnd, {})
        .record(kTagFlashSizeNeeded, be32(0x00400000))
        .record(kTagValue36, {3, 4})
        .record(kTagDateStampAddress, be32(0x007FFF00))
        .record(kTagValue39, be32(0xCAFEBABE))
        .text(kTagMobile, "S25 PROJECT NAME", per_version)
        .text(kTagText41, "forty-one", per_version)
        .text(kTagText42, "forty-two", per_version)
        .text(kTagLibInfoFirst, "kdl library", S::Full)
        .text(kTagLibInfoSecond, "2.07", S::Full)
        .record(kTagEraseArea, cat({be32(0x10000), be32(0x1FFFF)}))
        .record(kTagEraseArea, cat({be32(0x200000), be32(0x3FFFFF)}))
        .record(kTagAsicType, {1})
        .record(kTagWeType, {5})
        .record(kTagValue51, be16(0x5151))
        .record(kTagBootFamily, {3})
        .record(kTagNoIgnitionTest, {1})
        .record(kTagSplitValues, cat({be32(1), be32(0x20000), be32(3), be32(0xFFFFFFFE)}))
        .record(kTagSplitId, cat({be32(0x0007FF00), be32(0xA5A5A5A5)}))
        .record(kTagAlignmentType, be16(2))
        .record(kTagCompressionType, {3})
        .record(kTagCompression, {0x11, 0x22, 0, 62, 7, 8, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88})
        .date_time(kTagText59, "59a", "59b", S::Full)
        .date_time(kTagText60, "60a", "60b", S::Full)
        .text(kTagText61, "sixty-1", S::Full)
        .text(kTagText62, "sixty-2", S::Full)
        .record(kTagSwType, {4})
        .record(kTagMapInfoSize, be16(5))
        .record(kTagMapInfoPiece, {1, 2, 3})
        .record(kTagMapInfoPiece, {4, 5})
        .record(kTagMapInfoEnd, {})
        .record(0x77, {9, 9, 9})  // unknown: read and passed over
        .end();
    return b.bytes();
}

void expect_every_tag(const XbiHeader& h) {
    // The counterpart of every_tag; a tag added there needs its check here. A failed ASSERT leaves
    // only this function, not the calling test, and guards the indexing that follows it.
    EXPECT_EQ(h.required_tool_version, 190);
    EXPECT_STREQ(h.sw_date, "24.05.01");
    EXPECT_STREQ(h.sw_time, "12:30:45");
    EXPECT_STREQ(h.date2, "01.02.03");
    EXPECT_STREQ(h.time2, "04:05:06");
    ASSERT_EQ(h.locater_entries.size(), 2u);
    EXPECT_EQ(h.locater_entries[0].values, (std::array<uint16_t, 4>{1, 2, 3, 4}));
    EXPECT_EQ(h.locater_entries[1].values, (std::array<uint16_t, 4>{5, 6, 7, 0xFFFF}));
    EXPECT_STREQ(h.text22, "text twenty-two, forty-four characters long!");
    EXPECT_STREQ(h.text23, "t23");
    EXPECT_STREQ(h.lg, "LG 7");
    EXPECT_EQ(h.value27, 0x12345678u);
    EXPECT_EQ(h.svn, 42);
    // The buffer has the announced size, while info_text_length counts what the pieces filled.
    // Only the first 17 bytes are text.
    ASSERT_EQ(h.info_text.size(), 20u);
    EXPECT_EQ(h.info_text_length, 17u);
    EXPECT_EQ(std::string(h.info_text.begin(), h.info_text.begin() + 17), "first line\nsecond");
    EXPECT_EQ(h.flash_size_needed, 0x00400000u);
    // Values of several bytes are stored with the high byte first, so 3, 4 reads as 772.
    EXPECT_EQ(h.value36, 3 * 256 + 4);
    EXPECT_EQ(h.date_stamp_address, 0x007FFF00u);
    EXPECT_EQ(h.value39, 0xCAFEBABEu);
    EXPECT_STREQ(h.mobile, "S25 PROJECT NAME");
    EXPECT_STREQ(h.text41, "forty-one");
    EXPECT_STREQ(h.text42, "forty-two");
    ASSERT_EQ(h.lib_info.size(), 1u);
    // The stored parts are compared by their recorded length and not as terminated strings.
    EXPECT_EQ(std::string(h.lib_info[0].first.begin(),
                          h.lib_info[0].first.begin() + h.lib_info[0].first_length),
              "kdl library");
    EXPECT_EQ(std::string(h.lib_info[0].second.begin(),
                          h.lib_info[0].second.begin() + h.lib_info[0].second_length),
              "2.07");
    EXPECT_TRUE(h.lib_info[0].closed);
    ASSERT_EQ(h.erase_areas.size(), 2u);
    EXPECT_EQ(h.erase_areas[0].first, 0x10000u);
    EXPECT_EQ(h.erase_areas[0].second, 0x1FFFFu);
    EXPECT_EQ(h.erase_areas[1].first, 0x200000u);
    EXPECT_EQ(h.erase_areas[1].second, 0x3FFFFFu);
    EXPECT_EQ(h.asic_type, 1);
    EXPECT_EQ(h.we_type, 5);
    EXPECT_EQ(h.value51, 0x5151);
    EXPECT_EQ(h.boot_family, 3);
    EXPECT_EQ(h.no_ignition_test, 1);
    EXPECT_EQ(h.split_values, (std::array<uint32_t, 4>{1, 0x20000, 3, 0xFFFFFFFE}));
    EXPECT_EQ(h.split_id_address, 0x0007FF00u);
    EXPECT_EQ(h.split_id, 0xA5A5A5A5u);
    EXPECT_EQ(h.alignment_type, 2);
    EXPECT_EQ(h.compression_type, 3);
    EXPECT_EQ(h.compression_word1, 0x1122);
    EXPECT_EQ(h.compression_ratio, 62);
    EXPECT_EQ(h.compression_byte1, 7);
    EXPECT_EQ(h.compression_byte2, 8);
    EXPECT_EQ(h.compression_word3, 0x3344);
    EXPECT_EQ(h.compression_word4, 0x5566);
    EXPECT_EQ(h.compression_word5, 0x7788);
    EXPECT_STREQ(h.text59a, "59a");
    EXPECT_STREQ(h.text59b, "59b");
    EXPECT_STREQ(h.text60a, "60a");
    EXPECT_STREQ(h.text60b, "60b");
    EXPECT_STREQ(h.text61, "sixty-1");
    EXPECT_STREQ(h.text62, "sixty-2");
    EXPECT_EQ(h.sw_type, 4);
    EXPECT_EQ(h.add_map_info_size, 5);
    // The two pieces, three bytes and two, are joined in the order of their records.
    EXPECT_EQ(h.add_map_info, (Bytes{1, 2, 3, 4, 5}));
    EXPECT_EQ(h.add_map_info_complete, 1);
}

struct VersionCase {
    // `per_version` must match what the reader chooses for `version`: full from 95 on, short below
    // it or without tag 16.
    const char* name;
    std::optional<uint16_t> version;
    S per_version;
};

class EveryTag : public XbiHeaderTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(EveryTag, ReadsBackIntoItsField) {
    const Bytes image = every_tag(GetParam().version, GetParam().per_version);
    ASSERT_EQ(read(image), kXbiOk) << xbi_error_text();
    // The size must also be right for the old formats, where the header is read twice; the passes
    // must not add up.
    EXPECT_EQ(header_bytes, image.size());
    EXPECT_EQ(header.xbi_version, GetParam().version.value_or(0));
    // The second pass starts afresh: nothing of the first is left twice in the lists.
    expect_every_tag(header);
    EXPECT_EQ(platform::open_file_count(), 0u);
}

// 94 and 95 stand on both sides of the change in scrambling. Without tag 16 the version reads as
// 0, so the file counts as old.
INSTANTIATE_TEST_SUITE_P(Versions, EveryTag,
                         ::testing::Values(VersionCase{"current", 99, S::Full},
                                           VersionCase{"at95", 95, S::Full},
                                           VersionCase{"old", 94, S::Short},
                                           VersionCase{"without_tag16", std::nullopt, S::Short}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(XbiHeaderTest, VersionNinetyFiveIsReadOnceWithTheFullDescrambling) {
    // Texts scrambled in their first half only come out wrong when the file claims version 95.
    const Bytes image = ImageBuilder(key())
                            .record(kTagXbiVersion, {0, 95})
                            .text(kTagMobile, "S25 PROJECT NAME", S::Short)
                            .end()
                            .bytes();
    // The read succeeds although the text comes out wrong, because nothing in a record shows which
    // scrambling its writer used.
    ASSERT_EQ(read(image), kXbiOk);
    EXPECT_STRNE(header.mobile, "S25 PROJECT NAME");
}

TEST_F(XbiHeaderTest, AnEmptyHeaderLeavesEveryDefault) {
    ASSERT_EQ(read(image().end().bytes()), kXbiOk);
    // The identifier with its closing 0x1A takes 31 bytes. The end record takes 6: three lead
    // bytes, the length, the tag and the check byte.
    EXPECT_EQ(header_bytes, 31u + 6u);
    EXPECT_EQ(header.required_tool_version, 9999);  // so the run refuses the file
    EXPECT_EQ(header.xbi_version, 0);
    EXPECT_EQ(header.split_id, 0xFFFFFFFFu);
    EXPECT_EQ(header.split_id_address, 0x0007FFE0u);
    EXPECT_EQ(header.alignment_type, 1);
    EXPECT_EQ(header.compression_byte1, 2);
    EXPECT_EQ(header.compression_byte2, 2);
    EXPECT_STREQ(header.sw_date, "");
    EXPECT_STREQ(header.mobile, "");
    EXPECT_TRUE(header.info_text.empty());
    EXPECT_TRUE(header.erase_areas.empty());
    EXPECT_TRUE(header.lib_info.empty());
    EXPECT_EQ(header.add_map_info_complete, 0);
}

TEST_F(XbiHeaderTest, ReadingAgainReplacesWhatTheHeaderHeld) {
    // Fills lists and texts first, so that anything the second, nearly empty image fails to reset
    // would still be seen.
    ASSERT_EQ(read(every_tag(99, S::Full)), kXbiOk);
    ASSERT_EQ(read(image().record(kTagXbiVersion, {0, 99}).end().bytes()), kXbiOk);
    EXPECT_TRUE(header.erase_areas.empty());
    EXPECT_TRUE(header.lib_info.empty());
    EXPECT_TRUE(header.info_text.empty());
    EXPECT_STREQ(header.mobile, "");
}

// --- texts, info text, library information --------------------------------------------------

TEST_F(XbiHeaderTest, TextsLongerThanTheirFieldAreCutToIt) {
    // With the tag byte, 63 characters make a length of 64, the largest a header record may have.
    const std::string sixty_three(63, 'x');
    ASSERT_EQ(read(image()
                       .record(kTagXbiVersion, {0, 99})
                       .text(kTagText22, sixty_three, S::Full)
                       .text(kTagMobile, "a project name of 25 char", S::Full)
                       .text(kTagText61, "more than eight", S::Full)
                       .text(kTagLibInfoFirst, sixty_three, S::Full)
                       .end()
                       .bytes()),
              kXbiOk);
    // The cut comes at the size of each field: 44 characters here, 16 for the mobile text and 8
    // for text 61. Too long a text is not an error.
    EXPECT_EQ(std::string(header.text22), std::string(44, 'x'));
    EXPECT_STREQ(header.mobile, "a project name o");
    EXPECT_STREQ(header.text61, "more tha");
    EXPECT_EQ(header.lib_info[0].first_length, LibInfo::kFirstSize);
}

TEST_F(XbiHeaderTest, ShortRecordsReadTheMissingBytesAsZero) {
    ASSERT_EQ(read(image()
                       .record(kTagXbiVersion, {0, 99})
                       .record(kTagValue27, {0x12, 0x34})
                       .text(kTagSwDateTime, "01.01.99", S::Full)
                       .end()
                       .bytes()),
              kXbiOk);
    // The two bytes given are the high ones, and the missing low bytes count as zero.
    EXPECT_EQ(header.value27, 0x12340000u);
    EXPECT_STREQ(header.sw_date, "01.01.99");
    EXPECT_STREQ(header.sw_time, "");  // not the key bytes the zero padding would descramble to
}

TEST_F(XbiHeaderTest, InfoTextPiecesBeyondTheAnnouncedSizeAreDropped) {
    // A piece is kept or dropped whole. After "abcd" and "efgh" 8 of 10 bytes are used: "ijk"
    // would make 11 and is dropped without ending the text, so the shorter "IJ" still gets in.
    ASSERT_EQ(read(image()
                       .record(kTagXbiVersion, {0, 99})
                       .record(kTagInfoTextSize, be32(10))
                       .text(kTagInfoTextPiece, "abcd", S::Full)
                       .text(kTagInfoTextPiece, "efgh", S::Full)
                       .text(kTagInfoTextPiece, "ijk", S::Full)  // 11 > 10: dropped
                       .text(kTagInfoTextPiece, "IJ", S::Full)   // exactly 10: kept
                       .record(kTagInfoTextEnd, {})
                       .end()
                       .bytes()),
              kXbiOk);
    EXPECT_EQ(header.info_text_length, 10u);
    EXPECT_EQ(std::string(header.info_text.begin(), header.info_text.end()), "abcdefghIJ");
}

TEST_F(XbiHeaderTest, AnInfoTextTooBigToHoldDropsEveryPiece) {
    // An announcement that cannot be met does not fail the read. The info text stays empty and the
    // rest of the header is still processed.
    ASSERT_EQ(read(image()
                       .record(kTagXbiVersion, {0, 99})
                       .record(kTagInfoTextSize, be32(0xFFFFFFFF))
                       .text(kTagInfoTextPiece, "abcd", S::Full)
                       .record(kTagInfoTextEnd, {})
                       .end()
                       .bytes()),
              kXbiOk);
    EXPECT_EQ(header.info_text_length, 0u);
    EXPECT_TRUE(header.info_text.empty());
}

TEST_F(XbiHeaderTest, ASecondAnnouncementStartsTheInfoTextAfresh) {
    // The second announcement shrinks the buffer from 8 bytes to 2. Were the old length of 8 kept,
    // anyone reading info_text_length bytes would run past the end.
    ASSERT_EQ(read(image()
                       .record(kTagXbiVersion, {0, 99})
                       .record(kTagInfoTextSize, be32(8))
                       .text(kTagInfoTextPiece, "abcdefgh", S::Full)
                       .record(kTagInfoTextEnd, {})
                       .record(kTagInfoTextSize, be32(2))
                       .end()
                       .bytes()),
              kXbiOk);
    EXPECT_EQ(header.info_text.size(), 2u);
    EXPECT_EQ(header.info_text_length, 0u);  // never more than the buffer holds
}

TEST_F(XbiHeaderTest, LibraryInformationWithoutItsPairIsKeptOrPassedOver) {
    ASSERT_EQ(read(image()
                       .record(kTagXbiVersion, {0, 99})
                       .text(kTagLibInfoSecond, "orphan", S::Full)  // nothing open: passed over
                       .text(kTagLibInfoFirst, "one", S::Full)
                       .text(kTagLibInfoSecond, "1.0", S::Full)
                       .text(kTagLibInfoSecond, "again", S::Full)  // already closed
                       .text(kTagLibInfoFirst, "never closed", S::Full)
                       .end()
                       .bytes()),
              kXbiOk);
    // A first part opens an entry and the next second part closes it. "orphan" finds no entry and
    // "again" finds one already closed, so neither is stored. "never closed" remains as an entry
    // with an empty second part, and users of the list must look at `closed`.
    ASSERT_EQ(header.lib_info.size(), 2u);
    EXPECT_EQ(header.lib_info[0].first_length, 3);
    EXPECT_EQ(std::string(header.lib_info[0].second.begin(), header.lib_info[0].second.begin() + 3),
              "1.0");
    EXPECT_TRUE(header.lib_info[0].closed);
    EXPECT_EQ(header.lib_info[1].first_length, 12);
    EXPECT_EQ(header.lib_info[1].second_length, 0);
    EXPECT_FALSE(header.lib_info[1].closed);
}

// --- map information ------------------------------------------------------------------------

struct MapCase {
    const char* name;
    // Tag and payload of the records that follow the version record, in file order: 80 announces
    // the size, 81 carries a piece and 82 ends the list.
    std::vector<std::pair<uint8_t, Bytes>> records;
};

class MapInfoFault : public XbiHeaderTest, public ::testing::WithParamInterface<MapCase> {};

TEST_P(MapInfoFault, GivesResultSeven) {
    ImageBuilder b = image();
    b.record(kTagXbiVersion, {0, 99});
    for (const auto& [tag, payload] : GetParam().records) {
        b.record(tag, payload);
    }
    EXPECT_EQ(read(b.end().bytes()), kXbiHeaderList);
    // All cases give the same text, including those with too few bytes or with no size at all, so
    // it does not tell which rule was broken.
    EXPECT_EQ(xbi_error_text(), "\nMehr Mapinfo in XBI-Header als angegeben !");
    EXPECT_EQ(platform::open_file_count(), 0u);
}

// The pieces must come after the size and must add up to it exactly by the time of the end record.
// In "more_than_announced" the second piece makes 3 + 2 = 5 of 4 and is refused without an end
// record being needed; in "fewer_than_announced" the end arrives at 3 of 4.
INSTANTIATE_TEST_SUITE_P(
    Files, MapInfoFault,
    ::testing::Values(MapCase{"piece_before_size", {{81, {1}}, {80, be16(1)}, {82, {}}}},
                      MapCase{"more_than_announced",
                              {{80, be16(4)}, {81, {1, 2, 3}}, {81, {4, 5}}}},
                      MapCase{"fewer_than_announced", {{80, be16(4)}, {81, {1, 2, 3}}, {82, {}}}},
                      MapCase{"end_before_size", {{82, {}}}},
                      MapCase{"any_piece_after_size_zero", {{80, be16(0)}, {81, {1}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- framing --------------------------------------------------------------------------------

// The images are made once the test runs, with the virtual PC (and so the key) in place.
struct FrameCase {
    const char* name;
    // A plain function pointer, which the lambdas below convert to because they capture nothing.
    Bytes (*image)();
};

Bytes good_prefix() {
    // The identifier and a valid version record without an end record. Cases append their faulty
    // record to it, so the fault is met only after a good record has been read.
    return ImageBuilder(*xbi_key()).record(kTagXbiVersion, {0, 99}).bytes();
}

Bytes with_byte(Bytes b, std::size_t at, uint8_t value) {
    b.at(at) = value;
    return b;
}

class FramingFault : public XbiHeaderTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(FramingFault, GivesMinusOne) {
    EXPECT_EQ(read(GetParam().image()), kXbiFormat);
    EXPECT_EQ(platform::open_file_count(), 0u);
}

// A header record is FF FF FE, a length from 1 to 64 that counts the tag, the tag with its
// payload, and a check byte. Running out of bytes before an end record has been read is as much a
// format error as a broken record.
INSTANTIATE_TEST_SUITE_P(
    Files, FramingFault,
    ::testing::Values(
        FrameCase{"not_an_image", [] { return bytes_of("some text, not an image at all"); }},
        FrameCase{"wrong_identifier", [] { return with_byte(good_prefix(), 0, 'h'); }},
        FrameCase{"no_1a", [] { return with_byte(good_prefix(), 30, 0x1B); }},
        FrameCase{"identifier_cut", [] { return bytes_of("Halvren Mobile"); }},
        FrameCase{"no_end_record", [] { return good_prefix(); }},
        FrameCase{"first_lead_byte",
                  [] {
                      return cat({good_prefix(), {0xFE, 0xFF, 0xFE, 1, 4, 0xFB}});
                  }},
        FrameCase{"third_lead_byte",
                  [] {
                      return cat({good_prefix(), {0xFF, 0xFF, 0xFF, 1, 4, 0xFB}});
                  }},
        FrameCase{"length_zero",
                  [] {
                      return cat({good_prefix(), {0xFF, 0xFF, 0xFE, 0, 4, 0xFA}});
                  }},
        FrameCase{"length_65",
                  [] {
                      // The 66 bytes would supply all 65 announced bytes and a check byte, so the
                      // file is not too short for this record.
                      return cat({good_prefix(), {0xFF, 0xFF, 0xFE, 65}, Bytes(66, 0)});
                  }},
        FrameCase{"check_byte",
                  [] {
                      // For these bytes the matching check byte would be 0xFB, the exclusive-or of
                      // the five before it.
                      return cat({good_prefix(), {0xFF, 0xFF, 0xFE, 1, 4, 0xFA}});
                  }},
        FrameCase{"record_cut",
                  [] {
                      // The length 5 promises the tag and four bytes, but only two follow, and no
                      // check byte.
                      return cat({good_prefix(), {0xFF, 0xFF, 0xFE, 5, 27, 1, 2}});
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(XbiHeaderTest, RecordFramingIsNamedForTheInspectionTool) {
    write("r.bin", cat({header_record(27, be32(5)), {0xFF, 0xFF, 0xFE, 1, 4, 0xFA}}));
    platform::File file = OpenForReading("r.bin");
    HeaderRecord record;
    // Starts with a value that neither call is expected to return, so each result must really have
    // been set.
    RecordFault fault = RecordFault::End;
    ASSERT_EQ(ReadHeaderRecord(file, record, &fault), 0);
    EXPECT_EQ(fault, RecordFault::None);
    EXPECT_EQ(record.tag, 27);
    // Three lead bytes, the length, the tag, four payload bytes and the check byte. The next call
    // goes on directly behind them, at the faulty record.
    EXPECT_EQ(record.size(), 10u);
    EXPECT_EQ(ReadHeaderRecord(file, record, &fault), -1);
    EXPECT_EQ(fault, RecordFault::Check);
}

// --- appended images ------------------------------------------------------------------------

TEST_F(XbiHeaderTest, AnAppendedImageIsReadWhereItsLengthSaysItStarts) {
    const Bytes plain = every_tag(99, S::Full);
    // The literal is split because a hex escape takes every hex digit that follows: joined, the E
    // would become part of the escape.
    const Bytes carrier = bytes_of(
        "\x7f"
        "ELF a program whose bytes come first");
    write("torv", appended(carrier, plain));
    ASSERT_EQ(read("torv"), kXbiOk) << xbi_error_text();
    // The carrier's bytes and the trailer are not counted.
    EXPECT_EQ(header_bytes, plain.size());
    expect_every_tag(header);
}

TEST_F(XbiHeaderTest, AnAppendedImageOfTheOldFormatIsReadTwiceFromItsStart) {
    const Bytes plain = every_tag(std::nullopt, S::Short);
    // The second pass has to return to the start of the image at byte 100. Going back to the start
    // of the file would meet 0xCC instead of the identifier.
    write("torv", appended(Bytes(100, 0xCC), plain));
    ASSERT_EQ(read("torv"), kXbiOk) << xbi_error_text();
    expect_every_tag(header);
}

TEST_F(XbiHeaderTest, AnAppendedLengthBeyondTheFileCannotBeSeekedTo) {
    // The file has 37 image bytes and a 13-byte trailer, 50 in all. A length of 5000 puts the
    // start at 50 - 13 - 5000, which is negative, so the seek fails.
    write("torv", cat({image().end().bytes(), be32(5000), bytes_of(kXbiMarker)}));
    EXPECT_EQ(read("torv"), kXbiSeek);
    EXPECT_EQ(xbi_error_text(), "\nfseek-Error!");
}

TEST_F(XbiHeaderTest, AMarkerWithoutRoomForTheLengthIsAnImageLengthError) {
    // Eleven bytes hold the nine of the marker but leave only two of the four that the length
    // needs.
    write("torv", bytes_of("abHAG_QT_PV"));
    EXPECT_EQ(read("torv"), kXbiImageLength);
    EXPECT_EQ(xbi_error_text(), "\nFehler: XBI-Laenge 0  aufgetreten!");
}

// --- the key --------------------------------------------------------------------------------

TEST_F(XbiHeaderTest, DescramblingRunsTheKeyBackwardsFromItsTerminatingZero) {
    // Exactly 30 characters. With the terminating zero the key has 31 positions, used from the
    // last to the first: byte 0 meets the zero and stays as it is, byte 1 meets '3', byte 30 meets
    // 'A', and byte 31 starts over at the zero. Applied to zero bytes, the exclusive-or shows the
    // key itself.
    host.set_env("TORV_XBI_KEY", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123");
    const auto key = xbi_key();
    ASSERT_TRUE(key.has_value());
    Bytes full(33, 0);
    descramble(full, *key, S::Full);
    EXPECT_EQ(full[0], 0);
    EXPECT_EQ(full[1], '3');
    EXPECT_EQ(full[2], '2');
    EXPECT_EQ(full[30], 'A');
    EXPECT_EQ(full[31], 0);
    EXPECT_EQ(full[32], '3');
    Bytes half = {0x10, 0x10, 0x10, 0x10, 0x10};
    descramble(half, *key, S::Short);
    // Of five bytes the short form covers the first three. The first meets the zero and does not
    // change, so only two differ.
    EXPECT_EQ(half, (Bytes{0x10, 0x10 ^ '3', 0x10 ^ '2', 0x10, 0x10}));
}

TEST_F(XbiHeaderTest, TheKeyComesFromTheEnvironmentWhenSet) {
    const Bytes image = every_tag(99, S::Full);  // the built-in key
    host.set_env("TORV_XBI_KEY", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123");
    // A wrong key is not noticed by the read, which succeeds and delivers unreadable texts.
    // Numbers are unaffected, since only texts are scrambled.
    ASSERT_EQ(read(image), kXbiOk);
    EXPECT_STRNE(header.mobile, "S25 PROJECT NAME");
    ASSERT_EQ(read(every_tag(99, S::Full)), kXbiOk);  // written with the variable's key
    expect_every_tag(header);
}

TEST_F(XbiHeaderTest, AKeyOfAnotherLengthIsRefused) {
    // The image must be written before the variable is set, because building it needs a valid key.
    write("t.xbi", every_tag(99, S::Full));
    host.set_env("TORV_XBI_KEY", "too short");
    EXPECT_FALSE(xbi_key().has_value());
    EXPECT_EQ(read("t.xbi"), kXbiBadKey);
    EXPECT_EQ(xbi_error_text(), "\nDer Schluessel in TORV_XBI_KEY hat 9 statt 30 Zeichen!");
    EXPECT_EQ(platform::open_file_count(), 0u);
    torv::set_language(1);  // LANGUAGE = ENGLISH
    // The read is repeated because the message is worded in the language set when the error is
    // reported.
    EXPECT_EQ(read("t.xbi"), kXbiBadKey);
    EXPECT_EQ(xbi_error_text(), "\nThe key in TORV_XBI_KEY has 9 instead of 30 characters!");
}

// --- trace hook and release -----------------------------------------------------------------

TEST_F(XbiHeaderTest, FreeXbiHeaderLeavesNoBuffers) {
    ASSERT_EQ(read(every_tag(99, S::Full)), kXbiOk);
    // Empties the buffers and lists, and sets the info text's length back to 0 with them, so that
    // no length outlives its buffer.
    FreeXbiHeader(header);
    EXPECT_TRUE(header.info_text.empty());
    EXPECT_EQ(header.info_text_length, 0u);
    EXPECT_TRUE(header.add_map_info.empty());
    EXPECT_TRUE(header.locater_entries.empty());
    EXPECT_TRUE(header.erase_areas.empty());
    EXPECT_TRUE(header.lib_info.empty());
}

}  // namespace
}  // namespace torv::test
