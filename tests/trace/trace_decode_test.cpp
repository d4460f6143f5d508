// The record table and the decoder: every format encodes and decodes, and malformed or truncated
// input is named with its offset.

#include "trace/trace_decode.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/sim_pc.h"
#include "trace/trace.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds trace bytes by hand and checks what the decoder makes of them, along with the rules the
// record table must keep. record() lays out a record as the file holds it: id and payload length,
// both 16 bits low byte first, then the payload. framed() puts the serial sync bytes in front,
// masked() encodes strings, and operator+ joins the pieces into a file or a capture.
// decode_trace() turns those into entries and problems, whose offsets count from the start of the
// input, and describe_entry() turns an entry into a line of text.
Bytes record(uint16_t id, const Bytes& payload) {
    Bytes out(payload.size() + 4);
    out[0] = static_cast<uint8_t>(id);
    out[1] = static_cast<uint8_t>(id >> 8);
    out[2] = static_cast<uint8_t>(payload.size());
    out[3] = static_cast<uint8_t>(payload.size() >> 8);
    std::copy(payload.begin(), payload.end(), out.begin() + 4);
    return out;
}

Bytes framed(uint16_t id, const Bytes& payload) {
    // On the serial line a record follows the sync bytes B6h 6Bh B6h. They add 3 bytes to the
    // 4-byte head, so an empty framed record is 7 bytes long.
    Bytes out = {0xB6, 0x6B, 0xB6};
    const Bytes r = record(id, payload);
    out.insert(out.end(), r.begin(), r.end());
    return out;
}

// The left side is taken by value, so a chain of + extends a copy and leaves the operands as they
// were.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes masked(const std::string& text) {
    Bytes out;
    for (const char c : text) {
        out.push_back(static_cast<uint8_t>(c) ^ torv::kTraceStringMask);
    }
    // The end of a string is a zero byte masked like the characters, and 0 XOR the mask is the
    // mask itself.
    out.push_back(torv::kTraceStringMask);
    return out;
}

std::vector<std::size_t> problem_offsets(const torv::TraceDecoding& d) {
    std::vector<std::size_t> out;
    for (const auto& p : d.problems) {
        out.push_back(p.offset);
    }
    return out;
}

TEST(TraceTable, IdsAreSortedAndEveryFormatHasOnlyTheFiveConversions) {
    const auto records = torv::trace_records();
    ASSERT_GT(records.size(), 150u);
    std::set<std::string> names;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const torv::TraceRecord& r = records[i];
        if (i > 0) {
            // Strictly ascending ids also rule out duplicates, which would make a lookup by id
            // ambiguous.
            EXPECT_LT(records[i - 1].id, r.id);
        }
        EXPECT_TRUE(names.insert(r.name).second) << r.name;
        // The lookup has to return the table's own element, since the addresses are compared and
        // not the contents.
        EXPECT_EQ(torv::find_trace_record(r.id), &r);
        EXPECT_LE(r.level, 3) << r.id;
        const std::string_view f = r.format;
        for (std::size_t k = 0; k < f.size(); ++k) {
            if (f[k] == ' ') {
                continue;
            }
            ASSERT_EQ(f[k], '%') << r.id << " \"" << f << '"';
            ASSERT_LT(k + 1, f.size()) << r.id;
            // The increment steps over the conversion letter; without it the next round would take
            // the letter for a stray character and fail. With one letter per conversion, widths
            // and forms such as %ld cannot enter the table.
            EXPECT_NE(std::string_view("cdlfs").find(f[++k]), std::string_view::npos) << r.id;
        }
    }
    EXPECT_EQ(torv::find_trace_record(260), nullptr);
    EXPECT_EQ(torv::find_trace_record(0), nullptr);
    EXPECT_EQ(torv::trc::kExitCode.id, 269);
    // The group is the high byte of the id: 269 is 10Dh, so its group is 1.
    EXPECT_EQ(torv::trc::kExitCode.group(), 1);
    EXPECT_EQ(torv::trc::kStatisticsLength.group(), 64);
}

