#pragma once

// A fresh directory for a test's files, made the simulated host's working directory, removed
// afterwards.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/sim_pc.h"

namespace torv::test {

class FilesTest : public SimPcTest {
protected:
    FilesTest() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        m_dir = std::filesystem::temp_directory_path() /
                ("torv_files_" + std::to_string(::getpid()) + "_" + info->name());
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
        host.set_working_dir(m_dir.string());
    }
    ~FilesTest() override { std::filesystem::remove_all(m_dir); }

    void put_file(const std::string& name, const std::vector<uint8_t>& bytes) {
        std::ofstream f(m_dir / name, std::ios::binary);
        f.write(reinterpret_cast<const char*>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
    }

    [[nodiscard]] const std::filesystem::path& dir() const { return m_dir; }

private:
    std::filesystem::path m_dir;
};

}  // namespace torv::test
