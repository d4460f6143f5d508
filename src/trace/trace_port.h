#pragma once

// The serial port that the serial trace and the EMV test write to, as the trace sees it: a port
// index and four operations. The run connects it to the update link's UART driver
// (`uart_trace_port`), so that the trace records the link without depending on it.

#include <cstdint>

namespace torv {

struct TracePort {
    int (*present)(int index);  // nonzero when the PC has the port
    // 8N1 at 115200 baud / divisor, no OUT1; nonzero when the port can be written (the device
    // behind it could be opened).
    int (*open)(int index, uint8_t divisor);
    void (*put_byte)(int index, uint8_t byte);  // waits until the transmitter takes it
    void (*close)(int index);
};

}  // namespace torv
