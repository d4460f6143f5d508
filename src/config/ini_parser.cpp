#include "config/ini_parser.h"

#include <cstdint>
#include <initializer_list>
#include <utility>

#include "config/ini_scanner.h"
#include "runtime/format.h"

namespace torv::ini {
namespace {

// A port number is taken when it is 0..4 seen as unsigned 32 bits; anything else gives the
// field's default.
int16_t port_or(int32_t number, int16_t fallback) {
    return static_cast<uint32_t>(number) <= 4 ? static_cast<int16_t>(number) : fallback;
}

int16_t low_16_bits(int32_t number) {
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(number) & 0xFFFF));
}

using Choice = std::pair<TokenKind, int16_t>;

class Parser {
public:
    Parser(std::string_view text, Settings& settings) : m_scanner(text), m_settings(settings) {}

    ParseResult run() {
        if (!advance()) {
            return m_result;
        }
        while (m_token.kind != TokenKind::End) {
            if (!statement()) {
                return m_result;
            }
        }
        return ParseResult::Accepted;
    }

private:
    bool statement() {
        Settings& s = m_settings;
        const TokenKind keyword = m_token.kind;
        switch (keyword) {
            case TokenKind::TestSw: {
                std::string name;
                if (!advance() || !equals() || !string(name)) {
                    return false;
                }
                s.test_sw_name = std::move(name);
                s.test_sw_given = 1;
                return true;
            }
            case TokenKind::Baudrate:
                return assignment_number(s.baudrate);
            case TokenKind::DoubleRate:
                return assignment_yes_no(s.double_rate);
            case TokenKind::Com: {
                int32_t n = 0;
                if (!advance() || !equals() || !number(n)) {
                    return false;
                }
                s.com_port = port_or(n, 1);
                return true;
            }
            case TokenKind::BotFiles: {
                if (!advance()) {
                    return false;
                }
                // The table has ten entries, counted from 1; any other index is refused.
                const bool in_range =
                    is_number() && m_token.number >= 1 && m_token.number <= kBotFileCount;
                if (!in_range) {
                    return syntax_error();
                }
                const int32_t index = m_token.number;
                std::string name;
                if (!advance() || !equals() || !string(name)) {
                    return false;
                }
                BotFile& entry = s.bot_files[static_cast<std::size_t>(index - 1)];
                entry.name = std::move(name);
                entry.given = 1;
                return true;
            }
            case TokenKind::FastBoot:
                return assignment_yes_no(s.fast_boot);
            case TokenKind::ExtErrorInfo:
                return assignment_yes_no(s.ext_error_info);
            case TokenKind::SwitchOn:
                return assignment_yes_no(s.switch_on);
            case TokenKind::Language:
                return assignment_choice(s.language,
                                         {{TokenKind::Deutsch, 0}, {TokenKind::English, 1}});
            case TokenKind::Ignition:
                return assignment_choice(s.ignition,
                                         {{TokenKind::Automatic, 0}, {TokenKind::Manual, 1}});
            case TokenKind::ComIrq:
                return assignment_low_16(s.com_irq);
            case TokenKind::ComAdress:
                return assignment_low_16(s.com_adress);
            case TokenKind::AsicTyp:
                return assignment_choice(s.asic_typ, {{TokenKind::Lindhaven, kAsicLindhaven},
                                                      {TokenKind::Mosbruck, kAsicMosbruck}});
            case TokenKind::WeTyp:
                return assignment_choice(s.we_typ, {{TokenKind::WeHigh, kWeHigh},
                                                    {TokenKind::WeLow, kWeLow},
                                                    {TokenKind::WeUnused, kWeUnused},
                                                    {TokenKind::WeEplix, kWeEplix},
                                                    {TokenKind::WeEplixLow, kWeEplixLow},
                                                    {TokenKind::WeEplixHigh, kWeEplixHigh},
                                                    {TokenKind::WeEplixOldLow, kWeEplixOldLow},
                                                    {TokenKind::WeEplixOldHigh, kWeEplixOldHigh}});
            case TokenKind::IgnoreWin:
                return assignment_yes_no(s.ignore_win);
            case TokenKind::CheckFile:
                return assignment_yes_no(s.check_file);
            case TokenKind::SimulateFlash: {
                // SIMULATE_FLASH x WITH_FLASH y: no equals sign.
                int32_t unknown = 0;
                int32_t known = 0;
                if (!advance() || !number(unknown) || !expect(TokenKind::WithFlash) ||
                    !number(known)) {
                    return false;
                }
                s.simulate_flash = low_16_bits(unknown);
                s.with_flash = low_16_bits(known);
                s.simulate_given = 1;
                return true;
            }
            case TokenKind::TraceModus:
                return assignment_choice(s.trace_mode, {{TokenKind::Disabled, kTraceDisabled},
                                                        {TokenKind::ToFile, kTraceToFile},
                                                        {TokenKind::Serial, kTraceSerial}});
            case TokenKind::TraceLevel:
                return assignment_low_16(s.trace_level);
            case TokenKind::TraceGroup:
                return assignment_low_16(s.trace_group);
            case TokenKind::TraceRate:
                return assignment_number(s.trace_rate);
            case TokenKind::TracePort: {
                int32_t n = 0;
                if (!advance() || !equals() || !number(n)) {
                    return false;
                }
                s.trace_port = port_or(n, 2);
                return true;
            }
            case TokenKind::EmvTest:
                return assignment_yes_no(s.emv_test);
            case TokenKind::CheckBootBox:
                return assignment_yes_no(s.check_boot_box);
            case TokenKind::IgnoreNt:
                return assignment_yes_no(s.ignore_nt);
            case TokenKind::Verify:
                return assignment_choice(s.verify, {{TokenKind::Auto, kVerifyAuto},
                                                    {TokenKind::Yes, kVerifyYes},
                                                    {TokenKind::No, kVerifyNo}});
            default:
                return syntax_error();
        }
    }

