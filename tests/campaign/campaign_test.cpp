// The fault campaign and the power-cut sweep. The campaign's table is generated: for each boot
// family, the steps a run without a fault shows the phone (under each of the family's settings),
// and for each step every fault the phone can place there, at its first, middle or last
// occurrence by turns. With --long (or TORV_CAMPAIGN_LONG=1) each family's part draws ten
// thousand seeds in all from the whole table instead: settings, step, occurrence, fault, the
// phone's error code and the line's noise.

#include "campaign/campaign.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace campaign {
namespace {

// Each family's table is run in this many parts, each its own test, so that they run side by
// side.
constexpr int kParts = 4;
constexpr int kFamilies = 6;
constexpr uint32_t kLongSeeds = 10'000;

bool plix(int family) {
    return family <= 2;
}

// The faults the phone can place at a step.
std::vector<Fault> faults_at(int family, const std::string& step) {
    if (boot_step(step)) {
        // The boot ROM answers in place of its prompt only where a prompt is due.
        const bool refusable =
            step == "knock" || step == "sync" || step == "switch" ||
            (step.starts_with("boot") &&
             !(plix(family) && step == "boot" + std::to_string(kPlixBootBlocks)));
        std::vector<Fault> f{Fault::Silent, Fault::PowerCut, Fault::Burst};
        if (refusable) {
            f.push_back(Fault::Refusal);
        }
        return f;
    }
    std::vector<Fault> f{Fault::Silent, Fault::NakStorm, Fault::NakOnce, Fault::PowerCut,
                         Fault::Burst};
    if (step != "compression_baud") {
        f.push_back(Fault::Error);  // its result is not looked at, nor the error block after it
    }
    Scenario probe{.family = family, .fault = Fault::OwnBlock, .step = step};
    if (expected_code(probe).has_value()) {
        f.push_back(Fault::OwnBlock);
    }
    if (step == "erase_area" || step == "erase_flash") {
        f.push_back(Fault::PowerCutIn);
    }
    return f;
}

// The occurrence of a step at its start, middle or end; for the mobile software's records the
// last "data" block is the programming date's, which is a step of its own.
struct Place {
    uint32_t occurrence;
    bool date_stamp;
};
std::vector<Place> places_of(const Step& step, const Settings& settings) {
    const bool dated = settings.sw_type != 4 && settings.sw_type != 5;
    uint32_t n = step.count;
    std::vector<Place> places;
    if (step.name == "data" && dated) {
        places.push_back({n, true});
        --n;
    }
    for (const uint32_t at : {1u, (n + 1) / 2, n}) {
        if (std::none_of(places.begin(), places.end(),
                         [&](const Place& p) { return p.occurrence == at; })) {
            places.push_back({at, false});
        }
    }
    return places;
}

struct Group {
    Settings settings;
    std::vector<Step> steps;
};

class Campaign : public CampaignTest, public testing::WithParamInterface<int> {
protected:
    int family() const { return GetParam() / kParts; }
    int part() const { return GetParam() % kParts; }

    // Every setting of the family with the steps its run without a fault showed.
    std::vector<Group> groups() {
        std::vector<Group> gs;
        for (const Settings& st : settings_for(family())) {
            gs.push_back({st, steps_of(family(), st)});
        }
        return gs;
    }

