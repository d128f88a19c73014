# libFuzzer targets (fuzz/), built with clang only: configure with
#   CC=clang CXX=clang++ cmake -DAM_BUILD_FUZZ=ON ...
# The daemon's libraries are then compiled with coverage instrumentation,
# AddressSanitizer and UndefinedBehaviorSanitizer; scripts/fuzz does all this.
option(AM_BUILD_FUZZ "Build the libFuzzer targets (clang only)" OFF)
if(AM_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "AM_BUILD_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  add_subdirectory(${CMAKE_SOURCE_DIR}/fuzz ${CMAKE_BINARY_DIR}/fuzz)
endif()
