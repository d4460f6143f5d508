#include "update/readback.h"

#include <algorithm>
#include <array>
#include <deque>

#include "config/settings.h"
#include "files/update_software.h"
#include "runtime/format.h"
#include "runtime/messages.h"
#include "runtime/report.h"
#include "service/kdl.h"
#include "service/kdl_queries.h"
#include "trace/trace.h"
#include "update/steps.h"

namespace torv {
namespace {

// Requests on their way at once: enough that the phone's next answer is due before its last one
// has left, few enough that the answers' lengths tell them apart.
constexpr std::size_t kWindow = 3;
// A chunk whose bytes differ is read this often in all before it counts.
constexpr int kReadings = 3;
// One progress line per this many chunks (about a kilobyte).
constexpr uint32_t kProgressEvery = 32;

struct ModuleState {
    int verify_mode = kVerifyAuto;
};

ModuleState& module() {
    static ModuleState s;
    return s;
}

// Up to 31 bytes of a span, as one memory read asks for them.
struct Chunk {
    uint32_t address = 0;  // in the flash
    const uint8_t* expected = nullptr;
    uint8_t count = 0;
    int unanswered = 0;
    int readings = 0;
};

class Readback {
public:
    Readback(int port, int boot_family, const std::vector<FlashSpan>& spans)
        : m_port(port), m_family(boot_family), m_spans(spans) {
        for (const FlashSpan& s : spans) {
            m_result.bytes += static_cast<uint32_t>(s.bytes.size());
        }
    }

    ReadbackResult run() {
        trace_write(trc::kVerifyStart, static_cast<uint32_t>(m_spans.size()), m_result.bytes);
        show<Msg::readback_reading>();
        std::array<uint8_t, kFramePayloadLimit> answer{};
        while (!m_failed) {
            fill_window();
            if (m_flight.empty()) {
                break;
            }
            uint8_t type = 0;
            const int n =
                kdl_receive_frame_streamed(m_port, kFrameMemory, kMemoryRead, &type, answer.data());
            if (n == 0) {
                // Nothing came in time: every request on its way is lost.
                lost(m_flight.size());
                continue;
            }
            const auto it = std::find_if(m_flight.begin(), m_flight.end(),
                                         [n](const Chunk& c) { return c.count + 1 == n; });
            if (it == m_flight.end()) {
                continue;  // a frame that answers no request on its way
            }
            // The phone answers in order: the requests before this one's will not be answered.
            lost(static_cast<std::size_t>(it - m_flight.begin()));
            if (m_failed) {
                break;
            }
            const Chunk chunk = m_flight.front();
            m_flight.pop_front();
            compare(chunk, answer.data() + 1);
        }
        if (m_result.end != ReadbackEnd::NoAnswer) {
            show_progress();
            m_result.end = m_result.differing == 0 ? ReadbackEnd::Agreed : ReadbackEnd::Differs;
        }
        trace_write(trc::kVerifyResult, m_result.bytes, m_result.differing, m_result.address);
        return m_result;
    }

private:
    [[nodiscard]] bool in_flight(uint8_t count) const {
        return std::any_of(m_flight.begin(), m_flight.end(),
                           [count](const Chunk& c) { return c.count == count; });
    }

    // The next chunk to ask for: one to be asked again first, then the next bytes of the spans,
    // each with a length that no request on its way has. False when none can go now.
    bool next_chunk(Chunk& out) {
        const auto again = std::find_if(m_again.begin(), m_again.end(),
                                        [this](const Chunk& c) { return !in_flight(c.count); });
        if (again != m_again.end()) {
            out = *again;
            m_again.erase(again);
            return true;
        }
        while (m_span < m_spans.size() && m_offset >= m_spans[m_span].bytes.size()) {
            ++m_span;
            m_offset = 0;
        }
        if (m_span == m_spans.size()) {
            return false;
        }
        const FlashSpan& s = m_spans[m_span];
        auto count = static_cast<uint8_t>(
            std::min<std::size_t>(kMemoryReadLimit, s.bytes.size() - m_offset));
        while (count > 0 && in_flight(count)) {
            --count;
        }
        if (count == 0) {
            return false;
        }
        out = Chunk{s.address + static_cast<uint32_t>(m_offset), s.bytes.data() + m_offset, count};
        m_offset += count;
        return true;
    }

    void fill_window() {
        Chunk c;
        while (m_flight.size() < kWindow && next_chunk(c)) {
            kdl_request_memory(m_port, flash_memory_address(m_family, c.address), c.count);
            m_flight.push_back(c);
        }
    }

    // The first `n` requests on their way went unanswered: they are asked again, unless one of
    // them has been asked as often as the service link asks.
    void lost(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            Chunk c = m_flight.front();
            m_flight.pop_front();
            if (++c.unanswered >= kMemoryReadTries) {
                trace_write(trc::kVerifyNoAnswer, c.address, c.count);
                m_result.end = ReadbackEnd::NoAnswer;
                m_result.address = c.address;
                m_failed = true;
                return;
            }
            m_again.push_back(c);
        }
    }

