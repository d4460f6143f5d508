// xbitool as its users run it: images built from srec_cat's load files read back through torv's
// reader field for field, plain and bundled with torv; extract gives the software back; verify
// names faults; usage errors and the key.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "files/memory.h"
#include "files/update_software.h"
#include "files/xbi.h"
#include "files/xbi_data.h"
#include "files/xbi_image.h"
#include "support/sim_pc.h"

namespace torv::test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// What one run of a program left behind: its exit status, or -1 when the shell did not exit
// normally, and all it wrote to its two output streams.
struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// Reads the whole file byte for byte. A file that cannot be opened gives an empty string, so
// callers check the exit status first or compare with contents known not to be empty.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class XbitoolTest : public SimPcTest {
protected:
    // The process id keeps test programs running at the same time apart, and the test's name keeps
    // the tests of one process apart.
    XbitoolTest() {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // A parameterised test has a slash in its name, which would otherwise make a nested
        // directory: "X/current_ihex" becomes "X_current_ihex".
        std::replace(name.begin(), name.end(), '/', '_');
        dir =
            fs::temp_directory_path() / ("torv_xbitool_" + std::to_string(::getpid()) + "_" + name);
        // A directory left by an earlier process with the same id would bring its old files into
        // this test.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    ~XbitoolTest() override { fs::remove_all(dir); }

    // The full path of a file in the test's directory. The programs run inside that directory, so
    // the short name on a command line and this path mean the same file; messages about images are
    // expected with the full path.
    [[nodiscard]] std::string path(const std::string& name) const { return (dir / name).string(); }

    // Runs a program with `args` (already quoted where needed) in the test's directory.
    Outcome run_program(const std::string& program, const std::string& args,
                        const std::string& env = "") const {
        // Both streams go to files that the next run overwrites, which is why they are read into
        // the Outcome before returning.
        const std::string out = path("stdout.txt");
        const std::string err = path("stderr.txt");
        // The shell splits `args`, so a caller must quote names with spaces itself. A key in the
        // developer's own environment is removed first and `env` is applied after that, so a key
        // reaches the program only when the test passes one.
        const std::string command = "cd '" + dir.string() + "' && env -u TORV_XBI_KEY " + env +
                                    " '" + program + "' " + args + " >'" + out + "' 2>'" + err +
                                    "'";
        // std::system gives a wait status, not an exit code, so it has to be taken apart. A
        // program killed by a signal normally shows up as the shell's own exit code above 128, not
        // as -1.
        const int rc = std::system(command.c_str());
        return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, slurp(out), slurp(err)};
    }
    Outcome xbitool(const std::string& args, const std::string& env = "") const {
        return run_program(XBITOOL_PATH, args, env);
    }
    // The assertion leaves only this helper when srec_cat fails. The calling test is marked failed
    // but runs on, and its later checks then fail for want of the converted file.
    void srec_cat(const std::string& args) const {
        ASSERT_EQ(run_program(SREC_CAT_PATH, args).status, 0) << args;
    }

    // The stream is a temporary, so the file is flushed and closed at the end of the statement and
    // is complete before a program is started on it. An existing file is replaced.
    void write(const std::string& name, const std::string& text) const {
        std::ofstream(dir / name, std::ios::binary) << text;
    }
    // The fixed seed gives the same bytes in every run, so a failure can be repeated, and a
    // shorter file is the beginning of a longer one. Each byte is the low eight bits of one number
    // from the generator.
    void write_random(const std::string& name, std::size_t size) const {
        std::mt19937 random(12345);
        std::string bytes(size, '\0');
        for (char& c : bytes) {
            c = static_cast<char>(random());
        }
        write(name, bytes);
    }

    // Runs torv's reader inside the test process, unlike xbitool(), which starts a program. The
    // header is cleared first so that a field the image does not set cannot pass with the value
    // from an image read before.
    int16_t read_header(const std::string& name) {
        header = {};
        return ReadXbiHeader(path(name), header, header_bytes);
    }

    // Made by the constructor and removed with all its files by the destructor, also when an
    // assertion ended the test early.
    fs::path dir;
    XbiHeader header;
    // Set by read_header(). In a plain image it is also the file offset of the first data record,
    // and tests work out record positions and file sizes from it.
    uint32_t header_bytes = 0;
};

// --- round trips ----------------------------------------------------------------------------

std::string map_bytes_hex() {
    // Gives the bytes 0, 3, 6 and so on up to 69 * 3 = 207 (CFh) as hexadecimal text.
    // expect_every_field() computes the same series again, so the two loops must change together.
    std::string out;
    for (int i = 0; i < 70; ++i) {
        // Two digits, the space and the closing zero fill the buffer exactly.
        char b[4];
        std::snprintf(b, sizeof b, "%02x ", i * 3 & 0xFF);
        out += b;
    }
    return out;
}

// 83 characters with a real line break in them. The description below spells that break as a
// backslash and an n, so a match also shows that the escape was turned into the character.
const char* const kInfoText =
    "first line\nsecond line, long enough for the text to need more than one record of 63";

