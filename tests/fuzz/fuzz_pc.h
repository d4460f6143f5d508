#pragma once

// The virtual PC the fuzz targets run on: a simulated host whose working directory is a
// directory of the target's own, where each input is written as a file for the readers to open.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/host/sim_host.h"

namespace torv::fuzz {

platform::SimHost& fuzz_host();
// Writes `size` bytes to `name` in the target's directory.
void write_input(const std::string& name, const uint8_t* data, std::size_t size);

}  // namespace torv::fuzz
