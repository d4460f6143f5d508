#pragma once

// A phone brought as far as its update software by the scripted PC, for the tests of what comes
// after: a V4 phone behind the boot box (115200, even parity) unless the options say otherwise.

#include "scripted_pc.h"

namespace simtest {

inline std::unique_ptr<ScriptedPc> booted(const std::string& options) {
    auto pc = std::make_unique<ScriptedPc>("family=1," + options);
    const std::vector<Bytes> blocks{filler(230, 1), filler(192, 2), filler(164, 3), filler(242, 4)};
    EXPECT_TRUE(pc->plix_boot(28800, Parity::Even, blocks)) << pc->record();
    pc->open(115200, Parity::Even);
    pc->send({ACK});
    for (uint8_t i = 0; i < 2; ++i) {
        EXPECT_EQ(pc->send_block(record(0x200 + 64u * i, filler(64, 30 + i))), ACK);
    }
    EXPECT_EQ(pc->request(kEot), control(0x31)) << pc->record();
    return pc;
}

}  // namespace simtest
