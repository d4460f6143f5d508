torv_add_test_dir(runtime)
# The exit-status table of the README is the reporter's own table.
target_compile_definitions(runtime_tests PRIVATE TORV_README_PATH="${PROJECT_SOURCE_DIR}/README.md")
# The table of exit codes is checked against the codes the sources end with.
target_compile_definitions(runtime_tests PRIVATE TORV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
