// The campaign's own main: `--long` (or TORV_CAMPAIGN_LONG=1 in the environment) makes it the
// soak of ten thousand seeds; everything else goes to GoogleTest.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "campaign/campaign.h"

int main(int argc, char** argv) {
    const char* env = std::getenv("TORV_CAMPAIGN_LONG");
    campaign::set_long_run(env != nullptr && std::strcmp(env, "1") == 0);
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--long") == 0) {
            campaign::set_long_run(true);
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
