# Install rules: cmake --install <build> [--prefix P]; DESTDIR is honoured.
#
#   <prefix>/sbin/alarm_manager
#   <prefix>/bin/rmsd, <prefix>/bin/rmsctl, <prefix>/bin/alarmctl
#                                                   (when the tools are built)
#   <prefix>/share/doc/alarm_manager/alarm_manager.conf.example,
#   examples/mail-network.conf, examples/mqtt-network.conf (unit drop-ins)
#                                                   (CMAKE_INSTALL_DOCDIR)
#   <prefix>/lib/tmpfiles.d/alarm-manager.conf      (the SMS spool)
#   <prefix>/share/man/man8/alarm_manager.8, man5/alarm_manager.conf.5,
#   man8/sendalarm.sh.8, man8/rmsd.8, man1/rmsctl.1, man8/alarmctl.8 (pages of the tools when built)
#   <prefix>/lib/tmpfiles.d/rmsd.conf               (when rmsd is built)
#   <prefix>/lib/systemd/system/rmsd.service, alarm_manager.service
#                                                   (AM_SYSTEMD_UNIT_DIR)
#   sendalarm.sh, the host SMS sender: /usr/sbin/sendalarm.sh when the prefix
#   is /usr, the one path where the daemon runs it by default. Under any other
#   prefix nothing is written outside the prefix: the script goes to
#   <prefix>/share/alarm_manager/sendalarm.sh, for ALARM_MANAGER_SENDER or for
#   copying into place.
#
# The prefix counts as given at install time (cmake --install --prefix), so
# the sender's place and the program paths written into the units are settled
# then, by dist/install-extras.cmake.

include(GNUInstallDirs)

set(AM_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Directory of the systemd units, relative to the install prefix (or absolute)")

install(TARGETS alarm_manager RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
foreach(am_tool rmsd rmsctl alarmctl)
  if(TARGET ${am_tool})
    install(TARGETS ${am_tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

install(FILES ${CMAKE_SOURCE_DIR}/dist/alarm_manager.conf.example DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_SOURCE_DIR}/dist/systemd/mail-network.conf ${CMAKE_SOURCE_DIR}/dist/systemd/mqtt-network.conf
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${CMAKE_SOURCE_DIR}/dist/tmpfiles.d/alarm-manager.conf DESTINATION lib/tmpfiles.d)

# Manual pages: dist/man/<name>.<section>, one list of what each program has.
set(AM_MAN_PAGES alarm_manager.8 alarm_manager.conf.5)
if(EXISTS ${CMAKE_SOURCE_DIR}/scripts/sendalarm.sh)
  list(APPEND AM_MAN_PAGES sendalarm.sh.8)
endif()
if(TARGET rmsd)
  list(APPEND AM_MAN_PAGES rmsd.8)
  install(FILES ${CMAKE_SOURCE_DIR}/dist/rmsd.map.example DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/rmsd)
  install(FILES ${CMAKE_SOURCE_DIR}/dist/tmpfiles.d/rmsd.conf DESTINATION lib/tmpfiles.d)
endif()
if(TARGET rmsctl)
  list(APPEND AM_MAN_PAGES rmsctl.1)
endif()
if(TARGET alarmctl)
  list(APPEND AM_MAN_PAGES alarmctl.8)
endif()
foreach(am_page ${AM_MAN_PAGES})
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" am_section "${am_page}")
  install(FILES ${CMAKE_SOURCE_DIR}/dist/man/${am_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${am_section})
endforeach()

install(CODE "
  set(AM_SOURCE_DIR \"${CMAKE_SOURCE_DIR}\")
  set(AM_STAGING_DIR \"${CMAKE_BINARY_DIR}/dist\")
  set(AM_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(AM_SBINDIR \"${CMAKE_INSTALL_SBINDIR}\")
  set(AM_DATADIR \"${CMAKE_INSTALL_DATADIR}\")
  set(AM_SYSTEMD_UNIT_DIR \"${AM_SYSTEMD_UNIT_DIR}\")
")
install(SCRIPT ${CMAKE_SOURCE_DIR}/dist/install-extras.cmake)
