#include "config/settings.h"

#include <string>
#include <vector>

#include "config/ini_parser.h"
#include "config/ini_scanner.h"
#include "platform/files.h"
#include "platform/pc.h"
#include "runtime/format.h"
#include "runtime/messages.h"
#include "runtime/report.h"

namespace torv {
namespace {

constexpr const char* kModule = "torvini\\inifunc";
constexpr const char* kFileName = "TORV.INI";

constexpr int kExitNotFound = 206;
constexpr int kExitSyntaxError = 205;
constexpr int kExitTokenOverflow = 1;

// No settings file is anywhere near this long; a longer one is no settings file.
constexpr std::size_t kMaxSettingsBytes = 1 << 20;

// The places TORV.INI is looked for, in order, as the paths they are opened by.
std::vector<std::string> search_paths(std::string_view program_path) {
    std::vector<std::string> paths;
    paths.push_back(std::string(".\\") + kFileName);
    if (const auto kdlini = platform::get_env("KDLINI")) {
        paths.push_back(*kdlini + "\\" + kFileName);
    }
    // Started through the search path, the program's name carries no directory; its own file
    // then tells where it was installed.
    std::string directory = platform::directory_of(program_path);
    if (directory.empty()) {
        directory = platform::directory_of(platform::own_path());
    }
    paths.push_back(directory + kFileName);
    return paths;
}

void print_not_found() {
    print_text("\n");
    ansi_print(ansi::kBrightYellow);
    print_text("Achtung !!! attention !!!\n");
    ansi_print(ansi::kReset);
    print_text("\"TORV.INI\" nicht gefunden. Bitte Install-Programm \"VUDIVERA.EXE\" aufrufen. \n");
    print_text("Could not find \"TORV.INI\". Please run installer \"VUDIVERA.EXE\".\n");
    ansi_print(ansi::kBrightYellow);
    print_text("Achtung !!! attention !!!\n");
    ansi_print(ansi::kReset);
}

// The whole file; false when reading failed or the file is longer than a settings file can be.
bool read_all(platform::File& file, std::string& contents) {
    char buffer[4096];
    for (;;) {
        const int64_t n = file.read(buffer, sizeof buffer);
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        contents.append(buffer, static_cast<std::size_t>(n));
        if (contents.size() > kMaxSettingsBytes) {
            eprint("torv: %s: longer than %u bytes, which no settings file is\n",
                   HostText{platform::shown_path(file.path())},
                   static_cast<unsigned>(kMaxSettingsBytes));
            return false;
        }
    }
}

}  // namespace

void read_settings(Settings& settings, std::string_view program_path) {
    settings = Settings{};
    for (const std::string& path : search_paths(program_path)) {
        platform::File file = platform::File::open_read(path);
        if (!file.is_open()) {
            note_open_failure(file);  // unreadable, a directory, no regular file: passed over
            continue;
        }
        show<Msg::ini_file_name>(HostText{path});
        std::string contents;
        const bool complete = read_all(file, contents);
        file.close();
        if (!complete) {
            // A file that cannot be read to its end is not taken for a shorter one.
            report_exit<Msg::ini_file_errors>(kModule, kOperatorError, kExitSyntaxError);
        }
        read_settings_text(settings, contents);
        return;
    }
    print_not_found();
    report_exit(kModule, kOperatorError, kExitNotFound, nullptr);
}

void read_settings_text(Settings& settings, std::string_view text) {
    switch (ini::parse_settings(ini::text_mode(text), settings)) {
        case ini::ParseResult::Accepted:
            return;
        case ini::ParseResult::SyntaxError:
            report_exit<Msg::ini_file_errors>(kModule, kOperatorError, kExitSyntaxError);
        case ini::ParseResult::Overflow:
            // The scanner gives up at once; nothing is open yet that the reporter would close.
            platform::exit_process(kExitTokenOverflow);
    }
}

void print_settings_syntax() {
    static constexpr const char* kLines[] = {
        "\n",
        "\n",
        "Actual ( 05.08.1998 ) INI-File-Syntax \n",
        "\n",
        "First Parameter on choices is default-value !\n",
        "\n",
        "TEST_SW     = \"NAME.BIN\"  // for test-purposes : other Update-SW\n",
        "BAUDRATE    = Value // for manual baudrate-adaption (internal, dont use)\n",
        "DOUBLERATE  = [NO|YES] // for manual doubling baudrate (internal, dont use)\n",
        "COM         = [1|2|3|4] // selection of comport\n",
        "BOT_FILES x = \"NAME.BOT\"  // for test-purposes : other BootStrapLoader\n",
        "                            // doesnt work in the moment    \n",
        "FASTBOOT    = [NO|YES] // Serial-Special-Card-Selection\n",
        "EXT_ERROR_INFO  = [NO|YES] // Extended Error Output for coders\n",
        "SWITCH_ON   = [YES|NO] // switching on after TORV ( internal, dont use )\n",
        "LANGUAGE    = [DEUTSCH|ENGLISH] // Output-Language \n",
        "IGNITION    = [AUTOMATIC|MANUAL] // switching on of mobile for TORV ( internal)\n",
        "COM_IRQ     = x                  // not yet supported, dont use !\n",
        "COM_ADRESS  = x                  // not yet supported, dont use !\n",
        "ASIC_TYP    = [LINDHAVEN|MOSBRUCK|LINDHAVEN]    // ASIC-Type \n",
        "WE_TYP      = [WE_HIGH | WE_LOW | WE_UNUSED | WE_EPLIX | WE_EPLIXHIGH | WE_EPLIXLOW ] // "
        "Write-Enable \n",
        "IGNORE_WIN  = [NO|YES] // FastBoot = 200kBaud even under WIN !\n",
        "CHECK_FILE  = [YES|NO] // Do Checksum-Test on XBI-File \n",
        "SIMULATE_FLASH x WITH_FLASH y // Unknown Flash x uses Algorithms of known Flash y \n",
        "TRACEMODUS  = [DISABLED|TO_FILE|SERIAL]  // Destination for Trace-Output (internal, dont "
        "use)\n",
        "TRACELEVEL  = [1...255] // internal, don't use\n",
        "TRACEGROUP  = [1...64]  // internal, don't use\n",
        "TRACERATE   = Value     // for manual baudrate-adaption of traceport (internal, dont "
        "use)\n",
        "TRACEPORT   = [2|1|3|4] // selection of trace comport (internal, dont use) \n",
        "EMVTEST     = [NO|YES]  // special feature for CE-certification of torv-adapters,  "
        "(internal, dont use) \n",
        "CHECKBOOTBOX = [YES|NO]  // select NO if using comwatch etc. ,  (internal, dont use) \n",
        "IGNORE_NT    = [NO|YES]  // select YES if you want to try it under NT \n",
        "VERIFY       = [AUTO|YES|NO] // read the flash back after the update: AUTO when the "
        "line was in doubt\n",
    };
    for (const char* line : kLines) {
        print_text(line);
    }
}

}  // namespace torv
