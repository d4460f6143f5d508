// torv: the entry point wires the host, the serial lines (a simulated phone among them, when one
// is asked for) and the virtual PC together and starts the run.

#include "driver/run.h"
#include "platform/host/com_map.h"
#include "platform/host/native_host.h"
#include "platform/machine.h"
#include "sim/make_sim_phone.h"

int main(int argc, char** argv) {
    platform::NativeHost host;
    platform::set_sim_line_factory(&sim::connect_sim_phone);
    // The serial lines first: a simulated one puts the host in virtual time before the virtual
    // PC starts its clocks.
    platform::map_com_ports(host);
    platform::Machine machine(host);
    platform::install_machine(&machine);
    torv::run(argc, argv);
}
