#pragma once

// Which host line backs each of COM1..COM4: TORV_COM1..TORV_COM4 name a tty device, a serial port
// on a network access server ("rfc2217://HOST:PORT"), "sim" or "sim:options" for the simulated
// phone, or "none" (or nothing) for no line at all. Unset, COMn is /dev/ttyS<n-1> (on Windows, the
// port COMn). A device or network port is opened only when the program opens its COM port
// (DeferredLine); before, the mapping decides whether the port is there: a device that is not
// there, is no character device, may not be read and written by this user or has no UART behind it,
// and a network address that does not parse, give no line, so the BIOS COM table does not list the
// port.

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/host.h"
#include "platform/host/native_host.h"
#include "platform/host/serial_line.h"
#include "platform/host/sim_peer.h"

namespace platform {

// What the simulation gives for a port mapped to "sim[:options]": the PC's end of the cable and
// the peer to run in virtual time (the far end, which owns the cable). On refusal (options it
// does not understand) `line` is null and `error` says why.
struct SimConnection {
    std::unique_ptr<SerialLine> line;
    std::unique_ptr<SimPeer> peer;
    std::string error;
};
using SimLineFactory = std::function<SimConnection(std::string_view options, Host& host)>;

// Registered by the entry point of a program that carries the simulated phone. Without one a
// "sim" mapping is refused.
void set_sim_line_factory(SimLineFactory factory);
[[nodiscard]] const SimLineFactory& sim_line_factory();

struct ComMapping {
    enum class Kind : uint8_t { None, Device, Network, Sim };
    Kind kind = Kind::None;
    std::string target;       // device path, rfc2217:// address, or the simulation's options
    bool by_default = false;  // the environment did not name it
};

// The mapping of COM `com` (1..4) for the value of TORV_COM<com> (nothing when it is unset).
[[nodiscard]] ComMapping com_mapping(int com, const std::optional<std::string>& value);

// Why `path` could not be opened (errno `error`; on Windows, its error code), with a hint where one
// helps: the group a user must join for a device that denies access, the kind of program that holds
// a busy one.
[[nodiscard]] std::string describe_open_failure(const std::string& path, int error);

struct ComPorts {
    std::array<std::unique_ptr<SerialLine>, 4> lines;
    std::vector<std::unique_ptr<SimPeer>> peers;
    bool simulated = false;
    // Lines for the error stream: why a named device could not be opened, which ports are
    // simulated.
    std::vector<std::string> notices;
    // For each COM whose default device is not there (or no UART): the line that says so and
    // names the variable that sets the port, for when the run finds the port missing.
    std::array<std::string, 4> absent_notes;
};

// The lines of the four mappings (a simulated phone is made at once, a device or a network port
// is opened when the program opens its COM port); `host` is handed to the simulation factory.
[[nodiscard]] ComPorts open_com_ports(const std::array<ComMapping, 4>& mappings, Host& host);

// Builds the native host's COM ports from the environment: switches it to virtual time when a
// port is simulated (before any simulation is made), opens the lines, hands them over and
// writes the notices to the error stream.
void map_com_ports(NativeHost& host);

}  // namespace platform
