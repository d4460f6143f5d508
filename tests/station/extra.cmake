# The station's parts, and torv-station run as an operator runs it: against a stand-in torv that
# writes the events of an update (fake_torv.sh), and against torv itself with simulated phones.
torv_add_test_dir(station torv_station)
add_dependencies(station_tests torv-station torv phonesim xbitool)
target_compile_definitions(station_tests PRIVATE
    STATION_PATH="$<TARGET_FILE:torv-station>"
    FAKE_TORV_PATH="${CMAKE_CURRENT_SOURCE_DIR}/station/fake_torv.sh"
    TORV_PATH="$<TARGET_FILE:torv>"
    PHONESIM_PATH="$<TARGET_FILE:phonesim>"
    XBITOOL_PATH="$<TARGET_FILE:xbitool>"
    TORV_DEMO_HEADER="${PROJECT_SOURCE_DIR}/scripts/demo/demo-header.txt")
