torv_add_test_dir(runtime)
# The exit-status table of the README is the reporter's own table.
target_compile_definitions(runtime_tests PRIVATE TORV_README_PATH="${PROJECT_SOURCE_DIR}/README.md")