class TraceRoundTrip : public torv::test::SimPcTest {};

TEST_F(TraceRoundTrip, EveryRecordOfTheTableDecodesAsItWasWritten) {
    for (const torv::TraceRecord& r : torv::trace_records()) {
        // Raw payloads have no values to encode from a format, so there is nothing to compare
        // after a round trip.
        if (r.payload == torv::TracePayload::Raw) {
            continue;
        }
        std::vector<torv::FmtArg> args;
        std::string_view f = r.format;
        for (std::size_t k = 0; k + 1 < f.size(); ++k) {
            if (f[k] != '%') {
                continue;
            }
            switch (f[++k]) {
                case 'c':
                    args.emplace_back('A');
                    break;
                case 'd':
                    // BEEFh has its top bit set, so a decoder that extended the sign would not
                    // return the same number. The long value below has four different bytes and
                    // would expose a wrong byte order.
                    args.emplace_back(0xBEEF);
                    break;
                case 'l':
                    args.emplace_back(0x12345678);
                    break;
                case 'f':
                    // 2.5 is exact in binary, which allows the plain equality check on the decoded
                    // value.
                    args.emplace_back(2.5);
                    break;
                default:
                    args.emplace_back("Feb  7");
            }
        }
        const Bytes payload = torv::encode_trace_payload(r.format, args);
        std::vector<torv::TraceValue> values;
        ASSERT_TRUE(torv::decode_payload(r.format, payload, values)) << r.id;
        ASSERT_EQ(values.size(), args.size()) << r.id;
        for (std::size_t i = 0; i < values.size(); ++i) {
            const torv::TraceValue& v = values[i];
            switch (v.conversion) {
                case 'c':
                    EXPECT_EQ(v.number, uint64_t{'A'});
                    break;
                case 'd':
                    EXPECT_EQ(v.number, 0xBEEFu);
                    break;
                case 'l':
                    EXPECT_EQ(v.number, 0x12345678u);
                    break;
                case 'f':
                    EXPECT_EQ(v.real, 2.5);
                    break;
                default:
                    EXPECT_EQ(v.text, "Feb  7");
            }
        }
    }
    // The encoder prints its complaint on the console and still returns a payload, so an empty
    // console is the proof that it accepted each format.
    EXPECT_EQ(host.out(), "") << "no format of the table may say Hoppla";
}

TEST(TraceDecode, LinesShowValuesNamesAndUnknownIdsInHex) {
    // An offset grows by 4 plus the payload length. The record at 0Ch has 4 bytes for "S25" and 7
    // for the second string, ends included, so the next one starts at 0Ch + 15 = 1Bh.
    const Bytes file = record(269, {0xC8, 0x00}) + record(0x1234, {0x01, 0x02}) +
                       record(283, masked("S25") + masked("Tab\"\n\x81")) +
                       record(278, {0x05, 0x00, 'y'}) + record(526, {0xFF, 0xFF, 0xFF, '\''}) +
                       record(541, {0x02, 0x32, 0x09}) +
                       record(277, {0, 0, 0, 0, 0, 0, 0x04, 0x40});
    const torv::TraceDecoding d = torv::decode_trace(file, torv::TraceSource::File);
    // An id that is not in the table is no problem to the decoder: the record is kept and its
    // payload shown as hex bytes.
    ASSERT_TRUE(d.ok());
    std::vector<std::string> lines;
    for (const auto& e : d.entries) {
        lines.push_back(torv::describe_entry(e));
    }
    const std::vector<std::string> expected = {
        "00000000    269 ExitCode  200",
        "00000006  1234h unknown  [2 bytes] 01 02",
        "0000000C    283 ProjectNames  \"S25\"  \"Tab\\\"\\n\\x81\"",
        "0000001B    278 NoContactAnswer  5  'y'",
        "00000022    526 BlockSent  FFh  FFh  FFh  27h",
        "0000002A    541 ControlBlockSent  [3 bytes] 02 32 09",
        "00000031    277 CpuClock  2.5",
    };
    EXPECT_EQ(lines, expected);
}

