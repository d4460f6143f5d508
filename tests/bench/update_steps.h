#pragma once

// The update's transfer as the benchmarks run it against a simulated phone whose boot-strap
// loader waits for the update software: the phone on COM1, the update software started, the
// mobile software sent in the chunks of the MSW buffer.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "blocks.h"
#include "link/protocol.h"
#include "link/uart.h"
#include "platform/host/sim_host.h"
#include "sim/make_sim_phone.h"
#include "update/steps.h"

namespace torv::bench {

inline constexpr int kPhonePort = 0;
inline constexpr uint32_t kRecordData = 64;
inline constexpr uint32_t kRecordBytes = kRecordData + 5;
// The MSW buffer's read size: 60,000 bytes less the reserve of 70, in whole records.
inline constexpr uint32_t kChunkRecords = (60000 - 70) / kRecordBytes;

// The simulated phone of `options` on COM1 of `host`, run at its interrupt points; null, with
// the benchmark skipped, when the options describe none.
inline std::unique_ptr<sim::SimPhoneRig> phone_on_com1(benchmark::State& state,
                                                       platform::SimHost& host,
                                                       const std::string& options) {
    std::string error;
    auto rig = sim::make_sim_phone(options, host, &error);
    if (!rig) {
        state.SkipWithError(error.c_str());
        return nullptr;
    }
    host.set_serial_line(1, rig->pc_line());
    host.add_peer(rig->peer());
    return rig;
}

// The go-ahead, the update software (its first record) and its end block: the update software
// runs. The send result.
inline int start_update_software(const std::vector<uint8_t>& software) {
    torv::send_link_byte(kPhonePort, torv::kAck);
    int r = torv::daten_senden(kPhonePort, software.data(), kRecordBytes, 1, torv::kOutputQuiet);
    r |= torv::SendEndRecord(kPhonePort);
    std::array<uint8_t, torv::kAnswerBufferSize> answer{};
    torv::await_answer(kPhonePort, answer, &torv::on_phone_error, &torv::fail_eot_tsw,
                       torv::MI_TSW_RUNNING, r, 3);
    return r;
}

// The records of `software` in the MSW buffer's chunks, in transfer mode 1; the send result.
inline int send_mobile_software(const std::vector<uint8_t>& software) {
    const auto records = static_cast<uint32_t>(software.size() / kRecordBytes);
    int r = 0;
    torv::set_transfer_mode(torv::kTransferMobileSoftware);
    for (uint32_t first = 0; first < records && r == 0; first += kChunkRecords) {
        const uint32_t n = std::min(kChunkRecords, records - first);
        r = torv::daten_senden(kPhonePort, software.data() + first * kRecordBytes, n * kRecordBytes,
                               records, torv::kOutputQuiet);
    }
    torv::set_transfer_mode(torv::kTransferControl);
    return r;
}

}  // namespace torv::bench
