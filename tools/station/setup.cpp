#include "setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

namespace station {
namespace {

namespace fs = std::filesystem;

bool executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

std::string directory_part(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

bool same_without_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// TORV.INI in `dir`, its name in any case as torv finds it (the exact name first, then the
// first in the order of names).
std::optional<std::string> settings_in(const fs::path& dir) {
    std::error_code ec;
    if (fs::is_regular_file(dir / "TORV.INI", ec)) {
        return (dir / "TORV.INI").string();
    }
    std::vector<std::string> matches;
    for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
        if (same_without_case(e.path().filename().string(), "TORV.INI") &&
            fs::is_regular_file(e.path(), ec)) {
            matches.push_back(e.path().string());
        }
    }
    std::sort(matches.begin(), matches.end());
    return matches.empty() ? std::nullopt : std::optional(matches.front());
}

}  // namespace

bool is_simulated(std::string_view port) {
    return port == "sim" || port.starts_with("sim:");
}

std::vector<std::string> folder_names(const std::vector<std::string>& ports) {
    std::vector<std::string> names;
    std::map<std::string, int> seen;
    for (const std::string& port : ports) {
        std::string_view text = port;
        if (text.starts_with("/dev/")) {
            text.remove_prefix(5);
        }
        std::string name;
        for (const char c : text) {
            const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                               (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-' ||
                               c == '=' || c == ',' || c == '+';
            if (plain) {
                name += c;
            } else if (name.empty() || name.back() != '-') {
                name += '-';  // "rfc2217://" is "rfc2217-"
            }
        }
        // No folder is named "", "." or "..", nor starts with "-" (an option to the shell's tools).
        if (name.empty() || name.find_first_not_of('.') == std::string::npos || name[0] == '-') {
            name = "port" + name;
        }
        const int n = ++seen[name];
        names.push_back(n == 1 ? name : name + "-" + std::to_string(n));
    }
    return names;
}

std::optional<std::string> find_settings(const std::string& torv_program) {
    if (auto here = settings_in(".")) {
        return here;
    }
    if (const char* kdlini = std::getenv("KDLINI"); kdlini != nullptr && *kdlini != '\0') {
        std::string dir = kdlini;
        std::replace(dir.begin(), dir.end(), '\\', '/');
        if (auto there = settings_in(dir)) {
            return there;
        }
    }
    return settings_in(directory_part(torv_program));
}

std::optional<std::string> read_settings(const std::string& path, std::string& why) {
    // No settings file is anywhere near this long.
    constexpr std::uintmax_t kMaxSettingsBytes = 1 << 20;
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (ec || !fs::is_regular_file(st)) {
        why = ec ? ec.message() : fs::is_directory(st) ? "a directory" : "not a regular file";
        return std::nullopt;
    }
    if (fs::file_size(path, ec) > kMaxSettingsBytes) {
        why = "longer than any settings file";
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) {
        why = "cannot be read";
        return std::nullopt;
    }
    return text;
}

std::string settings_for_com1(std::string_view text) {
    std::string out(text.substr(0, text.find('\x1A')));
    if (!out.empty() && out.back() != '\n') {
        out += '\n';
    }
    out += "COM = 1\n";
    return out;
}

std::optional<std::string> make_new_folder(const std::string& base, std::string& why) {
    for (int n = 1; n < 10000; ++n) {
        const std::string path = n == 1 ? base : base + "." + std::to_string(n);
        if (::mkdir(path.c_str(), 0777) == 0) {
            return path;
        }
        if (errno != EEXIST) {
            why = "cannot make the folder " + path + ": " + std::strerror(errno);
            return std::nullopt;
        }
    }
    why = "cannot make a new folder " + base + ": all names are taken";
    return std::nullopt;
}

std::string default_folder() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char name[64];
    std::strftime(name, sizeof name, "station-%Y%m%d-%H%M%S", &local);
    return name;
}

std::optional<std::string> find_torv(const std::optional<std::string>& given) {
    // A name with a slash is a path; a bare name is looked for on the search path, as a shell
    // would.
    if (given && given->find('/') != std::string::npos) {
        return executable_file(*given) ? std::optional(fs::absolute(*given).string())
                                       : std::nullopt;
    }
    const std::string name = given.value_or("torv");
    if (!given) {
        std::error_code ec;
        const fs::path self = fs::read_symlink("/proc/self/exe", ec);
        if (!ec && executable_file((self.parent_path() / name).string())) {
            return (self.parent_path() / name).string();
        }
    }
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        const std::size_t colon = dirs.find(':');
        const std::string dir(dirs.substr(0, colon));
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (executable_file(candidate)) {
            return fs::absolute(candidate).string();
        }
        if (colon == std::string_view::npos) {
            return std::nullopt;
        }
        dirs.remove_prefix(colon + 1);
    }
}

}  // namespace station