    void run_and_judge(const Scenario& s) {
        SCOPED_TRACE(s.text());
        judge(s, run_scenario(s));
    }
};

// The table: one row for each step and fault of the family, with the settings (among those whose
// run has the step) and the place in the step by turns; and a few runs on a noisy line.
std::vector<Scenario> table(int family, const std::vector<Group>& groups) {
    std::vector<std::string> names;
    for (const Group& g : groups) {
        for (const Step& st : g.steps) {
            if (std::find(names.begin(), names.end(), st.name) == names.end()) {
                names.push_back(st.name);
            }
        }
    }
    std::vector<Scenario> rows;
    uint32_t turn = 0;
    for (const std::string& name : names) {
        std::vector<std::pair<const Group*, const Step*>> with;
        for (const Group& g : groups) {
            for (const Step& st : g.steps) {
                if (st.name == name) {
                    with.emplace_back(&g, &st);
                }
            }
        }
        for (const Fault f : faults_at(family, name)) {
            const auto& [g, st] = with[turn % with.size()];
            const std::vector<Place> places = places_of(*st, g->settings);
            const Place& p = places[turn % places.size()];
            ++turn;
            rows.push_back({.family = family,
                            .settings = g->settings,
                            .fault = f,
                            .step = name,
                            .occurrence = p.occurrence,
                            .date_stamp = p.date_stamp,
                            .seed = turn * 7919u + static_cast<uint32_t>(family)});
        }
    }
    // The running phone's faults, each under settings where it changes the end (the
    // settings' order turned by the family).
    for (const Fault f : kRunningPhoneFaults) {
        for (std::size_t k = 0; k < groups.size(); ++k) {
            const Group& g = groups[(k + static_cast<std::size_t>(family)) % groups.size()];
            const Scenario s{.family = family, .settings = g.settings, .fault = f, .seed = ++turn};
            if (expected_code(s).value_or(0) != 0) {
                rows.push_back(s);
                break;
            }
        }
    }
    for (uint32_t i = 0; i < 4; ++i) {
        rows.push_back({.family = family,
                        .settings = groups[i % groups.size()].settings,
                        .fault = Fault::Noise,
                        .seed = 100 + i * 13 + static_cast<uint32_t>(family)});
    }
    return rows;
}

// A row drawn from the whole table by a seed.
Scenario drawn(int family, const std::vector<Group>& groups, uint32_t seed) {
    std::mt19937 rng(seed);
    const auto pick = [&](std::size_t n) {
        return static_cast<std::size_t>(std::uniform_int_distribution<std::size_t>(0, n - 1)(rng));
    };
    const Group& g = groups[pick(groups.size())];
    Scenario s{.family = family, .settings = g.settings, .seed = seed};
    if (pick(10) == 0) {
        s.fault = Fault::Noise;
        return s;
    }
    if (pick(10) == 0) {
        s.fault = kRunningPhoneFaults[pick(std::size(kRunningPhoneFaults))];
        return s;
    }
    const Step& st = g.steps[pick(g.steps.size())];
    const std::vector<Fault> faults = faults_at(family, st.name);
    s.fault = faults[pick(faults.size())];
    s.step = st.name;
    const bool dated = g.settings.sw_type != 4 && g.settings.sw_type != 5;
    s.occurrence = 1 + static_cast<uint32_t>(pick(st.count));
    s.date_stamp = st.name == "data" && dated && s.occurrence == st.count;
    return s;
}

TEST_P(Campaign, EveryRunEndsWithZeroOnlyWhenTheFlashHoldsTheImageElseWithItsStepsCode) {
    const std::vector<Group> gs = groups();
    // TORV_CAMPAIGN_SEED=N runs the one seed of the table or the soak, to see it again.
    const char* one = std::getenv("TORV_CAMPAIGN_SEED");
    const uint32_t only = one != nullptr ? static_cast<uint32_t>(std::stoul(one)) : 0;
    if (long_run()) {
        for (uint32_t seed = 1 + static_cast<uint32_t>(GetParam()); seed <= kLongSeeds;
             seed += kFamilies * kParts) {
            if (only == 0 || seed == only) {
                run_and_judge(drawn(family(), gs, seed));
            }
        }
        return;
    }
    const std::vector<Scenario> rows = table(family(), gs);
    for (std::size_t i = static_cast<std::size_t>(part()); i < rows.size(); i += kParts) {
        if (only == 0 || rows[i].seed == only) {
            run_and_judge(rows[i]);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(FamilyParts, Campaign, testing::Range(0, kFamilies* kParts),
                         [](const testing::TestParamInfo<int>& info) {
                             return "family" + std::to_string(info.param / kParts) + "_part" +
                                    std::to_string(info.param % kParts);
                         });

// The power-cut sweep: the phone loses power at twenty points from its boot to its statistics;
// each run ends with that step's code, and a second run on the same phone, switched on again
// with its flash as the cut left it, updates it and ends with 0, the flash read back.
// Each family's sweep runs in two halves, side by side.
class PowerCutSweep : public CampaignTest, public testing::WithParamInterface<int> {};

TEST_P(PowerCutSweep, EveryCutEndsWithItsStepsCodeAndASecondRunUpdatesThePhone) {
    const int family = GetParam() / 2;
    const std::size_t half = static_cast<std::size_t>(GetParam() % 2);
    const Settings st{
        .name = "NOCHECK, VERIFY = YES, TEST_SW", .phone_checks = false, .verify = "YES"};
    // Every block the phone takes in a run without a fault, in order, with its occurrence.
    (void)steps_of(family, st);
    std::vector<Scenario> points;
    std::vector<std::pair<std::string, uint32_t>> seen;
    for (const std::string& name : phone->record().names(sim::EventKind::Received)) {
        if (!boot_step(name) && name != "tsw" && name != "tsw_eot" && name != "flash_code" &&
            name != "flash_list" && name != "flash_size" && name != "test_area" &&
            name != "erase_area" && name != "alignment" && name != "data" && name != "eot") {
            continue;
        }
        auto it =
            std::find_if(seen.begin(), seen.end(), [&](const auto& p) { return p.first == name; });
        const uint32_t n = it == seen.end() ? (seen.emplace_back(name, 1), 1u) : ++it->second;
        points.push_back({.family = family,
                          .settings = st,
                          .fault = Fault::PowerCut,
                          .step = name,
                          .occurrence = n});
    }
    ASSERT_GE(points.size(), 19u);
    // Nineteen points spread from the first to the last block, and one in the middle of an erase.
    std::vector<Scenario> sweep;
    for (std::size_t i = 0; i < 19; ++i) {
        sweep.push_back(points[i * (points.size() - 1) / 18]);
    }
    sweep.push_back(
        {.family = family, .settings = st, .fault = Fault::PowerCutIn, .step = "erase_area"});
    const auto records = std::count_if(points.begin(), points.end(),
                                       [](const Scenario& p) { return p.step == "data"; });
    for (std::size_t i = half; i < sweep.size(); i += 2) {
        Scenario& s = sweep[i];
        s.date_stamp = s.step == "data" && s.occurrence == static_cast<uint32_t>(records);
        SCOPED_TRACE(s.text());
        const Outcome cut = run_scenario(s);
        judge(s, cut);
        EXPECT_NE(cut.code, std::optional<int>(0));
        EXPECT_TRUE(phone->powerless()) << "the cut came";
        const Outcome again = run_again(s);
        EXPECT_EQ(again.code, std::optional<int>(0)) << again.out << again.record;
        EXPECT_TRUE(again.flash_holds_image);
        EXPECT_NE(again.out.find("flash verified: "), std::string::npos) << again.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Families, PowerCutSweep, testing::Range(0, kFamilies * 2),
                         [](const testing::TestParamInfo<int>& info) {
                             return "family" + std::to_string(info.param / 2) + "_half" +
                                    std::to_string(info.param % 2);
                         });

}  // namespace
}  // namespace campaign
