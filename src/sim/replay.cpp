#include "sim/replay.h"

#include <algorithm>

#include "platform/files.h"

namespace sim {
namespace {

// A trace of a long update at the highest level stays far below this.
constexpr uint64_t kMaxTraceBytes = 256ull * 1024 * 1024;

constexpr uint16_t kAnswerHead = 515;
constexpr uint16_t kAnswerData = 516;
constexpr uint16_t kAnswerCheckBad = 517;
constexpr uint16_t kNakReceived = 522;
constexpr uint16_t kPhoneBlockStart = 523;
constexpr uint16_t kBlockSent = 526;
constexpr uint16_t kAckTimeout = 535;
constexpr uint16_t kControlBlockSent = 541;

uint16_t le16(const std::vector<uint8_t>& s, std::size_t at) {
    return static_cast<uint16_t>(s[at] | (s[at + 1] << 8));
}

}  // namespace

bool is_try_of(const ReplayItem& block, const ReplayItem& sent) {
    return block.kind == ReplayItem::Kind::Block && sent.kind == ReplayItem::Kind::Sent &&
           !sent.sent.empty() && block.head[0] == 0xFF && block.head[1] == 0xFF &&
           block.head[2] == 0xFF && block.head[3] == sent.sent[0];
}

std::shared_ptr<const ReplayDialogue> read_replay(const std::string& path, std::string& error) {
    const platform::WholeFile file = platform::read_regular_file(path, kMaxTraceBytes);
    if (file.error != 0) {
        error = "sim: cannot read trace file '" + path + "' (" +
                platform::describe_file_error(file.error) + ")";
        return nullptr;
    }
    const std::vector<uint8_t>& bytes = file.bytes;
    auto dialogue = std::make_shared<ReplayDialogue>();
    dialogue->path = path;
    std::vector<ReplayItem>& items = dialogue->items;
    std::optional<uint8_t> head_mi;  // of the answer whose data comes next
    // The PC's last control block, while nothing but its own tries has come since.
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::size_t open = kNone;
    bool block_started = false;  // the phone began a block in place of the ACK
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (bytes.size() - at < 4) {
            error =
                "sim: trace file '" + path + "' ends inside a record at byte " + std::to_string(at);
            return nullptr;
        }
        const uint16_t id = le16(bytes, at);
        const std::size_t length = le16(bytes, at + 2);
        if (bytes.size() - at - 4 < length) {
            error =
                "sim: trace file '" + path + "' ends inside a record at byte " + std::to_string(at);
            return nullptr;
        }
        const std::vector<uint8_t> payload(
            bytes.begin() + static_cast<std::ptrdiff_t>(at + 4),
            bytes.begin() + static_cast<std::ptrdiff_t>(at + 4 + length));
        at += 4 + length;
        ReplayItem* open_sent = open != kNone ? &items[open] : nullptr;
        // Whether the last thing the PC did was to send a block.
        const bool after_block = !items.empty() && items.back().kind != ReplayItem::Kind::Answer;
        switch (id) {
            case kControlBlockSent:
                if (length >= 2) {
                    ReplayItem item;
                    item.kind = ReplayItem::Kind::Sent;
                    item.sent = payload;
                    items.push_back(std::move(item));
                    open = items.size() - 1;
                }
                head_mi.reset();
                block_started = false;
                break;
            case kAnswerHead:
                if (length >= 4) {
                    head_mi = static_cast<uint8_t>(le16(payload, 2));
                }
                break;
            case kAnswerData: {
                ReplayItem item;
                item.kind = ReplayItem::Kind::Answer;
                item.mi = head_mi;
                item.data = payload;
                item.in_place_of_ack = block_started;
                items.push_back(std::move(item));
                open = kNone;
                head_mi.reset();
                block_started = false;
                break;
            }
            case kAnswerCheckBad:
                // The PC refused the garbled copy; the phone's next copy follows.
                if (!items.empty() && items.back().kind == ReplayItem::Kind::Answer) {
                    block_started = items.back().in_place_of_ack;
                    items.pop_back();
                }
                break;
            case kPhoneBlockStart:
                block_started = after_block;
                break;
            case kBlockSent:
                if (length == 4) {
                    ReplayItem item;
                    item.kind = ReplayItem::Kind::Block;
                    std::copy(payload.begin(), payload.end(), item.head.begin());
                    if (open != kNone && !is_try_of(item, items[open])) {
                        open = kNone;
                    }
                    items.push_back(item);
                    dialogue->blocks = true;
                }
                break;
            case kNakReceived:
                if (open_sent != nullptr) {
                    ++open_sent->refused;
                }
                break;
            case kAckTimeout:
                if (open_sent != nullptr) {
                    ++open_sent->unanswered;
                }
                break;
            default:
                break;
        }
    }
    bool any_sent = false;
    for (const ReplayItem& item : items) {
        any_sent = any_sent || item.kind == ReplayItem::Kind::Sent;
    }
    if (!any_sent) {
        error = "sim: trace file '" + path + "' holds no control block of the PC (record 541)";
        return nullptr;
    }
    return dialogue;
}

}  // namespace sim
