#pragma once

// The update proper: once the phone's boot-strap loader runs, a fixed sequence of steps over the
// update link. Each step sends a control block or a run of blocks, waits for the phone's answer
// where there is one, checks it, and ends the run through report_exit when anything is wrong.
// This file holds the sequence, the failure handlers every step hands to await_answer, and the
// steps that belong to no narrower module: the update software and its end block, the map
// information, the timing adjustment, the software-information and split-identifier checks. The
// flash steps are in flash.h, the mobile software in transmission.h, the end in completion.h.

#include <cstdint>
#include <span>
#include <string_view>

#include "config/settings.h"
#include "files/update_software.h"
#include "files/xbi.h"

namespace torv {

// What the run hands the update steps.
struct UpdateRun {
    int port = 0;                // port index of the phone's COM port
    std::span<uint8_t> answer;   // the run's answer buffer, at least kAnswerBufferSize bytes
    uint8_t update_divisor = 0;  // the link from the update software on
    TswImage tsw;                // the update software to send
    const XbiHeader* header = nullptr;
    int xbi_file_mode = 1;  // 1: an XBI file named on the command line, 0: appended
    int boot_family = 0;
    int host_kind = 1;  // 1 plain DOS
    std::string_view software_path;
    uint32_t block_total = 0;  // data records found by the data check, 0 without one
    // The flash simulation, SWITCH_ON, TEST_SW, the resolved write-enable type and the rate the
    // link runs at after the boot.
    const Settings* settings = nullptr;
    bool no_patch = false;  // NOPATCH: no end block, no statistics
};

// The steps from the update software to the end of the update, in their order. Returns when the
// update is complete (the run then ends normally); every failure ends the program.
void run_update_steps(const UpdateRun& run);

// Where the software comes from, as the flash, transmission and completion steps read it: 1 an
// XBI file, 0 appended to the program file. Set by run_update_steps.
[[nodiscard]] int update_xbi_file_mode();
void set_update_xbi_file_mode(int mode);

// The module the update steps name in their reports, and the one the software-information and
// split-identifier checks name.
inline constexpr const char* kStepModule = "pcboot\\bootfunc";
inline constexpr const char* kCheckModule = "pcboot\\torv_c";

// Waits of await_answer, in seconds.
inline constexpr int kNoWait = 0;
inline constexpr int kAnswerWait = 3;
inline constexpr int kStatisticsWait = 10;
inline constexpr int kEraseWait = 200;

// The update software: the go-ahead (ACK) at the update rate, then its records. Send result.
[[nodiscard]] int send_update_software(int port, uint8_t update_divisor, const TswImage& tsw,
                                       int test_sw_given);
// The map information: its length, chunks of at most 62 bytes, and the two end blocks. 0.
int send_map_info(int port, std::span<const uint8_t> map_info);
// On a multitasking host the phone gets more generous link timings.
void adapt_timings(int port, int host_kind);
// The phone's software information (`d`: the data of its MI_SW_INFO answer) against the file's:
// date, project name and version for an appended image.
void compare_sw_info(const XbiHeader& header, std::span<const uint8_t> d);
// The same answer against the base a difference image was made for.
void compare_diff_base(const XbiHeader& header, std::span<const uint8_t> d);
// Split software: the phone's split identifier must be the file's.
void check_split_id(int port, const XbiHeader& header, std::span<uint8_t> answer);

// Failure handlers: called by await_answer with the send result (0 when the send succeeded but
// the answer did not come). They end the run, except fail_update_software for 0 and FFh.
void fail_update_software(int result);
void fail_eot_tsw(int result);
void fail_map_info(int result);
void fail_flash_code(int result);
void fail_flash_size(int result);
void fail_test_area(int result);
void fail_erase_flash(int result);
void fail_erase_area(int result);
void fail_sw_info(int result);
void fail_transfer(int result);
void fail_alignment(int result);
void fail_compression(int result);

// The exits of a transfer whose send failed: no acknowledgement (1) and refused (2) are explained
// to the operator, a receive overflow (3) and any other outcome (4) are internal errors, each
// with its exit code and no message. For any other result nothing happens.
struct SendFailureExits {
    int no_ack;
    int refused;
    int overflow;
    int other;
};
void end_for_send_failure(int result, const SendFailureExits& exits);

// A handler that passes the send result on as exit code has nothing to pass after a send that
// succeeded (the answer did not come): it ends with 1, the result for "no answer in time", so
// that no failure ends with status 0.
[[nodiscard]] int failure_exit_code(int result);

// Little-endian and big-endian values into control-block data.
void put_le16(std::span<uint8_t> out, std::size_t at, uint16_t value);
void put_le32(std::span<uint8_t> out, std::size_t at, uint32_t value);
void put_be32(std::span<uint8_t> out, std::size_t at, uint32_t value);

// The data of the answer in the run's answer buffer (as many bytes as the buffer holds).
[[nodiscard]] std::span<uint8_t> answer_data(std::span<uint8_t> answer);

void reset_update_steps();

}  // namespace torv
