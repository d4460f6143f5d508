# GoogleTest and GoogleMock for MinGW, compiled here from Debian's googletest sources (which name
# their targets GTest::gtest, GTest::gtest_main and GTest::gmock as the installed package does).
set(TORV_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${TORV_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
