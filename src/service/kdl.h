#pragma once

// The phone service link ("KDL-Lib"): connections on COM1..COM4 with the library's own Ctrl-C
// handling, the frames of the service bus, the alive check with its AT-command fallback, and the
// memory-read request. Byte-level port work is the port layer's (kdl_port.h); the phone queries
// built on frames are in kdl_queries.h.
//
// A frame, both directions: type, length N (1..255), type XOR length, N payload bytes. There is
// no check over the payload. Every operation takes a port index 0..3 and reports failure as a
// result value (0 or null); nothing is printed.

#include <array>
#include <cstddef>
#include <cstdint>

namespace torv {

// Frame types.
inline constexpr uint8_t kFrameMemory = 0x02;   // alive check and memory read, both directions
inline constexpr uint8_t kFrameText = 0x09;     // text lines written by the phone
inline constexpr uint8_t kFrameService = 0x0E;  // service commands 01h..08h, both directions

// Memory channel commands.
inline constexpr uint8_t kMemoryRead = 0x02;
inline constexpr uint8_t kAlive = 0x14;
inline constexpr uint8_t kAliveAnswer = 0xAA;

// The longest payload this side sends, and the longest it receives.
inline constexpr std::size_t kFrameSendLimit = 254;
inline constexpr std::size_t kFramePayloadLimit = 255;
// The most bytes one memory read asks for.
inline constexpr uint16_t kMemoryReadLimit = 31;

// The smallest receive buffer a connection takes.
inline constexpr std::size_t kKdlReceiveMinimum = 258;

// Baud indexes: 0 4800, 1 9600, 2 14400, 3 19200, 4 23040, 5 28800, 6 38400, 7 57600, 8 100000,
// 9 115200, 10 200000, 11 230000, 12 400000, 13 460000.
inline constexpr int kBaudIndex19200 = 3;
inline constexpr int kBaudIndex57600 = 7;

// Opens a connection: a zero-filled receive buffer of `receive_size` bytes (at least 258), the
// port at the index's baud, 8N1, the answer time limit of 250 ms and 3 alive attempts. The first
// open connection installs the library's Ctrl-C handler (which closes every port and ends the
// program with exit status 99) and switches DOS Ctrl-Break checking on. 1 when the connection
// was opened; 0 otherwise, and for a connection that is open already (left as it was).
int kdl_open(int port, int baud_index, std::size_t receive_size);
// Waits 100 ms and closes the port; the last connection closed puts the Ctrl-C handler back.
// 1 when the port was closed, 0 when no connection was open or the port layer refused. The
// receive buffer is freed either way.
int kdl_close(int port);
// Reprograms the port for the index's baud once the queued bytes have gone. 1 done, 0 refused.
int kdl_set_baud_index(int port, int index);
// The index of the connection's baud; 7 for a baud the table does not hold.
[[nodiscard]] int kdl_baud_index(int port);
// The baud of an index; 57600 for an index outside the table.
[[nodiscard]] uint32_t kdl_baud_of_index(int index);
// Whether a connection is open on the port.
[[nodiscard]] bool kdl_is_open(int port);

// Queues one frame (a longer length is cut to 254; length 0 sends nothing), waiting for room in
// the transmit buffer. Bytes the port layer refuses are dropped with the rest of the frame.
void kdl_send_frame(int port, uint8_t type, std::size_t length, const uint8_t* payload);
// The first frame that arrives within the answer time limit and passes the filter: its type
// (0 any) and its first payload byte (0 any). Returns its payload length (1..255) with the type in
// `type_out` and the payload in `destination` (255 bytes), or 0 when none came. Frames that do
// not pass are consumed and dropped.
[[nodiscard]] int kdl_receive_frame(int port, uint8_t type, uint8_t first_byte, uint8_t* type_out,
                                    uint8_t* destination);
// The same for a stream of answers to requests sent ahead of them: a frame that is waiting, or
// arriving, is taken at once, and the receive looks again every millisecond until the answer
// time limit, in place of the 10 ms pause before each attempt.
[[nodiscard]] int kdl_receive_frame_streamed(int port, uint8_t type, uint8_t first_byte,
                                             uint8_t* type_out, uint8_t* destination);
// The alive check: AAh when the phone answered it, else 0. With no_fallback 0 the AT wake runs
// at 19200 baud after each failed attempt and the connection's rate is put back after it.
[[nodiscard]] int kdl_alive(int port, int no_fallback);
// Sends a read-memory request (the count cut to 31); the answer comes with
// kdl_receive_frame(port, 02h, 02h, ...).
void kdl_request_memory(int port, uint32_t address, uint16_t count);

// The library's Ctrl-C handler, as installed by the first kdl_open.
void kdl_user_break(int signal);

void reset_kdl();

}  // namespace torv
