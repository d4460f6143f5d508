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

}  // namespace platform
