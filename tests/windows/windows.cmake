# The unit tests of the modules that Windows builds, run under Wine (the toolchain's emulator).
# Left out: the files whose fixtures are POSIX through and through (FIFOs, fork and wait); the
# Linux build runs them.
set(TORV_POSIX_ONLY_TESTS
    config/settings_test.cpp
    sim/scenario_test.cpp
    files/memory_test.cpp
    files/boot_file_test.cpp
    e2e/run_xbi_test.cpp
    trace/run_trace_test.cpp)
# And the cases that make symbolic links (which Wine does not) or remove a file the test still
# has open (which Windows refuses).
string(JOIN ":" TORV_POSIX_ONLY_CASES
    TraceFileTest.ASymbolicLinkCountsAsTakenAndIsNeverFollowed
    ReadUpdateSoftwareTest.FileErrorsEndTheProgram
    ProtocolTest.TheTraceShowsTheExchangeAndTheLinkCountersAtTheEnd)
foreach(dir runtime driver config link trace files boot update service data sim e2e)
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*_test.cpp)
    foreach(skip ${TORV_POSIX_ONLY_TESTS})
        list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${skip})
    endforeach()
    if(NOT sources)
        continue()
    endif()
    add_executable(${dir}_tests ${sources})
    if(dir STREQUAL "sim")
        # The simulated phone's tests link the phone's own library, not the tool's.
        target_link_libraries(sim_tests PRIVATE torv_sim GTest::gtest GTest::gmock
                              GTest::gtest_main torv_warnings)
        target_include_directories(sim_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    else()
        target_link_libraries(${dir}_tests PRIVATE torv_test_support GTest::gtest_main
                              torv_warnings)
    endif()
    target_compile_options(${dir}_tests PRIVATE -include ${CMAKE_CURRENT_SOURCE_DIR}/windows/posix_shims.h)
    gtest_discover_tests(${dir}_tests DISCOVERY_TIMEOUT 120 TEST_FILTER "-${TORV_POSIX_ONLY_CASES}"
                         PROPERTIES LABELS windows)
endforeach()
target_compile_definitions(runtime_tests PRIVATE TORV_README_PATH="${PROJECT_SOURCE_DIR}/README.md")
