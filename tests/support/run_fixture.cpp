#include "support/run_fixture.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>

#include "driver/run.h"
#include "files/xbi_image.h"

namespace torv::test {

namespace fs = std::filesystem;

RunTest::RunTest() {
    static std::atomic<int> serial{0};
    dir = fs::temp_directory_path() /
          ("torv_run_" + std::to_string(::getpid()) + "_" + std::to_string(serial++));
    fs::remove_all(dir);
    fs::create_directories(dir / "bin");
    host.set_working_dir(dir.string());
    program = (dir / "bin" / "torv").string();
    host.set_own_path(program);
    // The program file: code without an appended image.
    put_file("bin/torv", std::string(256, '\x90'));
    // A PC with its four COM ports and the phone on COM1.
    for (int com = 2; com <= 4; ++com) {
        attach_com(com);
    }
    attach_phone("family=1");
}

RunTest::~RunTest() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

void RunTest::put_file(const std::string& name, const std::string& content) {
    std::ofstream(dir / name, std::ios::binary) << content;
}

void write_demo_xbi(const std::filesystem::path& file, uint8_t boot_family) {
    ImageBuilder b(*xbi_key());
    const Bytes image = b.record(kTagXbiVersion, {0, 99})
                            .record(kTagRequiredToolVersion, {1, 90})
                            .date_time(kTagSwDateTime, "12.03.01", "10:20:30", Scrambling::Full)
                            .text(kTagMobile, "S25", Scrambling::Full)
                            // Newer than the simulated phone's software (10h of 14.03.00), so
                            // that the phone checks let it in.
                            .record(kTagSvn, be16(0x20))
                            .record(kTagBootFamily, {boot_family})
                            .record(kTagAsicType, {1})  // Mosbruck: V4 has its update software
                            .end()
                            .data(0x000200, Bytes(64, 0x11))
                            .data(0x000240, Bytes(64, 0x22))
                            .data(0x000280, Bytes(10, 0x33))
                            .bytes();
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()),
               static_cast<std::streamsize>(image.size()));
}

void RunTest::put_demo_xbi(const std::string& name, uint8_t boot_family) {
    write_demo_xbi(dir / name, boot_family);
}

std::optional<int> RunTest::run_torv(const std::vector<std::string>& args) {
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    return exit_code_of([&] { torv::run(static_cast<int>(words.size()), argv.data()); });
}

torv::TraceDecoding RunTest::run_trace() const {
    std::ifstream in(dir / "trace00.trc", std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                     std::istreambuf_iterator<char>()};
    return torv::decode_trace(bytes, torv::TraceSource::File);
}

}  // namespace torv::test
