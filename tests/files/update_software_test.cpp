// The update software and the records the program builds: the built-in image chosen by ASIC type
// and boot family, the version lines, the date-stamp record.

#include "files/update_software.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "data/phone_code.h"
#include "driver/screen.h"
#include "files/memory.h"
#include "link/protocol.h"
#include "link/uart.h"
#include "platform/host/sim_line.h"
#include "record_files.h"
#include "runtime/format.h"
#include "runtime/messages.h"
#include "runtime/report.h"
#include "temp_dir.h"

namespace {

using torv::format;
using torv::message;
using torv::message_text;
using torv::Msg;
using torv::data::BuiltInTsw;

// Tests the way of the update software and of the mobile software from their source to the phone:
// choosing or reading an image, checking a data file record by record, and sending it over a
// simulated serial line. Each stage has its own fixture on top of FilesTest, which supplies the
// directory and the trace file. The sizes are linked throughout: a record with 64 data bytes takes
// 69, and 70 bytes of each file buffer are held in reserve. Results are compared together with
// console text and trace records, so a change in the order of steps also shows.
class UpdateSoftwareTest : public torv::test::FilesTest {
protected:
    UpdateSoftwareTest() { torv::set_language(1); }
};

TEST_F(UpdateSoftwareTest, BuiltInImageByAsicAndFamily) {
    struct Case {
        int asic;
        int family;
        std::optional<BuiltInTsw> image;
        std::string refusal;
        std::vector<std::string> trace;
    };
    const std::string no_v4 = "Lindhaven-ASIC with V4 not longer supported \n";
    const std::string no_eplix = "Lindhaven-ASIC with EPlix not supported \n";
    // Families 1 and 2 share one image, as do 3 and 4. A pair outside the known ones, such as ASIC
    // 1 with family 6 or ASIC 2 with family 0, selects nothing and prints nothing; only the
    // refusals with a text reach the error output.
    const Case cases[] = {
        {0, 0, BuiltInTsw::V1_3_Lindhaven, "", {"1078", "1048 \"16.06.99\" \"18:16:50\""}},
        {0, 1, std::nullopt, no_v4, {}},
        {0, 2, std::nullopt, no_v4, {}},
        {0, 3, std::nullopt, no_eplix, {}},
        {0, 4, std::nullopt, no_eplix, {}},
        {0, 5, std::nullopt, "", {}},
        {1, 0, BuiltInTsw::V1_3_Mosbruck, "", {"1077", "1048 \"16.06.99\" \"18:16:56\""}},
        {1, 1, BuiltInTsw::V4_Mosbruck, "", {"1091", "1048 \"14.03.00\" \"14:58:38\""}},
        {1, 2, BuiltInTsw::V4_Mosbruck, "", {"1091", "1048 \"14.03.00\" \"14:58:38\""}},
        {1, 3, BuiltInTsw::EPlix_Mosbruck, "", {"1095"}},
        {1, 4, BuiltInTsw::EPlix_Mosbruck, "", {"1095"}},
        {1, 5, BuiltInTsw::EPlixPlus_Mosbruck, "", {"1096"}},
        {1, 6, std::nullopt, "", {}},
        {2, 0, std::nullopt, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "ASIC " << c.asic << ", family " << c.family);
        host.clear_console();
        // Started anew for each case, because trace_lines closes the trace file.
        start_trace();
        torv::TswImage image;
        torv::SelectBuiltInTsw(image, c.asic, c.family);
        EXPECT_EQ(trace_lines(), c.trace);
        EXPECT_EQ(err(), c.refusal);
        EXPECT_EQ(out(), "");
        if (c.image) {
            const auto& built_in = torv::data::built_in_tsw(*c.image);
            // Equal pointers, not just equal bytes: the image refers to the built-in table itself
            // and holds no copy of it.
            EXPECT_EQ(image.data, built_in.bytes.data());
            EXPECT_EQ(image.bytes, built_in.bytes.size());
            EXPECT_EQ(image.records, built_in.records);
        } else {
            // Left as the run cleared it: the update software sent is empty.
            EXPECT_EQ(image.data, nullptr);
            EXPECT_EQ(image.bytes, 0u);
            EXPECT_EQ(image.records, 0u);
        }
    }
}

TEST_F(UpdateSoftwareTest, VersionLinesInOrderAndAgain) {
    const std::vector<std::string> lines = {
        "1.33 : 16.06.99 V1...3 Lindhaven",     "1.33 : 16.06.99 V1...3 Mosbruck",
        "1.35 : 14.03.00 V4 Mosbruck",          "1.12 : 23.11.00 E-Plix Mosbruck",
        "1.13 : 13.11.00 E-Plix-Plus Mosbruck",
    };
    // The second round shows that the call after the last line starts again with the first.
    for (int display = 0; display < 2; ++display) {
        std::vector<std::string> shown;
        std::string line;
        int more = 1;
        while (more != 0) {
            // The last line arrives together with the result 0, so the line is stored before the
            // loop looks at the result.
            more = torv::NextTswVersionLine(line);
            shown.push_back(line);
            // Ends the test if the sequence fails to stop; otherwise the loop could run for ever.
            ASSERT_LE(shown.size(), lines.size());
        }
        EXPECT_EQ(shown, lines);
    }
}

TEST_F(UpdateSoftwareTest, DateStampRecord) {
    // The address has 32 bits but the record carries 24 of them, so the top byte 0x12 is dropped.
    // The whole record is 3 address bytes, 1 length byte, 16 characters and 1 check byte, 21 in
    // all.
    const auto record =
        torv::build_date_stamp_record(0x12ABCDEF, platform::LocalTime{1999, 12, 31, 23, 59, 59});
    // Bits 23-16, 15-8 and 7-0 of the address; 16 characters; the check byte.
    EXPECT_EQ(record[0], 0xAB);
    EXPECT_EQ(record[1], 0xCD);
    EXPECT_EQ(record[2], 0xEF);
    EXPECT_EQ(record[3], 0x10);
    EXPECT_EQ(std::string(record.begin() + 4, record.begin() + 20), "31.12.9923:59:59");
    uint8_t check = 0;
    for (int i = 0; i < 20; ++i) {
        // The check byte is the XOR of the 20 bytes before it, address and length included.
        check ^= record[i];
    }
    EXPECT_EQ(record[20], check);

    const auto early =
        torv::build_date_stamp_record(0x000200, platform::LocalTime{2001, 2, 7, 6, 5, 4});
    // One-digit values are padded with a zero and the year keeps its last two digits, so the text
    // stays 16 characters long.
    EXPECT_EQ(std::string(early.begin() + 4, early.begin() + 20), "07.02.0106:05:04");
}

TEST_F(UpdateSoftwareTest, TestProgressShowsThePercentage) {
    host.set_console_terminal(true);
    // 1000 of 3000 is 33.3 percent, cut to 33. The second call would overflow 32 bits if the count
    // were multiplied by 100 there, 6,000,000,000 against 4,294,967,295. A total of 0 must give
    // 100 and not a division by zero.
    torv::print_test_progress(3000, 1000);
    torv::print_test_progress(60'000'000, 60'000'000);
    torv::print_test_progress(0, 0);
    EXPECT_EQ(out(), "\rtested:   33% \rtested:  100% \rtested:  100% ");
}

}  // namespace

