// Boot files named by BOT_FILES: read whole, found whatever the case of their names, refused
// when missing or too long for a boot block.

#include "files/boot_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/files.h"
#include "runtime/format.h"
#include "runtime/messages.h"
#include "runtime/report.h"
#include "temp_dir.h"

namespace {

using torv::format;
using torv::message_text;
using torv::Msg;

// Runs LoadBootFile on small files in the test's own directory and compares the exit code, the
// console text and the BootBlock left behind. The fixture switches the extended error report on,
// so a refused load shows its message and its source module. A test writes a file with put_file,
// gives the block the upper-cased name, and lets exit_code_of turn an end of the program into a
// value to compare.
class BootFileTest : public torv::test::FilesTest {
protected:
    BootFileTest() {
        torv::set_language(1);
        torv::set_ext_error_info(1);  // kind-2 reports then show their message too
    }

    static std::vector<uint8_t> bytes(std::size_t n) {
        std::vector<uint8_t> v(n);
        for (std::size_t i = 0; i < n; ++i) {
            // The step 7 is odd, so all 256 byte values occur before one repeats, and a shifted or
            // cut-off read shows up. Index 36 gives 255, index 37 wraps to 6.
            v[i] = static_cast<uint8_t>(i * 7 + 3);
        }
        return v;
    }
};

TEST_F(BootFileTest, AcceptsUpTo254BytesFoundWhateverTheCase) {
    for (const std::size_t n : {std::size_t{1}, std::size_t{254}}) {
        put_file("boot2.bin", bytes(n));
        torv::BootBlock block;
        block.name = "BOOT2.BIN";  // upper-cased by the settings scanner
        block.present = 1;
        EXPECT_EQ(exit_code_of([&] { torv::LoadBootFile(block); }), std::nullopt);
        ASSERT_EQ(block.length, n);
        EXPECT_EQ(std::vector<uint8_t>(block.data, block.data + block.length), bytes(n));
        // The data pointer must lead into the buffer that the block itself owns.
        EXPECT_EQ(block.data, block.file_buffer.get());
        EXPECT_EQ(platform::open_file_count(), 0u);
    }
}

TEST_F(BootFileTest, RefusesMissingAndOversizedFiles) {
    put_file("big.bin", bytes(255));
#ifndef _WIN32  // Windows has no FIFOs in its file system
    ASSERT_EQ(::mkfifo((dir() / "fifo.bin").c_str(), 0644), 0);  // would wait for a writer
    const std::string not_regular = "torv: cannot open " + (dir() / "fifo.bin").string() +
                                    ": not a regular file (a device, a pipe or a socket)\n";
#endif
    struct Case {
        const char* name;
        int exit_code;
        Msg message;
        std::string err = "";
    };
    const Case cases[] = {
        {"BIG.BIN", 306, Msg::file_over_255_bytes},
        {"NONE.BIN", 303, Msg::file_not_found},
#ifndef _WIN32
        {"FIFO.BIN", 303, Msg::file_not_found, not_regular},
#endif
    };
    for (const Case& c : cases) {
        host.clear_console();
        torv::BootBlock block;
        block.name = c.name;
        EXPECT_EQ(exit_code_of([&] { torv::LoadBootFile(block); }), c.exit_code);
        const std::string expected = format(message_text(c.message), c.name);
        EXPECT_EQ(out().substr(0, expected.size()), expected);
        EXPECT_NE(out().find("pcseri\\plixyc"), std::string::npos);
        EXPECT_EQ(block.data, nullptr);
        EXPECT_EQ(err(), c.err);
    }
}

}  // namespace
