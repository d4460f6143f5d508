# The fault campaign has a main of its own, for --long.
add_executable(campaign_tests ${CMAKE_CURRENT_SOURCE_DIR}/campaign/campaign.cpp
               ${CMAKE_CURRENT_SOURCE_DIR}/campaign/campaign_test.cpp
               ${CMAKE_CURRENT_SOURCE_DIR}/campaign/main.cpp)
target_link_libraries(campaign_tests PRIVATE torv_test_support torv_warnings)
gtest_discover_tests(campaign_tests DISCOVERY_TIMEOUT 60)
