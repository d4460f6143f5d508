// The data check of a 16 MB XBI image: every record through InitXbiFileInfo and ReadXbiBlock with
// the update's 60,000-byte buffer (and its 70 bytes of reserve), beside reading the same file raw
// in blocks of the same size. Both report bytes per second of the file.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "driver/run.h"
#include "files/xbi.h"
#include "files/xbi_data.h"
#include "platform/files.h"
#include "platform/host/sim_host.h"
#include "platform/machine.h"

namespace {

// A whole read with its reserve is 60,070 bytes, which still fits the 16-bit sizes used here; the
// reserve of 70 is larger than one 69-byte record.
constexpr uint16_t kReadSize = 60000;
constexpr uint16_t kReserve = 70;
constexpr std::size_t kDataBytes = 16u << 20;
constexpr std::size_t kRecordData = 64;

// A 16 MB image: identifier, a header of tag 16 and tag 4, and records of 64 data bytes.
class Image {
public:
    // Builds the whole image in memory, then writes it in one go. The process id in the name keeps
    // two runs at the same time from sharing a file.
    Image() {
        path = (std::filesystem::temp_directory_path() /
                ("torv_xbi_bench_" + std::to_string(::getpid()) + ".xbi"))
                   .string();
        std::vector<uint8_t> bytes;
        // The last record starts below kDataBytes and adds 69 bytes, so the size ends at most 68
        // over; the 128 spare bytes mean the vector never has to grow.
        bytes.reserve(kDataBytes + kRecordData + 64);
        for (const char c : torv::kXbiIdentifier) {
            bytes.push_back(static_cast<uint8_t>(c));
        }
        bytes.push_back(torv::kXbiIdentifierEnd);
        for (const uint8_t b :
             {0xFF, 0xFF, 0xFE, 0x03, 0x10, 0x00, 0x63, 0x8E, 0xFF, 0xFF, 0xFE, 0x01, 0x04, 0xFB}) {
            bytes.push_back(b);
        }
        // The limit counts file bytes, headers included, not data bytes. At 69 bytes a record that
        // is about 243,000 records, whose last address is near 15.6 million and so fits the three
        // address bytes.
        for (uint32_t address = 0; bytes.size() < kDataBytes; address += kRecordData) {
            const std::size_t at = bytes.size();
            bytes.push_back(static_cast<uint8_t>(address >> 16));
            bytes.push_back(static_cast<uint8_t>(address >> 8));
            bytes.push_back(static_cast<uint8_t>(address));
            bytes.push_back(static_cast<uint8_t>(kRecordData));
            for (std::size_t i = 0; i < kRecordData; ++i) {
                // The pattern moves with the address: record 0 holds 0 to 63, and record 1
                // (address 64, 64 * 31 = 1984) starts at 192 and ends at 255. It repeats after
                // four records.
                bytes.push_back(static_cast<uint8_t>(address * 31 + i));
            }
            // The check byte is the XOR of the record's other 68 bytes, address and length
            // included, so XOR over a complete record gives 0.
            uint8_t check = 0;
            for (std::size_t i = at; i < bytes.size(); ++i) {
                check ^= bytes[i];
            }
            bytes.push_back(check);
            ++records;
        }
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before a benchmark opens the file.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        size = bytes.size();
    }
    ~Image() { std::filesystem::remove(path); }

    std::string path;
    std::size_t size = 0;
    uint64_t records = 0;
};

// Built at the first call and shared by both benchmarks, which call it ahead of their timed loops;
// the file is removed when the program exits.
Image& image() {
    static Image i;
    return i;
}

// The order of the members matters: the machine refers to the host and the scope to the machine.
// The constructor's body runs after all three exist, so the reset already has a current machine,
// and destruction goes in reverse.
struct Pc {
    platform::SimHost host;
    platform::Machine machine{host};
    platform::MachineScope scope{machine};
    Pc() { torv::reset_system_state(); }
};

void BM_XbiDataCheck(benchmark::State& state) {
    Image& img = image();
    Pc pc;
    std::vector<uint8_t> buffer(kReadSize + kReserve);
    uint64_t records = 0;
    for (auto _ : state) {
        // Called in every iteration, so each pass starts at the head of the file and the header's
        // handling is part of the measured time.
        if (torv::InitXbiFileInfo(img.path) != 0) {
            state.SkipWithError("InitXbiFileInfo failed");
            return;
        }
        // Starts at 1 to enter the loop; ReadXbiBlock then updates it, and another value than 1
        // ends the pass.
        uint16_t more = 1;
        while (more == 1) {
            uint16_t bytes = 0;
            uint16_t count = 0;
            if (torv::ReadXbiBlock(img.path, buffer.data(), kReadSize, kReserve, nullptr, more,
                                   bytes, count) != 0) {
                state.SkipWithError("ReadXbiBlock failed");
                return;
            }
            records += count;
        }
    }
    // Each pass must deliver exactly the records the constructor counted; a skipped or doubled one
    // would make the rate meaningless.
    if (records != img.records * state.iterations()) {
        state.SkipWithError("records lost");
    }
    state.SetBytesProcessed(static_cast<int64_t>(img.size * state.iterations()));
    state.counters["records_per_s"] =
        benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_XbiDataCheck)->Unit(benchmark::kMillisecond)->UseRealTime();

// The yardstick for the data check: the file is opened anew in each iteration and read until a
// read returns 0 or a negative value.
void BM_RawRead(benchmark::State& state) {
    Image& img = image();
    Pc pc;
    std::vector<uint8_t> buffer(kReadSize);
    for (auto _ : state) {
        platform::File file = platform::File::open_read(img.path);
        int64_t total = 0;
        for (int64_t n = 0; (n = file.read(buffer.data(), kReadSize)) > 0;) {
            total += n;
        }
        // Keeps the compiler from discarding the sum, which nothing else uses.
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(static_cast<int64_t>(img.size * state.iterations()));
}
BENCHMARK(BM_RawRead)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
