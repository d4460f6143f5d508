// TORV.INI as anyone may write it: no text may crash the scanner or the parser, read outside
// its buffer or keep it from coming to an end.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/settings.h"
#include "driver/run.h"
#include "platform/host/sim_host.h"
#include "platform/machine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    // Output goes to a simulated console; the ends of the program (syntax error, token
    // overflow) come back as ProcessExit.
    static platform::SimHost host;
    static platform::Machine machine(host);
    static platform::MachineScope scope(machine);

    host.clear_console();
    torv::reset_system_state();
    torv::Settings settings;
    try {
        torv::read_settings_text(settings,
                                 std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const platform::ProcessExit& e) {
        if (e.code != 1 && e.code != 205) {
            __builtin_trap();
        }
    }
    // Whatever the file says, the port numbers it stores are 0..4.
    if (settings.com_port < 0 || settings.com_port > 4 || settings.trace_port < 0 ||
        settings.trace_port > 4) {
        __builtin_trap();
    }
    torv::reset_system_state();
    return 0;
}
