#include "service/phone_checks.h"

#include <array>
#include <cstring>

namespace torv {
namespace {

// The project names whose software runs in a phone of another name: {name the phone reports,
// name in the update file}. Variants that share their hardware stand in both orders; a variant
// that only the later software supports stands in one order, so that the older phone takes the
// newer software but not the other way round.
struct ProjectPair {
    const char* phone;
    const char* file;
};
constexpr std::array<ProjectPair, 21> kEquivalentProjects{{
    {"ORCA", "ORCA_B"},        {"ORCA_B", "ORCA"},      {"KESTREL", "KESTREL_LT"},
    {"KESTREL_LT", "KESTREL"}, {"FINCH", "FINCH_2"},    {"HERON", "HERON_X"},
    {"LYNX", "LYNX_PRO"},      {"LYNX_PRO", "LYNX"},    {"OTTER", "OTTER_D"},
    {"MARTEN", "MARTEN_S"},    {"MARTEN_S", "MARTEN"},  {"IBIS", "IBIS_C"},
    {"WREN", "WREN_DUO"},      {"WREN_DUO", "WREN"},    {"PUFFIN", "PUFFIN_K"},
    {"CONDOR", "CONDOR_2"},    {"TAPIR", "TAPIR_ASIA"}, {"TAPIR_ASIA", "TAPIR"},
    {"EGRET", "EGRET_V"},      {"VOLE", "VOLE_XT"},     {"GECKO", "GECKO_N"},
}};

// The two-digit year of a date text as a full year: below 90 is this century.
int full_year(const char* date) {
    const int yy = (date[6] - '0') * 10 + (date[7] - '0');
    return yy < 90 ? 2000 + yy : 1900 + yy;
}

}  // namespace

int sw_date_older(const char* date_a, const char* date_b) {
    const int year_a = full_year(date_a);
    const int year_b = full_year(date_b);
    if (year_a != year_b) {
        return year_a < year_b ? 1 : 0;
    }
    if (const int month = std::strncmp(date_a + 3, date_b + 3, 2); month != 0) {
        return month < 0 ? 1 : 0;
    }
    return std::strncmp(date_a, date_b, 2) < 0 ? 1 : 0;
}

int project_names_equivalent(const char* phone_name, const char* file_name) {
    if (std::strcmp(phone_name, file_name) == 0) {
        return 1;
    }
    for (const ProjectPair& row : kEquivalentProjects) {
        if (std::strcmp(row.phone, phone_name) == 0 && std::strcmp(row.file, file_name) == 0) {
            return 1;
        }
    }
    return 0;
}

}  // namespace torv
