#include <algorithm>
#include <cstdio>

#include "sim/frames.h"
#include "sim/stages.h"
#include "sim/steps.h"

namespace sim {
namespace {

// A block whose bytes stop coming for this long is dropped (and refused once its length is
// known), so that the phone finds the start of the PC's next try.
constexpr uint64_t kBlockByteTimeoutNs = 100'000'000;
// How long the phone waits for the PC to acknowledge one of its control blocks.
constexpr uint64_t kAckTimeoutNs = 3'000'000'000;
// How often the phone sends a control block the PC refuses before it gives up.
constexpr uint32_t kAnswerTries = 10;

}  // namespace

void BlockLink::start_loader() {
    m_state = State::WaitGo;
    m_update_software = false;
    m_over = false;
    m_in.clear();
    m_answers.clear();
    m_prev.clear();
    m_prev_done = false;
    m_last_record_data.clear();
    if (m_core.scenario.replay) {
        replay_skip_greeting();
    }
    // A Plix/V4 loader without a rate of its own takes the rate of the PC's go-ahead.
    m_core.follow_far_rate(m_core.scenario.plix() && m_core.loader_rate == kRateAuto);
}

std::string BlockLink::step_name(const std::vector<uint8_t>& block) const {
    if (!is_control(block)) {
        return m_update_software ? "data" : "tsw";
    }
    const uint8_t mi = block[4];
    if (mi == MI_EOT && !m_update_software) {
        return "tsw_eot";
    }
    if (const auto name = mi_step_name(mi)) {
        return std::string(*name);
    }
    char text[8];
    std::snprintf(text, sizeof text, "mi_%02x", mi);
    return text;
}

// A missing acknowledgement is handled first, so that the state is Ready again when the same call
// looks for a stalled block.
void BlockLink::on_time() {
    if (m_state == State::AwaitAck && m_core.passed(m_ack_deadline, 0)) {
        m_core.note(EventKind::Ignored, "no acknowledgement");
        m_answers.clear();
        m_state = State::Ready;
    }
    if ((m_state == State::Ready || m_state == State::Busy) &&
        m_in.stalled(m_core, kBlockByteTimeoutNs)) {
        // The fourth byte holds the length. With it a block has surely begun and the PC is asked
        // to repeat it; fewer bytes may be mere noise and are dropped without a reply.
        if (m_in.bytes.size() >= 4) {
            m_core.note(EventKind::Ignored, "block broken off", m_in.bytes);
            m_core.send_byte(kNak, "nak", m_core.reply_ns());
        } else {
            m_core.note(EventKind::Ignored, "stray bytes", m_in.bytes);
        }
        m_in.clear();
    }
}

void BlockLink::on_byte(const platform::ReceivedByte& byte) {
    switch (m_state) {
        case State::WaitGo:
            if (clean(byte) && byte.value == kAck) {
                m_core.note(EventKind::Received, "go");
                // The go-ahead ends the measuring, so the port keeps the rate it has from here on.
                m_core.follow_far_rate(false);
                m_state = State::Ready;
            } else if (clean(byte) && byte.value == kNak) {
                m_core.note(EventKind::Received, "pc nak");
                m_core.send(control_block(MI_GREETING), "greeting", m_core.reply_ns());
            } else {
                note_garbled(m_core, byte, "waiting for the go-ahead");
            }
            return;
        case State::AwaitAck:
            // A lone byte counts as ACK or NAK only when no block has been started. Bytes are also
            // taken while Busy, so m_in may already hold the start of a block, and a byte with the
            // value of kAck is then part of it.
            if (m_in.bytes.empty() && clean(byte) && byte.value == kAck) {
                m_core.note(EventKind::Received, "pc ack");
                // The answer stays at the front of m_answers until this point, because
                // resend_answer needs it after a NAK.
                m_answers.pop_front();
                m_answer_tries = 0;
                next_answer();
                return;
            }
            if (m_in.bytes.empty() && clean(byte) && byte.value == kNak) {
                m_core.note(EventKind::Received, "pc nak");
                resend_answer();
                return;
            }
            // The PC went on without acknowledging: this is the start of its next block.
            m_answers.clear();
            m_state = State::Ready;
            take(byte);
            return;
        case State::Ready:
        case State::Busy:
            take(byte);
            return;
    }
}

// The length byte counts what lies between itself and the check byte, so a block has 5 bytes more:
// length 1 gives 6 bytes, length 255 gives 260.
void BlockLink::take(const platform::ReceivedByte& byte) {
    m_in.add(byte, m_core.now);
    if (m_in.bytes.size() >= 4 && m_in.bytes.size() == std::size_t{m_in.bytes[3]} + 5) {
        block_complete();
    }
}

void BlockLink::block_complete() {
    std::vector<uint8_t> block = m_in.take();
    const uint8_t check = block.back();
    if (m_in.garbled() ||
        xor_of(std::span<const uint8_t>(block.data(), block.size() - 1)) != check) {
        m_core.note(EventKind::Ignored, "bad block" + m_in.errors(), block);
        m_core.send_byte(kNak, "nak", m_core.reply_ns());
        return;
    }
    if (m_core.scenario.replay && replay_withholds(block)) {
        return;
    }
    const std::string name = step_name(block);
    const bool repeat = !m_prev.empty() && block == m_prev;
    if (repeat && m_prev_done) {
        // The PC did not see the acknowledgement and sent the block again: it was carried out
        // once, so it is only acknowledged again (and answered again).
        m_core.note(EventKind::Received, name + " repeated", block);
        Outcome again;
        again.answers = m_prev_answers;
        for (Answer& a : again.answers) {
            a.delay_ns = m_core.reply_ns();  // the work is done; only the answer goes again
        }
        carry_out(again);
        return;
    }
    if (m_over) {
        m_core.note(EventKind::Ignored, "block after the end", block);
        return;
    }
    if (!repeat) {
        const uint32_t number = ++m_blocks;
        const uint32_t n = m_core.occurrence(name);
        m_core.note(EventKind::Received, name, block);
        m_prev = block;
        m_prev_done = false;
        m_prev_number = number;
        m_prev_name = name;
        m_prev_occurrence = n;
        if (m_core.silence_at(name, n, number)) {
            return;
        }
        if (const ErrorFault* f = m_core.error_at(name, n, number)) {
            Outcome out;
            out.ack = false;
            out.instead = error_block(f->code, f->info);
            out.instead_what = "error";
            carry_out(out);
            return;
        }
        if (const OwnBlockFault* f = m_core.own_block_at(name, n, number)) {
            static const uint8_t kText[] = {'B', 'U', 'S', 'Y'};
            Outcome out;
            out.ack = false;
            out.instead = f->mi == MI_TEXT ? control_block(f->mi, kText) : control_block(f->mi);
            out.instead_what = "own block";
            carry_out(out);
            return;
        }
    } else {
        m_core.note(EventKind::Received, name + " again", block);
        if (m_core.silent()) {
            return;
        }
    }
    for (const NakFault& f : m_core.scenario.naks) {
        const bool here = f.block != 0 ? f.block == m_prev_number
                                       : PhoneCore::matches(f.step, m_prev_name, m_prev_occurrence,
                                                            m_prev_number);
        if (!here) {
            continue;
        }
        auto given = std::find_if(m_naks_given.begin(), m_naks_given.end(),
                                  [&](const auto& g) { return g.first == m_prev_number; });
        if (given == m_naks_given.end()) {
            m_naks_given.emplace_back(m_prev_number, 0);
            given = m_naks_given.end() - 1;
        }
        if (given->second < f.times) {
            ++given->second;
            m_core.send_byte(kNak, "nak", m_core.reply_ns());
            return;
        }
    }
    const Outcome out =
        m_core.scenario.replay ? replay_answers(block, execute(block)) : execute(block);
    m_prev_done = out.ack;
    m_prev_answers = out.answers;
    carry_out(out);
}

// Answers still waiting from an earlier block are dropped first. The ACK is queued ahead of the
// answers, so it goes out before them.
void BlockLink::carry_out(const Outcome& out) {
    m_answers.clear();
    m_answer_tries = 0;
    if (!out.ack) {
        // A block of the phone's own in place of the acknowledgement; the PC acknowledges it.
        m_answers.push_back({out.instead, out.instead_what, m_core.reply_ns()});
    } else {
        m_core.send_byte(kAck, "ack", m_core.reply_ns());
        for (const Answer& a : out.answers) {
            m_answers.push_back(a);
        }
    }
    next_answer();
}

void BlockLink::next_answer() {
    if (m_answers.empty()) {
        m_state = State::Ready;
        return;
    }
    const Answer& a = m_answers.front();
    m_state = State::Busy;
    m_core.send(a.bytes, a.what, a.delay_ns);
    // The action runs when pump reaches it behind the answer's bytes, so the acknowledgement time
    // does not start at queueing. If a new block has meanwhile brought another answer, the state
    // is Busy again but the number has moved on, say from 7 to 8, and the old action does nothing.
    const uint32_t generation = ++m_answer_generation;
    m_core.then([this, generation] {
        if (m_state == State::Busy && generation == m_answer_generation) {
            m_state = State::AwaitAck;
            m_ack_deadline = m_core.now + kAckTimeoutNs;
        }
    });
}

void BlockLink::resend_answer() {
    // The first sending is not counted here: nine refusals each bring a resend, and the tenth ends
    // it after ten sendings.
    if (++m_answer_tries >= kAnswerTries || m_answers.empty()) {
        m_core.note(EventKind::Ignored, "answer refused too often");
        m_answers.clear();
        m_state = State::Ready;
        return;
    }
    m_answers.front().delay_ns = m_core.reply_ns();
    next_answer();
}

}  // namespace sim