    void compare(Chunk c, const uint8_t* flash) {
        int first = -1;
        uint32_t differing = 0;
        for (int i = 0; i < c.count; ++i) {
            if (flash[i] != c.expected[i]) {
                ++differing;
                if (first < 0) {
                    first = i;
                }
            }
        }
        if (differing != 0 && ++c.readings < kReadings) {
            // Noise on the service bus may have changed the answer: ask again before it counts.
            trace_write(trc::kVerifyReread, c.address, c.count);
            m_again.push_back(c);
            return;
        }
        if (differing != 0) {
            const uint32_t at = c.address + static_cast<uint32_t>(first);
            trace_write(trc::kVerifyDifference, at, c.expected[first], flash[first]);
            if (m_result.differing == 0 || at < m_result.address) {
                m_result.address = at;
            }
            m_result.differing += differing;
        }
        m_done += c.count;
        if (++m_chunks_done % kProgressEvery == 0) {
            show_progress();
        }
    }

    void show_progress() const {
        const uint32_t percent =
            m_result.bytes == 0 ? 100
                                : static_cast<uint32_t>(uint64_t{m_done} * 100 / m_result.bytes);
        print_progress(Progress::Readback, message<Msg::readback_progress>(m_done / 1024, percent),
                       percent);
    }

    int m_port;
    int m_family;
    const std::vector<FlashSpan>& m_spans;
    std::size_t m_span = 0;
    std::size_t m_offset = 0;
    std::deque<Chunk> m_flight;
    std::deque<Chunk> m_again;
    ReadbackResult m_result;
    uint32_t m_done = 0;
    uint32_t m_chunks_done = 0;
    bool m_failed = false;
};

}  // namespace

bool image_flash_spans(std::string_view software_path, std::vector<FlashSpan>& spans) {
    spans.clear();
    const auto take = [&spans](std::span<const uint8_t> block) {
        for_each_record(block, [&spans](const DataRecord& r) {
            if (r.address == kEndRecordAddress || r.data.empty()) {
                return;
            }
            if (spans.empty() || spans.back().address + spans.back().bytes.size() != r.address) {
                spans.push_back({r.address, {}});
            }
            spans.back().bytes.insert(spans.back().bytes.end(), r.data.begin(), r.data.end());
        });
    };
    uint32_t records = 0;
    uint32_t bad_offset = 0;
    return CheckMswData(software_path, nullptr, records, bad_offset, take) == kCheckOk;
}

ReadbackResult read_back_flash(int port, int boot_family, const std::vector<FlashSpan>& spans) {
    return Readback(port, boot_family, spans).run();
}

VerifyPlan plan_verification(int verify_mode, bool switch_on, bool compressed,
                             bool ends_before_switch_on, const LineQuality& line) {
    VerifyPlan plan;
    plan.in_doubt = line.in_doubt();
    const bool wanted = verify_mode == kVerifyYes || (verify_mode == kVerifyAuto && plan.in_doubt);
    // The new software must run for its flash to be read: VERIFY = YES switches it on.
    plan.switch_on = !ends_before_switch_on && (switch_on || verify_mode == kVerifyYes);
    if (verify_mode == kVerifyNo) {
        plan.reason = NoReadback::VerifyNo;
    } else if (ends_before_switch_on) {
        plan.reason = NoReadback::TypeEndsEarly;
    } else if (compressed) {
        plan.reason = NoReadback::Compressed;
    } else if (!plan.switch_on) {
        plan.reason = NoReadback::NoSwitchOn;
    }
    plan.read_back = wanted && plan.reason == NoReadback::None;
    if (!wanted && plan.reason != NoReadback::VerifyNo) {
        plan.reason = NoReadback::None;  // nothing was to be read back
    }
    return plan;
}

void note_verification_plan(const VerifyPlan& plan, const LineQuality& line) {
    if (plan.reason != NoReadback::None && (plan.in_doubt || plan.reason != NoReadback::VerifyNo)) {
        trace_write(trc::kVerifySkipped, static_cast<int>(plan.reason));
    }
    switch (plan.reason) {
        case NoReadback::NoSwitchOn:
            show<Msg::not_verified_no_switch_on>();
            break;
        case NoReadback::TypeEndsEarly:
            show<Msg::not_verified_sw_type>();
            break;
        case NoReadback::Compressed:
            show<Msg::not_verified_compressed>();
            break;
        case NoReadback::None:
        case NoReadback::VerifyNo:
            break;
    }
    if (plan.in_doubt && !plan.read_back) {
        show<Msg::line_in_doubt>(line.blocks_repeated);
    }
}

void end_for_readback(const ReadbackResult& result) {
    if (result.end == ReadbackEnd::NoAnswer) {
        report_exit<Msg::readback_no_answer>(kStepModule, kOperatorError, kExitReadbackNoAnswer,
                                             result.address);
    }
    report_exit<Msg::flash_differs>(kStepModule, kOperatorError, kExitFlashDiffers,
                                    result.differing, result.address);
}

void announce_verified(const ReadbackResult& result) {
    show<Msg::flash_verified>(result.bytes);
}

void set_verify_mode(int mode) {
    module().verify_mode = mode;
}

int verify_mode() {
    return module().verify_mode;
}

}  // namespace torv
