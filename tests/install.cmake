# The install tree and the systemd units: each check installs the build into
# a private temporary directory (tests/install_tree.sh). The checks share the
# build directory's install manifest and staging files, so they run one at a
# time.
set(AM_INSTALL_TOOLS "")
foreach(am_tool rmsd rmsctl alarmctl)
  if(TARGET ${am_tool})
    list(APPEND AM_INSTALL_TOOLS ${am_tool})
  endif()
endforeach()
list(JOIN AM_INSTALL_TOOLS "," AM_INSTALL_TOOLS)
set(AM_INSTALL_EMULATOR "")
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " AM_INSTALL_EMULATOR)
endif()
find_program(AM_BASH bash)
foreach(am_check UsrLayout OtherPrefix UnitsVerify UnitsSecurity ExampleConfig)
  add_test(NAME InstallTree.${am_check}
           COMMAND ${AM_BASH} ${CMAKE_CURRENT_SOURCE_DIR}/install_tree.sh ${am_check}
                   ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR} "${AM_INSTALL_TOOLS}" "${AM_INSTALL_EMULATOR}")
  set_tests_properties(InstallTree.${am_check} PROPERTIES
                       RESOURCE_LOCK am_install_tree SKIP_RETURN_CODE 77 TIMEOUT 300)
endforeach()
