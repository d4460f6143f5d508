torv_add_test_dir(trace)
# The command-line test runs the decoder as a user does.
target_compile_definitions(trace_tests PRIVATE TRCDUMP_PATH="$<TARGET_FILE:trcdump>")
add_dependencies(trace_tests trcdump)

# FIXME: until the UART driver (src/link/uart.cpp) is part of the build, the program and the
# tests link a stand-in of its interface over the host's serial lines.
if(NOT EXISTS ${PROJECT_SOURCE_DIR}/src/link/uart.cpp)
    add_library(torv_uart_double STATIC ${CMAKE_CURRENT_SOURCE_DIR}/trace/uart_double.cpp)
    target_link_libraries(torv_uart_double PUBLIC torv_platform PRIVATE torv_warnings)
    target_link_libraries(torv_core PUBLIC torv_uart_double)
endif()