// A description naming every field of the header, and a record of a tag torv passes over.
std::string every_field(std::optional<int> version) {
    std::string d = "# every field of the header\n";
    // Without a version the line is left out altogether, and the reader is then expected to report
    // version 0.
    if (version) {
        d += "xbi_version = " + std::to_string(*version) + "\n";
    }
    // The values mix decimal and hexadecimal, quoted and bare text, to cover each way of writing
    // them. Several sit at a limit: mobile has the full 16 characters, and the second
    // locater_entry ends in FFFFh. A repeated locater_entry, erase_area or lib_info adds an entry,
    // whereas a repeated svn is an error, as the usage cases show. Each value has its counterpart
    // in expect_every_field().
    d += "required_tool_version = 190\n"
         "sw_date = 24.05.01\n"
         "sw_time = 12:30:45\n"
         "date2 = \"01.02.03\"\n"
         "time2 = 04:05:06\n"
         "text22 = \"text twenty-two, forty-four characters long!\"\n"
         "text23 = t23\n"
         "lg = LG 7\n"
         "svn = 42\n"
         "value27 = 0x12345678\n"
         "value39 = 3405691582\n"
         "date_stamp_address = 0x7FFF00\n"
         "value36 = 772\n"
         "flash_size_needed = 0x400000\n"
         "locater_entry = 1 2 3 4\n"
         "locater_entry = 5 6 7 0xFFFF\n"
         "info_text = \"" +
         std::string(
             "first line\\nsecond line, long enough for the text to need more than one "
             "record of 63") +
         "\"\n"
         "mobile = S25 PROJECT NAME\n"
         "text41 = forty-one\n"
         "text42 = forty-two\n"
         "sw_type = 4\n"
         "erase_area = 0x10000 0x1FFFF\n"
         "erase_area = 0x200000 0x3FFFFF\n"
         "lib_info = \"kdl library\" \"2.07\"\n"
         "lib_info = \"never closed\"\n"
         "asic_type = 1\n"
         "we_type = 5\n"
         "value51 = 0x5151\n"
         "boot_family = 3\n"
         "no_ignition_test = 1\n"
         "split_values = 1 0x20000 3 0xFFFFFFFE\n"
         "split_id = 0xA5A5A5A5\n"
         "split_id_address = 0x7FF00\n"
         "alignment_type = 2\n"
         "compression_type = 3\n"
         "compression_word1 = 0x1122\n"
         "compression_ratio = 62\n"
         "compression_byte1 = 7\n"
         "compression_byte2 = 8\n"
         "compression_word3 = 0x3344\n"
         "compression_word4 = 0x5566\n"
         "compression_word5 = 0x7788\n"
         "text59a = 59a\n"
         "text59b = 59b\n"
         "text60a = 60a\n"
         "text60b = 60b\n"
         "text61 = sixty-1\n"
         "text62 = sixty-2\n"
         "record = 119 09 09 09\n"
         "add_map_info = " +
         map_bytes_hex() + "\n";
    return d;
}

