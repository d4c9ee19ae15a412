# kwserver as an operator installs it: the program, its man page, a systemd unit and an
# example configuration file. Component "kwserver", so it can be installed on its own.
include(GNUInstallDirs)

install(TARGETS kwserver RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT kwserver)
install(FILES ${CMAKE_SOURCE_DIR}/docs/man/kwserver.8
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT kwserver)

# systemd looks in <prefix>/lib/systemd/system for units that a package installs.
set(KW_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "where the kwserver.service unit is installed, relative to the prefix")
set(KW_SERVER_BIN ${CMAKE_INSTALL_FULL_BINDIR}/kwserver)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/systemd/kwserver.service.in
               ${CMAKE_CURRENT_BINARY_DIR}/kwserver.service @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kwserver.service
        DESTINATION ${KW_SYSTEMD_UNIT_DIR} COMPONENT kwserver)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/kwserver.conf.example
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT kwserver)
