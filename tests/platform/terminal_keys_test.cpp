// The keys of a terminal from its bytes: escape sequences are one key each, a lone Esc is Esc.

#include "platform/host/terminal_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::kExtendedKey;
using platform::TerminalKeys;

constexpr uint64_t kMs = 1'000'000;
constexpr int kEsc = 27;

// Bytes sent at a time, in ms.
struct Burst {
    uint64_t at_ms;
    std::string bytes;
};

// The keys read at `read_ms` after the bursts were fed.
std::vector<int> keys_of(const std::vector<Burst>& bursts, uint64_t read_ms) {
    TerminalKeys keys;
    std::vector<int> got;
    for (const Burst& b : bursts) {
        for (const char c : b.bytes) {
            keys.feed(static_cast<uint8_t>(c), b.at_ms * kMs);
        }
        // A reader looks for keys right after each burst, as the program polls.
        while (const auto key = keys.next(b.at_ms * kMs)) {
            got.push_back(*key);
        }
    }
    while (const auto key = keys.next(read_ms * kMs)) {
        got.push_back(*key);
    }
    return got;
}

TEST(TerminalKeys, SequencesAreOneKeyAndALoneEscIsEsc) {
    struct Case {
        const char* what;
        std::vector<Burst> bursts;
        uint64_t read_ms;
        std::vector<int> keys;
    };
    const Case cases[] = {
        {"a character", {{0, "y"}}, 0, {'y'}},
        {"the up arrow", {{0, "\x1B[A"}}, 0, {kExtendedKey + 0x48}},
        {"the left arrow in application mode", {{0, "\x1BOD"}}, 0, {kExtendedKey + 0x4B}},
        {"F1", {{0, "\x1BOP"}}, 0, {kExtendedKey + 0x3B}},
        {"F5", {{0, "\x1B[15~"}}, 0, {kExtendedKey + 0x3F}},
        {"ctrl and right arrow, unnamed", {{0, "\x1B[1;5C"}}, 0, {kExtendedKey + 0x4D}},
        {"a sequence the keyboard has no name for", {{0, "\x1B[99~"}}, 0, {kExtendedKey}},
        {"two arrows at once",
         {{0, "\x1B[A\x1B[B"}},
         0,
         {kExtendedKey + 0x48, kExtendedKey + 0x50}},
        {"Esc alone, once nothing follows", {{0, "\x1B"}}, 50, {kEsc}},
        {"Esc alone, not before", {{0, "\x1B"}}, 49, {}},
        {"Esc, then a key", {{0, "\x1B"}, {10, "n"}}, 10, {kEsc, 'n'}},
        {"Esc, then an arrow", {{0, "\x1B\x1B[A"}}, 0, {kEsc, kExtendedKey + 0x48}},
        {"a sequence cut short is still one key", {{0, "\x1B["}}, 60, {kExtendedKey}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(keys_of(c.bursts, c.read_ms), c.keys) << c.what;
    }
}

TEST(TerminalKeys, TheEndOfInputCompletesAnEsc) {
    TerminalKeys keys;
    keys.feed(0x1B, 0);
    EXPECT_FALSE(keys.ready(0));
    keys.end_of_input();
    EXPECT_EQ(keys.next(0), kEsc);
}

}  // namespace