// The array has a fixed size and only its first `n` bytes count, so the rest is left out of the
// comparison. `n` must not exceed the array's size. The two arrays differ in size and so in type,
// hence the second overload.
std::string part(const std::array<uint8_t, LibInfo::kFirstSize>& bytes, std::size_t n) {
    return std::string(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
}
std::string part(const std::array<uint8_t, LibInfo::kSecondSize>& bytes, std::size_t n) {
    return std::string(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
}

// The counterpart of every_field(): a value changed there must be changed here. The ASSERT lines
// guard the indexing that follows them, and when one fails it ends this function but not the test
// that called it.
void expect_every_field(const XbiHeader& h, std::optional<int> version) {
    EXPECT_EQ(h.xbi_version, version.value_or(0));
    EXPECT_EQ(h.required_tool_version, 190);
    EXPECT_STREQ(h.sw_date, "24.05.01");
    EXPECT_STREQ(h.sw_time, "12:30:45");
    EXPECT_STREQ(h.date2, "01.02.03");
    EXPECT_STREQ(h.time2, "04:05:06");
    EXPECT_STREQ(h.text22, "text twenty-two, forty-four characters long!");
    EXPECT_STREQ(h.text23, "t23");
    EXPECT_STREQ(h.lg, "LG 7");
    EXPECT_EQ(h.svn, 42);
    EXPECT_EQ(h.value27, 0x12345678u);
    // The description gives this number in decimal, as 3405691582.
    EXPECT_EQ(h.value39, 0xCAFEBABEu);
    EXPECT_EQ(h.date_stamp_address, 0x7FFF00u);
    EXPECT_EQ(h.value36, 772);
    EXPECT_EQ(h.flash_size_needed, 0x400000u);
    ASSERT_EQ(h.locater_entries.size(), 2u);
    EXPECT_EQ(h.locater_entries[0].values, (std::array<uint16_t, 4>{1, 2, 3, 4}));
    EXPECT_EQ(h.locater_entries[1].values, (std::array<uint16_t, 4>{5, 6, 7, 0xFFFF}));
    // The length is checked before it is used to cut the text out of its buffer.
    ASSERT_EQ(h.info_text_length, std::strlen(kInfoText));
    EXPECT_EQ(std::string(h.info_text.begin(), h.info_text.begin() + h.info_text_length),
              kInfoText);
    EXPECT_STREQ(h.mobile, "S25 PROJECT NAME");
    EXPECT_STREQ(h.text41, "forty-one");
    EXPECT_STREQ(h.text42, "forty-two");
    EXPECT_EQ(h.sw_type, 4);
    ASSERT_EQ(h.erase_areas.size(), 2u);
    EXPECT_EQ(h.erase_areas[0].first, 0x10000u);
    EXPECT_EQ(h.erase_areas[0].second, 0x1FFFFu);
    EXPECT_EQ(h.erase_areas[1].first, 0x200000u);
    EXPECT_EQ(h.erase_areas[1].second, 0x3FFFFFu);
    ASSERT_EQ(h.lib_info.size(), 2u);
    EXPECT_EQ(part(h.lib_info[0].first, h.lib_info[0].first_length), "kdl library");
    EXPECT_EQ(part(h.lib_info[0].second, h.lib_info[0].second_length), "2.07");
    // A lib_info with two strings reads back as closed; one with only the first string, as in the
    // next entry, reads back as not closed.
    EXPECT_TRUE(h.lib_info[0].closed);
    EXPECT_EQ(part(h.lib_info[1].first, h.lib_info[1].first_length), "never closed");
    EXPECT_FALSE(h.lib_info[1].closed);
    EXPECT_EQ(h.asic_type, 1);
    EXPECT_EQ(h.we_type, 5);
    EXPECT_EQ(h.value51, 0x5151);
    EXPECT_EQ(h.boot_family, 3);
    EXPECT_EQ(h.no_ignition_test, 1);
    EXPECT_EQ(h.split_values, (std::array<uint32_t, 4>{1, 0x20000, 3, 0xFFFFFFFE}));
    EXPECT_EQ(h.split_id, 0xA5A5A5A5u);
    EXPECT_EQ(h.split_id_address, 0x7FF00u);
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
    // The size has to be right before the loop below reads 70 bytes.
    ASSERT_EQ(h.add_map_info_size, 70);
    EXPECT_EQ(h.add_map_info_complete, 1);
    for (std::size_t i = 0; i < 70; ++i) {
        EXPECT_EQ(h.add_map_info[i], i * 3 & 0xFF);
    }
}

// One way through the round trip. An empty version leaves the xbi_version line out of the
// description, and an input other than "ihex" or "srec" means the plain binary file.
struct RoundTripCase {
    const char* name;
    std::optional<int> version;
    const char* input;  // how the software reaches xbitool
};

class RoundTrip : public XbitoolTest, public ::testing::WithParamInterface<RoundTripCase> {};

// Follows one piece of software all the way round: into an image, into a bundle, out of both
// again, and the bundle back into its two parts. Each stage uses files of the stage before, so the
// order matters and a failed status ends the test.
TEST_P(RoundTrip, ReadsBackEveryFieldPlainAndBundledAndGivesTheSoftwareBack) {
    const RoundTripCase& c = GetParam();
    write("header.txt", every_field(c.version));
    write_random("software.bin", 20000);
    // A binary file carries no addresses, so its address is given on the command line. The two
    // load file formats carry their own, which srec_cat's offset sets to the same 20000h.
    std::string software = "software.bin --address 0x20000";
    if (std::string(c.input) == "ihex") {
        srec_cat("software.bin -binary -offset 0x20000 -o software.hex -intel");
        software = "software.hex";
    } else if (std::string(c.input) == "srec") {
        srec_cat("software.bin -binary -offset 0x20000 -o software.s28 -motorola");
        software = "software.s28";
    }
    Outcome r = xbitool("build -o image.xbi header.txt " + software);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    // Plain.
    ASSERT_EQ(read_header("image.xbi"), kXbiOk) << xbi_error_text();
    expect_every_field(header, c.version);
    // Kept because reading the bundle overwrites header_bytes.
    const uint32_t plain_header_bytes = header_bytes;
    ASSERT_EQ(InitXbiFileInfo(path("image.xbi")), 0);
    // 20000 bytes make 312 records of 64 data bytes and a last one of 32. Each record has 5 bytes
    // besides its data, which gives 312 records of 69 bytes and one of 37, or 21565 bytes.
    EXPECT_EQ(xbi_file_info().data_end - xbi_file_info().data_start, 312u * 69 + 37);

    // Bundled with torv: the same header, at the end of the program.
    r = xbitool("bundle -o updater --torv '" TORV_PATH "' image.xbi");
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(read_header("updater"), kXbiOk) << xbi_error_text();
    expect_every_field(header, c.version);
    // The header's size counts from the start of the image, not of the file, so the program in
    // front of it must make no difference.
    EXPECT_EQ(header_bytes, plain_header_bytes);
    // The bundle is the program, then the image, then 13 closing bytes. The last 9 of those are
    // the mark that a later test looks for.
    EXPECT_EQ(fs::file_size(dir / "updater"),
              fs::file_size(TORV_PATH) + fs::file_size(dir / "image.xbi") + 13);
    // The bundle has to be a program that its owner can start, so the execute permission must be
    // set on the new file.
    EXPECT_EQ(fs::status(dir / "updater").permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec);

    // The software comes back out of either.
    for (const char* image : {"image.xbi", "updater"}) {
        r = xbitool(std::string("extract -o back.bin ") + image);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(slurp(dir / "back.bin"), slurp(dir / "software.bin")) << image;
    }
    // The name's ending selects Intel hex, which keeps the addresses. They are moved back down to
    // 0 before the comparison, since a binary file written from 20000h would begin with that many
    // filler bytes.
    r = xbitool("extract -o back.hex updater");
    ASSERT_EQ(r.status, 0) << r.err;
    srec_cat("back.hex -intel -offset -0x20000 -o back2.bin -binary");
    EXPECT_EQ(slurp(dir / "back2.bin"), slurp(dir / "software.bin"));

    // And the bundle comes apart into the image and the program.
    r = xbitool("unbundle updater -o image2.xbi --program torv2");
    ASSERT_EQ(r.status, 0) << r.err;
    // Both parts must be byte for byte what went into the bundle.
    EXPECT_EQ(slurp(dir / "image2.xbi"), slurp(dir / "image.xbi"));
    EXPECT_EQ(slurp(dir / "torv2"), slurp(TORV_PATH));
}

// The names become part of the test names, where only letters, digits and underscores are allowed.
INSTANTIATE_TEST_SUITE_P(Versions, RoundTrip,
                         ::testing::Values(RoundTripCase{"current_ihex", 99, "ihex"},
                                           RoundTripCase{"old_ihex", 90, "ihex"},
                                           RoundTripCase{"without_version_srec", std::nullopt,
                                                         "srec"},
                                           RoundTripCase{"current_binary", 195, "binary"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(XbitoolTest, InfoPrintsADescriptionThatBuildsTheSameHeader) {
    write("header.txt", every_field(90));
    write_random("software.bin", 3000);
    ASSERT_EQ(xbitool("build -o a.xbi header.txt software.bin").status, 0);
    const Outcome first = xbitool("info a.xbi");
    ASSERT_EQ(first.status, 0) << first.err;
    // What info prints is itself a valid description: its lines starting with "#" are comments to
    // the builder.
    write("described.txt", first.out);
    ASSERT_EQ(xbitool("build -o b.xbi described.txt software.bin").status, 0);
    const Outcome second = xbitool("info b.xbi");
    ASSERT_EQ(second.status, 0) << second.err;
    // Everything but the file's name and sizes (the raw record of an unknown tag is gone).
    auto body = [](const std::string& out) {
        // Copies the text line by line and drops the three kinds of line that may differ between
        // the two files. A line starting with "# /" is the one with the file's full path.
        std::string kept;
        std::size_t at = 0;
        while (at < out.size()) {
            const std::size_t eol = out.find('\n', at);
            const std::string line = out.substr(at, eol - at + 1);
            if (line.rfind("# /", 0) != 0 && line.rfind("# header:", 0) != 0 &&
                line.rfind("# data area:", 0) != 0) {
                kept += line;
            }
            at = eol + 1;
        }
        return kept;
    };
    // Equal outputs alone would not notice a field that info leaves out both times, so the header
    // of the second image is also compared with the values first described.
    EXPECT_EQ(body(second.out), body(first.out));
    ASSERT_EQ(read_header("b.xbi"), kXbiOk);
    expect_every_field(header, 90);
    // 3000 bytes are 46 records of 64 and one of 56. With no address given the data starts at 0,
    // so the last byte is at 2999, which is BB7h.
    EXPECT_NE(first.out.find("# records: 47, 3000 data bytes, 56 to 64 data bytes each\n"
                             "# address ranges: 1\n"
                             "#   0x000000 to 0x000BB7, 3000 bytes\n"),
              std::string::npos)
        << first.out;
}

// 660 bytes at 66 to a record are exactly 10 records, each 66 + 5 = 71 bytes in the file, with
// nothing after them. 66 is the largest size accepted; 67 is refused as a usage error.
TEST_F(XbitoolTest, RecordsCarryTheDataBytesAskedFor) {
    write("header.txt", "xbi_version = 99\nrequired_tool_version = 190\n");
    write_random("software.bin", 660);
    ASSERT_EQ(xbitool("build --record-size 66 -o a.xbi header.txt software.bin").status, 0);
    const Outcome r = xbitool("verify a.xbi");
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(read_header("a.xbi"), kXbiOk);
    EXPECT_EQ(r.out, path("a.xbi") + ": good: header of " + std::to_string(header_bytes) +
                         " bytes, 10 records with 660 data bytes\n");
    EXPECT_EQ(fs::file_size(dir / "a.xbi"), header_bytes + 10u * 71);
    EXPECT_EQ(xbitool("build --record-size 67 -o b.xbi header.txt software.bin").status, 2);
}

// --- compare --------------------------------------------------------------------------------

TEST_F(XbitoolTest, CompareFindsTheImageInAFlashDumpOrNamesTheFirstDifference) {
    write("header.txt", "xbi_version = 99\nrequired_tool_version = 190\nmobile = S25\n");
    write_random("software.bin", 64 * 10);
    ASSERT_EQ(xbitool("build -o a.xbi header.txt software.bin --address 0x10000").status, 0);
    // A flash of 128 KB from address 0 with the software at 010000h.
    std::string flash(0x20000, '\xFF');
    const std::string software = slurp(dir / "software.bin");
    // As many bytes are put in as are taken out, so the dump keeps its size and the rest stays
    // FFh, as in erased flash.
    flash.replace(0x10000, software.size(), software);
    write("flash.bin", flash);
    Outcome r = xbitool("compare a.xbi flash.bin");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, path("flash.bin") + ": holds every data record of " + path("a.xbi") +
                         " (10 records, 640 data bytes)\n");
    // The same flash dumped from 010000h on.
    write("high.bin", flash.substr(0x10000));
    // The base tells which address the dump's first byte stands for; here the software is at the
    // very start of the file.
    EXPECT_EQ(xbitool("compare --base 0x10000 a.xbi high.bin").status, 0);

    // One bit changes in byte 77 of the software, inside its second record. The message must name
    // the byte's own address, 10000h + 4Dh, and not the start of the record.
    flash[0x10000 + 77] ^= 0x40;
    write("flash.bin", flash);
    r = xbitool("compare a.xbi flash.bin");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(": differs from " + path("a.xbi") + " at 0x01004D"), std::string::npos)
        << r.out;
    // A dump that ends before the software does.
    flash[0x10000 + 77] ^= 0x40;
    // The same bit was flipped back just before, so the early end is the only difference left.
    // 10100h bytes hold the first 256 bytes of the software, or four records, and the fifth
    // record's address is the first one not in the dump.
    write("short.bin", flash.substr(0, 0x10100));
    r = xbitool("compare a.xbi short.bin");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("the image has data at 0x010100, which the dump does not hold"),
              std::string::npos)
        << r.out;
    // A difference gives status 1 and a wrong command line status 2, so a script can tell them
    // apart.
    EXPECT_EQ(xbitool("compare a.xbi").status, 2);
}

// --- verify ---------------------------------------------------------------------------------

class VerifyTest : public XbitoolTest {
protected:
    // Work that can fail is done here and not in a constructor, since ASSERT cannot be used in a
    // constructor. The 128000 bytes fill 2000 records of 64 exactly, so record n starts at
    // header_bytes + n * 69 in the file.
    void SetUp() override {
        write("header.txt", "xbi_version = 99\nrequired_tool_version = 190\nmobile = S25\n");
        write_random("software.bin", 64 * 2000);
        ASSERT_EQ(xbitool("build -o good.xbi header.txt software.bin --address 0x10000").status, 0);
        image = slurp(dir / "good.xbi");
        ASSERT_EQ(read_header("good.xbi"), kXbiOk);
    }
    // The bytes of good.xbi. Tests damage this copy and write it out under another name, or
    // compare good.xbi with it to show that the file was left alone.
    std::string image;
};

TEST_F(VerifyTest, AGoodImagePasses) {
    const Outcome r = xbitool("verify good.xbi");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, path("good.xbi") + ": good: header of " + std::to_string(header_bytes) +
                         " bytes, 2000 records with 128000 data bytes\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(VerifyTest, ADestroyedDataRecordIsNamedByItsOffset) {
    // Record 1500 lies in the third block of 60,000 bytes.
    const std::size_t record = header_bytes + 1500 * 69;
    // Offset 10 falls among the record's data bytes and 68 is its last byte, the check byte. The
    // stored check stays as it was while the bytes now give a value that differs in the lowest
    // bit, so both numbers in the message can be predicted.
    image[record + 10] ^= 0x01;
    write("bad.xbi", image);
    // Without the cast a byte of 80h or more could be negative as a char and would be printed with
    // leading Fs.
    const auto check = static_cast<uint8_t>(image[record + 68]);
    char expected[200];
    // 1500 records of 69 bytes give offset 103500, and 1500 * 64 = 96000 = 17700h data bytes
    // behind 10000h give address 27700h.
    std::snprintf(expected, sizeof expected,
                  ": data record at data-area offset 103500 (file offset %zu) at address "
                  "0x027700: its check byte is 0x%02X, its bytes give 0x%02X\n",
                  record, check, check ^ 0x01);
    const Outcome r = xbitool("verify bad.xbi");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "xbitool: " + path("bad.xbi") + expected);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(xbitool("info bad.xbi").status, 1);
    EXPECT_EQ(xbitool("extract -o x.bin bad.xbi").status, 1);
    // The fault must be found before any output appears, so that nobody is left with half of the
    // software.
    EXPECT_FALSE(fs::exists(dir / "x.bin"));
}

TEST_F(VerifyTest, AHeaderFaultIsNamedByItsOffset) {
    image[31 + 7] ^= 0x01;  // the check byte of the first record (tag 16)
    write("bad.xbi", image);
    Outcome r = xbitool("verify bad.xbi");
    EXPECT_EQ(r.status, 1);
    // The offset named is where the record starts, although the changed byte is 7 further on.
    EXPECT_EQ(r.err, "xbitool: " + path("bad.xbi") +
                         ": header record at image offset 31: wrong check byte\n");

    // These six characters are fewer than the shortest possible image, so the size is reported and
    // not the contents.
    write("short.xbi", "HAG_QT");
    r = xbitool("verify short.xbi");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "xbitool: " + path("short.xbi") + ": 6 bytes are too few for an XBI image\n");
}

