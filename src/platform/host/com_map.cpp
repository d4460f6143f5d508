#include "platform/host/com_map.h"

#ifdef _WIN32
// winsock2.h goes before windows.h.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include "platform/host/com_line.h"
#include "platform/host/socket_io.h"
#else
#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "platform/host/tty_line.h"
#endif

#include "platform/host/deferred_line.h"
#include "platform/host/rfc2217_line.h"

namespace platform {
namespace {

constexpr std::string_view kSim = "sim";
constexpr std::string_view kNone = "none";

SimLineFactory& factory_slot() {
    static SimLineFactory factory;
    return factory;
}

std::string com_name(int com) {
    return "COM" + std::to_string(com);
}

#ifndef _WIN32

bool in_group(gid_t gid) {
    if (::getegid() == gid) {
        return true;
    }
    const int count = ::getgroups(0, nullptr);
    if (count <= 0) {
        return false;
    }
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const int got = ::getgroups(count, groups.data());
    for (int i = 0; i < got; ++i) {
        if (groups[static_cast<std::size_t>(i)] == gid) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string describe_open_failure(const std::string& path, int error) {
    switch (error) {
        case EACCES:
        case EPERM: {
            std::string text = "permission denied";
            struct stat st {};
            if (::stat(path.c_str(), &st) == 0 && !in_group(st.st_gid)) {
                const struct group* g = ::getgrgid(st.st_gid);
                const std::string group = g != nullptr ? g->gr_name : std::to_string(st.st_gid);
                text += "; the device belongs to group " + group +
                        ", which this user is not in (sudo usermod -aG " + group +
                        " $USER, then log in again)";
            }
            return text;
        }
        case EBUSY:
            return "busy; another program holds it (a modem manager or a terminal program?)";
        case ENOTTY:
            return "not a serial device";
        case ENOENT:
            return "no such device";
        case ENXIO:
        case ENODEV:
        case EIO:
            return "no serial port behind it";
        default:
            return std::strerror(error);
    }
}

namespace {

// A default port that is simply not there (no such device, no hardware behind /dev/ttyS<n>) is
// no news.
bool silent_when_default(int error) {
    return error == ENOENT || error == ENXIO || error == ENODEV || error == EIO;
}

// The port type the kernel's serial driver gives a device (its "type" in sysfs), when it has
// one: 0 is a port with no UART behind it (a /dev/ttyS<n> of a PC without that port).
std::optional<int> serial_port_type(const struct stat& st) {
    std::ifstream type("/sys/dev/char/" + std::to_string(major(st.st_rdev)) + ":" +
                       std::to_string(minor(st.st_rdev)) + "/type");
    int value = 0;
    if (type >> value) {
        return value;
    }
    return std::nullopt;
}

// Whether the device at `path` can serve as a serial port, found without opening it: it is
// there, a character device this user may read and write, and not a port without hardware. 0,
// or the errno that an open would have failed with. Whether it is a terminal and whether
// another program holds it are learnt when the program opens the port.
int device_presence(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return errno;
    }
    if (!S_ISCHR(st.st_mode)) {
        return ENOTTY;
    }
    if (::access(path.c_str(), R_OK | W_OK) != 0) {
        return errno;
    }
    if (serial_port_type(st) == 0) {
        return EIO;
    }
    return 0;
}

std::string default_device(int com) {
    return "/dev/ttyS" + std::to_string(com - 1);
}

// What a user sets TORV_COMn to for a USB adapter, say.
constexpr const char* kExampleDevice = "/dev/ttyUSB0";

std::unique_ptr<SerialLine> open_device(const std::string& path, int& error) {
    return TtyLine::open(path, error);
}

#else
}  // namespace

std::string describe_open_failure(const std::string& /*path*/, int error) {
    switch (error) {
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_BUSY:
            return "busy; another program holds it (a modem manager or a terminal program?)";
        case ERROR_INVALID_FUNCTION:
        case ERROR_NOT_SUPPORTED:
            return "not a serial device";
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
            return "no such device";
        case ERROR_DEVICE_NOT_CONNECTED:
        case ERROR_DEV_NOT_EXIST:
        case ERROR_GEN_FAILURE:
            return "no serial port behind it";
        default:
            return sockets::error_text(error);
    }
}

namespace {

bool silent_when_default(int error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
           error == ERROR_DEVICE_NOT_CONNECTED || error == ERROR_DEV_NOT_EXIST;
}

std::string default_device(int com) {
    return com_name(com);
}

// What a user sets TORV_COMn to for a USB adapter, say (the number Windows gave it).
constexpr const char* kExampleDevice = "COM7";

// The name of a device as Windows' DOS devices know it: "COM7" for "COM7" (any number, any
// case) and for "\\.\COM7"; nothing for a path that names no DOS device.
std::optional<std::string> dos_device(const std::string& name) {
    const std::string bare = name.starts_with("\\\\.\\") ? name.substr(4) : name;
    if (bare.empty() || bare.find_first_of("\\/:") != std::string::npos) {
        return std::nullopt;
    }
    return bare;
}

// The device path of a port name: "COM7" (any number, any case) is the device \\.\COM7;
// anything else is a device path as it stands.
std::string device_path(const std::string& name) {
    const bool com = name.size() > 3 && (name[0] | 0x20) == 'c' && (name[1] | 0x20) == 'o' &&
                     (name[2] | 0x20) == 'm' &&
                     name.find_first_not_of("0123456789", 3) == std::string::npos;
    return com ? "\\\\.\\" + name : name;
}

// Whether the port is there, found without opening it where Windows lists it: a DOS device of
// that name. A port it does not list (one that Wine's DOS devices gained after Wine started)
// is looked at by opening and closing it. 0, or the error an open would have failed with;
// whether another program holds it is learnt when the program opens the port.
int device_presence(const std::string& name) {
    char target[1024];
    if (const auto dos = dos_device(name);
        dos && ::QueryDosDeviceA(dos->c_str(), target, sizeof target) != 0) {
        return 0;
    }
    const HANDLE h = ::CreateFileA(device_path(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION
                   ? 0
                   : static_cast<int>(error);
    }
    ::CloseHandle(h);
    return 0;
}

std::unique_ptr<SerialLine> open_device(const std::string& name, int& error) {
    return ComLine::open(device_path(name), error);
}
#endif

std::unique_ptr<SerialLine> deferred_device(const std::string& path) {
    return std::make_unique<DeferredLine>(path, [path](std::string& why) {
        int error = 0;
        std::unique_ptr<SerialLine> line = open_device(path, error);
        if (!line) {
            why = "cannot open " + path + ": " + describe_open_failure(path, error);
        }
        return line;
    });
}

std::unique_ptr<SerialLine> deferred_network_port(const std::string& url) {
    return std::make_unique<DeferredLine>(url, [url](std::string& why) {
        std::string error;
        std::unique_ptr<SerialLine> line = Rfc2217Line::open(url, error);
        if (!line) {
            why = "cannot open " + url + ": " + error;
        }
        return line;
    });
}

}  // namespace

void set_sim_line_factory(SimLineFactory factory) {
    factory_slot() = std::move(factory);
}

const SimLineFactory& sim_line_factory() {
    return factory_slot();
}

ComMapping com_mapping(int com, const std::optional<std::string>& value) {
    if (!value) {
        return {ComMapping::Kind::Device, default_device(com), true};
    }
    const std::string& v = *value;
    if (v.empty() || v == kNone) {
        return {ComMapping::Kind::None, {}, false};
    }
    if (v.starts_with(Rfc2217Line::kScheme)) {
        return {ComMapping::Kind::Network, v, false};
    }
    if (v == kSim) {
        return {ComMapping::Kind::Sim, {}, false};
    }
    if (v.size() > kSim.size() && v.compare(0, kSim.size(), kSim) == 0 && v[kSim.size()] == ':') {
        return {ComMapping::Kind::Sim, v.substr(kSim.size() + 1), false};
    }
    return {ComMapping::Kind::Device, v, false};
}

ComPorts open_com_ports(const std::array<ComMapping, 4>& mappings, Host& host) {
    ComPorts ports;
    for (int com = 1; com <= 4; ++com) {
        const ComMapping& m = mappings[static_cast<std::size_t>(com - 1)];
        auto& slot = ports.lines[static_cast<std::size_t>(com - 1)];
        const std::string prefix = "torv: " + com_name(com);
        switch (m.kind) {
            case ComMapping::Kind::None:
                break;
            case ComMapping::Kind::Device: {
                const int error = device_presence(m.target);
                if (error == 0) {
                    slot = deferred_device(m.target);
                    break;
                }
                std::string text = prefix + ": cannot open " + m.target + ": " +
                                   describe_open_failure(m.target, error);
                if (m.by_default) {
                    const std::string variable = "TORV_COM" + std::to_string(com);
                    text += "; " + variable + " names the phone's port (" + variable + "=" +
                            kExampleDevice + ", say)";
                }
                if (m.by_default && silent_when_default(error)) {
                    ports.absent_notes[static_cast<std::size_t>(com - 1)] = text;
                } else {
                    ports.notices.push_back(text);
                }
                break;
            }
            case ComMapping::Kind::Network: {
                std::string error;
                if (Rfc2217Line::parse_url(m.target, error)) {
                    slot = deferred_network_port(m.target);
                } else {
                    ports.notices.push_back(prefix + ": cannot open " + m.target + ": " + error);
                }
                break;
            }
            case ComMapping::Kind::Sim: {
                const std::string shown =
                    m.target.empty() ? std::string(kSim) : std::string(kSim) + ":" + m.target;
                const SimLineFactory& factory = sim_line_factory();
                if (!factory) {
                    ports.notices.push_back(prefix + ": " + shown +
                                            ": this program has no simulated phone built in");
                    break;
                }
                SimConnection c = factory(m.target, host);
                if (!c.line) {
                    ports.notices.push_back(prefix + ": " + shown + ": " +
                                            (c.error.empty() ? "refused" : c.error));
                    break;
                }
                slot = std::move(c.line);
                if (c.peer) {
                    ports.peers.push_back(std::move(c.peer));
                }
                ports.simulated = true;
                ports.notices.push_back(prefix + " is a simulated phone (" + shown + ")");
                break;
            }
        }
    }
    return ports;
}

void map_com_ports(NativeHost& host) {
    std::array<ComMapping, 4> mappings;
    bool simulated = false;
    for (int com = 1; com <= 4; ++com) {
        mappings[static_cast<std::size_t>(com - 1)] =
            com_mapping(com, host.env("TORV_COM" + std::to_string(com)));
        simulated =
            simulated || mappings[static_cast<std::size_t>(com - 1)].kind == ComMapping::Kind::Sim;
    }
    if (simulated && sim_line_factory()) {
        host.use_virtual_clock();
    }
    ComPorts ports = open_com_ports(mappings, host);
    for (auto& peer : ports.peers) {
        host.add_peer(std::move(peer));
    }
    for (int com = 1; com <= 4; ++com) {
        if (auto& line = ports.lines[static_cast<std::size_t>(com - 1)]) {
            host.set_serial_line(com, std::move(line));
        }
    }
    for (int com = 1; com <= 4; ++com) {
        host.set_absent_line_note(com, ports.absent_notes[static_cast<std::size_t>(com - 1)]);
    }
    for (const std::string& notice : ports.notices) {
        host.write(Stream::Err, notice + "\n");
    }
}

}  // namespace platform
