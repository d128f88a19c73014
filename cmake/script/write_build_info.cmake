# Script mode (cmake -P): writes OUT, the build's identity for --version:
# the project's version and the commit of the source tree ("-dirty" when it
# has changes that are not committed; AM_BUILD_COMMIT when given, for
# builds outside a git tree; "unknown" otherwise). The file is rewritten
# only when its text changes, so an unchanged tree relinks nothing.
if(NOT DEFINED AM_BUILD_COMMIT OR AM_BUILD_COMMIT STREQUAL "")
  execute_process(COMMAND git -C "${SOURCE_DIR}" describe --always --dirty --abbrev=12 --match=no-tag-matches
                  OUTPUT_VARIABLE AM_BUILD_COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE am_git_result ERROR_QUIET)
  if(NOT am_git_result EQUAL 0 OR AM_BUILD_COMMIT STREQUAL "")
    set(AM_BUILD_COMMIT "unknown")
  endif()
endif()
set(am_text "// Written by the build: the identity of this build.\n#include \"build_info.h\"\n\nconst char* pcBuildVersion() { return \"${VERSION}\"; }\nconst char* pcBuildCommit() { return \"${AM_BUILD_COMMIT}\"; }\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" am_old)
endif()
if(NOT am_old STREQUAL am_text)
  file(WRITE "${OUT}" "${am_text}")
endif()
