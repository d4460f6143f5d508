#pragma once

// The set-up of the real-time benchmarks: a new folder under /tmp with a TORV.INI (COM1, English,
// no switch-on test) and UPDATE.XBI, an image of `blocks` 64-byte records numbered in their text,
// built by xbitool from the demonstration header.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace torv::bench {

// The folder, or an empty path with `why` set when it cannot be made.
inline std::filesystem::path make_realtime_image(const std::string& prefix, int blocks,
                                                 std::string& why) {
    std::string name = "/tmp/" + prefix + "_XXXXXX";
    if (mkdtemp(name.data()) == nullptr) {
        why = "no temporary directory";
        return {};
    }
    const std::filesystem::path dir = name;
    std::ofstream(dir / "TORV.INI") << "COM = 1\nLANGUAGE = ENGLISH\nSWITCH_ON = NO\n";
    {
        std::ofstream software(dir / "software.bin", std::ios::binary);
        for (int i = 0; i < blocks; ++i) {
            const std::string block = std::to_string(i);
            software << std::string(64 - block.size(), '0') << block;
        }
    }
    const std::string build = std::string(XBITOOL_PATH) + " build -o " +
                              (dir / "UPDATE.XBI").string() + " --address 0x10000 " + DEMO_HEADER +
                              " " + (dir / "software.bin").string() + " >/dev/null";
    if (std::system(build.c_str()) != 0) {
        why = "xbitool could not build the image";
        std::filesystem::remove_all(dir);
        return {};
    }
    return dir;
}

}  // namespace torv::bench
