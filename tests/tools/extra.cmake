# The tool tests run the built xbitool and torv as a user would, and srec_cat (Debian's srecord)
# to make and read load files.
find_program(SREC_CAT srec_cat REQUIRED)
torv_add_test_dir(tools)
add_dependencies(tools_tests xbitool torv phonesim trcdump torv-station)
# The command line the tools share, by itself and as each tool answers.
target_link_libraries(tools_tests PRIVATE torv_tool_common)
# torv against a phone behind a network serial port: phonesim, and the servers the network port's
# tests use.
target_compile_definitions(tools_tests PRIVATE
    XBITOOL_PATH="$<TARGET_FILE:xbitool>"
    TORV_PATH="$<TARGET_FILE:torv>"
    PHONESIM_PATH="$<TARGET_FILE:phonesim>"
    TRCDUMP_PATH="$<TARGET_FILE:trcdump>"
    STATION_PATH="$<TARGET_FILE:torv-station>"
    TORV_DEMO_HEADER="${PROJECT_SOURCE_DIR}/scripts/demo/demo-header.txt"
    SREC_CAT_PATH="${SREC_CAT}"
    ${TORV_RFC2217_SERVERS})
