# In a cross build the test programs run in the emulator (CMake's
# CMAKE_CROSSCOMPILING_EMULATOR), and so must the build's own programs that
# the tests start as child processes (alarm_manager, rmsd, rmsctl, ...).
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " AM_TEST_EMULATOR_WORDS)
  target_compile_definitions(am_test_support PRIVATE AM_TEST_EMULATOR="${AM_TEST_EMULATOR_WORDS}")
endif()
