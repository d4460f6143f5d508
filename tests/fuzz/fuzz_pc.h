#pragma once

// The virtual PC the fuzz targets run on: a simulated host that holds each input as a file in
// memory, in a working directory of the target's own, for the readers to open as they open any
// file.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/host/sim_host.h"

namespace torv::fuzz {

platform::SimHost& fuzz_host();
// Puts `size` bytes as the file `name` in the target's directory.
void write_input(const std::string& name, const uint8_t* data, std::size_t size);

}  // namespace torv::fuzz
