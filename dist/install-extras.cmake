# Runs at install time (from cmake/install.cmake), when the final prefix is
# known: places the host sender script and writes the systemd units with the
# installed programs' absolute paths and the sender's (ALARM_MANAGER_SENDER). file(INSTALL) applies DESTDIR and
# records the files in the install manifest.

function(am_full_dir out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

string(REGEX REPLACE "(.)/+$" "\\1" am_prefix "${CMAKE_INSTALL_PREFIX}")

if(am_prefix STREQUAL "/usr")
  set(am_sender_dir "/usr/sbin")
else()
  am_full_dir(am_sender_dir "${AM_DATADIR}/alarm_manager")
endif()
if(EXISTS "${AM_SOURCE_DIR}/scripts/sendalarm.sh")
  file(INSTALL DESTINATION "${am_sender_dir}" TYPE PROGRAM FILES "${AM_SOURCE_DIR}/scripts/sendalarm.sh")
  set(AM_UNIT_SENDER "${am_sender_dir}/sendalarm.sh")
else()
  # No host sender in this tree: the device's own, at the daemon's default.
  set(AM_UNIT_SENDER "/usr/sbin/sendalarm.sh")
endif()

am_full_dir(AM_UNIT_BINDIR "${AM_BINDIR}")
am_full_dir(AM_UNIT_SBINDIR "${AM_SBINDIR}")
am_full_dir(am_unit_dir "${AM_SYSTEMD_UNIT_DIR}")
foreach(am_unit rmsd.service alarm_manager.service)
  configure_file("${AM_SOURCE_DIR}/dist/systemd/${am_unit}.in" "${AM_STAGING_DIR}/${am_unit}" @ONLY)
  file(INSTALL DESTINATION "${am_unit_dir}" TYPE FILE FILES "${AM_STAGING_DIR}/${am_unit}")
endforeach()
