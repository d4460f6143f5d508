#pragma once

// A directory of its own for a test that runs the built programs, holding a small image of a V4
// phone that xbitool builds: demo.xbi, 4096 bytes of software (FFh, the telnet IAC, among them)
// at 10000h, a few seconds' update in real time. For the tool tests (XBITOOL_PATH,
// TORV_DEMO_HEADER).

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/child_process.h"

namespace torv::test {

class DemoImageDir {
public:
    // A new, empty directory named for the running test, then the image in it.
    explicit DemoImageDir(const std::string& prefix) {
        std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& c : name) {
            c = c == '/' ? '_' : c;
        }
        m_dir = std::filesystem::temp_directory_path() /
                (prefix + "_" + std::to_string(::getpid()) + "_" + name);
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
        std::string software;
        for (int i = 0; i < 4096; ++i) {
            software += static_cast<char>((i * 7 + i / 256) & 0xFF);
        }
        std::ofstream(m_dir / "demo.bin", std::ios::binary) << software;
        ChildProcess xbitool({XBITOOL_PATH, "build", "-o", image().string(), "--address", "0x10000",
                              TORV_DEMO_HEADER, (m_dir / "demo.bin").string()});
        const auto status = xbitool.wait(30000, true);
        EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << xbitool.rest(100);
    }
    ~DemoImageDir() { std::filesystem::remove_all(m_dir); }
    DemoImageDir(const DemoImageDir&) = delete;
    DemoImageDir& operator=(const DemoImageDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return m_dir; }
    [[nodiscard]] std::filesystem::path image() const { return m_dir / "demo.xbi"; }

    // Whether the flash a phone wrote out holds every record of the image (xbitool compare).
    [[nodiscard]] ::testing::AssertionResult flash_matches(
        const std::filesystem::path& flash) const {
        ChildProcess compare({XBITOOL_PATH, "compare", image().string(), flash.string()});
        const auto status = compare.wait(30000, true);
        if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << flash << ": " << compare.rest(100);
    }

private:
    std::filesystem::path m_dir;
};

}  // namespace torv::test