    // keyword = number
    bool assignment_number(int32_t& field) {
        int32_t n = 0;
        if (!advance() || !equals() || !number(n)) {
            return false;
        }
        field = n;
        return true;
    }

    // keyword = number, stored as its low 16 bits
    bool assignment_low_16(int16_t& field) {
        int32_t n = 0;
        if (!advance() || !equals() || !number(n)) {
            return false;
        }
        field = low_16_bits(n);
        return true;
    }

    // keyword = one of the value keywords
    bool assignment_choice(int16_t& field, std::initializer_list<Choice> choices) {
        if (!advance() || !equals()) {
            return false;
        }
        for (const auto& [kind, value] : choices) {
            if (m_token.kind == kind) {
                field = value;
                return advance();
            }
        }
        return syntax_error();
    }

    bool assignment_yes_no(int16_t& field) {
        return assignment_choice(field, {{TokenKind::Yes, 1}, {TokenKind::No, 0}});
    }

    bool equals() { return expect(TokenKind::Equals); }

    bool expect(TokenKind kind) {
        if (m_token.kind != kind) {
            return syntax_error();
        }
        return advance();
    }

    [[nodiscard]] bool is_number() const {
        return m_token.kind == TokenKind::Decimal || m_token.kind == TokenKind::BasedNumber;
    }

    bool number(int32_t& value) {
        if (!is_number()) {
            return syntax_error();
        }
        value = m_token.number;
        return advance();
    }

    bool string(std::string& value) {
        if (m_token.kind != TokenKind::String) {
            return syntax_error();
        }
        value = std::move(m_token.text);
        return advance();
    }

    // The next token; false when the scanner overflowed.
    bool advance() {
        if (!m_scanner.next(m_token)) {
            m_result = ParseResult::Overflow;
            return false;
        }
        return true;
    }

    bool syntax_error() {
        eprint("Zeile %d: %s\n", m_token.line, "Syntax error");
        m_result = ParseResult::SyntaxError;
        return false;
    }

    Scanner m_scanner;
    Settings& m_settings;
    Token m_token;
    ParseResult m_result = ParseResult::Accepted;
};

}  // namespace

ParseResult parse_settings(std::string_view text, Settings& settings) {
    return Parser(text, settings).run();
}

}  // namespace torv::ini
