torv_add_test_dir(e2e)
# The event stream is checked against its schema by Debian's python3-jsonschema.
target_compile_definitions(e2e_tests PRIVATE
    TORV_EVENT_SCHEMA="${PROJECT_SOURCE_DIR}/docs/events.schema.json"
    TORV_CHECK_EVENTS="${CMAKE_CURRENT_SOURCE_DIR}/e2e/check_events.py"
    TORV_README_PATH="${PROJECT_SOURCE_DIR}/README.md")