TEST_F(VerifyTest, AnAppendedImageIsCheckedInsideTheProgram) {
    ASSERT_EQ(xbitool("bundle -o updater --torv '" TORV_PATH "' good.xbi").status, 0);
    std::string bundled = slurp(dir / "updater");
    // Counts back from the end of the bundle, over the 13 closing bytes and the image, to where
    // the image starts. The same byte is then damaged as in the plain image, and the message must
    // give the offset both in the image and in the file.
    const std::size_t start = bundled.size() - 13 - image.size();
    bundled[start + 31 + 7] ^= 0x01;
    write("bad", bundled);
    const Outcome r = xbitool("verify bad");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "xbitool: " + path("bad") +
                         ": header record at image offset 31 (file offset " +
                         std::to_string(start + 31) + "): wrong check byte\n");
}

TEST_F(VerifyTest, GivesTheVerdictOfTorvsDataCheck) {
    // A record of 72 bytes (67 data bytes) behind records of 64 and one filler record that puts
    // it at a chosen data-area offset. torv's check reads blocks of 59,930 bytes and starts a
    // record only while more than 70 bytes of the block are left.
    struct Case {
        // Where the long record is to start, counted from the beginning of the data area.
        std::size_t offset;
        bool good;
    };
    // At 59859 there are 71 bytes left in the block, so the record is started, but it needs 72 and
    // the check fails. At 59860 only 70 are left, so it waits for the next block and passes. For
    // 59929 the filler record at 59892 already has to wait, with 38 bytes left. At 1000 the record
    // lies well inside the first block.
    const Case cases[] = {{59859, false}, {59929, true}, {59860, true}, {1000, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        ImageBuilder b(*xbi_key());
        b.record(kTagXbiVersion, {0, 99}).record(kTagRequiredToolVersion, {1, 90}).end();
        uint32_t address = 0x10000;
        std::size_t at = 0;
        while (at < c.offset) {
            // A full record is added only while at least 5 bytes then remain, enough for the frame
            // of a last, shorter one. For offset 1000, 14 full records reach 966 and the filler
            // takes 34 - 5 = 29 data bytes, so `at` ends exactly on the offset.
            const std::size_t n = c.offset - at >= 69 + 5 ? 64 : c.offset - at - 5;
            b.data(address, Bytes(n, 0x5A));
            // The address moves on by the data bytes alone, the offset by the data bytes and the 5
            // around them.
            address += static_cast<uint32_t>(n);
            at += n + 5;
        }
        b.data(address, Bytes(67, 0xA5));
        // Puts another 690 bytes behind the long record, so that its end is not the end of the
        // file. The first address follows directly on the long record's 67 bytes; the later ones
        // leave gaps of 3 bytes, and none overlap.
        for (int i = 0; i < 10; ++i) {
            b.data(address += 67, Bytes(64, 0x11));
        }
        write("long.xbi", std::string(b.bytes().begin(), b.bytes().end()));

        // torv's own check runs in the test process, so its memory is set up afresh for each case.
        torv::reset_memory();
        torv::MemInit();
        uint32_t records = 0;
        uint32_t bad_offset = 0;
        const uint16_t torv_check =
            torv::CheckMswData(path("long.xbi"), nullptr, records, bad_offset);
        // Both programs are held to the same expected verdict. xbitool must refuse the record that
        // torv cannot read, even though it is well formed.
        EXPECT_EQ(torv_check == torv::kCheckOk, c.good);
        EXPECT_EQ(xbitool("verify long.xbi").status, c.good ? 0 : 1);
    }
}

TEST_F(VerifyTest, ABuiltImageNeedsThisTorvUnlessItsDescriptionSaysOtherwise) {
    // Replaces the description from SetUp(), which did name a tool version. The builder then puts
    // in 194 itself, and verify has nothing to warn about.
    write("header.txt", "xbi_version = 99\n");
    ASSERT_EQ(xbitool("build -o a.xbi header.txt software.bin").status, 0);
    Outcome r = xbitool("verify a.xbi");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(read_header("a.xbi"), kXbiOk);
    EXPECT_EQ(header.required_tool_version, 194);

    // An image from elsewhere without tag 17 needs version 99.99, which torv refuses.
    ImageBuilder b(*xbi_key());
    // Built by hand because xbitool would add the tool version on its own. The file is well
    // formed, so verify succeeds and the version is only a warning on the error stream.
    b.record(kTagXbiVersion, {0, 99}).end().data(0x10000, Bytes(64, 1));
    write("old.xbi", std::string(b.bytes().begin(), b.bytes().end()));
    r = xbitool("verify old.xbi");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "xbitool: warning: " + path("old.xbi") +
                         ": it needs tool version 9999 (no tag 17); torv takes only files that "
                         "need a version below 195\n");
}

