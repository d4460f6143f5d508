#include "platform/cp437.h"
#include "platform/machine.h"

namespace platform {

void console_write(Stream stream, std::string_view text) {
    Host& host = current_machine().host();
    if (host.console_utf8()) {
        host.write(stream, cp437_to_utf8(text));
    } else {
        host.write(stream, text);
    }
}

void console_write_host(Stream stream, std::string_view bytes) {
    current_machine().host().write(stream, bytes);
}

bool console_utf8() {
    return current_machine().host().console_utf8();
}

}  // namespace platform
