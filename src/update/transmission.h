#pragma once

// The mobile software into the phone: the alignment type, the compressed transfer when the
// header asks for it, and the data records of the XBI file, each acknowledged by the phone.

#include <cstdint>
#include <span>
#include <string_view>

#include "files/xbi.h"

namespace torv {

[[nodiscard]] int send_alignment_type(int port, uint16_t alignment_type);
void send_compression_baud(int port, uint32_t baudrate);
[[nodiscard]] int send_compression_on(int port, const XbiHeader& header);
// The phone's answer to MI_COMPRESSION_ON: 1 in the first data byte, or the run ends.
void check_compression(int port, std::span<uint8_t> answer);
[[nodiscard]] int send_compression_end(int port);

// Sends the data area. 0, or what stopped it: 5 no memory, 7 the file information failed, 8 a
// destroyed record, or the send result of the link (1 to 4, FFh). For SW types 1 and 2 the
// update ends here normally; an unknown type ends the run.
[[nodiscard]] int send_mobile_software(int port, std::string_view software_path, uint16_t sw_type,
                                       uint32_t block_total);
// The failure handler of the transmission: the result of send_mobile_software.
void fail_mobile_software(int result);

// Alignment, compression on, the mobile software and compression end, in their order.
void transmit_mobile_software(int port, std::span<uint8_t> answer, const XbiHeader& header,
                              std::string_view software_path, uint32_t block_total,
                              uint32_t baudrate);

}  // namespace torv