// --- files ----------------------------------------------------------------------------------

TEST_F(VerifyTest, AnOutputIsWrittenWholeAndCheckedOrNotAtAll) {
    write("bad-header.txt", "xbi_version = 99\nrecord = 81 01 02\n");  // map info never announced
    // A real file of this name shows later on whether "-" was taken for a file name.
    write("-", "a file named -");
    struct Case {
        const char* what;
        std::string args;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {"a build that does not read back keeps the file there",
         "build -o good.xbi bad-header.txt software.bin", 1,
         "xbitool: " + path("good.xbi") +
             ": the header described in bad-header.txt does not read back (reader result 7); "
             "nothing written\n"},
        {"extract refuses to write over its input", "extract -o good.xbi good.xbi", 2,
         "xbitool: " + path("good.xbi") + " is " + path("good.xbi") +
             " itself: writing it would replace what is read\n"},
        {"so does bundle", "bundle -o good.xbi --torv good.xbi good.xbi", 2,
         "xbitool: " + path("good.xbi") + " is " + path("good.xbi") +
             " itself: writing it would replace what is read\n"},
        {"one standard output for two files", "unbundle -o - --program - good.xbi", 2,
         "xbitool: the image and the program cannot both go to the standard output\n"},
    };
    // Whatever the reason for refusing, good.xbi must hold the same bytes afterwards. The first
    // case fails only once the new header has been read back, the others on the command line.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome r = xbitool(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(slurp(dir / "good.xbi"), image);
    }
    // Counts names that continue after "good.xbi" with another dot. good.xbi itself has no second
    // dot and is not counted.
    EXPECT_EQ(std::count_if(fs::directory_iterator(dir), fs::directory_iterator(),
                            [](const auto& e) {
                                return e.path().filename().string().find("good.xbi.") == 0;
                            }),
              0)
        << "no temporary file is left behind";

    // "-" is the standard output for every command; the file named "-" is left alone.
    Outcome r = xbitool("build -o - header.txt software.bin --address 0x10000");
    EXPECT_EQ(r.status, 0) << r.err;
    // The same description, software and address as in SetUp() must give the same bytes, whether
    // they go to a file or to a pipe.
    EXPECT_EQ(r.out, image);
    r = xbitool("bundle -o - --torv '" TORV_PATH "' good.xbi");
    EXPECT_EQ(r.status, 0) << r.err;
    // The mark is the end of the 13 closing bytes, and the image stands directly in front of them.
    // Finding both in place shows that no message was mixed into the output.
    EXPECT_EQ(r.out.substr(r.out.size() - 9), "HAG_QT_PV");
    EXPECT_EQ(r.out.substr(r.out.size() - 13 - image.size(), image.size()), image);
    EXPECT_EQ(slurp(dir / "-"), "a file named -");
}

