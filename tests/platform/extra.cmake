# The network serial port's tests (and its benchmark) start servers this project did not write:
# pyserial's RFC 2217 port manager (Debian python3-serial) through a script beside the tests, and
# ser2net.
find_program(TORV_SER2NET ser2net PATHS /usr/sbin REQUIRED)
set(TORV_RFC2217_SERVERS
    TORV_PYTHON3="/usr/bin/python3"
    TORV_SER2NET="${TORV_SER2NET}"
    TORV_PYSERIAL_SERVER="${CMAKE_CURRENT_SOURCE_DIR}/platform/rfc2217_pyserial_server.py")
torv_add_test_dir(platform)
target_compile_definitions(platform_tests PRIVATE ${TORV_RFC2217_SERVERS})
