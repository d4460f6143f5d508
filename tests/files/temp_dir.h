#pragma once

// A fresh directory for a test's files, made the simulated host's working directory, removed
// afterwards.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/sim_pc.h"
#include "trace/trace.h"
#include "trace/trace_decode.h"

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
    ~FilesTest() override {
        std::error_code ignored;  // Windows keeps a file a test left open (a trace)
        std::filesystem::remove_all(m_dir, ignored);
    }

    void put_file(const std::string& name, const std::vector<uint8_t>& bytes) {
        std::ofstream f(m_dir / name, std::ios::binary);
        f.write(reinterpret_cast<const char*>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
    }

    [[nodiscard]] const std::filesystem::path& dir() const { return m_dir; }

    // Starts a trace file of every group and level in the test's directory.
    void start_trace() {
        host.set_env("TMP", m_dir.string());
        ASSERT_EQ(trace_file_open(m_trace_path, host.own_path(), kTraceToFile), 1);
        set_trace_filter(0xFF, 3);
    }

    // The records written since start_trace, one line each: the id and its values ("4097 60000",
    // "1048 \"16.06.99\" \"18:16:50\""). Closes the trace file.
    std::vector<std::string> trace_lines() {
        trace_file_close();
        std::ifstream in(m_trace_path, std::ios::binary);
        const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                         std::istreambuf_iterator<char>()};
        std::vector<std::string> lines;
        for (const TraceEntry& e : decode_trace(bytes, TraceSource::File).entries) {
            std::string line = std::to_string(e.id);
            for (const TraceValue& v : e.values) {
                line += ' ';
                line += v.conversion == 's' ? '"' + v.text + '"' : std::to_string(v.number);
            }
            lines.push_back(line);
        }
        return lines;
    }

private:
    std::filesystem::path m_dir;
    std::string m_trace_path;
};

}  // namespace torv::test
