torv_add_test_dir(docs)
# The pages' lists are the program's tables.
target_compile_definitions(docs_tests PRIVATE TORV_MAN_DIR="${PROJECT_SOURCE_DIR}/docs/man")

# Each page renders without a warning, with man as a reader meets it and with groff's warnings
# all on.
file(GLOB torv_man_pages CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/*.[1-9])
foreach(page ${torv_man_pages})
    get_filename_component(name ${page} NAME)
    add_test(NAME man_page_renders_${name}
             COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/docs/render_man_page.sh ${page})
endforeach()
