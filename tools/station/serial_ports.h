#pragma once

// The serial ports of this machine as sysfs tells of them, for `torv-station --list`.

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace station {

struct SerialPort {
    std::string name;    // "ttyUSB0"
    std::string driver;  // "ftdi_sio", "serial", ...
    std::string bus;     // "usb-serial", "usb", "pnp", "pci", "platform", ...
    std::string uart;    // the UART a built-in port has ("16550A"), else empty
    // A USB adapter: its device's descriptors (hexadecimal ids and texts).
    std::optional<std::string> vendor_id, product_id, manufacturer, product, serial_number;
    std::optional<std::string> usb_path;   // where it is plugged in ("1-1.2")
    std::optional<std::string> interface;  // the adapter's interface number ("00")
    std::vector<std::string> by_id;        // its stable names in /dev/serial/by-id/
};

// The serial ports under `root` + "/sys/class/tty" (a port with a device behind it; a built-in
// port whose UART is not there is left out), with their names from `root` + "/dev/serial/by-id",
// in the order of their names (ttyS2 before ttyS10). Nothing, with `why`, when sysfs cannot be
// read.
std::optional<std::vector<SerialPort>> serial_ports(const std::string& root, std::string& why);

// Prints them, one paragraph each; false (said on `err`) when sysfs cannot be read.
bool list_serial_ports(const std::string& root, std::ostream& out, std::ostream& err);

}  // namespace station
