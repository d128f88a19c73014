# Cross build for 32-bit ARM Linux (hard-float), with Debian's
# arm-linux-gnueabihf toolchain and armhf libraries from Debian multiarch.
#
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armhf.cmake
#
# Kept in a subdirectory so that the top CMakeLists, which includes every
# cmake/*.cmake, never loads it into a native build.
#
# AM_ARMHF_DEV_ROOT (cache variable or environment): a directory with extra
# pkg-config files for armhf libraries whose development packages cannot be
# installed beside the host's (libapr1-dev is one: its headers differ per
# architecture). scripts/test-arm fills such a directory; without it the
# armhf .pc files of multiarch are used.
#
# AM_ARMHF_EMULATOR (cache variable): how the build host runs target programs
# (test discovery, ctest). Defaults to qemu-arm, when it is installed. The
# programs then load the armhf runtime libraries of multiarch (libc6:armhf,
# libstdc++6:armhf, ...) through the host's /lib/ld-linux-armhf.so.3; the
# cross toolchain's own copies (qemu-arm -L /usr/arm-linux-gnueabihf) must not
# be mixed with them, a dynamic loader and C library of different builds
# crash at the first thread.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(AM_ARMHF_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${AM_ARMHF_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${AM_ARMHF_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${AM_ARMHF_TRIPLET})

# Libraries, headers and packages come from the target's directories only;
# programs (pkg-config, qemu) from the build host.
set(CMAKE_FIND_ROOT_PATH /usr/${AM_ARMHF_TRIPLET} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(NOT DEFINED AM_ARMHF_DEV_ROOT AND DEFINED ENV{AM_ARMHF_DEV_ROOT})
  set(AM_ARMHF_DEV_ROOT "$ENV{AM_ARMHF_DEV_ROOT}")
endif()
set(AM_ARMHF_DEV_ROOT "${AM_ARMHF_DEV_ROOT}" CACHE PATH "Extra armhf pkg-config files (see toolchain file)")
# try_compile reads this file again; it must see the same settings. A test
# project (check_ipo_supported) is not handed these variables, and the
# pkg-config path set below holds for the whole CMake process: the
# environment carries the directory to it.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES AM_ARMHF_DEV_ROOT AM_ARMHF_EMULATOR)
set(ENV{AM_ARMHF_DEV_ROOT} "${AM_ARMHF_DEV_ROOT}")

# pkg-config must not see the host's .pc files.
set(_am_pc_dirs /usr/lib/${AM_ARMHF_TRIPLET}/pkgconfig /usr/share/pkgconfig)
if(AM_ARMHF_DEV_ROOT)
  list(INSERT _am_pc_dirs 0 ${AM_ARMHF_DEV_ROOT}/pkgconfig)
endif()
string(REPLACE ";" ":" _am_pc_path "${_am_pc_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${_am_pc_path}")
set(ENV{PKG_CONFIG_PATH} "")
unset(_am_pc_dirs)
unset(_am_pc_path)

if(NOT DEFINED AM_ARMHF_EMULATOR)
  find_program(_am_qemu_arm qemu-arm)
  if(_am_qemu_arm)
    set(AM_ARMHF_EMULATOR "${_am_qemu_arm}")
  endif()
  unset(_am_qemu_arm CACHE)
endif()
set(AM_ARMHF_EMULATOR "${AM_ARMHF_EMULATOR}" CACHE STRING "Runs armhf programs on the build host")
if(AM_ARMHF_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${AM_ARMHF_EMULATOR}")
endif()
