#include "service/kdl_queries.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "files/boot_families.h"
#include "runtime/events.h"
#include "runtime/keys.h"
#include "service/kdl.h"
#include "trace/trace.h"

namespace torv {
namespace {

constexpr int kNameCommandTries = 3;
constexpr int kNameAnswerLength = 17;  // the command byte and 16 bytes
// Bit 7 of the word at 00FFC0h: the switch-off must be repeated.
constexpr uint16_t kOffRepeatBit = 0x80;
// A phone that keeps writing text lines would hold the collection for good; more lines than a
// receive buffer of 1024 bytes can hold are not waited for.
constexpr int kTextLineLimit = 256;

using Answer = std::array<uint8_t, kFramePayloadLimit>;

// Sends a service command and waits for its answer; the payload length, 0 without one.
int command(int port, uint8_t cmd, Answer& answer) {
    kdl_send_frame(port, kFrameService, 1, &cmd);
    uint8_t type = 0;
    return kdl_receive_frame(port, kFrameService, cmd, &type, answer.data());
}

int memory_read(int port, uint32_t address, uint16_t count, Answer& answer) {
    kdl_request_memory(port, address, count);
    uint8_t type = 0;
    return kdl_receive_frame(port, kFrameMemory, kMemoryRead, &type, answer.data());
}

// The 16 bytes the name and date queries ask for: up to three times the command, then up to
// four times the memory read at bank:offset, until an answer of 17 bytes comes.
bool sixteen_bytes(int port, uint8_t cmd, uint16_t offset, int boot_family, Answer& answer) {
    for (int i = 0; i < kNameCommandTries; ++i) {
        if (command(port, cmd, answer) == kNameAnswerLength) {
            return true;
        }
    }
    const uint32_t address = uint32_t{boot_family_row(boot_family).memory_bank} << 16 | offset;
    for (int i = 0; i < kMemoryReadTries; ++i) {
        if (memory_read(port, address, 16, answer) == kNameAnswerLength) {
            return true;
        }
    }
    return false;
}

}  // namespace

uint32_t flash_memory_address(int boot_family, uint32_t flash_address) {
    return boot_family_row(boot_family).flash_base + flash_address;
}

int phone_ignition_on(int port) {
    Answer answer{};
    return command(port, kCmdIgnition, answer) >= 2 && answer[1] == 1 ? 1 : 0;
}

uint16_t phone_battery_mv(int port) {
    Answer answer{};
    if (command(port, kCmdBattery, answer) < 3) {
        return 0;
    }
    return static_cast<uint16_t>(answer[1] | answer[2] << 8);
}

uint8_t phone_sw_version(int port) {
    Answer answer{};
    if (command(port, kCmdVersion, answer) < 2) {
        return 0;
    }
    event_phone_version(answer[1]);
    return answer[1];
}

void phone_switch_off(int port) {
    const uint8_t cmd = kCmdSwitchOff;
    kdl_send_frame(port, kFrameService, 1, &cmd);
}

int phone_off_repeat(int port) {
    Answer answer{};
    if (command(port, kCmdOffRepeat, answer) >= 2) {
        trace_write(trc::kSwitchOffAnswered);
        return answer[1] == 1 ? 1 : 0;
    }
    trace_write(trc::kSwitchOffByMemory);
    if (memory_read(port, kOffRepeatAddress, 2, answer) < 3) {
        return 0;
    }
    const auto word = static_cast<uint16_t>(answer[1] | answer[2] << 8);
    return (word & kOffRepeatBit) != 0 ? 1 : 0;
}

uint8_t* phone_project_name(int port, uint8_t* destination, int boot_family) {
    Answer answer{};
    if (!sixteen_bytes(port, kCmdProjectName, kProjectNameOffset, boot_family, answer)) {
        return nullptr;
    }
    std::copy(answer.begin() + 1, answer.begin() + 1 + kProjectNameLength, destination);
    event_phone_project(
        std::string_view(reinterpret_cast<const char*>(destination), kProjectNameLength));
    return destination;
}

char* phone_sw_date(int port, char* destination, int boot_family) {
    Answer answer{};
    if (!sixteen_bytes(port, kCmdSwDate, kSwDateOffset, boot_family, answer)) {
        return nullptr;
    }
    std::copy(answer.begin() + 1, answer.begin() + 1 + kSwDateLength, destination);
    destination[kSwDateLength] = '\0';
    event_phone_date(destination);
    return destination;
}

int phone_exit_text(int port, char* destination) {
    int found = 0;
    for (int line = 0; line < kTextLineLimit; ++line) {
        Answer answer{};
        uint8_t type = 0;
        const int n = kdl_receive_frame(port, kFrameText, 0, &type, answer.data());
        if (n == 0) {
            break;
        }
        std::array<char, kExitTextSize> text{};
        for (int i = 0; i < n; ++i) {
            const auto ch = static_cast<char>(answer[static_cast<std::size_t>(i)]);
            text[static_cast<std::size_t>(i)] = static_cast<char>(ascii_upper(ch));
        }
        const std::string_view view(text.data(), static_cast<std::size_t>(n));
        if (view.find("EXIT") != std::string_view::npos) {
            std::copy(text.begin(), text.begin() + n + 1, destination);
            found = 1;
        }
    }
    return found;
}

}  // namespace torv
