// Files as the system opens them: DOS paths, names found whatever their case, new files created
// exclusively, and every open file closed on demand.

#include "platform/files.h"

#include <gtest/gtest.h>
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