TEST(TraceDecode, MalformedAndTruncatedFilesNameTheOffset) {
    struct Case {
        const char* what;
        Bytes file;
        std::size_t entries;
        std::vector<std::size_t> offsets;
    };
    // A record whose length field fits the data but whose payload does not match its format still
    // counts as an entry, and decoding goes on behind it: hence 3 entries with a problem at 6.
    // Input that ends inside a record yields a problem but no entry. Formatted payloads end at 252
    // bytes, so a length of FDh (253) is rejected although all its bytes are there, while a raw
    // record of 300 passes.
    const Case cases[] = {
        {"whole", record(269, {0, 0}) + record(265, {}), 2, {}},
        {"head cut short", record(269, {0, 0}) + Bytes{0x0D, 0x01, 0x02}, 1, {6}},
        {"payload shorter than its format",
         record(269, {0, 0}) + record(269, {0x01}) + record(265, {}),
         3,
         {6}},
        {"payload ends early", record(265, {}) + Bytes{0x0D, 0x01, 0x02, 0x00, 0x05}, 1, {4}},
        {"length beyond a record", Bytes{0x03, 0x01, 0xFD, 0x00} + Bytes(253, 0x5A), 0, {0}},
        {"raw records may be longer", record(541, Bytes(300, 7)), 1, {}},
        {"string without its end", record(259, {'A' ^ 0x5A}), 1, {0}},
    };
    for (const Case& c : cases) {
        const torv::TraceDecoding d = torv::decode_trace(c.file, torv::TraceSource::File);
        EXPECT_EQ(d.entries.size(), c.entries) << c.what;
        EXPECT_EQ(problem_offsets(d), c.offsets) << c.what;
    }
    const torv::TraceDecoding d =
        torv::decode_trace(record(269, {0, 0}) + Bytes{0x0D, 0x01, 0x02}, torv::TraceSource::File);
    EXPECT_EQ(d.problems.at(0).what, "truncated record head");
    const torv::TraceDecoding p = torv::decode_trace(record(269, {1}), torv::TraceSource::File);
    EXPECT_EQ(p.problems.at(0).what, "record 269: payload does not match its format \" %d \"");
    EXPECT_EQ(torv::describe_entry(p.entries.at(0)),
              "00000000    269 ExitCode  (payload does not match its format) [1 bytes] 01");
}

