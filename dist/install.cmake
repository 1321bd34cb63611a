# What `cmake --install` puts where, and the Debian package made from the same tree
# (scripts/build package). The package makes the vordex system user and its folders.
include(GNUInstallDirs)
install(TARGETS vordex vordexctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/doc/vordex.1 ${CMAKE_SOURCE_DIR}/doc/vordexctl.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The units name /usr/bin/vordex and /usr/bin/vordexctl; installed elsewhere (a --prefix
# other than /usr) they name the binaries where they went.
foreach(unit system/vordex@.service system/vordex@.timer system/vordex-all.service
             system/vordex-all.timer user/vordex@.service user/vordex@.timer)
  get_filename_component(unit_kind ${unit} DIRECTORY)
  install(CODE "
    file(READ [[${CMAKE_SOURCE_DIR}/dist/systemd/${unit}]] vordex_unit)
    string(REPLACE /usr/bin/ \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\" vordex_unit \"\${vordex_unit}\")
    file(WRITE [[${CMAKE_BINARY_DIR}/dist/systemd/${unit}]] \"\${vordex_unit}\")
    file(INSTALL [[${CMAKE_BINARY_DIR}/dist/systemd/${unit}]]
         DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/${unit_kind}\")")
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/dist/README DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vordex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "unattended mail gateway for a groupware message store")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "One run per user or bulletin board sends the store's outbox over SMTP, fetches new\n"
    "POP3 mail into the store's inbox (Japanese text: Shift_JIS in the store, ISO-2022-JP\n"
    "on the wire), deletes expired server copies and ends by itself. Comes with systemd\n"
    "timers for one name or for every user and board of the store.")
set(CPACK_PACKAGE_CONTACT "Vordex maintainers <vordex@localhost>")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The shared libraries' packages are added; libpq5 is opened with dlopen, so it is named.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, libpq5")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/dist/debian/postinst
    ${CMAKE_SOURCE_DIR}/dist/debian/prerm
    ${CMAKE_SOURCE_DIR}/dist/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
