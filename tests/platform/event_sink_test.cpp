// The line stream of the event writer: to a file in the working directory, a FIFO a reader holds,
// a descriptor the program was given; refused targets say why, and a reader that goes away ends
// the stream without ending the process.

#include "platform/event_sink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/sim_pc.h"

namespace {

namespace fs = std::filesystem;

class LineSinkTest : public torv::test::SimPcTest {
protected:
    LineSinkTest() {
        m_dir = fs::temp_directory_path() / ("torv_sink_" + std::to_string(::getpid()));
        fs::create_directories(m_dir);
        host.set_working_dir(m_dir.string());
    }
    ~LineSinkTest() override {
        platform::close_line_sink();
        fs::remove_all(m_dir);
    }
    [[nodiscard]] std::string read(const std::string& name) const {
        std::ifstream in(m_dir / name);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    fs::path m_dir;
};

TEST_F(LineSinkTest, AFileInTheWorkingDirectoryIsCreatedOrEmptied) {
    std::ofstream(m_dir / "events.jsonl") << "an older run's lines\n";
    std::string why;
    ASSERT_TRUE(platform::open_line_sink("events.jsonl", why)) << why;
    platform::write_sink_line("{\"a\":1}");
    platform::write_sink_line("{\"b\":2}");
    EXPECT_EQ(read("events.jsonl"), "{\"a\":1}\n{\"b\":2}\n") << "each line as soon as it is given";
    platform::close_line_sink();
    EXPECT_FALSE(platform::line_sink_open());
}

TEST_F(LineSinkTest, ADescriptorAndAFifoCarryTheLinesToTheirReader) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    std::string why;
    ASSERT_TRUE(platform::open_line_sink("fd:" + std::to_string(pipe_fds[1]), why)) << why;
    platform::write_sink_line("over the pipe");
    char buffer[64] = {};
    EXPECT_EQ(::read(pipe_fds[0], buffer, sizeof buffer), 14);
    EXPECT_EQ(std::string(buffer), "over the pipe\n");
    platform::close_line_sink();
    EXPECT_NE(::fcntl(pipe_fds[1], F_GETFD), -1) << "a descriptor given is left open";
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);

    const fs::path fifo = m_dir / "events.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(platform::open_line_sink(fifo.string(), why)) << why;
    platform::write_sink_line("through the fifo");
    std::fill(std::begin(buffer), std::end(buffer), '\0');
    EXPECT_EQ(::read(reader, buffer, sizeof buffer), 17);
    EXPECT_EQ(std::string(buffer), "through the fifo\n");
    // The reader goes away: the next line ends the stream, and this process lives on.
    ::close(reader);
    platform::write_sink_line("nobody reads this");
    EXPECT_FALSE(platform::line_sink_open());
}

TEST_F(LineSinkTest, TargetsThatCannotBeOpenedSayWhy) {
    const struct {
        std::string target;
        std::string why;
    } cases[] = {
        {"no/such/dir/events.jsonl", "no such file"}, {".", "is a directory, not a file"},
        {"fd:x", "not a descriptor number"},          {"fd:", "not a descriptor number"},
        {"fd:987", "not an open descriptor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        std::string why;
        EXPECT_FALSE(platform::open_line_sink(c.target, why));
        EXPECT_EQ(why, c.why);
        EXPECT_FALSE(platform::line_sink_open());
    }
}

}  // namespace
