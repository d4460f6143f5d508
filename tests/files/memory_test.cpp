// The software buffers: the MSW size from the free memory, the TSW size from its file, and the
// guard against a second allocation or release of either slot.

#include "files/memory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "runtime/format.h"
#include "runtime/messages.h"
#include "runtime/report.h"
#include "temp_dir.h"

namespace {

using torv::format;
using torv::message;
using torv::message_text;
using torv::Msg;

// Drives the two buffer slots, MSW and TSW, through allocation, refusal and release, and checks
// sizes, exit codes, messages and trace records. The slots are state shared by the whole program,
// so the table tests call reset_memory before each case, mostly followed by MemInit. The simulated
// host supplies the amount of free memory, from which the MSW size follows; the TSW size follows
// from the file, and the free memory only limits it. Misuse of a slot ends the program, which
// exit_code_of catches.
class MemoryTest : public torv::test::FilesTest {
protected:
    MemoryTest() { torv::set_language(1); }

    void set_free_bytes(uint32_t bytes) {
        // Free memory is set in paragraphs of 16 bytes, so a remainder is dropped, and 0xFFFF * 16
        // = 1,048,560 bytes is the largest amount that fits the cast.
        host.set_free_paragraphs(static_cast<uint16_t>(bytes / 16));
    }
};

TEST_F(MemoryTest, MswSizeFollowsTheFreeMemory) {
    struct Case {
        uint32_t free_bytes;
        uint16_t usable;
    };
    // Usable bytes are the buffer less a 70-byte reserve: 64,000 - 70 = 63,930 and 80 - 70 = 10,
    // while 64 is below 70 and gives none. Above 64,000 the buffer drops to 60,000, so 64,016 free
    // bytes yield less than 64,000 do.
    const Case cases[] = {
        {64000, 63930},  // at the threshold: all of it
        {64016, 59930},  // the next paragraph above it: the full 60,000-byte buffer
        {576 * 1024, 59930}, {80, 10}, {64, 0},  // smaller than the reserve: no buffer
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.free_bytes);
        torv::reset_memory();
        torv::MemInit();
        set_free_bytes(c.free_bytes);
        // A start value that no case expects shows that MswAlloc writes the size even when it
        // returns no buffer.
        uint16_t usable = 1234;
        uint8_t* buffer = torv::MswAlloc(usable);
        EXPECT_EQ(usable, c.usable);
        if (c.usable == 0) {
            EXPECT_EQ(buffer, nullptr);
            // The slot stays free: a second attempt is no double allocation.
            EXPECT_EQ(exit_code_of([&] { (void)torv::MswAlloc(usable); }), std::nullopt);
        } else {
            ASSERT_NE(buffer, nullptr);
            buffer[c.usable + torv::kBufferReserve - 1] = 0xAA;  // the whole buffer is ours
            torv::MswFree(buffer);
        }
    }
}

TEST_F(MemoryTest, TswSizeIsTheFileSizePlusTheReserve) {
    set_free_bytes(16000);
    put_file("fits.tsw", std::vector<uint8_t>(16000 - 70, 0x11));
    put_file("over.tsw", std::vector<uint8_t>(16000 - 69, 0x11));
    torv::MemInit();

    uint16_t size = 0;
    uint8_t* buffer = nullptr;
    EXPECT_EQ(exit_code_of([&] { buffer = torv::TswAlloc("FITS.TSW", size); }), std::nullopt);
    EXPECT_EQ(size, 16000);
    ASSERT_NE(buffer, nullptr);
    torv::TswFree(buffer);

    EXPECT_EQ(exit_code_of([&] { (void)torv::TswAlloc("OVER.TSW", size); }), 70);
    EXPECT_EQ(out(), message<Msg::tsw_file_too_large>("OVER.TSW"));
}

TEST_F(MemoryTest, TswFileRefusals) {
    // A buffer size must fit 16 bits, however much memory is free.
    set_free_bytes(0xFFFF * 16);
    put_file("largest.tsw", std::vector<uint8_t>(0xFFFF - 70, 0));
    put_file("toolarge.tsw", std::vector<uint8_t>(0xFFFF - 69, 0));
#ifndef _WIN32  // Windows has no FIFOs in its file system
    ASSERT_EQ(::mkfifo((dir() / "fifo.tsw").c_str(), 0644), 0);  // would wait for a writer
    const std::string not_regular = "torv: cannot open " + (dir() / "fifo.tsw").string() +
                                    ": not a regular file (a device, a pipe or a socket)\n";
#endif
    struct Case {
        const char* name;
        std::optional<int> exit_code;
        std::string text;
        std::string err = "";
    };
    const Case cases[] = {
        {"LARGEST.TSW", std::nullopt, ""},
        {"TOOLARGE.TSW", 70, message<Msg::tsw_file_too_large>("TOOLARGE.TSW")},
        {"MISSING.TSW", 1, message<Msg::file_not_found>("MISSING.TSW")},
#ifndef _WIN32
        {"FIFO.TSW", 1, message<Msg::file_not_found>("FIFO.TSW"), not_regular},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        torv::reset_memory();
        torv::MemInit();
        host.clear_console();
        uint16_t size = 0;
        EXPECT_EQ(exit_code_of([&] { (void)torv::TswAlloc(c.name, size); }), c.exit_code);
        EXPECT_EQ(out(), c.text);
        EXPECT_EQ(err(), c.err);
    }
}

