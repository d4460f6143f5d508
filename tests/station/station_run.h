#pragma once

// What the station's tests read of a torv-station they ran: how it ended, its files, and the
// members of its results file.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "json.h"
#include "support/child_process.h"

namespace station::test {

// A new, empty folder for the running test: `prefix`, the process and the test's name.
inline std::filesystem::path fresh_test_folder(const std::string& prefix) {
    const std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      (prefix + "_" + std::to_string(::getpid()) + "_" + name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Ended {
    int status = -1;     // its exit status; -1 when it did not exit
    std::string output;  // all it wrote
};

// How it ends, given `ms` (then it is killed).
inline Ended end_of(torv::test::ChildProcess& station, int ms = 60000) {
    Ended e;
    const auto status = station.wait(ms, true);
    e.output = station.skipped() + station.rest(100);
    if (status && WIFEXITED(*status)) {
        e.status = WEXITSTATUS(*status);
    }
    return e;
}

// The results file, or null (a failure) when it is no JSON.
inline json::Value results_in(const std::filesystem::path& file) {
    const std::string text = read_text(file);
    auto v = json::parse(text);
    EXPECT_TRUE(v) << file << ": " << text;
    return v.value_or(json::Value{});
}

// A list member; empty when there is none.
inline const json::Array& list_of(const json::Value& v, const char* name) {
    static const json::Array none;
    const json::Value* m = v.member(name);
    return m != nullptr && std::holds_alternative<json::Array>(m->data)
               ? std::get<json::Array>(m->data)
               : none;
}

// A member as text: a string as it is, any other value as JSON, "(none)" when it is missing.
inline std::string member(const json::Value& v, const char* name) {
    const json::Value* m = v.member(name);
    return m == nullptr ? "(none)" : m->string() != nullptr ? *m->string() : json::write(*m);
}

}  // namespace station::test
