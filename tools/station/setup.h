#pragma once

// What the station prepares before its runs start: the name of each port's working folder, the
// TORV.INI each run reads, the folders themselves, and where torv is.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace station {

// The name of a port's folder: a device path without "/dev/" (/dev/pts/3: "pts-3"), any other
// port as given (rfc2217://ts1:2001: "rfc2217-ts1-2001"), with every run of characters that do
// not belong in a file name as one "-". Names given twice get "-2", "-3", ... in the order given.
std::vector<std::string> folder_names(const std::vector<std::string>& ports);

// Whether a port names a simulated phone, which many runs can have at once.
bool is_simulated(std::string_view port);

// The TORV.INI torv would read from the current directory: there (the name in any case), in the
// directory KDLINI names, then beside torv. Nothing when there is none.
std::optional<std::string> find_settings(const std::string& torv_program);

// A settings file's text; nothing, with `why`, when it is no regular file, cannot be read or is
// longer than any settings file.
std::optional<std::string> read_settings(const std::string& path, std::string& why);

// The settings a run reads: `text` (a TORV.INI) as torv reads it, up to a Ctrl-Z, with the phone
// on COM1. A later COM statement wins over an earlier one, so one more at the end decides.
std::string settings_for_com1(std::string_view text);

// Makes a new folder `base`, or `base.2`, `base.3` ... when that is there; its path, or nothing
// with `why` set.
std::optional<std::string> make_new_folder(const std::string& base, std::string& why);

// The folder of a station started at this moment: "station-YYYYMMDD-HHMMSS" in the current
// directory.
std::string default_folder();

// torv: `given` when set, else the torv beside this program, else the one on the search path.
// Nothing when none of these is an executable file.
std::optional<std::string> find_torv(const std::optional<std::string>& given);

}  // namespace station
