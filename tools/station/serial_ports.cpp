#include "serial_ports.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "display.h"

namespace station {
namespace {

namespace fs = std::filesystem;

// An attribute file's first line, or nothing.
std::optional<std::string> attribute(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line)) {
        return std::nullopt;
    }
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) {
        line.pop_back();
    }
    return line;
}

// The name of the directory a link (driver, subsystem) points to, or empty.
std::string link_name(const fs::path& link) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(link, ec);
    return ec ? std::string() : target.filename().string();
}

std::string uart_name(int type) {
    static constexpr const char* kNames[] = {"",       "8250",  "16450",   "16550", "16550A",
                                             "Cirrus", "16650", "16650V2", "16750", "Startech",
                                             "16C950", "16654", "16850"};
    if (type > 0 && type < static_cast<int>(std::size(kNames))) {
        return kNames[type];
    }
    return "type " + std::to_string(type);
}

// Names in the order people count them: the digits as a number.
bool name_before(const std::string& a, const std::string& b) {
    const auto split = [](const std::string& s) {
        std::size_t i = s.size();
        while (i > 0 && s[i - 1] >= '0' && s[i - 1] <= '9') {
            --i;
        }
        const std::string digits = s.substr(i);
        return std::pair(s.substr(0, i), digits.empty() ? -1L : std::stol(digits.substr(0, 9)));
    };
    return split(a) < split(b);
}

// The USB device a port's device belongs to: the nearest directory above it with an idVendor.
void take_usb(SerialPort& port, const fs::path& device) {
    fs::path dir = device;
    fs::path below;
    for (int up = 0; up < 8 && !dir.empty() && dir != dir.root_path(); ++up) {
        std::error_code ec;
        if (fs::exists(dir / "idVendor", ec)) {
            port.vendor_id = attribute(dir / "idVendor");
            port.product_id = attribute(dir / "idProduct");
            port.manufacturer = attribute(dir / "manufacturer");
            port.product = attribute(dir / "product");
            port.serial_number = attribute(dir / "serial");
            port.usb_path = dir.filename().string();
            if (!below.empty()) {
                port.interface = attribute(below / "bInterfaceNumber");
            }
            return;
        }
        below = dir;
        dir = dir.parent_path();
    }
}

}  // namespace

std::optional<std::vector<SerialPort>> serial_ports(const std::string& root, std::string& why) {
    const fs::path classes = fs::path(root.empty() ? "/" : root) / "sys/class/tty";
    std::error_code ec;
    fs::directory_iterator entries(classes, ec);
    if (ec) {
        why = classes.string() + ": " + ec.message();
        return std::nullopt;
    }
    std::vector<SerialPort> ports;
    for (const fs::directory_entry& entry : entries) {
        const fs::path tty = entry.path();
        std::error_code e;
        const fs::path device = fs::canonical(tty / "device", e);
        if (e) {
            continue;  // consoles, ptys: no device behind them
        }
        SerialPort port;
        port.name = tty.filename().string();
        port.driver = link_name(device / "driver");
        port.bus = link_name(device / "subsystem");
        if (const auto type = attribute(tty / "type")) {
            const int number = std::atoi(type->c_str());
            if (number == 0) {
                continue;  // a port the kernel keeps a place for, with no UART behind it
            }
            port.uart = uart_name(number);
        }
        take_usb(port, device);
        ports.push_back(std::move(port));
    }
    const fs::path by_id = fs::path(root.empty() ? "/" : root) / "dev/serial/by-id";
    for (const fs::directory_entry& link : fs::directory_iterator(by_id, ec)) {
        const std::string target = link_name(link.path());
        for (SerialPort& port : ports) {
            if (port.name == target) {
                port.by_id.push_back("/dev/serial/by-id/" + link.path().filename().string());
            }
        }
    }
    std::sort(ports.begin(), ports.end(),
              [](const SerialPort& a, const SerialPort& b) { return name_before(a.name, b.name); });
    for (SerialPort& port : ports) {
        std::sort(port.by_id.begin(), port.by_id.end());
    }
    return ports;
}

bool list_serial_ports(const std::string& root, std::ostream& out, std::ostream& err) {
    std::string why;
    const auto ports = serial_ports(root, why);
    if (!ports) {
        err << "torv-station: " << visible(why) << "\n";
        return false;
    }
    if (ports->empty()) {
        out << "no serial ports\n";
    }
    for (const SerialPort& p : *ports) {
        std::string kind = p.vendor_id ? "USB serial adapter" : "serial port";
        if (!p.uart.empty()) {
            kind += " " + p.uart;
        }
        out << "/dev/" << visible(p.name) << "  " << kind;
        if (!p.driver.empty()) {
            out << ", driver " << visible(p.driver);
        }
        if (!p.bus.empty() && !p.vendor_id) {
            out << " (" << visible(p.bus) << ")";
        }
        out << "\n";
        const auto field = [&](const char* label, const std::optional<std::string>& id,
                               const std::optional<std::string>& text) {
            if (!id && !text) {
                return;
            }
            out << "  " << label << visible(id.value_or("")) << (id && text ? " " : "")
                << visible(text.value_or("")) << "\n";
        };
        field("vendor:        ", p.vendor_id, p.manufacturer);
        field("product:       ", p.product_id, p.product);
        field("serial number: ", std::nullopt, p.serial_number);
        if (p.usb_path) {
            out << "  plugged in:    USB " << visible(*p.usb_path)
                << (p.interface ? ", interface " + visible(*p.interface) : "") << "\n";
        }
        for (const std::string& name : p.by_id) {
            out << "  by-id:         " << visible(name) << "\n";
        }
    }
    return true;
}

}  // namespace station