TEST_F(MemoryTest, SecondAllocationOrReleaseEndsTheProgram) {
    put_file("tsw.bin", std::vector<uint8_t>(100, 0));
    uint16_t size = 0;
    auto msw_alloc = [&] { (void)torv::MswAlloc(size); };
    auto tsw_alloc = [&] { (void)torv::TswAlloc("TSW.BIN", size); };
    auto msw_free = [] { torv::MswFree(nullptr); };
    auto tsw_free = [] { torv::TswFree(nullptr); };
    struct Case {
        const char* what;
        bool init;
        std::vector<std::function<void()>> steps;  // all but the last succeed
        int exit_code;
        Msg message;
    };
    const Case cases[] = {
        {"MSW allocated twice", true, {msw_alloc, msw_alloc}, 40, Msg::msw_double_malloc},
        {"MSW allocated twice before MemInit",
         false,
         {msw_alloc, msw_alloc},
         40,
         Msg::msw_double_malloc},
        {"TSW allocated twice", true, {tsw_alloc, tsw_alloc}, 41, Msg::tsw_double_malloc},
        {"TSW allocated twice before MemInit",
         false,
         {tsw_alloc, tsw_alloc},
         41,
         Msg::tsw_double_malloc},
        {"MSW released twice", true, {msw_alloc, msw_free, msw_free}, 42, Msg::msw_double_free},
        {"MSW released before MemInit", false, {msw_free}, 42, Msg::msw_double_free},
        {"MSW released before allocation", true, {msw_free}, 42, Msg::msw_double_free},
        {"TSW released twice", true, {tsw_alloc, tsw_free, tsw_free}, 43, Msg::tsw_double_free},
        {"TSW released before MemInit", false, {tsw_free}, 43, Msg::tsw_double_free},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        torv::reset_memory();
        torv::reset_report();
        torv::set_ext_error_info(1);
        host.clear_console();
        if (c.init) {
            torv::MemInit();
        }
        for (std::size_t i = 0; i + 1 < c.steps.size(); ++i) {
            ASSERT_EQ(exit_code_of(c.steps[i]), std::nullopt);
        }
        EXPECT_EQ(exit_code_of(c.steps.back()), c.exit_code);
        const std::string text = message_text(c.message);
        EXPECT_EQ(out().substr(0, text.size()), text);
        EXPECT_NE(out().find("memman\\memory_c"), std::string::npos);
    }
}

TEST_F(MemoryTest, TraceRecordsAndTheReleaseAtTheEnd) {
    put_file("tsw.bin", std::vector<uint8_t>(100, 0));
    start_trace();
    torv::MemInit();
    uint16_t size = 0;
    torv::MswFree(torv::MswAlloc(size));
    torv::TswFree(torv::TswAlloc("TSW.BIN", size));
    (void)torv::MswAlloc(size);
    (void)torv::TswAlloc("TSW.BIN", size);
    // Whatever is still held when the program ends is released by the report.
    EXPECT_EQ(
        exit_code_of([] { torv::report_exit("pcboot\\torv_c", torv::kNormalEnd, 0, nullptr); }), 0);
    // The TSW buffer is the 100-byte file plus 70, hence 170. The two buffers taken last are still
    // held, so 4103 follows the report's 269 twice.
    EXPECT_EQ(trace_lines(),
              (std::vector<std::string>{"4097 60000", "4104", "4100 170", "4101", "4097 60000",
                                        "4100 170", "269 0", "4103 2", "4103 2"}));
}

TEST_F(MemoryTest, NothingHeldNothingReleasedAtTheEnd) {
    start_trace();
    torv::MemInit();
    uint16_t size = 0;
    torv::MswFree(torv::MswAlloc(size));
    EXPECT_EQ(
        exit_code_of([] { torv::report_exit("pcboot\\torv_c", torv::kNormalEnd, 0, nullptr); }), 0);
    // With the slot empty again, no 4103 follows 269.
    EXPECT_EQ(trace_lines(), (std::vector<std::string>{"4097 60000", "4104", "269 0"}));
}

}  // namespace
