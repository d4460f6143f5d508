# The simulated phone's tests link the phone's own library, not the tool's.
file(GLOB sim_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/sim/*_test.cpp)
add_executable(sim_tests ${sim_test_sources})
target_link_libraries(sim_tests PRIVATE torv_sim GTest::gtest GTest::gmock GTest::gtest_main
                      torv_warnings)
target_include_directories(sim_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(sim_tests PRIVATE SIM_README="${PROJECT_SOURCE_DIR}/src/sim/README.md")
gtest_discover_tests(sim_tests DISCOVERY_TIMEOUT 60)
# The phone's sessions again with the scripted PC's clock jumping from one moment the phone names
# to the next: the phone must name every moment at which it acts by itself.
gtest_discover_tests(sim_tests DISCOVERY_TIMEOUT 60 TEST_PREFIX "jumping_clock."
                     TEST_FILTER "-Scenario*:Phonesim*"
                     PROPERTIES ENVIRONMENT "SIMTEST_CLOCK=jump")
# phonesim's pty port, its RFC 2217 server and the program itself, when the tools are built.
if(TARGET phonesim_pty)
    target_link_libraries(sim_tests PRIVATE phonesim_pty phonesim_rfc2217)
    target_compile_definitions(sim_tests PRIVATE TORV_HAVE_PHONESIM=1
                               PHONESIM_PATH="$<TARGET_FILE:phonesim>")
    add_dependencies(sim_tests phonesim)
endif()