TEST_F(VerifyTest, WhatIsNoRegularFileIsOneLineAndStatusTwo) {
    fs::create_directories(dir / "folder");
    // If the program opened the pipe before looking at what it is, the test would hang instead of
    // failing.
    ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0644), 0);  // would wait for a writer
    const std::string folder = "it is a directory\n";
    const std::string pipe = "it is not a regular file\n";
    // Images and the program for --torv are reported with their full path, descriptions and
    // software files under the name given on the command line.
    const std::pair<std::string, std::string> cases[] = {
        {"info folder", "xbitool: cannot read " + path("folder") + ": " + folder},
        {"verify pipe", "xbitool: cannot read " + path("pipe") + ": " + pipe},
        {"build -o a.xbi folder software.bin", "xbitool: cannot read folder: " + folder},
        {"build -o a.xbi header.txt --input-format binary pipe",
         "xbitool: cannot read pipe: " + pipe},
        {"bundle -o x --torv folder good.xbi",
         "xbitool: cannot read " + path("folder") + ": " + folder},
        {"info -",
         "xbitool: an image is read from a file; \"-\" (the standard input) cannot be "
         "read that way\n"},
    };
    for (const auto& [args, err] : cases) {
        const Outcome r = xbitool(args);
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_EQ(r.err, err) << args;
    }
}

