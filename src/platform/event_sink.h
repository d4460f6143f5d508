#pragma once

// A stream of whole lines for another program to read while the run goes on: a file (created, or
// emptied when it is there), a FIFO (opened once a reader has it open), or a descriptor the
// program was started with ("fd:N"). Each line goes out in one write, as soon as it is given, so
// that a reader never sees half a line. A reader that goes away ends the stream quietly: the run
// goes on without it.

#include <string>
#include <string_view>

namespace platform {

// Opens the stream at `target` (a host path, relative to the working directory, or "fd:N"); a
// FIFO waits for its reader, or for a signal. False,
// with `why` one phrase saying why ("no such directory", "not an open descriptor"), when it cannot
// be opened. A stream already open is closed first.
[[nodiscard]] bool open_line_sink(std::string_view target, std::string& why);
[[nodiscard]] bool line_sink_open();
// Writes one line (a newline is added).
void write_sink_line(std::string_view line);
void close_line_sink();

}  // namespace platform
