#include "support/run_fixture.h"

#include <unistd.h>

#include <atomic>
#include <fstream>

#include "driver/run.h"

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
    // A PC with its four COM ports, nothing at their far ends.
    for (int com = 1; com <= 4; ++com) {
        attach_com(com);
    }
}

RunTest::~RunTest() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

void RunTest::put_file(const std::string& name, const std::string& content) {
    std::ofstream(dir / name, std::ios::binary) << content;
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

}  // namespace torv::test