TEST_F(VerifyTest, ADeviceOrAFifoAsTheOutputIsWrittenToNotReplaced) {
    ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0644), 0);
    std::string piped;
    std::thread reader([&] {
        std::ifstream in(path("pipe"), std::ios::binary);
        piped.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    });
    const Outcome through_fifo = xbitool("extract -o pipe --format binary good.xbi");
    // Whatever happened, the reader gets its end of the FIFO.
    const int writer = ::open(path("pipe").c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) {
        ::close(writer);
    }
    reader.join();
    EXPECT_EQ(through_fifo.status, 0) << through_fifo.err;
    ASSERT_EQ(xbitool("extract -o back.bin good.xbi").status, 0);
    EXPECT_EQ(piped, slurp(dir / "back.bin"));

    // The devices through links of the test's own: an xbitool that replaced its output would
    // replace a link, never the machine's /dev/null.
    fs::create_symlink("/dev/null", dir / "null");
    fs::create_symlink("/dev/full", dir / "full");
    const struct {
        const char* args;
        int status;
        std::string err;
    } cases[] = {
        {"extract -o null good.xbi", 0, ""},
        {"build -o null header.txt software.bin --address 0x10000", 0, ""},
        {"extract -o full good.xbi", 2,
         "xbitool: cannot write " + path("full") + ": No space left on device\n"},
    };
    for (const auto& c : cases) {
        const Outcome r = xbitool(c.args);
        EXPECT_EQ(r.status, c.status) << c.args;
        EXPECT_EQ(r.err, c.err) << c.args;
    }
    EXPECT_TRUE(fs::is_fifo(dir / "pipe"));
    for (const char* device : {"null", "full"}) {
        EXPECT_TRUE(fs::is_symlink(dir / device)) << device;
        EXPECT_TRUE(fs::is_character_file(dir / device)) << device;
    }
}

TEST_F(VerifyTest, AFullStandardOutputIsAnError) {
    // Writing to /dev/full always fails for lack of space. Buffered output may meet the error only
    // when it is flushed at the end, so even a short text like the verdict needs that check.
    // run_program() is of no use here because it sends the output to a file.
    for (const char* command : {"info good.xbi", "verify good.xbi", "--help"}) {
        const std::string line = "cd '" + dir.string() + "' && '" XBITOOL_PATH "' " + command +
                                 " >/dev/full 2>/dev/null";
        const int rc = std::system(line.c_str());
        EXPECT_EQ(WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, 2) << command;
    }
}

TEST_F(VerifyTest, AnImageOverFourGigabytesIsRefused) {
    fs::copy_file(dir / "good.xbi", dir / "big.xbi");
    // The start of the file is still a good image, so its size is the only reason to refuse it:
    // 4294967296 + 100 bytes, where 32 bits reach 4294967295. The added part is a hole that takes
    // up almost no disk space.
    fs::resize_file(dir / "big.xbi", (uint64_t{1} << 32) + 100);  // sparse
    const Outcome r = xbitool("verify big.xbi");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "xbitool: " + path("big.xbi") +
                         ": 4294967396 bytes: an XBI image has at most 4294967295, as its sizes "
                         "are 32 bits wide\n");
}

