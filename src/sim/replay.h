#pragma once

// A recorded update dialogue, read from a trace file of the PC's tool, for a phone that answers
// as the traced phone did. The trace file holds records back to back: id (LE16), payload length
// (LE16), payload. Of them the phone reads:
//   541  a control block the PC sent: its count byte, MI and data;
//   515  the head of an answer block the PC received: data count and MI (LE16 each; written at
//        trace level 2 and above);
//   516  the data bytes of that answer block;
//   517  the answer block failed its check (the PC refused it, the phone sent it again);
//   523  the phone began a block in place of the acknowledgement;
//   526  a block the PC sent, any block, by its first four bytes (written at trace level 3);
//   522  the PC's block was refused (NAK);
//   535  the PC's block was not acknowledged within its time.
// Every other record is passed over.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim {

struct ReplayItem {
    enum class Kind : uint8_t { Sent, Answer, Block } kind = Kind::Sent;
    // Sent: the count byte, MI and data of the PC's control block.
    std::vector<uint8_t> sent;
    uint32_t unanswered = 0;  // Sent: times the PC waited in vain for its acknowledgement
    uint32_t refused = 0;     // Sent: times it was refused
    // Block: the first four bytes of a block the PC sent (each try of it).
    std::array<uint8_t, 4> head{};
    // Answer: the MI (unknown in a trace without record 515) and the data bytes.
    std::optional<uint8_t> mi;
    std::vector<uint8_t> data;
    bool in_place_of_ack = false;
};

struct ReplayDialogue {
    std::string path;
    std::vector<ReplayItem> items;
    bool blocks = false;  // the trace names every block the PC sent (record 526)
};

// Whether a Block item is a try of the control block of this Sent item.
[[nodiscard]] bool is_try_of(const ReplayItem& block, const ReplayItem& sent);

// Reads a trace file; null with `error` set when it cannot be read or holds no control block.
std::shared_ptr<const ReplayDialogue> read_replay(const std::string& path, std::string& error);

}  // namespace sim
