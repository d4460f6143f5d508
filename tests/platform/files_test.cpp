// Files as the system opens them: DOS paths, names found whatever their case, new files created
// exclusively, and every open file closed on demand.

#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/sim_pc.h"

namespace {

namespace fs = std::filesystem;

class FilesTest : public torv::test::SimPcTest {
protected:
    FilesTest() {
        dir = fs::temp_directory_path() / ("torv_files_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir / "Sub");
        std::ofstream(dir / "Sub" / "torv.ini") << "COM = 1\n";
        host.set_working_dir(dir.string());
    }
    ~FilesTest() override { fs::remove_all(dir); }
    fs::path dir;
};

TEST_F(FilesTest, DosPathsBecomeHostPaths) {
    EXPECT_EQ(platform::host_path("C:\\TORV\\TORV.INI"), "/TORV/TORV.INI");
    EXPECT_EQ(platform::host_path(".\\TORV.INI"), dir.string() + "/./TORV.INI");
    EXPECT_EQ(platform::directory_of("c:\\tools\\torv.exe"), "c:\\tools\\");
    EXPECT_EQ(platform::directory_of("/opt/torv/torv"), "/opt/torv/");
    EXPECT_EQ(platform::directory_of("torv"), "");
}

TEST_F(FilesTest, NamesAreFoundWhateverTheirCase) {
    const auto found = platform::find_file("SUB\\TORV.INI");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, (dir / "Sub" / "torv.ini").string());
    EXPECT_FALSE(platform::find_file("SUB\\TORV.IN").has_value());

    platform::File f = platform::File::open_read(".\\sub\\Torv.Ini");
    ASSERT_TRUE(f.is_open());
    EXPECT_EQ(f.size(), 8);
    char buffer[16] = {};
    EXPECT_EQ(f.read(buffer, sizeof buffer), 8);
    EXPECT_STREQ(buffer, "COM = 1\n");
}

TEST_F(FilesTest, NewFilesAreCreatedExclusivelyAndNeverThroughALink) {
    platform::File a = platform::File::create_new("trace00.trc");
    ASSERT_TRUE(a.is_open());
    EXPECT_TRUE(a.write("x", 1));
    platform::File b = platform::File::create_new("trace00.trc");
    EXPECT_FALSE(b.is_open());
    EXPECT_EQ(b.error(), EEXIST);

    fs::create_symlink(dir / "elsewhere", dir / "trace01.trc");
    platform::File c = platform::File::create_new("trace01.trc");
    EXPECT_FALSE(c.is_open());
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

TEST_F(FilesTest, RegularFilesAreReadWholeWithinTheirBoundAndNothingElseIs) {
    const std::string ini = (dir / "Sub" / "torv.ini").string();
    const std::string fifo = (dir / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        uint64_t bound;
        int error;
        std::size_t bytes;
    };
    const Case cases[] = {
        {ini, 8, 0, 8},                           // exactly the bound
        {ini, 7, EFBIG, 0},                       // one byte more than the bound
        {dir.string(), 8, EISDIR, 0},             // a directory
        {fifo, 8, platform::kNotRegularFile, 0},  // a FIFO, refused without waiting for a writer
        {"/dev/null", 8, platform::kNotRegularFile, 0},
        {(dir / "none").string(), 8, ENOENT, 0},
    };
    for (const Case& c : cases) {
        const platform::WholeFile file = platform::read_regular_file(c.path, c.bound);
        EXPECT_EQ(file.error, c.error) << c.path;
        EXPECT_EQ(file.bytes.size(), c.bytes) << c.path;
        EXPECT_EQ(platform::measure_regular_file(c.path).error, c.error == EFBIG ? 0 : c.error)
            << c.path;
    }
    const std::vector<uint8_t> bytes = platform::read_regular_file(ini, 8).bytes;
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "COM = 1\n");
    EXPECT_EQ(platform::measure_regular_file(ini).size, 8);
}

TEST_F(FilesTest, FilesInMemoryAreReadAsFilesAreInFrontOfTheRealOnes) {
    host.put_memory_file("Image.XBI", {1, 2, 3, 4, 5});
    host.put_memory_file("sub/torv.ini", {'X'});
    EXPECT_EQ(platform::find_file(".\\IMAGE.xbi"), dir.string() + "/Image.XBI");
    platform::File f = platform::File::open_read(".\\IMAGE.xbi");
    ASSERT_TRUE(f.is_open());
    EXPECT_EQ(f.size(), 5);
    EXPECT_EQ(platform::open_file_count(), 1u);

    uint8_t buffer[8] = {};
    EXPECT_EQ(f.seek(-2, platform::Whence::End), 3);
    EXPECT_EQ(f.read(buffer, sizeof buffer), 2) << "what is left";
    EXPECT_EQ(buffer[0], 4);
    EXPECT_EQ(buffer[1], 5);
    EXPECT_EQ(f.read(buffer, sizeof buffer), 0) << "at the end";
    EXPECT_EQ(f.seek(10, platform::Whence::Begin), 10) << "beyond the end, as lseek allows";
    EXPECT_EQ(f.read(buffer, 1), 0);
    EXPECT_EQ(f.seek(-11, platform::Whence::Current), -1) << "before the start";
    EXPECT_EQ(f.tell(), 10);
    EXPECT_FALSE(f.write("x", 1)) << "read only";

    // Replaced meanwhile: the open file keeps what it had.
    host.put_memory_file("Image.XBI", {9});
    EXPECT_EQ(f.seek(0, platform::Whence::Begin), 0);
    EXPECT_EQ(f.read(buffer, sizeof buffer), 5);

    platform::File shadow = platform::File::open_read("SUB\\TORV.INI");
    EXPECT_EQ(shadow.size(), 1) << "the file in memory stands in front of the real one";
    platform::close_all_files();
    EXPECT_FALSE(f.is_open());
    EXPECT_EQ(platform::open_file_count(), 0u);
    EXPECT_EQ(f.read(buffer, 1), -1);
}

TEST_F(FilesTest, CloseAllFilesClosesWhatIsOpen) {
    platform::File a = platform::File::open_read("sub/torv.ini");
    platform::File b = platform::File::create_new("new.bin");
    ASSERT_TRUE(a.is_open() && b.is_open());
    EXPECT_EQ(platform::open_file_count(), 2u);
    platform::close_all_files();
    EXPECT_FALSE(a.is_open());
    EXPECT_FALSE(b.is_open());
    EXPECT_EQ(platform::open_file_count(), 0u);
    char c;
    EXPECT_EQ(a.read(&c, 1), -1);
}

}  // namespace
