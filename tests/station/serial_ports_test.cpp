// `torv-station --list` on a small sysfs tree built here: a built-in port, a place the kernel keeps
// for a port with no UART, a console, an FTDI adapter with its stable name and a CDC ACM adapter.

#include "serial_ports.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Builds a small copy of /sys and /dev/serial in the temporary folder, has
// station::list_serial_ports read it as its root, and compares the whole text it writes. The
// fixture's constructor lays out the tree through helpers that take paths relative to m_root, so
// the real /sys is not involved. GoogleTest makes a new fixture for each test, so one test may
// tear the tree down without harm to the next. The expected listing and the tree must be changed
// together.
class SerialPortsTest : public testing::Test {
protected:
    // The process id keeps test programs that run side by side apart. What an earlier process with
    // the same id left behind has to go first, because create_symlink throws when the link exists.
    SerialPortsTest()
        : m_root(fs::temp_directory_path() / ("torv_station_sysfs_" + std::to_string(::getpid()))) {
        fs::remove_all(m_root);
        const std::string pnp = "sys/devices/pnp0/00:01";
        const std::string usb = "sys/devices/pci0000:00/0000:00:14.0/usb1";
        dir("sys/bus/pnp/drivers/serial");
        dir("sys/bus/platform/drivers/serial8250");
        dir("sys/bus/usb-serial/drivers/ftdi_sio");
        dir("sys/bus/usb/drivers/cdc_acm");
        device(pnp, "sys/bus/pnp");
        link(pnp + "/driver", "sys/bus/pnp/drivers/serial");
        // No driver link here, so the line expected for ttyS10 names the bus but no driver.
        device("sys/devices/pnp0/00:02", "sys/bus/pnp");
        device("sys/devices/platform/serial8250", "sys/bus/platform");
        tty("ttyS0", pnp, "4");
        tty("ttyS10", "sys/devices/pnp0/00:02", "3");
        // Type 0 stands for no UART found: ttyS1 must be missing from the listing, while types 4
        // and 3 show as 16550A and 16550.
        tty("ttyS1", "sys/devices/platform/serial8250", "0");
        dir("sys/class/tty/tty0");  // a console: no device
        // An FTDI adapter on port 1, its tty below the interface.
        usb_device(usb + "/1-1", "0403", "6001", "FTDI", "FT232R USB UART", "A50285BI");
        // The number belongs to the interface, one folder above the tty's device ttyUSB0; the
        // vendor and product files are one folder higher still.
        file(usb + "/1-1/1-1:1.0/bInterfaceNumber", "00");
        device(usb + "/1-1/1-1:1.0/ttyUSB0", "sys/bus/usb-serial");
        link(usb + "/1-1/1-1:1.0/ttyUSB0/driver", "sys/bus/usb-serial/drivers/ftdi_sio");
        tty("ttyUSB0", usb + "/1-1/1-1:1.0/ttyUSB0", "");
        // A CDC ACM adapter behind a hub: the interface is the tty's device.
        usb_device(usb + "/1-2.4", "2341", "0043", "Arduino (www.arduino.cc)", "", "");
        // Here the tty's device link leads to the interface itself, so the number is in that very
        // folder and the USB device is one above.
        file(usb + "/1-2.4/1-2.4:1.0/bInterfaceNumber", "00");
        device(usb + "/1-2.4/1-2.4:1.0", "sys/bus/usb");
        link(usb + "/1-2.4/1-2.4:1.0/driver", "sys/bus/usb/drivers/cdc_acm");
        tty("ttyACM0", usb + "/1-2.4/1-2.4:1.0", "");
        dir("dev/serial/by-id");
        // dev/ttyUSB0 and dev/ttyACM0 are not created, so both links dangle; the by-id name has to
        // be found from where the link points.
        link("dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "dev/ttyUSB0");
        link("dev/serial/by-id/usb-Arduino__www.arduino.cc__0043-if00", "dev/ttyACM0");
    }
    ~SerialPortsTest() override { fs::remove_all(m_root); }

    void dir(const std::string& path) { fs::create_directories(m_root / path); }
    // The text ends in a newline, as sysfs attributes do; the expected listing shows the values
    // without it.
    void file(const std::string& path, const std::string& text) {
        fs::create_directories((m_root / path).parent_path());
        std::ofstream(m_root / path) << text << "\n";
    }
    // A relative link, as sysfs and udev make them.
    void link(const std::string& path, const std::string& target) {
        fs::create_directories((m_root / path).parent_path());
        // The target is counted from the folder that holds the link: sys/class/tty/ttyS0/device
        // becomes ../../../devices/pnp0/00:01.
        fs::create_symlink(fs::relative(m_root / target, (m_root / path).parent_path()),
                           m_root / path);
    }
    void device(const std::string& path, const std::string& bus) {
        dir(path);
        link(path + "/subsystem", bus);
    }
    void tty(const std::string& name, const std::string& device, const std::string& type) {
        dir("sys/class/tty/" + name);
        link("sys/class/tty/" + name + "/device", device);
        if (!type.empty()) {
            file("sys/class/tty/" + name + "/type", type);
        }
    }
    // An empty product or serial leaves the file out instead of writing an empty one, as for the
    // Arduino, whose listing has no product name and no serial number line.
    void usb_device(const std::string& path, const char* vendor, const char* product_id,
                    const char* maker, const char* product, const char* serial) {
        file(path + "/idVendor", vendor);
        file(path + "/idProduct", product_id);
        file(path + "/manufacturer", maker);
        if (*product != '\0') {
            file(path + "/product", product);
        }
        if (*serial != '\0') {
            file(path + "/serial", serial);
        }
    }

    fs::path m_root;
};

TEST_F(SerialPortsTest, ListsEachPortWithWhatSysfsKnowsOfIt) {
    std::ostringstream out, err;
    ASSERT_TRUE(station::list_serial_ports(m_root.string(), out, err)) << err.str();
    // The order is by name, not the order of creation, in which ttyS0 came first and ttyACM0 last.
    EXPECT_EQ(out.str(),
              "/dev/ttyACM0  USB serial adapter, driver cdc_acm\n"
              "  vendor:        2341 Arduino (www.arduino.cc)\n"
              "  product:       0043\n"
              "  plugged in:    USB 1-2.4, interface 00\n"
              "  by-id:         /dev/serial/by-id/usb-Arduino__www.arduino.cc__0043-if00\n"
              "/dev/ttyS0  serial port 16550A, driver serial (pnp)\n"
              "/dev/ttyS10  serial port 16550 (pnp)\n"
              "/dev/ttyUSB0  USB serial adapter, driver ftdi_sio\n"
              "  vendor:        0403 FTDI\n"
              "  product:       6001 FT232R USB UART\n"
              "  serial number: A50285BI\n"
              "  plugged in:    USB 1-1, interface 00\n"
              "  by-id:         /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0\n");
    EXPECT_EQ(err.str(), "");
}

TEST_F(SerialPortsTest, SaysWhenThereIsNoSysfs) {
    std::ostringstream out, err;
    EXPECT_FALSE(station::list_serial_ports((m_root / "nothing").string(), out, err));
    EXPECT_EQ(err.str(), "torv-station: " + (m_root / "nothing/sys/class/tty").string() +
                             ": No such file or directory\n");
    fs::remove_all(m_root / "sys/class/tty");
    fs::create_directories(m_root / "sys/class/tty");
    // An empty class folder is a success, unlike a missing one. The same `out` is used again, so
    // the comparison below also shows that the failed call wrote nothing to it.
    ASSERT_TRUE(station::list_serial_ports(m_root.string(), out, err));
    EXPECT_EQ(out.str(), "no serial ports\n");
}

}  // namespace
