// A phone that answers the PC's blocks as a trace of the PC's tool recorded: the update software
// carries out what it is sent as always, but what it answers, and which blocks it leaves
// unacknowledged or refuses, comes from the trace.

#include <algorithm>

#include "sim/frames.h"
#include "sim/stages.h"

namespace sim {
namespace {

using Kind = ReplayItem::Kind;

bool traced_kind(const std::vector<uint8_t>& block) {
    // The PC's tool traces every control block it builds; the end block comes framed with the
    // software, like its records.
    return is_control(block) && block[4] != MI_EOT;
}

}  // namespace

void BlockLink::replay_skip_greeting() {
    const std::vector<ReplayItem>& items = m_core.scenario.replay->items;
    // The loader's greeting, which the boot ROM has sent itself. A trace without record 515
    // does not name it: there it is the first of two answers before the PC's first block.
    while (m_replay_at < items.size() && items[m_replay_at].kind == Kind::Answer) {
        const ReplayItem& item = items[m_replay_at];
        const bool greeting = item.mi ? *item.mi == MI_GREETING
                                      : m_core.scenario.plix() && m_replay_at == 0 &&
                                            item.data.empty() && items.size() > 1 &&
                                            items[1].kind == Kind::Answer;
        if (!greeting) {
            return;
        }
        ++m_replay_at;
    }
}

bool BlockLink::replay_withholds(const std::vector<uint8_t>& block) {
    if (!traced_kind(block)) {
        return false;
    }
    const std::vector<ReplayItem>& items = m_core.scenario.replay->items;
    if (!(m_replay_pending && block == m_replay_block)) {
        // A new block of the PC: the trace's next one, or one the trace does not hold.
        std::size_t at = m_replay_at;
        while (at < items.size() && items[at].kind != Kind::Sent) {
            ++at;
        }
        const std::span<const uint8_t> sent(block.data() + 3, block.size() - 4);
        m_replay_block = block;
        m_replay_pending = true;
        if (at < items.size() && items[at].sent.size() >= 2 && items[at].sent[1] == block[4]) {
            if (at != m_replay_at) {
                m_core.note(EventKind::Ignored, "traced answers not given");
            }
            if (!std::equal(sent.begin(), sent.end(), items[at].sent.begin(),
                            items[at].sent.end())) {
                m_core.note(EventKind::Ignored, "block differs from the trace's", block);
            }
            m_replay_on_trace = true;
            m_replay_unanswered = items[at].unanswered;
            m_replay_refused = items[at].refused;
            m_replay_at = at + 1;
            // Its tries on the line, where the trace names them.
            while (m_replay_at < items.size() && is_try_of(items[m_replay_at], items[at])) {
                ++m_replay_at;
            }
        } else {
            m_core.note(EventKind::Ignored, "block not in the trace", block);
            m_replay_on_trace = false;
            m_replay_unanswered = 0;
            m_replay_refused = 0;
        }
    }
    if (m_replay_unanswered > 0) {
        --m_replay_unanswered;
        m_core.note(EventKind::Ignored, "left unacknowledged, as traced", block);
        return true;
    }
    if (m_replay_refused > 0) {
        --m_replay_refused;
        m_core.note(EventKind::Ignored, "refused, as traced", block);
        m_core.send_byte(kNak, "nak", m_core.reply_ns());
        return true;
    }
    m_replay_pending = false;
    return false;
}

BlockLink::Outcome BlockLink::replay_answers(const std::vector<uint8_t>& block, Outcome own) {
    if (traced_kind(block) && !m_replay_on_trace) {
        return own;  // the PC went its own way: the update software answers for itself
    }
    const ReplayDialogue& trace = *m_core.scenario.replay;
    const std::vector<ReplayItem>& items = trace.items;
    if (trace.blocks && !traced_kind(block)) {
        // The trace names each block the PC sent: what follows this one's tries is its answer.
        const auto is_this = [&](const ReplayItem& item) {
            return item.kind == Kind::Block &&
                   std::equal(item.head.begin(), item.head.end(), block.begin(), block.begin() + 4);
        };
        if (m_replay_at >= items.size() || !is_this(items[m_replay_at])) {
            Outcome silent = own;
            silent.ack = true;
            silent.answers.clear();
            return silent;
        }
        while (m_replay_at < items.size() && is_this(items[m_replay_at])) {
            ++m_replay_at;
        }
    }
    std::size_t available = 0;
    while (m_replay_at + available < items.size() &&
           items[m_replay_at + available].kind == Kind::Answer) {
        ++available;
    }
    // What the update software itself would send, in order.
    std::vector<Answer> own_blocks;
    if (!own.ack) {
        own_blocks.push_back({own.instead, own.instead_what, m_core.reply_ns()});
    }
    own_blocks.insert(own_blocks.end(), own.answers.begin(), own.answers.end());

    std::size_t taken = 0;
    if (available > 0) {
        const ReplayItem& first = items[m_replay_at];
        const bool unasked =
            first.in_place_of_ack || (first.mi && (*first.mi == MI_ERROR || *first.mi == MI_TEXT));
        // Answers the update software would not give here belong to a later block, unless they
        // are of the kind a phone sends whenever it must (an error, a text).
        taken = unasked ? 1 : std::min(available, own_blocks.size());
    }
    Outcome out;
    for (std::size_t i = 0; i < taken; ++i) {
        const ReplayItem& item = items[m_replay_at + i];
        const Answer* mine = i < own_blocks.size() ? &own_blocks[i] : nullptr;
        const uint8_t mi = item.mi.value_or(mine != nullptr && mine->bytes.size() > 4
                                                ? mine->bytes[4]
                                                : static_cast<uint8_t>(MI_ERROR));
        Answer a{control_block(mi, item.data), mine != nullptr ? mine->what : "traced answer",
                 mine != nullptr ? mine->delay_ns : m_core.reply_ns()};
        if (i == 0 && item.in_place_of_ack) {
            out.ack = false;
            out.instead = std::move(a.bytes);
            out.instead_what = a.what;
        } else {
            out.answers.push_back(std::move(a));
        }
    }
    m_replay_at += taken;
    return out;
}

}  // namespace sim