namespace {

using torv::test::msw_image;
using torv::test::msw_records;

// 3 address bytes, 1 length byte, 64 data bytes and 1 check byte.
constexpr std::size_t kRecordBytes = 69;

// Runs CheckMswData over whole files. MemInit in the constructor gives each test free buffer
// slots, since the check takes the MSW slot for its pass.
class MswDataTest : public torv::test::FilesTest {
protected:
    MswDataTest() {
        torv::set_language(1);
        torv::MemInit();
    }

    uint16_t check(const char* name, uint32_t& total, uint32_t& offset) {
        // A value unlike the expected results, so a call that ends the program before returning
        // does not look like a success.
        uint16_t result = 0xEEEE;
        EXPECT_EQ(exit_code_of([&] {
                      result = torv::CheckMswData(name, &torv::print_test_progress, total, offset);
                  }),
                  std::nullopt);
        return result;
    }

    // Whether the MSW slot is free: a fresh allocation succeeds.
    bool msw_free() {
        uint16_t usable = 0;
        std::optional<int> code;
        uint8_t* buffer = nullptr;
        // MswAlloc ends the program when the slot is taken, so the attempt runs inside
        // exit_code_of and an exit code counts as not free.
        code = exit_code_of([&] { buffer = torv::MswAlloc(usable); });
        if (code || buffer == nullptr) {
            return false;
        }
        torv::MswFree(buffer);
        return true;
    }
};

TEST_F(MswDataTest, CheckCountsEveryRecordOverSeveralBlocks) {
    // 2000 records of 69 bytes: three blocks of the 60,000-byte buffer.
    host.set_console_terminal(true);
    // The data area has 2000 * 69 = 138,000 bytes. Of the 60,000-byte buffer 59,930 are usable,
    // which is room for 868 whole records, so two blocks are not enough.
    put_file("demo.xbi", msw_image(msw_records(2000)));
    uint32_t total = 0;
    uint32_t offset = 0;
    EXPECT_EQ(check("DEMO.XBI", total, offset), torv::kCheckOk);
    EXPECT_EQ(total, 2000u);
    EXPECT_TRUE(msw_free());
    // The percentage grows to 100 and is shown with data_check_progress.
    EXPECT_NE(out().find("\rtested:   50% "), std::string::npos);
    const std::string last = "\rtested:  100% ";
    EXPECT_EQ(out().substr(out().size() - last.size()), last);
}

TEST_F(MswDataTest, CheckNamesTheOffsetOfADestroyedRecord) {
    // Record 1000 lies in the second block; its offset counts the whole first block.
    auto area = msw_records(2000);
    // One flipped bit in a data byte is enough to make the record disagree with its check byte.
    // The record starts at 1000 * 69 = 69,000, which is the offset expected below.
    area[1000 * kRecordBytes + 10] ^= 0x01;
    put_file("bad.xbi", msw_image(area));
    // The value 77 must survive: the total is written only when the pass succeeds, and a failed
    // one reports its offset instead.
    uint32_t total = 77;
    uint32_t offset = 0;
    EXPECT_EQ(check("BAD.XBI", total, offset), torv::kCheckDestroyedRecord);
    EXPECT_EQ(offset, 1000 * kRecordBytes);
    EXPECT_EQ(total, 77u);
}

TEST_F(MswDataTest, CheckFailuresBeforeAndDuringThePass) {
    put_file("demo.xbi", msw_image(msw_records(40)));
    struct Case {
        const char* what;
        const char* name;
        uint32_t free_bytes;
        uint16_t result;
    };
    // 64 free bytes are less than the 70 of the reserve, so there is no buffer at all. 128 leave
    // 128 - 70 = 58, a buffer that exists but cannot take a 69-byte record, which is reported as a
    // failed read rather than repeated without progress.
    const Case cases[] = {
        {"no memory for a buffer", "DEMO.XBI", 64, torv::kCheckNoBuffer},
        {"no such file", "NONE.XBI", 64000, torv::kCheckFileInfoFailed},
        // A buffer smaller than one record plus the reserve never gets further.
        {"a buffer too small for a record", "DEMO.XBI", 128, torv::kCheckReadFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        torv::reset_memory();
        torv::MemInit();
        host.set_free_paragraphs(static_cast<uint16_t>(c.free_bytes / 16));
        uint32_t total = 0;
        uint32_t offset = 0;
        EXPECT_EQ(check(c.name, total, offset), c.result);
    }
    // The smallest buffer that holds a record and the reserve still checks the whole file.
    torv::reset_memory();
    torv::MemInit();
    // 90 usable bytes have room for one record of 69 but not for two, so the file passes through
    // in many small reads and the count must still come to 40.
    host.set_free_paragraphs(10);  // 160 bytes, 90 usable
    uint32_t total = 0;
    uint32_t offset = 0;
    EXPECT_EQ(check("DEMO.XBI", total, offset), torv::kCheckOk);
    EXPECT_EQ(total, 40u);
}

// Runs ReadUpdateSoftware with and without a test file named in the settings. A file is read into
// the TSW slot, so the constructor calls MemInit first.
class ReadUpdateSoftwareTest : public torv::test::FilesTest {
protected:
    ReadUpdateSoftwareTest() {
        torv::set_language(1);
        torv::MemInit();
    }

    // Names the file and sets the flag that selects it, then returns the exit code, or nothing if
    // the program would have gone on.
    std::optional<int> read(const std::string& test_sw, torv::TswImage& image) {
        torv::Settings settings;
        settings.test_sw_given = 1;
        settings.test_sw_name = test_sw;
        return exit_code_of([&] { torv::ReadUpdateSoftware(image, settings, 1); });
    }
};

TEST_F(ReadUpdateSoftwareTest, FromTheTestSwFile) {
    // 30 records of 69 bytes make 2,070, and the buffer adds the 70-byte reserve. This is why the
    // trace shows 2140 for the allocation and 2070 for the data.
    const auto records = msw_records(30, 0x000200);
    put_file("mytsw.bin", records);
    torv::TswImage image;
    start_trace();
    EXPECT_EQ(read("MYTSW.BIN", image), std::nullopt);
    EXPECT_EQ(out(), "reading the update-software\n");
    EXPECT_EQ(trace_lines(), (std::vector<std::string>{"1043", "4100 2140", "1046 0",
                                                       "1045 \"MYTSW.BIN\" 2070", "1038 2070"}));
    EXPECT_EQ(image.bytes, records.size());
    EXPECT_EQ(image.records, 30u);
    ASSERT_NE(image.data, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(image.data, image.data + image.bytes), records);
}

TEST_F(ReadUpdateSoftwareTest, BuiltInWithoutTestSw) {
    torv::Settings settings;
    settings.asic_typ = 1;
    torv::TswImage image;
    // ASIC type 1 with family 5 is the pair that selects the E-Plix-Plus image. No file is read,
    // so the line about reading is not printed either.
    torv::ReadUpdateSoftware(image, settings, 5);
    EXPECT_EQ(image.data, torv::data::TSW_EPLIX_PLUS_MOSBRUCK.data());
    EXPECT_EQ(image.records, 462u);
    EXPECT_EQ(out(), "");
}

TEST_F(ReadUpdateSoftwareTest, FileErrorsEndTheProgram) {
    auto bad = msw_records(30, 0x000200);
    bad[5 * kRecordBytes + 68] ^= 0xFF;
    put_file("bad.bin", bad);
    // A read that fails: the file names the kernel's view of this process's memory, whose
    // first page cannot be read. The name holds conversions; it is shown as it stands.
    std::filesystem::create_symlink("/proc/self/mem", dir() / "%s%d.bin");
    struct Case {
        const char* name;
        int exit_code;
        std::string text;
        std::vector<std::string> trace;  // after the TSW buffer was taken
    };
    const std::string reading = "reading the update-software\n";
    const Case cases[] = {
        {"BAD.BIN", 210, reading + message_text(Msg::tsw_read_error), {"1046 3", "8196 345"}},
        {"%S%D.BIN", 2, reading + "%S%D.BIN", {"1046 2", "1033 \"%S%D.BIN\""}},
        {"NONE.BIN", 1, reading + message<Msg::file_not_found>("NONE.BIN"), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        torv::reset_memory();
        torv::reset_report();
        torv::MemInit();
        host.clear_console();
        torv::TswImage image;
        start_trace();
        EXPECT_EQ(read(c.name, image), c.exit_code);
        EXPECT_EQ(out(), c.text);
        std::vector<std::string> trace;
        for (const std::string& line : trace_lines()) {
            const int id = std::stoi(line);
            if (id == 1046 || id == 8196 || id == 1033) {
                trace.push_back(line);
            }
        }
        EXPECT_EQ(trace, c.trace);
    }
}

}  // namespace

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kPort = 0;  // COM1
// The divisor counts down from the UART's base rate of 115,200 baud, so 1 means full speed.
constexpr uint8_t kDivisor115200 = 1;
constexpr uint8_t kAck = 0x06;

// A phone that takes whole blocks (their length from byte 3) and answers each with ACK, or with
// another byte from a chosen block on. It can also pull the XBI file away after a block.
class AckingPhone final : public platform::SimPeer {
public:
    explicit AckingPhone(platform::SimLineEnd& line) : m_line(line) {}

    void run(uint64_t /*now_ns*/) override {
        while (const auto b = m_line.receive()) {
            m_current.push_back(*b);
            if (m_current.size() >= 4 && m_current.size() == m_current[3] + 5u) {
                blocks.push_back(m_current);
                m_current.clear();
                m_answers.push_back(blocks.size() >= answer_from ? answer : kAck);
                if (blocks.size() == remove_after) {
                    std::filesystem::remove(remove_path);
                }
            }
        }
        while (!m_answers.empty() && m_line.tx_idle()) {
            m_line.transmit(m_answers.front());
            m_answers.erase(m_answers.begin());
        }
    }
    uint64_t next_event_ns(uint64_t) override {
        return m_answers.empty() ? kNoEvent : m_line.tx_free_at();
    }

    std::vector<Bytes> blocks;
    // SIZE_MAX is a count that the blocks do not reach, so the phone acknowledges everything until
    // a test sets a lower value. remove_after works the same way.
    std::size_t answer_from = SIZE_MAX;
    uint8_t answer = kAck;
    std::size_t remove_after = SIZE_MAX;
    std::filesystem::path remove_path;

private:
    platform::SimLineEnd& m_line;
    Bytes m_current;
    Bytes m_answers;
};

class TransmissionTest : public torv::test::FilesTest {
protected:
    // The far end of the line is set to the same 115,200 baud, 8 data bits and even parity that
    // uart_open uses. The line is attached before the serial ports are installed, and the port is
    // opened last. The host counts serial lines from 1, the program's ports from 0, so both
    // numbers mean COM1.
    TransmissionTest() {
        torv::set_language(1);
        torv::MemInit();
        (void)line.b().configure({115200, 8, platform::Parity::Even, 1});
        host.set_serial_line(1, &line.a());
        machine.install_serial_ports();
        host.add_peer(&phone);
        torv::uart_open(kPort, kDivisor115200, torv::kFraming8E1, 0);
    }
    // The phone and the line are members and are destroyed after this body, so the host must let
    // go of both here. Installing the serial ports again after the line is detached makes the
    // machine take up the change.
    ~TransmissionTest() override {
        host.remove_peer(&phone);
        torv::uart_close(kPort);
        host.set_serial_line(1, nullptr);
        machine.install_serial_ports();
    }

    // Sends the data area as the transmission step does: in the mobile-software transfer mode.
    int send(const char* name, uint32_t total_records, uint32_t& offset) {
        // A start value that stands for no result, in case the program ends inside the call.
        int result = -1;
        torv::set_transfer_mode(torv::kTransferMobileSoftware);
        EXPECT_EQ(exit_code_of([&] {
                      result = torv::SendMswData(kPort, name, total_records, nullptr, offset);
                  }),
                  std::nullopt);
        // The control mode is restored before returning, so that a later call, such as one for an
        // end record, does not inherit the mobile-software mode.
        torv::set_transfer_mode(torv::kTransferControl);
        return result;
    }

    // The blocks the phone took, one after the other.
    Bytes received() const {
        Bytes all;
        for (const Bytes& b : phone.blocks) {
            all.insert(all.end(), b.begin(), b.end());
        }
        return all;
    }

    // The trace records of the transmission pass itself.
    std::vector<std::string> pass_trace() {
        std::vector<std::string> lines;
        for (const std::string& l : trace_lines()) {
            const int id = std::stoi(l);
            if (id == 4097 || id == 4098 || id == 4104 || id == 1035 || id == 268 || id == 1034 ||
                id == 8196 || id == 1072) {
                lines.push_back(l);
            }
        }
        return lines;
    }

    // Declared before the phone, which holds a reference to its far end. Members are built in this
    // order and destroyed in reverse, so the line outlives the phone.
    platform::SimLinePair line{host};
    AckingPhone phone{line.b()};
};

// 1,600 bytes free give a 1,530-byte read size: 22 records of 69 bytes ahead of the 70-byte
// reserve, so 100 records go out in chunks of 22, 22, 22, 22 and 12.
constexpr uint16_t kSmallBufferParagraphs = 100;
// 22 * 69 = 1,518 bytes fit into 1,530 and a 23rd record does not; after four such chunks 100 - 88
// = 12 records remain.
const std::vector<uint32_t> kChunks = {22, 22, 22, 22, 12};

TEST_F(TransmissionTest, EveryRecordReachesThePhoneWithProgressLines) {
    host.set_console_terminal(true);  // each progress line overwrites the one before
    host.set_free_paragraphs(kSmallBufferParagraphs);
    const Bytes area = msw_records(100);
    put_file("demo.xbi", msw_image(area));
    start_trace();
    uint32_t offset = 0;
    EXPECT_EQ(send("DEMO.XBI", 100, offset), torv::kSendMswOk);
    EXPECT_EQ(received(), area);
    EXPECT_EQ(phone.blocks.size(), 100u);

    // Mode 2: a line every 30 records and one at the end of each chunk, over all chunks.
    std::string expected;
    uint32_t sent = 0;
    for (const uint32_t chunk : kChunks) {
        for (uint32_t i = 0; i < chunk; ++i) {
            if (++sent % 30 == 0) {
                expected += message<Msg::transmission_progress>(sent / 16, sent);
            }
        }
        expected += message<Msg::transmission_progress>(sent / 16, sent);
    }
    EXPECT_EQ(out(), expected);

    std::vector<std::string> trace = {"4097 1600", "4097 1530"};
    for (std::size_t i = 0; i < kChunks.size(); ++i) {
        trace.push_back("1035");
        if (i + 1 < kChunks.size()) {
            trace.push_back("268");
        }
    }
    trace.insert(trace.end(), {"4104", "4098 1600"});
    EXPECT_EQ(pass_trace(), trace);
}

TEST_F(TransmissionTest, WithoutARecordTotalOneDotPerChunk) {
    host.set_free_paragraphs(kSmallBufferParagraphs);
    const Bytes area = msw_records(100);
    put_file("demo.xbi", msw_image(area));
    uint32_t offset = 0;
    // A record total of 0 selects the dots instead of the counting lines; the data sent stays the
    // same.
    EXPECT_EQ(send("DEMO.XBI", 0, offset), torv::kSendMswOk);
    EXPECT_EQ(received(), area);
    EXPECT_EQ(out(), ".....");
}

TEST_F(TransmissionTest, ADestroyedRecordStopsBeforeItsChunkIsSent) {
    host.set_free_paragraphs(kSmallBufferParagraphs);
    Bytes area = msw_records(100);
    // The first two chunks hold records 0 to 43 and the third starts at 44. A chunk is checked as
    // a whole before it is sent, so the phone gets 44 blocks and not the six good records ahead of
    // number 50.
    area[50 * kRecordBytes + 4] ^= 0x80;  // record 50 lies in the third chunk
    put_file("bad.xbi", msw_image(area));
    start_trace();
    uint32_t offset = 0;
    EXPECT_EQ(send("BAD.XBI", 100, offset), torv::kSendMswDestroyedRecord);
    EXPECT_EQ(offset, 50 * kRecordBytes);
    EXPECT_EQ(phone.blocks.size(), 44u);
    const std::vector<std::string> trace = {"4097 1600", "4097 1530", "1035",   "268",      "1035",
                                            "268",       "1035",      "1034 5", "8196 3450"};
    EXPECT_EQ(pass_trace(), trace);
}

TEST_F(TransmissionTest, FailuresEndThePassWithTheirResults) {
    put_file("demo.xbi", msw_image(msw_records(100)));
    struct Case {
        const char* what;
        const char* name;
        uint16_t paragraphs;
        int result;
        std::size_t blocks;  // that reached the phone
    };
    // 4 paragraphs are 64 bytes, less than the reserve. 8 are 128 bytes, which leave 58 and no
    // room for a record.
    const Case cases[] = {
        {"no memory for a buffer", "DEMO.XBI", 4, torv::kSendMswNoBuffer, 0},
        {"no such file", "NONE.XBI", kSmallBufferParagraphs, torv::kSendMswFileInfoFailed, 0},
        {"a buffer too small for a record", "DEMO.XBI", 8, torv::kSendMswReadFailed, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        torv::reset_memory();
        torv::MemInit();
        host.set_free_paragraphs(c.paragraphs);
        uint32_t offset = 0;
        EXPECT_EQ(send(c.name, 100, offset), c.result);
        // The phone's blocks are not cleared between the cases, so this count covers all cases so
        // far; it works because each of them expects 0.
        EXPECT_EQ(phone.blocks.size(), c.blocks);
    }
}

TEST_F(TransmissionTest, AFileThatCannotBeReadOnIsNoSuccess) {
    // The file goes away after the first chunk: the next block cannot be opened.
    host.set_free_paragraphs(kSmallBufferParagraphs);
    put_file("demo.xbi", msw_image(msw_records(100)));
    // Block 22 is the last of the first chunk. The pass has already begun its second chunk in the
    // trace when the read fails, and the 22 blocks delivered before do not turn the result into a
    // success.
    phone.remove_after = 22;
    phone.remove_path = dir() / "demo.xbi";
    start_trace();
    uint32_t offset = 0;
    EXPECT_EQ(send("DEMO.XBI", 100, offset), torv::kSendMswReadFailed);
    EXPECT_EQ(phone.blocks.size(), 22u);
    const std::vector<std::string> trace = {"4097 1600", "4097 1530", "1035",
                                            "268",       "1035",      "1034 3"};
    EXPECT_EQ(pass_trace(), trace);
}

TEST_F(TransmissionTest, ASendFailureIsTheResult) {
    // The phone starts a block of its own instead of acknowledging the fifth record.
    host.set_free_paragraphs(kSmallBufferParagraphs);
    put_file("demo.xbi", msw_image(msw_records(100)));
    phone.answer_from = 5;
    phone.answer = 0xFF;
    uint32_t offset = 0;
    // The result of the failed record is handed on unchanged, and the pass stops there: no sixth
    // block goes out.
    EXPECT_EQ(send("DEMO.XBI", 100, offset), torv::kSendPhoneBlock);
    EXPECT_EQ(phone.blocks.size(), 5u);
}

TEST_F(TransmissionTest, EndAndDateStampRecords) {
    // The stamp takes its time from the simulated clock. Sending the end record first uses less
    // than a second of it, so the text still ends in 59.
    host.set_start_time({1999, 12, 31, 23, 59, 59});
    EXPECT_EQ(torv::SendEndRecord(kPort), torv::kSendAcked);
    EXPECT_EQ(torv::SendDateStampRecord(kPort, 0x07FFC0), torv::kSendAcked);
    // Asserted before the blocks are indexed, because a missing one would be read out of bounds.
    ASSERT_EQ(phone.blocks.size(), 2u);
    // Address FFFFFF, length 1 and the data byte 04. The check byte is FF ^ FF ^ FF ^ 01 ^ 04 =
    // FA.
    EXPECT_EQ(phone.blocks[0], (Bytes{0xFF, 0xFF, 0xFF, 0x01, 0x04, 0xFA}));
    const Bytes& stamp = phone.blocks[1];
    ASSERT_EQ(stamp.size(), 21u);
    EXPECT_EQ(Bytes(stamp.begin(), stamp.begin() + 4), (Bytes{0x07, 0xFF, 0xC0, 0x10}));
    EXPECT_EQ(std::string(stamp.begin() + 4, stamp.begin() + 20), "31.12.9923:59:59");
    uint8_t check = 0;
    for (int i = 0; i < 20; ++i) {
        check ^= stamp[i];
    }
    EXPECT_EQ(stamp[20], check);
    EXPECT_EQ(out(), "");
}

}  // namespace
