# The unit tests of the modules that Windows builds, run under Wine (the toolchain's emulator).
# Left out: the event stream's whole runs, whose cases check each stream against its schema with
# Debian's python3-jsonschema, a Linux program their fixture starts with posix_spawn and waits
# for with waitpid (no Windows program starts it); the Linux build runs them.
set(TORV_POSIX_ONLY_TESTS
    e2e/events_run_test.cpp)
# And the cases that make symbolic links (which Wine does not), remove a file the test still
# has open (which Windows refuses), or name a file by an absolute path that looks like an option
# ("/tmp/..."; a Windows absolute path begins with its drive).
string(JOIN ":" TORV_POSIX_ONLY_CASES
    TraceFileTest.ASymbolicLinkCountsAsTakenAndIsNeverFollowed
    ReadUpdateSoftwareTest.FileErrorsEndTheProgram
    ProtocolTest.TheTraceShowsTheExchangeAndTheLinkCountersAtTheEnd
    RunXbiTest.AnAbsolutePathIsTheFileAndOptionsKeepTheirMeaning)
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
# Of the platform's tests, the network port's connection (its Windows side is a host of its own)
# and the local lines' gathering of bytes (whose queue is longer on Windows).
add_executable(platform_tests platform/socket_connection_test.cpp platform/line_pacer_test.cpp)
target_link_libraries(platform_tests PRIVATE torv_test_support GTest::gtest_main torv_warnings)
gtest_discover_tests(platform_tests DISCOVERY_TIMEOUT 120 PROPERTIES LABELS windows)
target_compile_definitions(runtime_tests PRIVATE TORV_README_PATH="${PROJECT_SOURCE_DIR}/README.md")
target_compile_definitions(runtime_tests PRIVATE TORV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
target_compile_definitions(sim_tests PRIVATE SIM_README="${PROJECT_SOURCE_DIR}/src/sim/README.md")
# trcdump as a user runs it, through the command interpreter (the tests run on the drive that
# holds the build, so that the build's path names the program).
target_compile_definitions(trace_tests PRIVATE TRCDUMP_PATH="$<TARGET_FILE:trcdump>")
add_dependencies(trace_tests trcdump)

# The programs under Wine, as a technician runs them. The real-time runs need phonesim, which is
# built for Linux (the default preset): it serves the phone on a pty or over RFC 2217.
set(TORV_WINE ${PROJECT_SOURCE_DIR}/scripts/wine.sh)
set(TORV_LINUX_PHONESIM ${PROJECT_SOURCE_DIR}/build/default/tools/phonesim/phonesim CACHE FILEPATH
    "phonesim built for Linux: the phone of the Windows program's real-time tests")
set(TORV_WINDOWS_RUN ${CMAKE_CURRENT_SOURCE_DIR}/windows/run_windows.sh)
set(TORV_DEMO_HEADER ${PROJECT_SOURCE_DIR}/scripts/demo/demo-header.txt)
set(TORV_WINDOWS_TOOLS $<TARGET_FILE:torv> $<TARGET_FILE:xbitool> ${TORV_DEMO_HEADER})

file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/cli/TORV.INI "COM = 1\r\nLANGUAGE = ENGLISH\r\nSWITCH_ON = NO\r\n")
add_test(NAME windows_banner
         COMMAND ${CMAKE_COMMAND} -E env --unset=KDLINI NO_COLOR=1 TERM=dumb TORV_COM1=none
                 ${TORV_WINE} $<TARGET_FILE:torv>
         WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/cli)
set_tests_properties(windows_banner PROPERTIES
    PASS_REGULAR_EXPRESSION "^HALVREN AG  TORV  Software Update Program V1\\.94  [A-Z][a-z][a-z] [ 1-3][0-9] [0-9][0-9][0-9][0-9] , [0-2][0-9]:[0-5][0-9] \r?\nIni-FILE: \\.\\\\TORV\\.INI\r?\nSyntax: torv /opt /opt \r?\n")
add_test(NAME windows_update_simulated_phone COMMAND ${TORV_WINDOWS_RUN} sim ${TORV_WINDOWS_TOOLS})
add_test(NAME windows_update_over_rfc2217
         COMMAND ${TORV_WINDOWS_RUN} rfc2217 ${TORV_WINDOWS_TOOLS} 16 ${TORV_LINUX_PHONESIM})
add_test(NAME windows_update_on_a_com_port
         COMMAND ${TORV_WINDOWS_RUN} pty ${TORV_WINDOWS_TOOLS} 64 ${TORV_LINUX_PHONESIM})
foreach(answer y n)
    add_test(NAME windows_console_ctrl_c_${answer}
             COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/windows/console_run.py ${TORV_WINE}
                     ${TORV_WINDOWS_TOOLS} ${TORV_LINUX_PHONESIM} ${answer})
endforeach()
set_tests_properties(windows_banner windows_update_simulated_phone windows_update_over_rfc2217
                     windows_update_on_a_com_port windows_console_ctrl_c_y windows_console_ctrl_c_n
                     PROPERTIES LABELS windows TIMEOUT 300)
