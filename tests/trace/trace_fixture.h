#pragma once

// What the trace tests share: a virtual PC whose COM2 is end A of a simulated cable (end B is the
// monitoring PC), a fresh directory for trace files named by TMP, and readers for both.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "link/uart.h"
#include "platform/host/sim_line.h"
#include "support/sim_pc.h"
#include "trace/trace_decode.h"

namespace torv::test {

class TempDir {
public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "torv-trace-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        m_path = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const std::string& path() const { return m_path; }
    [[nodiscard]] std::string file(const std::string& name) const { return m_path + "/" + name; }
    void touch(const std::string& name) const { std::ofstream(file(name)) << "x"; }
    [[nodiscard]] std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(m_path)) {
            out.push_back(e.path().filename().string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    std::string m_path;
};

inline std::vector<uint8_t> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class TraceTest : public SimPcTest {
protected:
    static constexpr int kTraceCom = 2;
    static constexpr int kTraceIndex = 1;

    TraceTest() {
        reset_uart();
        host.set_env("TMP", dir.path());
        host.set_serial_line(kTraceCom, &cable.a());
        machine.set_com_base(kTraceIndex, 0x2F8);
        monitor(57600);
    }
    ~TraceTest() override { reset_uart(); }

    // The monitoring PC's rate on end B.
    void monitor(uint32_t baud) { (void)cable.b().configure({baud, 8, platform::Parity::None, 1}); }

    // Everything end B has received, once the last byte has had time to arrive.
    std::vector<uint8_t> received() {
        host.advance(50'000'000);
        std::vector<uint8_t> bytes;
        while (const auto b = cable.b().receive()) {
            bytes.push_back(*b);
        }
        return bytes;
    }

    TraceDecoding decode_file(const std::string& path) {
        return decode_trace(read_bytes(path), TraceSource::File);
    }

    TempDir dir;
    platform::SimLinePair cable{host};
};

}  // namespace torv::test
