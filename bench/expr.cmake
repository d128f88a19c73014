# Condition evaluation against muParser on the same conditions and values.
find_path(MUPARSER_INCLUDE_DIR muParser.h)
find_library(MUPARSER_LIBRARY muparser)
if(NOT MUPARSER_INCLUDE_DIR OR NOT MUPARSER_LIBRARY)
  message(FATAL_ERROR "muParser not found (Debian package libmuparser-dev)")
endif()

am_add_bench(bench_expr SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_expr.cpp LIBS alarm_core ${MUPARSER_LIBRARY})
target_include_directories(bench_expr PRIVATE ${MUPARSER_INCLUDE_DIR})
