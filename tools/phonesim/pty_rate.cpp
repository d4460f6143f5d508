// termios2 comes from the kernel's headers; <termios.h> declares a different struct termios and
// must not be included in this file.
#include "pty_rate.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace phonesim {

std::optional<uint32_t> tty_output_rate(int fd) {
    struct termios2 t {};
    if (::ioctl(fd, TCGETS2, &t) != 0) {
        return std::nullopt;
    }
    return t.c_ospeed;
}

}  // namespace phonesim