TEST(TraceDecode, ASerialCaptureMixesRecordsAndEmvFramesAndResynchronises) {
    // The first record takes 3 + 4 + 4 = 11 bytes, and the offsets noted at the side follow in the
    // same way. The two noise bytes test that the decoder finds the next sync bytes.
    const Bytes capture = framed(257, {0, 0, 60, 0}) +         // 0
                          Bytes{0x02, 0x00, 0x02} +            // 11: EMV 00h
                          Bytes{0x11, 0x22} +                  // 14: noise
                          framed(269, {0x64, 0x00}) +          // 16
                          Bytes{0x06, 0x30, 0, 2, 3, 0, 0x36}  // 25: EMV 30h, wrong check
                          + Bytes{0x03, 0x40, 0x01, 0x42};     // 32: EMV 40h
    const torv::TraceDecoding d = torv::decode_trace(capture, torv::TraceSource::Serial);
    ASSERT_EQ(d.entries.size(), 5u);
    EXPECT_EQ(d.entries[0].id, 257);
    EXPECT_EQ(d.entries[1].kind, torv::TraceEntry::Kind::Emv);
    EXPECT_EQ(d.entries[1].offset, 11u);
    EXPECT_EQ(d.entries[2].offset, 16u);
    EXPECT_EQ(d.entries[2].values.at(0).number, 100u);
    // A frame with a wrong check byte is kept as an entry, marked as such, and also listed as a
    // problem at offset 25. Its values are still shown.
    EXPECT_FALSE(d.entries[3].emv_check_ok);
    EXPECT_EQ(torv::describe_entry(d.entries[3]),
              "00000019  EMV 30h transmission status  sent 512, repeated 3  (check byte 36h is "
              "wrong)");
    EXPECT_EQ(torv::describe_entry(d.entries[4]), "00000020  EMV 40h run end  error flag 1");
    EXPECT_EQ(problem_offsets(d), (std::vector<std::size_t>{14, 25}));
    EXPECT_EQ(d.problems[0].what, "2 bytes that are neither a record nor an EMV frame");
    EXPECT_EQ(d.problems[1].what, "EMV frame 30h: check byte 36h, expected 37h");

    struct Case {
        const char* what;
        Bytes capture;
        std::size_t offset;
        const char* problem;
    };
    // The offset named is where the damaged piece begins, sync bytes included: the cut record is
    // reported at 9, where its B6h stands, and not at its head. A lone last byte 02h counts as the
    // length of a cut EMV frame, not as noise.
    const Case cut[] = {
        {"sync bytes", framed(265, {}) + Bytes{0xB6, 0x6B}, 7, "truncated sync bytes"},
        {"record", framed(269, {0, 0}) + Bytes{0xB6, 0x6B, 0xB6, 0x0D}, 9, "truncated record head"},
        {"EMV frame", Bytes{0x06, 0x30, 0x00}, 0, "truncated EMV frame"},
        {"EMV length alone", Bytes{0x02, 0x00, 0x02, 0x02}, 3, "truncated EMV frame"},
    };
    for (const Case& c : cut) {
        const torv::TraceDecoding t = torv::decode_trace(c.capture, torv::TraceSource::Serial);
        ASSERT_EQ(t.problems.size(), 1u) << c.what;
        EXPECT_EQ(t.problems[0].offset, c.offset) << c.what;
        EXPECT_EQ(t.problems[0].what, c.problem) << c.what;
    }
}

TEST(TraceDecode, TheSourceIsGuessedFromTheFirstBytes) {
    EXPECT_EQ(torv::guess_trace_source(record(257, {0, 0, 60, 0})), torv::TraceSource::File);
    EXPECT_EQ(torv::guess_trace_source(framed(257, {})), torv::TraceSource::Serial);
    // A capture can open with an EMV frame, which has no sync bytes, so these alone cannot decide
    // the source.
    EXPECT_EQ(torv::guess_trace_source(Bytes{0x02, 0x00, 0x02}), torv::TraceSource::Serial);
    EXPECT_EQ(torv::guess_trace_source(Bytes{}), torv::TraceSource::File);
}

TEST(TraceDecode, FilterByIdRangeAndGroup) {
    torv::TraceEntry rec;
    torv::TraceEntry emv;
    emv.kind = torv::TraceEntry::Kind::Emv;
    struct Case {
        torv::TraceFilter filter;
        uint16_t id;
        bool record_shown;
        bool emv_shown;
    };
    // A filter holds id ranges, groups and a flag for EMV frames. Ranges include both ends, and an
    // empty list admits everything. When both lists are filled, both must match: 4097 lies in 4096
    // to 4200 but belongs to group 16, not 1, and is dropped. EMV frames depend on the flag alone.
    const Case cases[] = {
        {{}, 4097, true, true},
        {{{{257, 258}}, {}, true}, 258, true, true},
        {{{{257, 258}}, {}, true}, 259, false, true},
        {{{{1, 10}, {300, 400}}, {}, false}, 302, true, false},
        {{{}, {4, 16}, true}, 4097, true, true},
        {{{}, {4, 16}, true}, 269, false, true},
        {{{{4096, 4200}}, {1}, true}, 4097, false, true},
    };
    for (const Case& c : cases) {
        rec.id = c.id;
        EXPECT_EQ(c.filter.accepts(rec), c.record_shown) << c.id;
        EXPECT_EQ(c.filter.accepts(emv), c.emv_shown) << c.id;
    }
}

}  // namespace