// --- usage ----------------------------------------------------------------------------------

struct UsageCase {
    const char* name;
    const char* args;
    int status;
    const char* err;
};

class Usage : public XbitoolTest, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(Usage, ErrorsGoToTheErrorStreamWithStatusTwo) {
    // All the files are written for each case, and a case uses those that its command names. The
    // faults sit on the second line, so that the line number in the message is tested as well.
    write("header.txt", "mobile = S25\nbogus = 1\n");
    // The text has 17 characters, one more than the field takes.
    write("long.txt", "xbi_version = 99\nmobile = \"seventeen chars!!\"\n");
    write("twice.txt", "svn = 1\nsvn = 2\n");
    write("ok.txt", "xbi_version = 99\n");
    // The first character that is no hexadecimal digit is the L.
    write("bad.hex", ":10000000BADLINE\n");
    write_random("software.bin", 100);
    // An ending that names no known format, so the format has to be given by an option.
    write("software.dat", "x");
    const Outcome r = xbitool(GetParam().args);
    EXPECT_EQ(r.status, GetParam().status);
    if (GetParam().err != nullptr) {
        std::string expected = GetParam().err;
        // Only the first %D is replaced, so a message can hold one at most.
        if (const auto at = expected.find("%D"); at != std::string::npos) {
            expected.replace(at, 2, dir.string());
        }
        EXPECT_EQ(r.err, expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cli, Usage,
    ::testing::Values(
        UsageCase{"unknown_command", "frobnicate", 2,
                  "xbitool: unknown command 'frobnicate'\n"
                  "Try 'xbitool --help' for more information.\n"},
        UsageCase{"unknown_option", "info --fast a.xbi", 2,
                  "xbitool: unknown option '--fast'\nTry 'xbitool --help' for more information.\n"},
        UsageCase{"missing_output", "build header.txt software.bin", 2,
                  "xbitool: option '--output' is missing\n"
                  "Try 'xbitool --help' for more information.\n"},
        UsageCase{"missing_file", "info none.xbi", 2,
                  "xbitool: cannot read %D/none.xbi: No such file or directory\n"},
        UsageCase{"unknown_field", "build -o a.xbi header.txt software.bin", 2,
                  "xbitool: header.txt:2: bogus: there is no header field \"bogus\"\n"},
        UsageCase{"text_too_long", "build -o a.xbi long.txt software.bin", 2,
                  "xbitool: long.txt:2: mobile: at most 16 characters fit (this is 17)\n"},
        UsageCase{"field_twice", "build -o a.xbi twice.txt software.bin", 2,
                  "xbitool: twice.txt:2: svn: svn is given twice (first on line 1)\n"},
        UsageCase{"unknown_extension", "build -o a.xbi ok.txt software.dat", 2,
                  "xbitool: cannot tell the format of software.dat from its name; give "
                  "--input-format ihex, srec or binary\n"},
        UsageCase{"bad_hex", "build -o a.xbi ok.txt bad.hex", 2,
                  "xbitool: bad.hex: 1: hexadecimal digit expected\n"},
        UsageCase{"unbundle_plain", "unbundle software.bin -o x.xbi", 1, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(XbitoolTest, HelpAndVersionGoToStandardOutput) {
    Outcome r = xbitool("--help");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("usage: xbitool COMMAND", 0), 0u);
    r = xbitool("build --help");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("usage: xbitool COMMAND", 0), 0u);
    r = xbitool("--version");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "xbitool (torv) 1.94\nbuilds images for torv 1.94 (required_tool_version 194)\n");
    r = xbitool("");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
}

// --- the key --------------------------------------------------------------------------------

TEST_F(XbitoolTest, TheKeyComesFromTorvXbiKey) {
    write("header.txt", "xbi_version = 99\nmobile = S25 PROJECT NAME\n");
    write_random("software.bin", 100);
    // 26 letters and 4 digits make the 30 characters that a key must have.
    const std::string key = "TORV_XBI_KEY=ABCDEFGHIJKLMNOPQRSTUVWXYZ0123";
    ASSERT_EQ(xbitool("build -o a.xbi header.txt software.bin", key).status, 0);
    EXPECT_NE(xbitool("info a.xbi", key).out.find("mobile = \"S25 PROJECT NAME\"\n"),
              std::string::npos);
    // Read without that key, the image must not show the name. Together with the line before, this
    // shows that the key was used both in building and in reading.
    EXPECT_EQ(xbitool("info a.xbi").out.find("mobile = \"S25 PROJECT NAME\"\n"), std::string::npos);
    // The reader in the test process takes its environment from the simulated host, so the key is
    // set there; the programs started above got it through `env`.
    host.set_env("TORV_XBI_KEY", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123");
    ASSERT_EQ(read_header("a.xbi"), kXbiOk);
    EXPECT_STREQ(header.mobile, "S25 PROJECT NAME");

    // A key of the wrong length is refused as a usage error. The message gives its length but not
    // the key.
    const Outcome r = xbitool("info a.xbi", "TORV_XBI_KEY=short");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "xbitool: TORV_XBI_KEY must hold a key of 30 characters, not 5\n");
}

}  // namespace
}  // namespace torv::test
