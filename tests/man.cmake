# Manual pages (dist/man): each renders without a single groff warning.
file(GLOB AM_MAN_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/dist/man/*.[1-8])
find_program(AM_BASH bash)
foreach(am_page ${AM_MAN_SOURCES})
  get_filename_component(am_page_name ${am_page} NAME)
  add_test(NAME ManPage.${am_page_name}
           COMMAND ${AM_BASH} ${CMAKE_CURRENT_SOURCE_DIR}/man_page.sh ${am_page})
  set_tests_properties(ManPage.${am_page_name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 60)
endforeach()
