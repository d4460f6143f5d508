# What `cmake --install` puts where, and the Debian package CPack makes of the same files.
#
# Each tool of TORV_INSTALLED_TOOLS is installed with its manual page docs/man/NAME.1 (which it
# must have) and the bash completion under its name: adding a tool is adding its name here.
set(TORV_INSTALLED_TOOLS torv xbitool trcdump phonesim torv-station)

include(GNUInstallDirs)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(torv_doc_dir ${CMAKE_INSTALL_DATADIR}/doc/torv)
set(torv_man_build_dir ${PROJECT_BINARY_DIR}/man)

# Manual pages go compressed, as Debian ships them (gzip -n: no name or time in the file).
find_program(TORV_GZIP gzip REQUIRED)
set(torv_man_pages)
function(torv_install_man_page source)
    get_filename_component(name ${source} NAME)
    string(REGEX MATCH "[1-9]$" section ${name})
    set(packed ${torv_man_build_dir}/${name}.gz)
    add_custom_command(OUTPUT ${packed}
                       COMMAND ${CMAKE_COMMAND} -E make_directory ${torv_man_build_dir}
                       COMMAND ${TORV_GZIP} -9n -c ${source} > ${packed}
                       DEPENDS ${source}
                       COMMENT "Compressing the manual page ${name}")
    set(torv_man_pages ${torv_man_pages} ${packed} PARENT_SCOPE)
    install(FILES ${packed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endfunction()

string(REPLACE ";" " " torv_completed_tools "${TORV_INSTALLED_TOOLS}")
set(TORV_INSTALLED_TOOLS_TEXT ${torv_completed_tools})
configure_file(${PROJECT_SOURCE_DIR}/docs/bash-completion/torv.in
               ${PROJECT_BINARY_DIR}/bash-completion/torv @ONLY)

foreach(tool ${TORV_INSTALLED_TOOLS})
    set(page ${PROJECT_SOURCE_DIR}/docs/man/${tool}.1)
    if(NOT EXISTS ${page})
        message(FATAL_ERROR "the tool ${tool} has no manual page ${page}")
    endif()
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    torv_install_man_page(${page})
    install(FILES ${PROJECT_BINARY_DIR}/bash-completion/torv
            DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME ${tool})
endforeach()
torv_install_man_page(${PROJECT_SOURCE_DIR}/docs/man/torv.ini.5)
add_custom_target(man_pages ALL DEPENDS ${torv_man_pages})

# The documentation: the README, what the placeholders of the phone maker's code mean (the
# README's section, taken out on its own), the simulated phone's options, an example TORV.INI,
# the event stream's schema, the copyright and the changelog.
file(READ ${PROJECT_SOURCE_DIR}/README.md torv_readme)
string(REGEX MATCH "## Built-in phone-side code: placeholders\n[^#]*" torv_placeholders
       "${torv_readme}")
if(NOT torv_placeholders)
    message(FATAL_ERROR "the README has no section on the placeholders")
endif()
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/doc/PLACEHOLDERS.md CONTENT "${torv_placeholders}")
set(torv_changelog ${PROJECT_BINARY_DIR}/doc/changelog)
file(CONFIGURE OUTPUT ${torv_changelog}
     CONTENT "torv (${PROJECT_VERSION}) unstable; urgency=medium\n\n  * Release ${PROJECT_VERSION}.\n\n -- torv developers <torv@example.org>  Sun, 03 Jan 2027 12:00:00 +0000\n")
add_custom_command(OUTPUT ${torv_changelog}.gz
                   COMMAND ${TORV_GZIP} -9n -c ${torv_changelog} > ${torv_changelog}.gz
                   DEPENDS ${torv_changelog})
add_custom_target(changelog ALL DEPENDS ${torv_changelog}.gz)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_BINARY_DIR}/doc/PLACEHOLDERS.md
              ${PROJECT_SOURCE_DIR}/docs/copyright ${torv_changelog}.gz
        DESTINATION ${torv_doc_dir})
install(FILES ${PROJECT_SOURCE_DIR}/src/sim/README.md DESTINATION ${torv_doc_dir}
        RENAME simulated-phone.md)
install(FILES ${PROJECT_SOURCE_DIR}/docs/examples/TORV.INI DESTINATION ${torv_doc_dir}/examples)
install(FILES ${PROJECT_SOURCE_DIR}/docs/events.schema.json DESTINATION ${torv_doc_dir})

# The Debian package: `cpack` in a build tree makes build/.../torv_VERSION_ARCH.deb.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME torv)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the torv developers")
set(CPACK_PACKAGE_CONTACT "torv developers <torv@example.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "software update program for mobile phones over RS-232")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "torv rewrites the flash memory of a mobile phone over a serial cable (a tty,
a USB adapter or an RFC 2217 network serial port): it checks the phone over its
service bus, boots it, loads the update software, erases the flash and sends
the new software from an XBI image in acknowledged blocks.
.
The package also holds xbitool (builds and checks XBI images), trcdump (prints
torv's traces), phonesim (a simulated phone on a pty or a network port) and
torv-station (updates the phones on many ports at once).
.
The phone maker's boot and update code is not part of this package: what it
builds in are placeholders, which boot no real phone (see PLACEHOLDERS.md in
the package's documentation).")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The runtime libraries the programs link, as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
include(CPack)
