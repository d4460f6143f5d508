#pragma once

#include <cstdint>
#include <optional>

namespace phonesim {

// The output rate the tty `fd` (either side of a pty pair) is set to, as termios2 holds it; nothing
// when it cannot be read.
[[nodiscard]] std::optional<uint32_t> tty_output_rate(int fd);

}  // namespace phonesim
